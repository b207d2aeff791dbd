#pragma once
// SHA-256 and SHA-512 compression functions (FIPS 180-4) for the host digests
// that the message-digest layer does not offer: SHA-224, SHA-512/224 and
// SHA-512/256.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct host_sha256_state {
    uint32_t h[8];
    uint64_t bytes;         // message length so far
    unsigned char buf[64];  // partial block
} host_sha256_state;

typedef struct host_sha512_state {
    uint64_t h[8];
    uint64_t bits_hi, bits_lo;  // 128-bit message length in bits
    unsigned char buf[128];
} host_sha512_state;

void sha256_transform(uint32_t h[8], const unsigned char block[64]);
void sha512_transform(uint64_t h[8], const unsigned char block[128]);

void sha224_starts(host_sha256_state* st);
void sha512_224_starts(host_sha512_state* st);
void sha512_256_starts(host_sha512_state* st);

void sha256_absorb(host_sha256_state* st, const unsigned char* data, size_t len);
void sha512_absorb(host_sha512_state* st, const unsigned char* data, size_t len);

// Pads, compresses and writes the whole big-endian chaining value (32 or 64
// bytes); the caller keeps the leading bytes of its variant.
void sha256_final(host_sha256_state* st, unsigned char out[32]);
void sha512_final(host_sha512_state* st, unsigned char out[64]);

#ifdef __cplusplus
}
#endif
