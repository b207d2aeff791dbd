/*
 * Defines the numbers that name card algorithms, the row layouts that describe them and the
 * lookups over those rows. A caller takes an id from the enum and passes it to a lookup, which
 * searches the table of one family. Strengths are in bits, while key, block, digest and MAC sizes
 * are in bytes.
 */
#pragma once
// Algorithm identifiers that card commands carry:
// 0x40000000 | family * 0x1000 | index (family 0 hash, 1 asymmetric, 2 symmetric, 4 MAC).

#include "base/vq_export.h"

#include <stdint.h>

typedef uint32_t card_algo_id;

// An id with index 0 has the same value as its family: CARD_ALGO_AES128_ECB equals
// CARD_ALGO_FAMILY_SYM. Mask off the index before comparing an id with these.
enum {
    CARD_ALGO_FAMILY_HASH = 0x40000000u,
    CARD_ALGO_FAMILY_ASYM = 0x40001000u,
    CARD_ALGO_FAMILY_SYM = 0x40002000u,
    CARD_ALGO_FAMILY_MAC = 0x40004000u
};

// Some ids have no table row, among them CARD_ALGO_DES_ECB, CARD_ALGO_MD5 and CARD_ALGO_SHA224, so
// the lookups treat them as unknown.
enum : uint32_t {
    CARD_ALGO_RSA_1024 = 0x40001000u,
    CARD_ALGO_RSA_2048 = 0x40001001u,
    CARD_ALGO_EC_P256 = 0x40001010u,
    CARD_ALGO_EC_P521 = 0x40001011u,

    CARD_ALGO_AES128_ECB = 0x40002000u,
    CARD_ALGO_AES128_CBC = 0x40002001u,
    CARD_ALGO_AES192_ECB = 0x40002010u,
    CARD_ALGO_AES192_CBC = 0x40002011u,
    CARD_ALGO_AES256_ECB = 0x40002020u,
    CARD_ALGO_AES256_CBC = 0x40002021u,
    CARD_ALGO_DES_ECB = 0x40002100u,
    CARD_ALGO_DES3_2KEY_ECB = 0x40002110u,
    CARD_ALGO_DES3_2KEY_CBC = 0x40002111u,
    CARD_ALGO_DES3_3KEY_ECB = 0x40002120u,
    CARD_ALGO_DES3_3KEY_CBC = 0x40002121u,

    CARD_ALGO_MD5 = 0x40000000u,
    CARD_ALGO_SHA1 = 0x40000011u,
    CARD_ALGO_SHA224 = 0x40000012u,
    CARD_ALGO_SHA256 = 0x40000013u,
    CARD_ALGO_SHA384 = 0x40000014u,
    CARD_ALGO_SHA512 = 0x40000015u,
    CARD_ALGO_SHA512_224 = 0x40000016u,
    CARD_ALGO_SHA512_256 = 0x40000017u,

    CARD_ALGO_CMAC_AES128 = 0x40004000u,
    CARD_ALGO_CMAC_AES192 = 0x40004001u,
    CARD_ALGO_CMAC_AES256 = 0x40004002u,
    CARD_ALGO_CMAC_DES3_2KEY = 0x40004004u,
    CARD_ALGO_CMAC_DES3_3KEY = 0x40004005u,
    CARD_ALGO_HMAC_SHA1 = 0x40004011u,
    CARD_ALGO_HMAC_SHA256 = 0x40004013u,
    CARD_ALGO_HMAC_SHA384 = 0x40004014u,
    CARD_ALGO_HMAC_SHA512 = 0x40004015u
};

struct struCipherASYM {
    uint32_t id;
    // Comparable with the strength of a symmetric row; the comparison function subtracts one from
    // the other.
    uint16_t security_strength;
    // Size in bits, unlike key_size in the symmetric rows: 521 for P-521 would not fit a byte.
    uint16_t key_bits;
    uint32_t supported;
};

struct struCipherSYM {
    uint32_t id;
    uint16_t security_strength;
    uint8_t key_size;
    uint8_t block_size;
    uint32_t supported;
};

struct struCipherHASH {
    uint32_t id;
    uint8_t digest_size;
    // Fills the gap after the one-byte size, so that supported starts at offset 8 on a 4-byte
    // boundary. The initialisers must still supply a value for it.
    uint8_t reserved[3];
    uint32_t supported;
};

struct struCipherMAC {
    uint32_t id;
    // Stands before security_strength, and both have the same type, so swapped values in a row
    // would compile unnoticed.
    uint16_t min_security_strength;
    uint16_t security_strength;
    uint8_t key_size;
    uint8_t mac_size;
    uint8_t reserved[2];
    uint32_t supported;
};

// The bounds are part of the array types and must match the definitions; change both when adding a
// row.
extern const struCipherASYM Cipher_IDs_ASYMList[4];
extern const struCipherSYM Cipher_IDs_SYMList[10];
extern const struCipherHASH Cipher_IDs_HASHList[4];
extern const struCipherMAC Cipher_IDs_MACList[9];

// 1 when id is in the table of family (and, with check set, marked supported).
VQ_EXPORT_C int Cipher_Base_IsSupport(unsigned id, unsigned family, int check);
// Lookups by id; 0 for an id their table does not hold.
VQ_EXPORT_C unsigned Cipher_Base_ASYM_GetSecurityStrengths(unsigned id);
extern "C" unsigned Cipher_Base_SYM_KeySize(unsigned id);
extern "C" unsigned Cipher_Base_SYM_BlockSize(unsigned id);
VQ_EXPORT_C unsigned Cipher_Base_HASH_HashSize(unsigned id);
VQ_EXPORT_C unsigned Cipher_Base_MAC_MacSize(unsigned id);
VQ_EXPORT_C unsigned Cipher_Base_CMAC_KeySize(unsigned id);
VQ_EXPORT_C unsigned Cipher_Base_CMAC_SecurityStrengths(unsigned id);
VQ_EXPORT_C unsigned Cipher_Base_HMAC_MaxSecurityStrengths(unsigned id);
VQ_EXPORT_C unsigned Cipher_Base_HMAC_MinSecurityStrengths(unsigned id);
// strength(a) - strength(b) of asymmetric or symmetric ids as a 16-bit signed value;
// -1 when either is unknown, 0 when enabled is 0.
VQ_EXPORT_C int Cipher_Base_ASYM_SYM_SecurityStrengthsCmp(unsigned a, unsigned b, int enabled);
