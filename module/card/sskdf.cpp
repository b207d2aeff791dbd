/*
 * Derives key material by hashing a counter, the shared secret Z and the info bytes, and joining
 * the digests until the output is full. The three public functions differ only in the hash they
 * pass to derive, which fixes the lengths and calls hash_block once per digest. Nothing is kept
 * between calls.
 */
#include "card/sskdf.h"

#include <mbedtls/sha256.h>
#include <mbedtls/sha512.h>
#include <string.h>

#include "base/zq_wipe.h"

namespace {

enum class hash_kind { sha256, sha384, sha512 };

// Hashes counter, Z and info in that order; another order would give different keys. digest needs
// room for 64 bytes, the largest result.
void hash_block(hash_kind kind, const unsigned char counter[4], const unsigned char* z, size_t z_len,
                const unsigned char* info, size_t info_len, unsigned char* digest)
{
    if (kind == hash_kind::sha256) {
        mbedtls_sha256_context c;
        mbedtls_sha256_init(&c);
        // The 0 selects SHA-256 rather than SHA-224. In the other branch, 1 turns SHA-512 into
        // SHA-384.
        mbedtls_sha256_starts_ret(&c, 0);
        mbedtls_sha256_update_ret(&c, counter, 4);
        if (z_len)
            mbedtls_sha256_update_ret(&c, z, z_len);
        if (info_len)
            mbedtls_sha256_update_ret(&c, info, info_len);
        mbedtls_sha256_finish_ret(&c, digest);
        mbedtls_sha256_free(&c);
    } else {
        mbedtls_sha512_context c;
        mbedtls_sha512_init(&c);
        mbedtls_sha512_starts_ret(&c, kind == hash_kind::sha384 ? 1 : 0);
        mbedtls_sha512_update_ret(&c, counter, 4);
        if (z_len)
            mbedtls_sha512_update_ret(&c, z, z_len);
        if (info_len)
            mbedtls_sha512_update_ret(&c, info, info_len);
        mbedtls_sha512_finish_ret(&c, digest);
        mbedtls_sha512_free(&c);
    }
}

int derive(hash_kind kind, const char* Z, unsigned z_bits, const char* info, unsigned info_length, unsigned char* out,
           unsigned out_length)
{
    const size_t h = kind == hash_kind::sha256 ? 32 : kind == hash_kind::sha384 ? 48 : 64;
    // Z is measured in bits and rounded up to bytes, info in bytes: 521 bits become 66 bytes. Only
    // the low 16 bits of either length count.
    size_t z_len = ((z_bits & 0xFFFF) + 7) / 8;
    size_t info_len = info_length & 0xFFFF;
    if (Z == nullptr)
        z_len = 0;
    if (info == nullptr)
        info_len = 0;
    if (out == nullptr)
        return 0;
    // Rounds up: 100 bytes with SHA-256 take 4 digests, and the last supplies only 4 bytes.
    const size_t reps = (out_length + h - 1) / h;
    size_t done = 0;
    unsigned char digest[64];
    // The counter starts at 1 and is hashed as four big-endian bytes, so each round gives a
    // different digest.
    for (size_t counter = 1; counter <= reps; counter++) {
        const unsigned char c[4] = {(unsigned char)(counter >> 24), (unsigned char)(counter >> 16),
                                    (unsigned char)(counter >> 8), (unsigned char)counter};
        hash_block(kind, c, reinterpret_cast<const unsigned char*>(Z), z_len,
                   reinterpret_cast<const unsigned char*>(info), info_len, digest);
        const size_t take = out_length - done < h ? out_length - done : h;
        memcpy(out + done, digest, take);
        done += take;
    }
    // The buffer still holds the last digest, part of which went into the derived key.
    zq_wipe(digest, sizeof digest);
    return 0;
}

}  // namespace

int SSKDF_SHA256_Derivation(const char* Z, unsigned z_bits, const char* info, unsigned info_length, unsigned char* out,
                            unsigned out_length)
{
    return derive(hash_kind::sha256, Z, z_bits, info, info_length, out, out_length);
}

int SSKDF_SHA384_Derivation(const char* Z, unsigned z_bits, const char* info, unsigned info_length, unsigned char* out,
                            unsigned out_length)
{
    return derive(hash_kind::sha384, Z, z_bits, info, info_length, out, out_length);
}

int SSKDF_SHA512_Derivation(const char* Z, unsigned z_bits, const char* info, unsigned info_length, unsigned char* out,
                            unsigned out_length)
{
    return derive(hash_kind::sha512, Z, z_bits, info, info_length, out, out_length);
}
