/*
 * Adds and checks block padding in which each pad byte holds the pad length.
 */
#include "card/pkcs5_pad.h"

extern "C" {

int pkcs5_padding(int block, unsigned char* buffer, int length, int* padded_length)
{
    if (block < 1 || block > 255 || length < 0 || padded_length == nullptr)
        return 1;
    // With block 16, length 20 gets 12 pad bytes and length 16 gets a whole block of 16.
    const int pad = block - length % block;
    if (length > 0x7FFFFFFF - pad)
        return 1;
    *padded_length = length + pad;
    // With a null buffer only the padded length is reported.
    if (buffer != nullptr)
        for (int i = 0; i < pad; i++)
            buffer[length + i] = (unsigned char)pad;
    return 0;
}

int pkcs5_unpadding(int block, const unsigned char* data, int length, int* plain_length)
{
    if (block < 1 || block > 255 || length < 0 || plain_length == nullptr)
        return 1;
    if (length % block != 0)
        return 1;
    if (length == 0) {
        *plain_length = 0;
        return 0;
    }
    if (data == nullptr)
        return 2;
    const int k = data[length - 1];
    if (k < 1 || k > block)
        return 2;
    // Cannot start before the data: k is at most block, and length is a non-zero multiple of
    // block.
    for (int i = length - k; i < length; i++)
        if (data[i] != k)
            return 2;
    *plain_length = length - k;
    return 0;
}

}  // extern "C"
