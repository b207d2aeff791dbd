#pragma once
// AES on the processor's AES instructions (x86 AES-NI), beneath host_aes.
// Round keys are 16-byte blocks in memory order, rounds + 1 of them; the
// decryption keys are those of the equivalent inverse cipher (reversed, the
// middle ones through InvMixColumns). Builds on every architecture: elsewhere
// aes_ni_available() is 0 and nothing else may be called.
#include <stddef.h>

// 1 when this processor runs the AES instructions.
int aes_ni_available(void);

// keyBits 128, 192 or 256 (checked by the caller).
void aes_ni_set_key(unsigned char* enc, unsigned char* dec, const unsigned char* key, int keyBits);

// blocks whole blocks; in and out may be the same buffer.
void aes_ni_ecb_encrypt(const unsigned char* enc, int rounds, const unsigned char* in, unsigned char* out,
                        size_t blocks);
void aes_ni_ecb_decrypt(const unsigned char* dec, int rounds, const unsigned char* in, unsigned char* out,
                        size_t blocks);
// iv becomes the last cipher block.
void aes_ni_cbc_encrypt(const unsigned char* enc, int rounds, unsigned char iv[16], const unsigned char* in,
                        unsigned char* out, size_t blocks);
void aes_ni_cbc_decrypt(const unsigned char* dec, int rounds, unsigned char iv[16], const unsigned char* in,
                        unsigned char* out, size_t blocks);
