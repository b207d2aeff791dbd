#pragma once
// AES (FIPS 197) for the host-side cipher contexts: ECB, streaming CBC.
// Keys are set up for the processor's AES instructions where it has them
// (checked once per process), otherwise for the table code, whose tables are
// built once per process on its first aes_set_key.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned char uchar;

typedef struct aes_state {
    uint64_t enc_round_keys[64];  // 32-bit words in 64-bit slots (instructions: 16-byte blocks)
    uint64_t dec_round_keys[64];  // equivalent inverse cipher schedule
    int32_t rounds;               // 10, 12 or 14
    int32_t hw;                   // 1: keyed for the AES instructions
} aes_state;

typedef struct aes_cbc_state {
    aes_state aes;
    uchar chain[16];
} aes_cbc_state;

// keyBits 128, 192 or 256; any other value returns at once and leaves st unchanged.
void aes_set_key(aes_state* st, const uchar* key, int keyBits);
void aes_encrypt(aes_state* st, const uchar in[16], uchar out[16]);
void aes_decrypt(aes_state* st, const uchar in[16], uchar out[16]);
// ECB over floor(len / 16) blocks; in and out may be the same buffer.
void aes_ecb_encrypt(aes_state* st, const uchar* in, uchar* out, size_t len);
void aes_ecb_decrypt(aes_state* st, const uchar* in, uchar* out, size_t len);

// Zeroes the state, keys it and takes 16 bytes of iv (zero without one).
void aes_cbc_crypt_init(aes_cbc_state* st, const uchar* key, int keyBits, const uchar* iv);
// len a multiple of 16 (a trailing partial block is left alone); chain carries over.
void aes_cbc_encrypt_update(aes_cbc_state* st, const uchar* in, uchar* out, int len);
void aes_cbc_decrypt_update(aes_cbc_state* st, const uchar* in, uchar* out, int len);
// One-shot CBC; iv is replaced by the final chaining value.
void aes_cbc_encrypt(aes_state* st, uchar iv[16], const uchar* in, uchar* out, int len);
void aes_cbc_decrypt(aes_state* st, uchar iv[16], const uchar* in, uchar* out, int len);

// 1 when this processor has the AES instructions (whatever aes_use_table_code says).
int aes_hw_available(void);
// For tests: nonzero makes later key setups use the table code on any
// processor, 0 gives the choice back to the processor. A state keeps the code
// it was keyed for.
void aes_use_table_code(int on);

#ifdef __cplusplus
}
#endif
