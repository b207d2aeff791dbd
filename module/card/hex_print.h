#pragma once
// Hex dumps to standard output, for debugging. Never pass keys or other secrets.

#ifdef __cplusplus
extern "C" {
#endif

void print_hex(const unsigned char* data, int length);
void print128(const unsigned char* data);
void print256(const unsigned char* data);
void print96(const unsigned char* data);

#ifdef __cplusplus
}
#endif
