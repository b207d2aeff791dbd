#pragma once
// AES-CMAC (RFC 4493; NIST SP 800-38B for 24- and 32-byte keys).

#ifdef __cplusplus
extern "C" {
#endif

extern const unsigned char const_Rb[16];

// Writes the 16-byte MAC; 1 (out zeroed) for a key length other than 16, 24, 32,
// a negative length or missing data.
int CMAC_AES(const char* key, int key_length, const char* data, int length, unsigned char* out);
int generate_subkey(const char* key, int key_length, unsigned char* K1, unsigned char* K2);
void leftshift_onebit(const unsigned char* in, unsigned char* out);
// The last block: length bytes, 0x80, zeros to 16 (length 0 to 15).
void padding(const unsigned char* in, unsigned char* out, int length);
void xor_128(const unsigned char* a, const unsigned char* b, unsigned char* out);
void xor_256(const unsigned char* a, const unsigned char* b, unsigned char* out);
// 0 when CMAC_AES gives the published AES-256 tag of SP 800-38B example 10.
int CMAC_AES_SelfTest(void);

#ifdef __cplusplus
}
#endif
