/*
 * Declares DES and triple DES on 8-byte blocks, with CBC offered in two forms. A key state holds
 * separate subkeys for each direction, so one state serves both encryption and decryption once its
 * key is set. The update calls work on a state that carries its own chaining block, while
 * des_cbc_encrypt and its siblings take a bare key state and a writable iv owned by the caller.
 */
#pragma once
// DES (FIPS 46-3) and triple DES (EDE, two or three keys, SP 800-67) with streaming CBC.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned char uchar;

typedef struct des_state {
    // DES has 16 rounds and two 32-bit words per round make 32; three DES passes make the 96 of
    // des3_state.
    uint32_t enc_subkeys[32];
    uint32_t dec_subkeys[32];
} des_state;

typedef struct des3_state {
    uint32_t enc_subkeys[96];  // E(K1), D(K2), E(K3)
    uint32_t dec_subkeys[96];  // D(K3), E(K2), D(K1)
} des3_state;

typedef struct des_cbc_state {
    des_state des;
    // CBC mixes each block with the previous ciphertext block, so this value must survive from one
    // update to the next.
    uchar chain[8];
} des_cbc_state;

typedef struct des3_cbc_state {
    des3_state des3;
    uchar chain[8];
} des3_cbc_state;

void des_set_key(des_state* st, const uchar key[8]);
void des_encrypt(des_state* st, const uchar in[8], uchar out[8]);
void des_decrypt(des_state* st, const uchar in[8], uchar out[8]);

void des3_set_2keys(des3_state* st, const uchar key[16]);
void des3_set_3keys(des3_state* st, const uchar key[24]);
void des3_encrypt(des3_state* st, const uchar in[8], uchar out[8]);
void des3_decrypt(des3_state* st, const uchar in[8], uchar out[8]);

void des_cbc_crypt_init(des_cbc_state* st, const uchar key[8], const uchar* iv);
void des3_cbc_crypt_init(des3_cbc_state* st, const uchar key[24], const uchar* iv);
void des_cbc_encrypt_update(des_cbc_state* st, const uchar* in, uchar* out, int len);
void des_cbc_decrypt_update(des_cbc_state* st, const uchar* in, uchar* out, int len);
void des3_cbc_encrypt_update(des3_cbc_state* st, const uchar* in, uchar* out, int len);
void des3_cbc_decrypt_update(des3_cbc_state* st, const uchar* in, uchar* out, int len);
void des_cbc_encrypt(des_state* st, uchar iv[8], const uchar* in, uchar* out, int len);
void des_cbc_decrypt(des_state* st, uchar iv[8], const uchar* in, uchar* out, int len);
void des3_cbc_encrypt(des3_state* st, uchar iv[8], const uchar* in, uchar* out, int len);
void des3_cbc_decrypt(des3_state* st, uchar iv[8], const uchar* in, uchar* out, int len);

// Performs no test; 0.
int des_self_test(void);

#ifdef __cplusplus
}
#endif
