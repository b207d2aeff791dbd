#pragma once
// RFC 3394 AES key wrap and the same construction over triple DES with 4-byte halves.

#ifdef __cplusplus
extern "C" {
#endif

extern const unsigned char default_ivaes[8];
extern const unsigned char default_ivdes[4];

// length: a multiple of 8, at least 8. A short *out_length gets length + 8 and 1.
// iv may be null (default_ivaes). in and out may overlap. Key 16, 24 or 32 bytes.
int AES_wrap_key(char* key, unsigned key_length, unsigned char* iv, unsigned char* in, unsigned long length,
                 unsigned long* out, unsigned short* out_length);
// 1 when the integrity value does not match (the output is zeroed).
int AES_unwrap_key(char* key, unsigned key_length, char* iv, unsigned long* in, unsigned length, char* out,
                   unsigned short* out_length);

// Three-key triple DES (the key must be 24 bytes); length a multiple of 4, at least 4;
// iv is 4 bytes or null (default_ivdes).
int DES3_wrap_key(unsigned char* key, unsigned key_length, unsigned char* iv, unsigned char* in, unsigned length,
                  int* out, unsigned short* out_length);
int DES3_unwrap_key(unsigned char* key, unsigned key_length, unsigned char* iv, int* in, unsigned length,
                    unsigned char* out, unsigned short* out_length);

#ifdef __cplusplus
}
#endif
