/*
 * Runs the SHA-2 block compressions together with the buffering and padding around them. A starts
 * function loads the initial chaining value of a variant, absorb takes the message in pieces, and
 * final pads and writes the result; the calls must come in that order. The message length in the
 * state also tells how full the partial block is, so there is no separate fill count to keep in
 * step. The 64-bit half mirrors the 32-bit half with 128-byte blocks and a 128-bit length.
 */
#include "mechanism/host_sha2.h"

#include <string.h>

namespace {

// Each entry equals the high 32 bits of the K512 entry at the same index, which gives a quick
// check after an edit.
const uint32_t K256[64] = {0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
                           0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
                           0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
                           0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
                           0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
                           0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
                           0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
                           0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
                           0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
                           0xc67178f2};

const uint64_t K512[80] = {
    0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL, 0x3956c25bf348b538ULL,
    0x59f111f1b605d019ULL, 0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL, 0xd807aa98a3030242ULL, 0x12835b0145706fbeULL,
    0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL, 0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL,
    0xc19bf174cf692694ULL, 0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL, 0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL,
    0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL, 0x983e5152ee66dfabULL,
    0xa831c66d2db43210ULL, 0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL, 0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL,
    0x06ca6351e003826fULL, 0x142929670a0e6e70ULL, 0x27b70a8546d22ffcULL, 0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL,
    0x53380d139d95b3dfULL, 0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL, 0x92722c851482353bULL,
    0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL, 0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL, 0xd192e819d6ef5218ULL,
    0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL, 0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL,
    0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL, 0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL, 0x5b9cca4f7763e373ULL,
    0x682e6ff3d6b2b8a3ULL, 0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
    0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL, 0xc67178f2e372532bULL, 0xca273eceea26619cULL,
    0xd186b8c721c0c207ULL, 0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL, 0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL,
    0x113f9804bef90daeULL, 0x1b710b35131c471bULL, 0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL,
    0x431d67c49c100d4cULL, 0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL, 0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL};

// n must lie between 1 and the word width minus 1: with n = 0 the left shift would be by the full
// width, which C++ leaves undefined.
inline uint32_t ror32(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
inline uint64_t ror64(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

// Reads big-endian byte by byte, so neither host byte order nor alignment of p matters. The casts
// come before the shifts because a byte promoted to int could be shifted into the sign bit.
inline uint32_t load32(const unsigned char* p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
inline uint64_t load64(const unsigned char* p) { return (uint64_t)load32(p) << 32 | load32(p + 4); }
inline void store32(unsigned char* p, uint32_t v)
{
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}
inline void store64(unsigned char* p, uint64_t v)
{
    store32(p, (uint32_t)(v >> 32));
    store32(p + 4, (uint32_t)v);
}

}  // namespace

extern "C" {

// Updates h in place from one block and keeps nothing else, so it can be fed from the state's
// buffer or straight from the caller's data.
void sha256_transform(uint32_t h[8], const unsigned char block[64])
{
    uint32_t w[64];
    for (int i = 0; i < 16; ++i)
        w[i] = load32(block + 4 * i);
    // Each new word depends on four earlier ones, so the order must be ascending: w[16] is built
    // from w[0], w[1], w[9] and w[14].
    for (int i = 16; i < 64; ++i) {
        uint32_t s0 = ror32(w[i - 15], 7) ^ ror32(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = ror32(w[i - 2], 17) ^ ror32(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    // The eighth working variable is called k because h already names the chaining array.
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
    for (int i = 0; i < 64; ++i) {
        uint32_t t1 = k + (ror32(e, 6) ^ ror32(e, 11) ^ ror32(e, 25)) + ((e & f) ^ (~e & g)) + K256[i] + w[i];
        uint32_t t2 = (ror32(a, 2) ^ ror32(a, 13) ^ ror32(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        k = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // Adding the old chaining value back in is what keeps the compression from being run
    // backwards, so h must stay untouched during the rounds.
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += k;
    memset(w, 0, sizeof w);
}

// Same structure as sha256_transform, but with 64-bit words, 80 rounds and its own rotation and
// shift counts; the two sets of counts are not interchangeable.
void sha512_transform(uint64_t h[8], const unsigned char block[128])
{
    uint64_t w[80];
    for (int i = 0; i < 16; ++i)
        w[i] = load64(block + 8 * i);
    for (int i = 16; i < 80; ++i) {
        uint64_t s0 = ror64(w[i - 15], 1) ^ ror64(w[i - 15], 8) ^ (w[i - 15] >> 7);
        uint64_t s1 = ror64(w[i - 2], 19) ^ ror64(w[i - 2], 61) ^ (w[i - 2] >> 6);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint64_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
    for (int i = 0; i < 80; ++i) {
        uint64_t t1 = k + (ror64(e, 14) ^ ror64(e, 18) ^ ror64(e, 41)) + ((e & f) ^ (~e & g)) + K512[i] + w[i];
        uint64_t t2 = (ror64(a, 28) ^ ror64(a, 34) ^ ror64(a, 39)) + ((a & b) ^ (a & c) ^ (b & c));
        k = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += k;
    memset(w, 0, sizeof w);
}

// SHA-224 differs from SHA-256 only in this starting value and in its length: sha256_absorb and
// sha256_final serve it unchanged, and the caller keeps the first 28 of the 32 bytes.
void sha224_starts(host_sha256_state* st)
{
    static const uint32_t iv[8] = {0xc1059ed8, 0x367cd507, 0x3070dd17, 0xf70e5939,
                                   0xffc00b31, 0x68581511, 0x64f98fa7, 0xbefa4fa4};
    // The length has to be zero here, since absorb and final derive the buffer position from it.
    memset(st, 0, sizeof *st);
    memcpy(st->h, iv, sizeof iv);
}

// Used with sha512_absorb and sha512_final; the caller keeps the first 28 of the 64 bytes.
void sha512_224_starts(host_sha512_state* st)
{
    static const uint64_t iv[8] = {0x8C3D37C819544DA2ULL, 0x73E1996689DCD4D6ULL, 0x1DFAB7AE32FF9C82ULL,
                                   0x679DD514582F9FCFULL, 0x0F6D2B697BD44DA8ULL, 0x77E36F7304C48942ULL,
                                   0x3F9D85A86A1D36C8ULL, 0x1112E6AD91D692A1ULL};
    memset(st, 0, sizeof *st);
    memcpy(st->h, iv, sizeof iv);
}

// As sha512_224_starts, with a different starting value and 32 bytes kept.
void sha512_256_starts(host_sha512_state* st)
{
    static const uint64_t iv[8] = {0x22312194FC2BF72CULL, 0x9F555FA3C84C64C2ULL, 0x2393B86B6F53B151ULL,
                                   0x963877195940EABDULL, 0x96283EE2A88EFFE3ULL, 0xBE5E1E2553863992ULL,
                                   0x2B0199FC2C85B8AAULL, 0x0EB72DDC81C52CA2ULL};
    memset(st, 0, sizeof *st);
    memcpy(st->h, iv, sizeof iv);
}

// Tops up a partial block first, then compresses whole blocks, then stores the rest. With 60 bytes
// held and 70 arriving, 4 complete the buffer, 64 are compressed directly from data and 2 are left
// in buf.
void sha256_absorb(host_sha256_state* st, const unsigned char* data, size_t len)
{
    // An empty piece returns before data is touched, so data may be null when len is 0.
    if (!len)
        return;
    // Must be read before the length grows, because it is the position of the old end of the
    // message.
    size_t fill = (size_t)(st->bytes & 63);
    st->bytes += len;
    if (fill) {
        size_t take = 64 - fill < len ? 64 - fill : len;
        memcpy(st->buf + fill, data, take);
        data += take;
        len -= take;
        // Still short of a block: the bytes are held and nothing is compressed yet.
        if (fill + take < 64)
            return;
        sha256_transform(st->h, st->buf);
    }
    for (; len >= 64; data += 64, len -= 64)
        sha256_transform(st->h, data);
    // The buffer is empty at this point, either from the start or because its block was just
    // compressed, so the tail goes to offset 0.
    if (len)
        memcpy(st->buf, data, len);
}

void sha512_absorb(host_sha512_state* st, const unsigned char* data, size_t len)
{
    if (!len)
        return;
    size_t fill = (size_t)((st->bits_lo >> 3) & 127);
    uint64_t add = (uint64_t)len << 3;
    // len times 8 may need more than 64 bits: the three bits lost by the shift go to the high
    // word, plus a carry when the low word wraps around.
    st->bits_hi += ((uint64_t)len >> 61) + (st->bits_lo + add < st->bits_lo ? 1 : 0);
    st->bits_lo += add;
    if (fill) {
        size_t take = 128 - fill < len ? 128 - fill : len;
        memcpy(st->buf + fill, data, take);
        data += take;
        len -= take;
        if (fill + take < 128)
            return;
        sha512_transform(st->h, st->buf);
    }
    for (; len >= 128; data += 128, len -= 128)
        sha512_transform(st->h, data);
    if (len)
        memcpy(st->buf, data, len);
}

// Ends the stream: the padding overwrites buf and h is compressed further, so the state needs a
// starts call before it is used again.
void sha256_final(host_sha256_state* st, unsigned char out[32])
{
    size_t fill = (size_t)(st->bytes & 63);
    uint64_t bits = st->bytes << 3;
    // There is always room for this byte, as fill is at most 63 before it.
    st->buf[fill++] = 0x80;
    // The length field needs the last 8 bytes. A 55-byte message gives fill 56 and fits in one
    // block; 56 bytes give 57, so this block is zero-filled and the length goes into another.
    if (fill > 56) {
        memset(st->buf + fill, 0, 64 - fill);
        sha256_transform(st->h, st->buf);
        fill = 0;
    }
    memset(st->buf + fill, 0, 56 - fill);
    store64(st->buf + 56, bits);
    sha256_transform(st->h, st->buf);
    for (int i = 0; i < 8; ++i)
        store32(out + 4 * i, st->h[i]);
}

void sha512_final(host_sha512_state* st, unsigned char out[64])
{
    size_t fill = (size_t)((st->bits_lo >> 3) & 127);
    st->buf[fill++] = 0x80;
    // Here the length takes 16 bytes, so 111 message bytes still fit in one block and 112 need a
    // second.
    if (fill > 112) {
        memset(st->buf + fill, 0, 128 - fill);
        sha512_transform(st->h, st->buf);
        fill = 0;
    }
    memset(st->buf + fill, 0, 112 - fill);
    store64(st->buf + 112, st->bits_hi);
    store64(st->buf + 120, st->bits_lo);
    sha512_transform(st->h, st->buf);
    for (int i = 0; i < 8; ++i)
        store64(out + 8 * i, st->h[i]);
}

}  // extern "C"
