#pragma once
// RSA encodings built and checked on the host: EME-OAEP with MGF1, EMSA-PSS
// with MGF1 and a salt of the hash length, and the ANSI X9.31 signature block.
// Hashes are named by their card hash id (CARD_ALGO_MD5, _SHA1, _SHA256,
// _SHA384, _SHA512; CARD_ALGO_SHA224 for PSS only). Every hash context is
// local to the call.
#include <stddef.h>
#include <stdint.h>

// Hash length of a card hash id, 0 for one without a hash here.
size_t rsa_hash_len(unsigned long card_hash_id);

// ---- OAEP

// OAEP hash codes: 2 SHA-1, 4 SHA-256, 129 MD5, 130 SHA-384, 131 SHA-512;
// 0 for any other card hash id.
int rsa_oaep_hash_code(unsigned long card_hash_id);

// MGF1: mask = Hash(seed || C) for C = 0, 1, ... (32-bit big-endian),
// truncated. 0, or 1 for an unknown hash code.
int MY_PKCS1_MGF1(uint8_t* mask, size_t mask_len, const uint8_t* seed, size_t seed_len, int hash_code);

// EME-OAEP encoding of msg into em (em_len bytes, the key size) with a
// random seed. 0; 1 unknown hash code; 2 message too long; 3 no random bytes.
int QX_RSA_padding_add_PKCS1_OAEP_mgf1(uint8_t* em, size_t em_len, const uint8_t* msg, size_t msg_len, int hash_code,
                                       const uint8_t* label, size_t label_len);

// EME-OAEP decoding of em (em_len bytes). *out_len: the capacity of out on
// entry, the message length on success. 0; 1 unknown hash code; 2 any
// decoding failure (also a message larger than the capacity). The checks
// take the same time whatever the bytes hold.
int QX_RSA_padding_check_PKCS1_OAEP_mgf1(const uint8_t* em, size_t em_len, int hash_code, const uint8_t* label,
                                         size_t label_len, uint8_t* out, size_t* out_len);

// ---- PSS (salt length = hash length, MGF1 with the same hash, trailer BC)

// EMSA-PSS encoding of the message hash m_hash into out (k bytes) for a
// modulus of mod_bits bits (8k - 7 .. 8k). 0; 1 unknown hash or wrong hash
// length; 2 key too small for the hash; 3 no random bytes.
int rsa_pss_encode(unsigned long card_hash_id, const uint8_t* m_hash, size_t m_hash_len, size_t mod_bits, uint8_t* out,
                   size_t k);

// EMSA-PSS verification of em (k bytes, the result of the public-key
// operation). 0 consistent, else non-zero.
int rsa_pss_verify(unsigned long card_hash_id, const uint8_t* m_hash, size_t m_hash_len, size_t mod_bits,
                   const uint8_t* em, size_t k);

// ---- ANSI X9.31

// X9.31 hash identifier of a card hash id: 0x33 SHA-1, 0x34 SHA-256, 0x36
// SHA-384, 0x35 SHA-512, -1 for any other.
int get_rsa_x931_hash_id(unsigned long card_hash_id);

// The k-byte block for data followed by the hash identifier of
// card_hash_id (none for 0): 6A C CC, or 6B BB.. BA C CC. 0, or
// CKR_DATA_INVALID when the content exceeds k - 2 bytes (or k < 2).
unsigned long construct_x931_data(unsigned long card_hash_id, const uint8_t* data, size_t data_len, uint8_t* out,
                                  size_t k);
// The same block without a hash identifier.
unsigned long rsa_padding_add_X931(uint8_t* out, size_t k, const uint8_t* data, size_t data_len);
// Checks a k-byte block and writes its content (without the trailer) to out
// (out_size bytes at most). 0, or CKR_DATA_INVALID.
unsigned long rsa_padding_check_X931(uint8_t* out, size_t out_size, const uint8_t* block, size_t block_len, size_t k,
                                     size_t* out_len);

// X9.31 signatures are min(s, n - s): replaces the k-byte s by n - s when
// that is smaller. 0, or non-zero when s is not below the k-byte modulus n.
int rsa_x931_min_signature(uint8_t* s, const uint8_t* n, size_t k);
// The block of a verified X9.31 signature: m = s^e mod n when it ends in the
// nibble C, else n - m (in place, k bytes). 0, or non-zero when m >= n.
int rsa_x931_recover_block(uint8_t* m, const uint8_t* n, size_t k);
