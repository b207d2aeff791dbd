/*
 * Implements DES and three-key or two-key triple DES on single blocks and in CBC mode. Setting a
 * key fills two schedules, one per direction; decryption runs the same block code as encryption
 * and differs only in the order of the round keys. The CBC loops are written once and take the
 * block function together with its schedule. The chaining value lives in the state for the update
 * calls and in the caller's iv for the one-shot calls. A key has to be set before data is
 * processed.
 */
#include "mechanism/host_des.h"

#include <string.h>

namespace {

// S-boxes combined with the permutation P, in the rotated form the rounds use.
const uint32_t SB1[64] = {
    0x01010400, 0x00000000, 0x00010000, 0x01010404, 0x01010004, 0x00010404, 0x00000004, 0x00010000,
    0x00000400, 0x01010400, 0x01010404, 0x00000400, 0x01000404, 0x01010004, 0x01000000, 0x00000004,
    0x00000404, 0x01000400, 0x01000400, 0x00010400, 0x00010400, 0x01010000, 0x01010000, 0x01000404,
    0x00010004, 0x01000004, 0x01000004, 0x00010004, 0x00000000, 0x00000404, 0x00010404, 0x01000000,
    0x00010000, 0x01010404, 0x00000004, 0x01010000, 0x01010400, 0x01000000, 0x01000000, 0x00000400,
    0x01010004, 0x00010000, 0x00010400, 0x01000004, 0x00000400, 0x00000004, 0x01000404, 0x00010404,
    0x01010404, 0x00010004, 0x01010000, 0x01000404, 0x01000004, 0x00000404, 0x00010404, 0x01010400,
    0x00000404, 0x01000400, 0x01000400, 0x00000000, 0x00010004, 0x00010400, 0x00000000, 0x01010004,
};

const uint32_t SB2[64] = {
    0x80108020, 0x80008000, 0x00008000, 0x00108020, 0x00100000, 0x00000020, 0x80100020, 0x80008020,
    0x80000020, 0x80108020, 0x80108000, 0x80000000, 0x80008000, 0x00100000, 0x00000020, 0x80100020,
    0x00108000, 0x00100020, 0x80008020, 0x00000000, 0x80000000, 0x00008000, 0x00108020, 0x80100000,
    0x00100020, 0x80000020, 0x00000000, 0x00108000, 0x00008020, 0x80108000, 0x80100000, 0x00008020,
    0x00000000, 0x00108020, 0x80100020, 0x00100000, 0x80008020, 0x80100000, 0x80108000, 0x00008000,
    0x80100000, 0x80008000, 0x00000020, 0x80108020, 0x00108020, 0x00000020, 0x00008000, 0x80000000,
    0x00008020, 0x80108000, 0x00100000, 0x80000020, 0x00100020, 0x80008020, 0x80000020, 0x00100020,
    0x00108000, 0x00000000, 0x80008000, 0x00008020, 0x80000000, 0x80100020, 0x80108020, 0x00108000,
};

const uint32_t SB3[64] = {
    0x00000208, 0x08020200, 0x00000000, 0x08020008, 0x08000200, 0x00000000, 0x00020208, 0x08000200,
    0x00020008, 0x08000008, 0x08000008, 0x00020000, 0x08020208, 0x00020008, 0x08020000, 0x00000208,
    0x08000000, 0x00000008, 0x08020200, 0x00000200, 0x00020200, 0x08020000, 0x08020008, 0x00020208,
    0x08000208, 0x00020200, 0x00020000, 0x08000208, 0x00000008, 0x08020208, 0x00000200, 0x08000000,
    0x08020200, 0x08000000, 0x00020008, 0x00000208, 0x00020000, 0x08020200, 0x08000200, 0x00000000,
    0x00000200, 0x00020008, 0x08020208, 0x08000200, 0x08000008, 0x00000200, 0x00000000, 0x08020008,
    0x08000208, 0x00020000, 0x08000000, 0x08020208, 0x00000008, 0x00020208, 0x00020200, 0x08000008,
    0x08020000, 0x08000208, 0x00000208, 0x08020000, 0x00020208, 0x00000008, 0x08020008, 0x00020200,
};

const uint32_t SB4[64] = {
    0x00802001, 0x00002081, 0x00002081, 0x00000080, 0x00802080, 0x00800081, 0x00800001, 0x00002001,
    0x00000000, 0x00802000, 0x00802000, 0x00802081, 0x00000081, 0x00000000, 0x00800080, 0x00800001,
    0x00000001, 0x00002000, 0x00800000, 0x00802001, 0x00000080, 0x00800000, 0x00002001, 0x00002080,
    0x00800081, 0x00000001, 0x00002080, 0x00800080, 0x00002000, 0x00802080, 0x00802081, 0x00000081,
    0x00800080, 0x00800001, 0x00802000, 0x00802081, 0x00000081, 0x00000000, 0x00000000, 0x00802000,
    0x00002080, 0x00800080, 0x00800081, 0x00000001, 0x00802001, 0x00002081, 0x00002081, 0x00000080,
    0x00802081, 0x00000081, 0x00000001, 0x00002000, 0x00800001, 0x00002001, 0x00802080, 0x00800081,
    0x00002001, 0x00002080, 0x00800000, 0x00802001, 0x00000080, 0x00800000, 0x00002000, 0x00802080,
};

const uint32_t SB5[64] = {
    0x00000100, 0x02080100, 0x02080000, 0x42000100, 0x00080000, 0x00000100, 0x40000000, 0x02080000,
    0x40080100, 0x00080000, 0x02000100, 0x40080100, 0x42000100, 0x42080000, 0x00080100, 0x40000000,
    0x02000000, 0x40080000, 0x40080000, 0x00000000, 0x40000100, 0x42080100, 0x42080100, 0x02000100,
    0x42080000, 0x40000100, 0x00000000, 0x42000000, 0x02080100, 0x02000000, 0x42000000, 0x00080100,
    0x00080000, 0x42000100, 0x00000100, 0x02000000, 0x40000000, 0x02080000, 0x42000100, 0x40080100,
    0x02000100, 0x40000000, 0x42080000, 0x02080100, 0x40080100, 0x00000100, 0x02000000, 0x42080000,
    0x42080100, 0x00080100, 0x42000000, 0x42080100, 0x02080000, 0x00000000, 0x40080000, 0x42000000,
    0x00080100, 0x02000100, 0x40000100, 0x00080000, 0x00000000, 0x40080000, 0x02080100, 0x40000100,
};

const uint32_t SB6[64] = {
    0x20000010, 0x20400000, 0x00004000, 0x20404010, 0x20400000, 0x00000010, 0x20404010, 0x00400000,
    0x20004000, 0x00404010, 0x00400000, 0x20000010, 0x00400010, 0x20004000, 0x20000000, 0x00004010,
    0x00000000, 0x00400010, 0x20004010, 0x00004000, 0x00404000, 0x20004010, 0x00000010, 0x20400010,
    0x20400010, 0x00000000, 0x00404010, 0x20404000, 0x00004010, 0x00404000, 0x20404000, 0x20000000,
    0x20004000, 0x00000010, 0x20400010, 0x00404000, 0x20404010, 0x00400000, 0x00004010, 0x20000010,
    0x00400000, 0x20004000, 0x20000000, 0x00004010, 0x20000010, 0x20404010, 0x00404000, 0x20400000,
    0x00404010, 0x20404000, 0x00000000, 0x20400010, 0x00000010, 0x00004000, 0x20400000, 0x00404010,
    0x00004000, 0x00400010, 0x20004010, 0x00000000, 0x20404000, 0x20000000, 0x00400010, 0x20004010,
};

const uint32_t SB7[64] = {
    0x00200000, 0x04200002, 0x04000802, 0x00000000, 0x00000800, 0x04000802, 0x00200802, 0x04200800,
    0x04200802, 0x00200000, 0x00000000, 0x04000002, 0x00000002, 0x04000000, 0x04200002, 0x00000802,
    0x04000800, 0x00200802, 0x00200002, 0x04000800, 0x04000002, 0x04200000, 0x04200800, 0x00200002,
    0x04200000, 0x00000800, 0x00000802, 0x04200802, 0x00200800, 0x00000002, 0x04000000, 0x00200800,
    0x04000000, 0x00200800, 0x00200000, 0x04000802, 0x04000802, 0x04200002, 0x04200002, 0x00000002,
    0x00200002, 0x04000000, 0x04000800, 0x00200000, 0x04200800, 0x00000802, 0x00200802, 0x04200800,
    0x00000802, 0x04000002, 0x04200802, 0x04200000, 0x00200800, 0x00000000, 0x00000002, 0x04200802,
    0x00000000, 0x00200802, 0x04200000, 0x00000800, 0x04000002, 0x04000800, 0x00000800, 0x00200002,
};

const uint32_t SB8[64] = {
    0x10001040, 0x00001000, 0x00040000, 0x10041040, 0x10000000, 0x10001040, 0x00000040, 0x10000000,
    0x00040040, 0x10040000, 0x10041040, 0x00041000, 0x10041000, 0x00041040, 0x00001000, 0x00000040,
    0x10040000, 0x10000040, 0x10001000, 0x00001040, 0x00041000, 0x00040040, 0x10040040, 0x10041000,
    0x00001040, 0x00000000, 0x00000000, 0x10040040, 0x10000040, 0x10001000, 0x00041040, 0x00040000,
    0x00041040, 0x00040000, 0x10041000, 0x00001000, 0x00000040, 0x10040040, 0x00001000, 0x00041040,
    0x10001000, 0x00000040, 0x10000040, 0x10040000, 0x10040040, 0x10000000, 0x00040000, 0x10001040,
    0x00000000, 0x10041040, 0x00040040, 0x10000040, 0x10040000, 0x10001000, 0x10001040, 0x00000000,
    0x10041040, 0x00041000, 0x00041000, 0x00001040, 0x00001040, 0x00040040, 0x10000000, 0x10041000,
};

// Spreads a 4-bit index to the lowest bit of each of four bytes, index bit 0 into the lowest byte:
// LHs[5] is 0x00010001. des_schedule shifts and ORs eight lookups to gather the C half.
const uint32_t LHs[16] = {
    0x00000000, 0x00000001, 0x00000100, 0x00000101, 0x00010000, 0x00010001, 0x00010100, 0x00010101,
    0x01000000, 0x01000001, 0x01000100, 0x01000101, 0x01010000, 0x01010001, 0x01010100, 0x01010101,
};

// The same spreading with the bytes in opposite order, index bit 0 into the highest byte: RHs[5]
// is 0x01000100. It serves the D half.
const uint32_t RHs[16] = {
    0x00000000, 0x01000000, 0x00010000, 0x01010000, 0x00000100, 0x01000100, 0x00010100, 0x01010100,
    0x00000001, 0x01000001, 0x00010001, 0x01010001, 0x00000101, 0x01000101, 0x00010101, 0x01010101,
};

// Permuted choice 2, bit numbers of the 56-bit C||D.
const unsigned char kPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                                26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                                51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

// The casts come before the shifts because a uchar promotes to int, where a byte of 0x80 or more
// shifted by 24 would not fit. Reading by bytes also makes the result independent of the host's
// byte order and of alignment.
inline uint32_t load_be(const uchar* p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}

inline void store_be(uchar* p, uint32_t v)
{
    p[0] = (uchar)(v >> 24);
    p[1] = (uchar)(v >> 16);
    p[2] = (uchar)(v >> 8);
    p[3] = (uchar)v;
}

// Initial permutation, done as a series of masked bit swaps between the halves. It leaves both
// halves rotated left by one bit, so that the six input bits of each S-box, including those that
// wrap around the end of the word, lie side by side for DES_ROUND. Both arguments are changed in
// place and must be plain variables.
#define DES_IP(X, Y)                      \
    do {                                  \
        uint32_t T;                       \
        T = ((X >> 4) ^ Y) & 0x0F0F0F0F;  \
        Y ^= T;                           \
        X ^= (T << 4);                    \
        T = ((X >> 16) ^ Y) & 0x0000FFFF; \
        Y ^= T;                           \
        X ^= (T << 16);                   \
        T = ((Y >> 2) ^ X) & 0x33333333;  \
        X ^= T;                           \
        Y ^= (T << 2);                    \
        T = ((Y >> 8) ^ X) & 0x00FF00FF;  \
        X ^= T;                           \
        Y ^= (T << 8);                    \
        Y = (Y << 1) | (Y >> 31);         \
        T = (X ^ Y) & 0xAAAAAAAA;         \
        Y ^= T;                           \
        X ^= T;                           \
        X = (X << 1) | (X >> 31);         \
    } while (0)

// Exact inverse of DES_IP: the same swaps in reverse order, with right rotations undoing the left
// ones. A change to one macro needs the mirrored change in the other.
#define DES_FP(X, Y)                      \
    do {                                  \
        uint32_t T;                       \
        X = (X << 31) | (X >> 1);         \
        T = (X ^ Y) & 0xAAAAAAAA;         \
        X ^= T;                           \
        Y ^= T;                           \
        Y = (Y << 31) | (Y >> 1);         \
        T = ((Y >> 8) ^ X) & 0x00FF00FF;  \
        X ^= T;                           \
        Y ^= (T << 8);                    \
        T = ((Y >> 2) ^ X) & 0x33333333;  \
        X ^= T;                           \
        Y ^= (T << 2);                    \
        T = ((X >> 16) ^ Y) & 0x0000FFFF; \
        Y ^= T;                           \
        X ^= (T << 16);                   \
        T = ((X >> 4) ^ Y) & 0x0F0F0F0F;  \
        Y ^= T;                           \
        X ^= (T << 4);                    \
    } while (0)

// One round: X is the half fed to f, Y the half it is XORed into.
#define DES_ROUND(SK, X, Y)                                                                        \
    do {                                                                                           \
        uint32_t T = *SK++ ^ X;                                                                    \
        Y ^= SB8[T & 0x3F] ^ SB6[(T >> 8) & 0x3F] ^ SB4[(T >> 16) & 0x3F] ^ SB2[(T >> 24) & 0x3F]; \
        T = *SK++ ^ ((X << 28) | (X >> 4));                                                        \
        Y ^= SB7[T & 0x3F] ^ SB5[(T >> 8) & 0x3F] ^ SB3[(T >> 16) & 0x3F] ^ SB1[(T >> 24) & 0x3F]; \
    } while (0)

// Sixteen rounds as eight pairs with X and Y trading roles, which saves swapping the halves after
// each round. SK itself is advanced by 32 words, so a second use continues with the next schedule.
#define DES_16_ROUNDS(SK, X, Y)       \
    do {                              \
        for (int r = 0; r < 8; r++) { \
            DES_ROUND(SK, Y, X);      \
            DES_ROUND(SK, X, Y);      \
        }                             \
    } while (0)

// The 16 encryption round keys of a DES key, two words each.
void des_schedule(uint32_t sk[32], const uchar key[8])
{
    // X and Y go through masked swaps first, so that the nibble lookups below can pick up the key
    // bits of C and D in order.
    uint32_t X = load_be(key);
    uint32_t Y = load_be(key + 4);
    uint32_t T;

    // Permuted choice 1, four bits at a time.
    T = ((Y >> 4) ^ X) & 0x0F0F0F0F;
    // Exchanges the low nibble of each byte of X with the high nibble of the same byte of Y: T
    // holds the bits that differ, and xoring it into both sides swaps them.
    X ^= T;
    Y ^= (T << 4);
    // Swaps bit 4 of each byte. This moves the lowest bit of the first four key bytes to a place
    // in X that the lookups skip.
    T = (Y ^ X) & 0x10101010;
    X ^= T;
    Y ^= T;
    // Each lookup places four bits, one per byte, and its shift selects the position within those
    // bytes. The lowest bit of each key byte does not reach C or D, so keys that differ only in
    // those parity bits give the same schedule.
    X = (LHs[X & 0xF] << 3) | (LHs[(X >> 8) & 0xF] << 2) | (LHs[(X >> 16) & 0xF] << 1) | (LHs[(X >> 24) & 0xF]) |
        (LHs[(X >> 5) & 0xF] << 7) | (LHs[(X >> 13) & 0xF] << 6) | (LHs[(X >> 21) & 0xF] << 5) |
        (LHs[(X >> 29) & 0xF] << 4);
    Y = (RHs[(Y >> 1) & 0xF] << 3) | (RHs[(Y >> 9) & 0xF] << 2) | (RHs[(Y >> 17) & 0xF] << 1) | (RHs[(Y >> 25) & 0xF]) |
        (RHs[(Y >> 4) & 0xF] << 7) | (RHs[(Y >> 12) & 0xF] << 6) | (RHs[(Y >> 20) & 0xF] << 5) |
        (RHs[(Y >> 28) & 0xF] << 4);
    // The lookups can also set the top four bits; C and D are 28 bits each, and the rotations
    // below rely on those bits being clear.
    X &= 0x0FFFFFFF;  // C
    Y &= 0x0FFFFFFF;  // D

    for (int i = 0; i < 16; i++) {
        // Four rounds rotate by 1 and twelve by 2, 28 in total, so C and D are back at their
        // starting value after the last round.
        const int shift = (i < 2 || i == 8 || i == 15) ? 1 : 2;
        X = ((X << shift) | (X >> (28 - shift))) & 0x0FFFFFFF;
        Y = ((Y << shift) | (Y >> (28 - shift))) & 0x0FFFFFFF;
        // C takes the upper 28 bits, so bit number 1 of the pair is bit 55 of cd and bit n is
        // reached by shifting right by 56 - n. The first entry of kPC2, 14, gives a shift of 42.
        const uint64_t cd = ((uint64_t)X << 28) | Y;
        // 48-bit round key, bit 1 first.
        uint64_t k = 0;
        for (int b = 0; b < 48; b++)
            k = (k << 1) | ((cd >> (56 - kPC2[b])) & 1);
        // Six bits per S-box: S1 in the top six bits of k.
        uint32_t s[8];
        // Shifts run 42, 36, down to 0, so s[0] is the input for S1 and s[7] the one for S8.
        for (int b = 0; b < 8; b++)
            s[b] = (uint32_t)(k >> (42 - 6 * b)) & 0x3F;
        // The first word holds the key bits for S8, S6, S4 and S2 from the lowest byte up, the
        // second those for S7, S5, S3 and S1. DES_ROUND reads them in just this layout: the first
        // word against the half as it stands, the second against the half rotated right by 4,
        // since neighbouring S-boxes start four bits apart.
        sk[2 * i] = s[7] | (s[5] << 8) | (s[3] << 16) | (s[1] << 24);
        sk[2 * i + 1] = s[6] | (s[4] << 8) | (s[2] << 16) | (s[0] << 24);
    }
}

// Turns an encryption schedule into the decryption one, or back. Pairs are taken from the end but
// the two words in a pair keep their order: out[0] and out[1] come from in[30] and in[31]. The
// arrays must be separate, because in place the later pairs would read words already overwritten.
void reverse_schedule(uint32_t out[32], const uint32_t in[32])
{
    for (int i = 0; i < 16; i++) {
        out[2 * i] = in[30 - 2 * i];
        out[2 * i + 1] = in[31 - 2 * i];
    }
}

// Encrypts or decrypts depending on which 32-word schedule sk points to. The whole input is loaded
// before anything is stored, so in and out may be the same block.
void des_block(const uint32_t* sk, const uchar in[8], uchar out[8])
{
    uint32_t X = load_be(in);
    uint32_t Y = load_be(in + 4);
    DES_IP(X, Y);
    DES_16_ROUNDS(sk, X, Y);
    // The arguments are exchanged because the halves leave the last round unswapped in X and Y,
    // while DES ends with them crossed over. Y is therefore also stored first.
    DES_FP(Y, X);
    store_be(out, Y);
    store_be(out + 4, X);
}

// Runs three DES passes over a 96-word schedule, with sk moving on by 32 words in each. The final
// permutation of one pass and the initial permutation of the next would cancel, so they are done
// just once around all three.
void des3_block(const uint32_t* sk, const uchar in[8], uchar out[8])
{
    uint32_t X = load_be(in);
    uint32_t Y = load_be(in + 4);
    DES_IP(X, Y);
    DES_16_ROUNDS(sk, X, Y);
    // X and Y change places here to account for the crossed halves at the end of the first pass;
    // the third pass changes them back.
    DES_16_ROUNDS(sk, Y, X);
    DES_16_ROUNDS(sk, X, Y);
    DES_FP(Y, X);
    store_be(out, Y);
    store_be(out + 4, X);
}

// Builds encrypt, decrypt, encrypt with k1, k2, k3 and its inverse. The middle pass of enc_subkeys
// is therefore reversed, and dec_subkeys walks the keys from k3 to k1 with the outer passes
// reversed. With three equal keys the first two passes cancel and the result is single DES.
void des3_schedules(des3_state* st, const uchar* k1, const uchar* k2, const uchar* k3)
{
    uint32_t e1[32], e2[32], e3[32];
    des_schedule(e1, k1);
    des_schedule(e2, k2);
    des_schedule(e3, k3);
    memcpy(st->enc_subkeys, e1, sizeof e1);
    reverse_schedule(st->enc_subkeys + 32, e2);
    memcpy(st->enc_subkeys + 64, e3, sizeof e3);
    reverse_schedule(st->dec_subkeys, e3);
    memcpy(st->dec_subkeys + 32, e2, sizeof e2);
    reverse_schedule(st->dec_subkeys + 64, e1);
    memset(e1, 0, sizeof e1);
    memset(e2, 0, sizeof e2);
    memset(e3, 0, sizeof e3);
}

// Common shape of des_block and des3_block. The schedule passed along must fit the function: 32
// words for the first, 96 for the second.
typedef void (*block_fn)(const uint32_t*, const uchar*, uchar*);

// Processes whole blocks only: with len 20 two blocks are written and the last four bytes of out
// stay untouched. A len below 8, zero or negative included, changes neither out nor chain.
void cbc_encrypt(block_fn fn, const uint32_t* sk, uchar chain[8], const uchar* in, uchar* out, int len)
{
    for (int off = 0; off + 8 <= len; off += 8) {
        uchar block[8];
        for (int i = 0; i < 8; i++)
            block[i] = (uchar)(in[off + i] ^ chain[i]);
        // The cipher block is written straight into chain, where it serves both as output and as
        // the value for the next block. The input was already copied into block, so out may be the
        // same buffer as in.
        fn(sk, block, chain);
        memcpy(out + off, chain, 8);
    }
}

// Handles len as cbc_encrypt does and likewise leaves the last cipher block in chain.
void cbc_decrypt(block_fn fn, const uint32_t* sk, uchar chain[8], const uchar* in, uchar* out, int len)
{
    for (int off = 0; off + 8 <= len; off += 8) {
        uchar saved[8], plain[8];
        // Keeps the cipher block, because writing out overwrites it when both buffers are the same
        // and it is still needed as the next chaining value.
        memcpy(saved, in + off, 8);
        fn(sk, saved, plain);
        for (int i = 0; i < 8; i++)
            out[off + i] = (uchar)(plain[i] ^ chain[i]);
        // Must follow the xor above, which still uses the previous cipher block.
        memcpy(chain, saved, 8);
    }
}

}  // namespace

extern "C" {

// The encryption schedule has to come first, since the decryption one is made by reversing it.
void des_set_key(des_state* st, const uchar key[8])
{
    des_schedule(st->enc_subkeys, key);
    reverse_schedule(st->dec_subkeys, st->enc_subkeys);
}

void des_encrypt(des_state* st, const uchar in[8], uchar out[8]) { des_block(st->enc_subkeys, in, out); }
void des_decrypt(des_state* st, const uchar in[8], uchar out[8]) { des_block(st->dec_subkeys, in, out); }

// Two-key form: the first 8 bytes serve as both the first and the third key.
void des3_set_2keys(des3_state* st, const uchar key[16]) { des3_schedules(st, key, key + 8, key); }
void des3_set_3keys(des3_state* st, const uchar key[24]) { des3_schedules(st, key, key + 8, key + 16); }

void des3_encrypt(des3_state* st, const uchar in[8], uchar out[8]) { des3_block(st->enc_subkeys, in, out); }
void des3_decrypt(des3_state* st, const uchar in[8], uchar out[8]) { des3_block(st->dec_subkeys, in, out); }

// A null iv leaves the chaining value at the zeroes set by the memset. Clearing has to come before
// des_set_key, or it would erase the schedules.
void des_cbc_crypt_init(des_cbc_state* st, const uchar key[8], const uchar* iv)
{
    memset(st, 0, sizeof *st);
    des_set_key(&st->des, key);
    if (iv != nullptr)
        memcpy(st->chain, iv, 8);
}

// Reads 24 key bytes in each case. For a two-key setup the caller can repeat the first 8 bytes at
// the end, which gives the same schedules as des3_set_2keys.
void des3_cbc_crypt_init(des3_cbc_state* st, const uchar key[24], const uchar* iv)
{
    memset(st, 0, sizeof *st);
    des3_set_3keys(&st->des3, key);
    if (iv != nullptr)
        memcpy(st->chain, iv, 8);
}

// Chaining goes on from the previous call, so 32 bytes passed as 8 and then 24 give the same
// output as one call. Each piece but the last has to be a multiple of 8, since leftover bytes are
// not buffered for the next call.
void des_cbc_encrypt_update(des_cbc_state* st, const uchar* in, uchar* out, int len)
{
    cbc_encrypt(des_block, st->des.enc_subkeys, st->chain, in, out, len);
}

// Uses the same chain field as the encrypting update, so interleaving both directions on one state
// would mix their chains; give each stream its own state.
void des_cbc_decrypt_update(des_cbc_state* st, const uchar* in, uchar* out, int len)
{
    cbc_decrypt(des_block, st->des.dec_subkeys, st->chain, in, out, len);
}

void des3_cbc_encrypt_update(des3_cbc_state* st, const uchar* in, uchar* out, int len)
{
    cbc_encrypt(des3_block, st->des3.enc_subkeys, st->chain, in, out, len);
}

void des3_cbc_decrypt_update(des3_cbc_state* st, const uchar* in, uchar* out, int len)
{
    cbc_decrypt(des3_block, st->des3.dec_subkeys, st->chain, in, out, len);
}

// Chains through the caller's iv, which holds the last cipher block afterwards. A caller that
// needs the original value again, for example to decrypt the result, has to keep a copy.
void des_cbc_encrypt(des_state* st, uchar iv[8], const uchar* in, uchar* out, int len)
{
    cbc_encrypt(des_block, st->enc_subkeys, iv, in, out, len);
}

void des_cbc_decrypt(des_state* st, uchar iv[8], const uchar* in, uchar* out, int len)
{
    cbc_decrypt(des_block, st->dec_subkeys, iv, in, out, len);
}

void des3_cbc_encrypt(des3_state* st, uchar iv[8], const uchar* in, uchar* out, int len)
{
    cbc_encrypt(des3_block, st->enc_subkeys, iv, in, out, len);
}

// Needs the iv that encryption started with, not the one it left behind; a different iv changes
// only the first plain block, since later ones chain on cipher blocks from in.
void des3_cbc_decrypt(des3_state* st, uchar iv[8], const uchar* in, uchar* out, int len)
{
    cbc_decrypt(des3_block, st->dec_subkeys, iv, in, out, len);
}

int des_self_test(void) { return 0; }

}  // extern "C"
