#pragma once
// PKCS#7-style block padding.

#ifdef __cplusplus
extern "C" {
#endif

// *padded = length rounded up to the next multiple of block (always at least one
// pad byte). A non-null buffer gets the pad bytes behind the data. 1 for a block
// outside 1..255 or a negative length.
int pkcs5_padding(int block, unsigned char* buffer, int length, int* padded_length);
// 0 ok, 1 length not a multiple of block (or bad block), 2 bad padding.
int pkcs5_unpadding(int block, const unsigned char* data, int length, int* plain_length);

#ifdef __cplusplus
}
#endif
