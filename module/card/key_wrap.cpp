/*
 * Wraps and unwraps keys under AES with 8-byte halves, or under triple DES with 4-byte halves. A
 * wrap puts an integrity value in front of the data and runs six passes over it; the unwrap runs
 * them backwards and accepts the result only if that value comes back. Both ciphers keep their key
 * schedule in process-wide state and are keyed anew by each call, so calls must not run at the
 * same time.
 */
#include "card/key_wrap.h"

#include "base/zq_wipe.h"
#include "card/aes_core.h"

#include <mbedtls/des.h>
#include <string.h>

const unsigned char default_ivaes[8] = {0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6};
const unsigned char default_ivdes[4] = {0xA6, 0xA6, 0xA6, 0xA6};

namespace {

// Process-wide like the AES schedule; keyed again by every wrap.
mbedtls_des3_context des3_ctx;
// Keeps mbedtls_des3_init to the first use; later calls only replace the key schedule.
bool des3_ctx_ready = false;

int aes_rounds(unsigned key_length)
{
    switch (key_length) {
    case 16: return 10;
    case 24: return 12;
    case 32: return 14;
    default: return 0;
    }
}

// Gathers the differences of all n bytes before deciding, so the running time does not show where
// the first mismatch lies.
bool equal_ct(const unsigned char* a, const unsigned char* b, size_t n)
{
    unsigned char d = 0;
    for (size_t i = 0; i < n; i++)
        d |= (unsigned char)(a[i] ^ b[i]);
    return d == 0;
}

void des3_key(const unsigned char* key, bool encrypt)
{
    if (!des3_ctx_ready) {
        mbedtls_des3_init(&des3_ctx);
        des3_ctx_ready = true;
    }
    if (encrypt)
        mbedtls_des3_set3key_enc(&des3_ctx, key);
    else
        mbedtls_des3_set3key_dec(&des3_ctx, key);
}

}  // namespace

extern "C" {

int AES_wrap_key(char* key, unsigned key_length, unsigned char* iv, unsigned char* in, unsigned long length,
                 unsigned long* out, unsigned short* out_length)
{
    if (length < 8 || length % 8 != 0 || out_length == nullptr)
        return 1;
    // The wrapped size must be reportable in *out_length.
    if (length + 8 > 0xFFFF)
        return 1;
    // A short buffer is answered before the key and pointers are looked at, so a caller can ask
    // for the size first: length 16 with *out_length 0 yields 24.
    if (*out_length < length + 8) {
        *out_length = (unsigned short)(length + 8);
        return 1;
    }
    const int rounds = aes_rounds(key_length);
    if (rounds == 0 || key == nullptr || in == nullptr || out == nullptr)
        return 1;
    if (Aes_Init(key, (int)key_length) != 0)
        return 1;

    unsigned char* o = reinterpret_cast<unsigned char*>(out);
    const unsigned long n = length / 8;
    unsigned char a[8];
    memcpy(a, iv ? iv : default_ivaes, 8);
    // memmove because in may overlap out. The data goes 8 bytes in, leaving the front free for the
    // integrity value, which is known only after the last pass.
    memmove(o + 8, in, length);
    unsigned char b[16];
    for (unsigned j = 0; j <= 5; j++) {
        for (unsigned long i = 1; i <= n; i++) {
            unsigned char* r = o + 8 * i;
            memcpy(b, a, 8);
            memcpy(b + 8, r, 8);
            AES_Encrypt(b, rounds);
            // The step number runs through all passes without restarting: with n = 2 it goes from
            // 1 to 12. It is mixed into a in big-endian order, so 12 changes only a[7].
            unsigned long long t = (unsigned long long)n * j + i;
            for (int k = 0; k < 8; k++)
                a[k] = (unsigned char)(b[k] ^ (unsigned char)(t >> (56 - 8 * k)));
            memcpy(r, b + 8, 8);
        }
    }
    memcpy(o, a, 8);
    *out_length = (unsigned short)(length + 8);
    zq_wipe(b, sizeof b);
    return 0;
}

int AES_unwrap_key(char* key, unsigned key_length, char* iv, unsigned long* in, unsigned length, char* out,
                   unsigned short* out_length)
{
    // Length 8 is accepted and means n = 0: both loops are skipped, only the integrity value is
    // compared and the output is empty, which is why out may then be null.
    if (length < 8 || length % 8 != 0 || out_length == nullptr)
        return 1;
    // A short buffer only fails here; unlike the wrap, the needed size is not reported. Passing
    // this test also means that length - 8 fits the 16-bit *out_length.
    if (*out_length < length - 8)
        return 1;
    const int rounds = aes_rounds(key_length);
    if (rounds == 0 || key == nullptr || in == nullptr || (out == nullptr && length > 8))
        return 1;
    if (Aes_Init(key, (int)key_length) != 0)
        return 1;

    const unsigned char* src = reinterpret_cast<const unsigned char*>(in);
    unsigned char* o = reinterpret_cast<unsigned char*>(out);
    const unsigned n = length / 8 - 1;
    unsigned char a[8];
    // Must come before the memmove, which overwrites these bytes when out is the same buffer as
    // in.
    memcpy(a, src, 8);
    if (n > 0)
        memmove(o, src + 8, 8 * (size_t)n);
    unsigned char b[16];
    // The passes run in reverse, last half first. j has to be signed for the test j >= 0 to end
    // the loop.
    for (int j = 5; j >= 0; j--) {
        for (unsigned i = n; i >= 1; i--) {
            unsigned char* r = o + 8 * (i - 1);
            unsigned long long t = (unsigned long long)n * (unsigned)j + i;
            // The wrap mixed in the step number after encrypting, so it has to come out before
            // decrypting.
            for (int k = 0; k < 8; k++)
                b[k] = (unsigned char)(a[k] ^ (unsigned char)(t >> (56 - 8 * k)));
            memcpy(b + 8, r, 8);
            AES_Decrypt(b, rounds);
            memcpy(a, b, 8);
            memcpy(r, b + 8, 8);
        }
    }
    zq_wipe(b, sizeof b);
    const unsigned char* want = iv ? reinterpret_cast<const unsigned char*>(iv) : default_ivaes;
    // The output already holds unwrapped bytes at this point, so they are wiped on a mismatch;
    // *out_length keeps the caller's value.
    if (!equal_ct(a, want, 8)) {
        if (n > 0)
            zq_wipe(o, 8 * (size_t)n);
        return 1;
    }
    *out_length = (unsigned short)(length - 8);
    return 0;
}

// Follows the steps of AES_wrap_key with halves of 4 bytes, as a DES block has 8. Data of 8 bytes
// gives n = 2, twelve encryptions and 12 bytes of output.
int DES3_wrap_key(unsigned char* key, unsigned key_length, unsigned char* iv, unsigned char* in, unsigned length,
                  int* out, unsigned short* out_length)
{
    if (length < 4 || length % 4 != 0 || out_length == nullptr)
        return 1;
    if (length + 4 > 0xFFFF)
        return 1;
    if (*out_length < length + 4) {
        *out_length = (unsigned short)(length + 4);
        return 1;
    }
    // Three-key triple DES only: a shorter key would be read past its end.
    if (key_length != 24 || key == nullptr || in == nullptr || out == nullptr)
        return 1;

    unsigned char* o = reinterpret_cast<unsigned char*>(out);
    const unsigned n = length / 4;
    unsigned char a[4];
    memcpy(a, iv ? iv : default_ivdes, 4);
    memmove(o + 4, in, length);
    des3_key(key, true);
    unsigned char b[8];
    for (unsigned j = 0; j <= 5; j++) {
        for (unsigned i = 1; i <= n; i++) {
            unsigned char* r = o + 4 * i;
            memcpy(b, a, 4);
            memcpy(b + 4, r, 4);
            mbedtls_des3_crypt_ecb(&des3_ctx, b, b);
            unsigned t = n * j + i;
            // The step number is spread over four bytes here, hence shifts from 24 down to 0.
            for (int k = 0; k < 4; k++)
                a[k] = (unsigned char)(b[k] ^ (unsigned char)(t >> (24 - 8 * k)));
            memcpy(r, b + 4, 4);
        }
    }
    memcpy(o, a, 4);
    *out_length = (unsigned short)(length + 4);
    zq_wipe(b, sizeof b);
    return 0;
}

// Reverses DES3_wrap_key. Length 4 holds the integrity value alone and gives an empty output.
int DES3_unwrap_key(unsigned char* key, unsigned key_length, unsigned char* iv, int* in, unsigned length,
                    unsigned char* out, unsigned short* out_length)
{
    if (length < 4 || length % 4 != 0 || out_length == nullptr)
        return 1;
    if (*out_length < length - 4)
        return 1;
    if (key_length != 24 || key == nullptr || in == nullptr || (out == nullptr && length > 4))
        return 1;

    const unsigned char* src = reinterpret_cast<const unsigned char*>(in);
    const unsigned n = length / 4 - 1;
    unsigned char a[4];
    memcpy(a, src, 4);
    if (n > 0)
        memmove(out, src + 4, 4 * (size_t)n);
    // The cipher must be keyed for decryption, which in mbed TLS is a different schedule from the
    // one the wrap sets.
    des3_key(key, false);
    unsigned char b[8];
    for (int j = 5; j >= 0; j--) {
        for (unsigned i = n; i >= 1; i--) {
            unsigned char* r = out + 4 * (i - 1);
            unsigned t = n * (unsigned)j + i;
            for (int k = 0; k < 4; k++)
                b[k] = (unsigned char)(a[k] ^ (unsigned char)(t >> (24 - 8 * k)));
            memcpy(b + 4, r, 4);
            mbedtls_des3_crypt_ecb(&des3_ctx, b, b);
            memcpy(a, b, 4);
            memcpy(r, b + 4, 4);
        }
    }
    zq_wipe(b, sizeof b);
    const unsigned char* want = iv ? iv : default_ivdes;
    // Only 4 bytes are compared, the width of this integrity value; a mismatch wipes the output as
    // in the AES version.
    if (!equal_ct(a, want, 4)) {
        if (n > 0)
            zq_wipe(out, 4 * (size_t)n);
        return 1;
    }
    *out_length = (unsigned short)(length - 4);
    return 0;
}

}  // extern "C"
