/*
 * Computes AES-CMAC tags with the block cipher from aes_core. CMAC_AES checks its arguments, has
 * generate_subkey load the key and derive K1 and K2, then chains the message blocks and mixes one
 * subkey into the last. The AES key schedule is shared state outside these functions:
 * generate_subkey loads it and the later AES_Encrypt calls rely on it, so nothing else may load a
 * key in between.
 */
#include "card/cmac.h"

#include "card/aes_core.h"

#include <string.h>

const unsigned char const_Rb[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x87};

namespace {

// The AES round count for a key length in bytes; 0 marks an unsupported length, and callers must
// stop on it.
int cmac_rounds(int key_length)
{
    switch (key_length) {
    case 16: return 10;
    case 24: return 12;
    case 32: return 14;
    default: return 0;
    }
}

}  // namespace

extern "C" {

void xor_128(const unsigned char* a, const unsigned char* b, unsigned char* out)
{
    for (int i = 0; i < 16; i++)
        out[i] = (unsigned char)(a[i] ^ b[i]);
}

void xor_256(const unsigned char* a, const unsigned char* b, unsigned char* out)
{
    for (int i = 0; i < 32; i++)
        out[i] = (unsigned char)(a[i] ^ b[i]);
}

// Shifts the block left as one big-endian number, starting at the last byte so that each top bit
// carries into the byte before it: a tail of 01 80 becomes 03 00. Each byte is read before it is
// written, so in and out may be the same.
void leftshift_onebit(const unsigned char* in, unsigned char* out)
{
    unsigned char overflow = 0;
    for (int i = 15; i >= 0; i--) {
        unsigned char v = in[i];
        out[i] = (unsigned char)((v << 1) | overflow);
        overflow = (unsigned char)((v & 0x80) ? 1 : 0);
    }
}

void padding(const unsigned char* in, unsigned char* out, int length)
{
    if (length < 0)
        length = 0;
    if (length > 15)
        length = 15;
    for (int i = 0; i < 16; i++) {
        if (i < length)
            out[i] = in[i];
        else if (i == length)
            out[i] = 0x80;
        else
            out[i] = 0x00;
    }
}

int generate_subkey(const char* key, int key_length, unsigned char* K1, unsigned char* K2)
{
    const int rounds = cmac_rounds(key_length);
    if (rounds == 0 || key == nullptr || Aes_Init(key, key_length) != 0)
        return 1;
    unsigned char L[16] = {0};
    AES_Encrypt(L, rounds);
    unsigned char tmp[16];
    leftshift_onebit(L, K1);
    // Doubling in the CMAC field: when the top bit is shifted out, the result is reduced with
    // const_Rb. The test must look at L, since K1 has already lost that bit.
    if (L[0] & 0x80) {
        xor_128(K1, const_Rb, tmp);
        memcpy(K1, tmp, 16);
    }
    leftshift_onebit(K1, K2);
    if (K1[0] & 0x80) {
        xor_128(K2, const_Rb, tmp);
        memcpy(K2, tmp, 16);
    }
    memset(L, 0, sizeof L);
    return 0;
}

int CMAC_AES(const char* key, int key_length, const char* data, int length, unsigned char* out)
{
    if (out == nullptr)
        return 1;
    const int rounds = cmac_rounds(key_length);
    // Never MAC under whatever schedule an earlier caller left loaded.
    if (rounds == 0 || key == nullptr || length < 0 || (data == nullptr && length > 0)) {
        memset(out, 0, 16);
        return 1;
    }
    unsigned char K1[16], K2[16];
    if (generate_subkey(key, key_length, K1, K2) != 0) {
        memset(out, 0, 16);
        return 1;
    }
    const unsigned char* msg = reinterpret_cast<const unsigned char*>(data);
    int n = (length + 15) / 16;
    bool complete;
    // An empty message still needs one block, made wholly of padding: 0x80 and fifteen zeros.
    if (n == 0) {
        n = 1;
        complete = false;
    } else {
        complete = (length % 16) == 0;
    }
    unsigned char last[16];
    // Length 32 gives n = 2 and a full last block, mixed with K1. Length 20 also gives n = 2, but
    // its 4 remaining bytes are padded and mixed with K2, which keeps padded and unpadded messages
    // apart.
    if (complete) {
        xor_128(msg + 16 * (n - 1), K1, last);
    } else {
        unsigned char padded[16];
        padding(length > 0 ? msg + 16 * (n - 1) : msg, padded, length % 16);
        xor_128(padded, K2, last);
    }
    unsigned char x[16] = {0};
    unsigned char y[16];
    for (int i = 0; i < n - 1; i++) {
        xor_128(x, msg + 16 * i, y);
        AES_Encrypt(y, rounds);
        memcpy(x, y, 16);
    }
    xor_128(x, last, y);
    AES_Encrypt(y, rounds);
    memcpy(out, y, 16);
    memset(K1, 0, sizeof K1);
    memset(K2, 0, sizeof K2);
    return 0;
}

// Runs one full block under a 32-byte key, so it covers the K1 path, not padding with K2. It
// leaves the test key loaded in the shared AES schedule.
int CMAC_AES_SelfTest(void)
{
    static const unsigned char key[32] = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae,
                                          0xf0, 0x85, 0x7d, 0x77, 0x81, 0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61,
                                          0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};
    static const unsigned char msg[16] = {0x6b, 0xc1, 0xbe, 0xe2, 0x2e, 0x40, 0x9f, 0x96,
                                          0xe9, 0x3d, 0x7e, 0x11, 0x73, 0x93, 0x17, 0x2a};
    static const unsigned char tag[16] = {0x28, 0xa7, 0x02, 0x3f, 0x45, 0x2e, 0x8f, 0x82,
                                          0xbd, 0x4b, 0xf2, 0x8d, 0x8c, 0x37, 0xc3, 0x5c};
    unsigned char out[16];
    if (CMAC_AES(reinterpret_cast<const char*>(key), 32, reinterpret_cast<const char*>(msg), 16, out) != 0)
        return 1;
    return memcmp(out, tag, 16) == 0 ? 0 : 1;
}

}  // extern "C"
