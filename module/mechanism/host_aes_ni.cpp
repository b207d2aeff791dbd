/*
 * Expands AES keys and runs ECB and CBC over whole blocks with the x86 AES instructions.
 * aes_ni_set_key picks an expander by key size, fills the encryption round keys and derives the
 * decryption ones from them; the cipher functions then take the schedule of their own direction
 * and the matching round count. Nothing is kept between calls except the chaining block that the
 * CBC functions write back to iv. aes_ni_available has to return 1 before the others are used; on
 * other architectures it returns 0 and the rest are empty stubs.
 */
#include "mechanism/host_aes_ni.h"

#if defined(__x86_64__) || defined(__i386__)

#include <cpuid.h>
#include <emmintrin.h>
#include <stdint.h>
#include <string.h>
#include <wmmintrin.h>

#include "base/zq_wipe.h"

// Only these functions carry the AES instructions: the library around them
// runs on any processor, and they are called only after aes_ni_available().
#define VQ_AESNI __attribute__((target("aes,sse2")))

namespace {

// Unaligned load and store, so neither the data nor the round keys need 16-byte alignment.
VQ_AESNI inline __m128i ld(const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
VQ_AESNI inline void st(unsigned char* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Each word of k xored with all the words below it, then with t.
VQ_AESNI inline __m128i spread(__m128i k, __m128i t)
{
    // From words a, b, c, d (lowest first) the three steps give a, a^b, b^c, c^d, then a, b, a^c,
    // b^d, then a, a^b, a^b^c, a^b^c^d.
    k = _mm_xor_si128(k, _mm_slli_si128(k, 4));
    k = _mm_xor_si128(k, _mm_slli_si128(k, 4));
    k = _mm_xor_si128(k, _mm_slli_si128(k, 4));
    return _mm_xor_si128(k, t);
}

VQ_AESNI void expand128(unsigned char* enc, const unsigned char* key)
{
    __m128i k = ld(key);
    st(enc, k);
#define VQ_STEP128(i, rc)                                                     \
    k = spread(k, _mm_shuffle_epi32(_mm_aeskeygenassist_si128(k, rc), 0xff)); \
    st(enc + 16 * (i), k)
    // The key-assist instruction takes its round constant as an immediate operand, so the rounds
    // are written out by macro instead of looping over a table.
    VQ_STEP128(1, 0x01);
    VQ_STEP128(2, 0x02);
    VQ_STEP128(3, 0x04);
    VQ_STEP128(4, 0x08);
    VQ_STEP128(5, 0x10);
    VQ_STEP128(6, 0x20);
    VQ_STEP128(7, 0x40);
    VQ_STEP128(8, 0x80);
    // The constants double in AES's finite field: 0x80 doubled is 0x100, which reduces by 0x11b to
    // 0x1b, and that doubles to 0x36.
    VQ_STEP128(9, 0x1b);
    VQ_STEP128(10, 0x36);
#undef VQ_STEP128
}

VQ_AESNI void expand256(unsigned char* enc, const unsigned char* key)
{
    __m128i a = ld(key), b = ld(key + 16);
    st(enc, a);
    st(enc + 16, b);
    // a from RotWord/SubWord of b's last word and the round constant, b from SubWord of a's.
#define VQ_STEP256(i, rc)                                                        \
    a = spread(a, _mm_shuffle_epi32(_mm_aeskeygenassist_si128(b, rc), 0xff));    \
    st(enc + 16 * (i), a);                                                       \
    if ((i) < 14) {                                                              \
        b = spread(b, _mm_shuffle_epi32(_mm_aeskeygenassist_si128(a, 0), 0xaa)); \
        st(enc + 16 * ((i) + 1), b);                                             \
    }
    // Each step yields two round keys. Shuffle 0xff picks the rotated, substituted word with the
    // constant for a; 0xaa picks the substituted word without rotation for b, which is why its
    // constant is 0.
    VQ_STEP256(2, 0x01);
    VQ_STEP256(4, 0x02);
    VQ_STEP256(6, 0x04);
    VQ_STEP256(8, 0x08);
    VQ_STEP256(10, 0x10);
    VQ_STEP256(12, 0x20);
    // AES-256 has 15 round keys, 0 to 14, so the last step stores a alone; a store of b would land
    // 16 bytes past the schedule.
    VQ_STEP256(14, 0x40);
#undef VQ_STEP256
}

// SubWord(RotWord(t)) of a word in memory order, by the key-assist instruction.
VQ_AESNI inline uint32_t rot_sub(uint32_t t)
{
    // The instruction substitutes and rotates the word in lane 1 and leaves that result in lane 1,
    // so t goes in there and shuffle 0x55 brings it down to lane 0.
    __m128i r = _mm_aeskeygenassist_si128(_mm_set_epi32(0, 0, (int)t, 0), 0);
    return (uint32_t)_mm_cvtsi128_si32(_mm_shuffle_epi32(r, 0x55));
}

// The 192-bit schedule word by word (its round keys straddle the key words).
VQ_AESNI void expand192(unsigned char* enc, const unsigned char* key)
{
    static const uint32_t rcon[8] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80};
    uint32_t w[52];
    memcpy(w, key, 24);
    // 52 words make the 13 round keys of 12 rounds. Multiples of 6 run from 6 to 48, so the rcon
    // index runs from 0 to 7.
    for (int i = 6; i < 52; i++) {
        uint32_t t = w[i - 1];
        if (i % 6 == 0)
            t = rot_sub(t) ^ rcon[i / 6 - 1];
        w[i] = w[i - 6] ^ t;
    }
    memcpy(enc, w, sizeof w);
    zq_wipe(w, sizeof w);
}

}  // namespace

int aes_ni_available(void)
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    // Fails when the processor does not report CPUID leaf 1, which counts as having no AES
    // instructions.
    if (!__get_cpuid(1, &a, &b, &c, &d))
        return 0;
    return (c & bit_AES) && (d & bit_SSE2) ? 1 : 0;
}

VQ_AESNI void aes_ni_set_key(unsigned char* enc, unsigned char* dec, const unsigned char* key, int keyBits)
{
    // Anything other than 128 or 192 is taken as 256 here and reads 32 key bytes, hence the
    // caller's check. enc and dec each need 16 * (rounds + 1) bytes: 176, 208 or 240.
    int rounds = keyBits == 128 ? 10 : keyBits == 192 ? 12 : 14;
    if (keyBits == 128)
        expand128(enc, key);
    else if (keyBits == 192)
        expand192(enc, key);
    else
        expand256(enc, key);
    st(dec, ld(enc + 16 * rounds));
    // With 10 rounds dec[1] comes from enc[9] and dec[9] from enc[1]. The first and last keys are
    // copied as they are, because aesdec expects InvMixColumns on the middle keys only.
    for (int r = 1; r < rounds; r++)
        st(dec + 16 * r, _mm_aesimc_si128(ld(enc + 16 * (rounds - r))));
    st(dec + 16 * rounds, ld(enc));
}

// Eight blocks at a time keep the cipher unit busy; the rest one by one.
#define VQ_EACH8(X) X(0) X(1) X(2) X(3) X(4) X(5) X(6) X(7)

VQ_AESNI void aes_ni_ecb_encrypt(const unsigned char* enc, int rounds, const unsigned char* in, unsigned char* out,
                                 size_t blocks)
{
    // 19 blocks take two passes here and three in the single-block loop below. Both loops use the
    // same round keys, so the split does not change the output.
    for (; blocks >= 8; blocks -= 8, in += 128, out += 128) {
        __m128i k = ld(enc);
#define VQ_LOAD(j) __m128i b##j = _mm_xor_si128(ld(in + 16 * j), k);
#define VQ_ENC(j) b##j = _mm_aesenc_si128(b##j, k);
#define VQ_ENCLAST(j) st(out + 16 * j, _mm_aesenclast_si128(b##j, k));
        // Loads all eight blocks into b0 to b7 before the first store, which is what lets in and
        // out be the same buffer.
        VQ_EACH8(VQ_LOAD)
        for (int r = 1; r < rounds; r++) {
            k = ld(enc + 16 * r);
            VQ_EACH8(VQ_ENC)
        }
        k = ld(enc + 16 * rounds);
        VQ_EACH8(VQ_ENCLAST)
#undef VQ_LOAD
#undef VQ_ENC
#undef VQ_ENCLAST
    }
    for (; blocks; blocks--, in += 16, out += 16) {
        __m128i b = _mm_xor_si128(ld(in), ld(enc));
        for (int r = 1; r < rounds; r++)
            b = _mm_aesenc_si128(b, ld(enc + 16 * r));
        st(out, _mm_aesenclast_si128(b, ld(enc + 16 * rounds)));
    }
}

VQ_AESNI void aes_ni_ecb_decrypt(const unsigned char* dec, int rounds, const unsigned char* in, unsigned char* out,
                                 size_t blocks)
{
    for (; blocks >= 8; blocks -= 8, in += 128, out += 128) {
        __m128i k = ld(dec);
#define VQ_LOAD(j) __m128i b##j = _mm_xor_si128(ld(in + 16 * j), k);
#define VQ_DEC(j) b##j = _mm_aesdec_si128(b##j, k);
#define VQ_DECLAST(j) st(out + 16 * j, _mm_aesdeclast_si128(b##j, k));
        VQ_EACH8(VQ_LOAD)
        for (int r = 1; r < rounds; r++) {
            k = ld(dec + 16 * r);
            VQ_EACH8(VQ_DEC)
        }
        k = ld(dec + 16 * rounds);
        VQ_EACH8(VQ_DECLAST)
#undef VQ_LOAD
#undef VQ_DEC
#undef VQ_DECLAST
    }
    for (; blocks; blocks--, in += 16, out += 16) {
        __m128i b = _mm_xor_si128(ld(in), ld(dec));
        for (int r = 1; r < rounds; r++)
            b = _mm_aesdec_si128(b, ld(dec + 16 * r));
        st(out, _mm_aesdeclast_si128(b, ld(dec + 16 * rounds)));
    }
}

VQ_AESNI void aes_ni_cbc_encrypt(const unsigned char* enc, int rounds, unsigned char iv[16], const unsigned char* in,
                                 unsigned char* out, size_t blocks)
{
    // Each block waits for the one before it.
    __m128i c = ld(iv);
    for (; blocks; blocks--, in += 16, out += 16) {
        // Chaining value, plaintext and round key 0 are all joined by xor, so the first key
        // addition is merged with the CBC step.
        c = _mm_xor_si128(c, _mm_xor_si128(ld(in), ld(enc)));
        for (int r = 1; r < rounds; r++)
            c = _mm_aesenc_si128(c, ld(enc + 16 * r));
        c = _mm_aesenclast_si128(c, ld(enc + 16 * rounds));
        st(out, c);
    }
    st(iv, c);
}

VQ_AESNI void aes_ni_cbc_decrypt(const unsigned char* dec, int rounds, unsigned char iv[16], const unsigned char* in,
                                 unsigned char* out, size_t blocks)
{
    // Unlike encryption, each plain block needs only its own cipher block and the one before, so
    // eight can be decrypted at once. prev carries the last cipher block from pass to pass.
    __m128i prev = ld(iv);
    for (; blocks >= 8; blocks -= 8, in += 128, out += 128) {
        // Every cipher block is read before anything is written: in place works.
        __m128i k = ld(dec);
#define VQ_LOAD(j)                  \
    __m128i c##j = ld(in + 16 * j); \
    __m128i b##j = _mm_xor_si128(c##j, k);
#define VQ_DEC(j) b##j = _mm_aesdec_si128(b##j, k);
#define VQ_DECLAST(j) b##j = _mm_aesdeclast_si128(b##j, k);
        VQ_EACH8(VQ_LOAD)
        for (int r = 1; r < rounds; r++) {
            k = ld(dec + 16 * r);
            VQ_EACH8(VQ_DEC)
        }
        k = ld(dec + 16 * rounds);
        VQ_EACH8(VQ_DECLAST)
#undef VQ_LOAD
#undef VQ_DEC
#undef VQ_DECLAST
        st(out, _mm_xor_si128(b0, prev));
        st(out + 16, _mm_xor_si128(b1, c0));
        st(out + 32, _mm_xor_si128(b2, c1));
        st(out + 48, _mm_xor_si128(b3, c2));
        st(out + 64, _mm_xor_si128(b4, c3));
        st(out + 80, _mm_xor_si128(b5, c4));
        st(out + 96, _mm_xor_si128(b6, c5));
        st(out + 112, _mm_xor_si128(b7, c6));
        prev = c7;
    }
    for (; blocks; blocks--, in += 16, out += 16) {
        // c keeps the cipher block, since the store to out may overwrite it in place and the next
        // block still needs it.
        __m128i c = ld(in);
        __m128i b = _mm_xor_si128(c, ld(dec));
        for (int r = 1; r < rounds; r++)
            b = _mm_aesdec_si128(b, ld(dec + 16 * r));
        st(out, _mm_xor_si128(_mm_aesdeclast_si128(b, ld(dec + 16 * rounds)), prev));
        prev = c;
    }
    st(iv, prev);
}

#undef VQ_EACH8

#else  // no AES instructions on this architecture

int aes_ni_available(void) { return 0; }
void aes_ni_set_key(unsigned char*, unsigned char*, const unsigned char*, int) {}
void aes_ni_ecb_encrypt(const unsigned char*, int, const unsigned char*, unsigned char*, size_t) {}
void aes_ni_ecb_decrypt(const unsigned char*, int, const unsigned char*, unsigned char*, size_t) {}
void aes_ni_cbc_encrypt(const unsigned char*, int, unsigned char*, const unsigned char*, unsigned char*, size_t) {}
void aes_ni_cbc_decrypt(const unsigned char*, int, unsigned char*, const unsigned char*, unsigned char*, size_t) {}

#endif
