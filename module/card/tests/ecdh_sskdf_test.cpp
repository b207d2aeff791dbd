/*
 * Checks P-521 key agreement and the single-step key derivation (SSKDF) against OpenSSL. The
 * module stores each scalar or coordinate as a 66-byte value right-aligned in a 68-byte field,
 * while OpenSSL uses an unpadded point behind a 0x04 byte, so the helpers translate between both
 * layouts. Key pairs cross in both directions, and both sides must reach the same secret. The
 * derivation tests use random secrets of that 66-byte size and compare whole outputs, block
 * boundaries and length handling. The helpers return OpenSSL keys that the caller has to free.
 */
#include "card/ecdh521.h"
#include "card/sskdf.h"
#include "test_hex.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <string.h>

namespace {

// P-521 key from a 68-byte scalar and a 136-byte point (both optional parts).
EVP_PKEY* ossl_key(const unsigned char* priv68, const unsigned char* pub136)
{
    // Only priv68 may be null, which gives a public key; pub136 is read in every case. The result
    // is null if OpenSSL refuses the import, and otherwise belongs to the caller.
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "secp521r1", 0);
    // One byte for the uncompressed-point marker, then X and Y of 66 bytes each: 133 in all.
    unsigned char point[1 + 132];
    point[0] = 0x04;
    // The two leading padding bytes of each field are skipped, so X is read from offset 2 and Y
    // from offset 70.
    memcpy(point + 1, pub136 + 2, 66);
    memcpy(point + 67, pub136 + 68 + 2, 66);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point);
    BIGNUM* d = nullptr;
    if (priv68) {
        // The builder keeps only a pointer to this number and to the point until the parameters
        // are built, so d must not be freed before that.
        d = BN_bin2bn(priv68, 68, nullptr);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, d);
    }
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &key, priv68 ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    // Clears the scalar before releasing it, and does nothing when no private part was given.
    BN_clear_free(d);
    return key;
}

// Returns the raw shared secret, which is the X coordinate of the product point. The first
// argument must hold a private key; the peer needs only its public half.
std::vector<unsigned char> ossl_derive(EVP_PKEY* mine, EVP_PKEY* peer)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(mine, nullptr);
    EVP_PKEY_derive_init(ctx);
    EVP_PKEY_derive_set_peer(ctx, peer);
    size_t len = 0;
    // With a null buffer the call only reports the space needed. The second call writes the secret
    // and sets len to the real size.
    EVP_PKEY_derive(ctx, nullptr, &len);
    std::vector<unsigned char> out(len);
    EVP_PKEY_derive(ctx, out.data(), &len);
    out.resize(len);
    EVP_PKEY_CTX_free(ctx);
    return out;
}

// An OpenSSL-generated key pair in the module's 68-byte fields.
void ossl_generate(std::vector<unsigned char>& priv68, std::vector<unsigned char>& pub136, EVP_PKEY** key)
{
    *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521");
    // Starting from null makes OpenSSL allocate the number, which is why it is freed here.
    BIGNUM* d = nullptr;
    EVP_PKEY_get_bn_param(*key, OSSL_PKEY_PARAM_PRIV_KEY, &d);
    priv68.assign(68, 0);
    // Pads on the left to the full 68 bytes, so a scalar with leading zero bytes still lands
    // right-aligned.
    BN_bn2binpad(d, priv68.data(), 68);
    BN_clear_free(d);
    unsigned char point[133];
    size_t len = 0;
    EVP_PKEY_get_octet_string_param(*key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len);
    ASSERT_EQ(133u, len);
    pub136.assign(136, 0);
    // Shifts each coordinate by its two zero bytes: X goes to offset 2 and Y to offset 68 + 2 =
    // 70.
    memcpy(pub136.data() + 2, point + 1, 66);
    memcpy(pub136.data() + 70, point + 67, 66);
}

// Derives the reference key material. A failure returns an empty vector, which cannot equal the
// module's non-empty output, so it shows up as a mismatch.
std::vector<unsigned char> ossl_sskdf(const char* digest, const std::vector<unsigned char>& z,
                                      const std::vector<unsigned char>& info, size_t out_len)
{
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "SSKDF", nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digest), 0),
                           OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(z.data()),
                                                             z.size()),
                           OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                                             const_cast<unsigned char*>(info.data()), info.size()),
                           OSSL_PARAM_construct_end()};
    std::vector<unsigned char> out(out_len);
    int rc = EVP_KDF_derive(ctx, out.data(), out.size(), params);
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    if (rc != 1)
        out.clear();
    return out;
}

}  // namespace

TEST(Ecdh521, GenerateGivesFreshValidPairs)
{
    unsigned char priv1[68], pub1[136], priv2[68], pub2[136];
    ASSERT_EQ(0, ECDH521_Generate(priv1, pub1));
    ASSERT_EQ(0, ECDH521_Generate(priv2, pub2));
    EXPECT_NE(0, memcmp(priv1, priv2, 68));
    EXPECT_NE(0, memcmp(pub1, pub2, 136));
    // Right-aligned 66-byte values in 68-byte fields.
    EXPECT_EQ(0, priv1[0] | priv1[1] | pub1[0] | pub1[1] | pub1[68] | pub1[69]);
    // A 521-bit value takes 65 full bytes and one bit, so the first of the 66 bytes is 0 or 1.
    EXPECT_LE(priv1[2], 1);
    // OpenSSL accepts the pair as a valid key.
    EVP_PKEY* k = ossl_key(priv1, pub1);
    ASSERT_NE(nullptr, k);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k, nullptr);
    // Importing both halves does not prove that they belong together; this check ties the public
    // point to the scalar.
    EXPECT_EQ(1, EVP_PKEY_pairwise_check(ctx));
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(k);
}

TEST(Ecdh521, ExchangeMatchesOpenSsl)
{
    for (int round = 0; round < 3; round++) {
        unsigned char priv[68], pub[136];
        ASSERT_EQ(0, ECDH521_Generate(priv, pub));
        std::vector<unsigned char> peer_priv, peer_pub;
        EVP_PKEY* peer = nullptr;
        ossl_generate(peer_priv, peer_pub, &peer);

        unsigned char z[66];
        // Arguments run own scalar, own point, peer point, then the output and its size.
        ASSERT_EQ(0, ECDH521_Exchange(priv, pub, peer_pub.data(), z, 66));

        // OpenSSL gets only the public half here, so it works from its own scalar and the secrets
        // match only if both sides agree.
        EVP_PKEY* mine_pub = ossl_key(nullptr, pub);
        auto expect = ossl_derive(peer, mine_pub);
        EXPECT_EQ(hexstr(expect), hexstr(z, 66));

        // The other direction: OpenSSL's scalar through the module.
        unsigned char z2[66];
        ASSERT_EQ(0, ECDH521_Exchange(peer_priv.data(), peer_pub.data(), pub, z2, 66));
        EXPECT_EQ(hexstr(expect), hexstr(z2, 66));
        EVP_PKEY_free(mine_pub);
        EVP_PKEY_free(peer);
    }
}

TEST(Ecdh521, OutputLengths)
{
    unsigned char a_priv[68], a_pub[136], b_priv[68], b_pub[136];
    ASSERT_EQ(0, ECDH521_Generate(a_priv, a_pub));
    ASSERT_EQ(0, ECDH521_Generate(b_priv, b_pub));
    unsigned char full[66];
    ASSERT_EQ(0, ECDH521_Exchange(a_priv, a_pub, b_pub, full, 66));
    unsigned char part[40];
    memset(part, 0xEE, sizeof part);
    // A short request gets the leading bytes of the secret, and the guard at index 32 shows that
    // no more are written.
    ASSERT_EQ(0, ECDH521_Exchange(a_priv, a_pub, b_pub, part, 32));
    EXPECT_EQ(hexstr(full, 32), hexstr(part, 32));
    EXPECT_EQ(0xEE, part[32]);
    unsigned char big[80];
    memset(big, 0xEE, sizeof big);
    // A larger buffer still receives just 66 bytes; the rest keeps its filler, and the return
    // value does not reveal the shorter length.
    ASSERT_EQ(0, ECDH521_Exchange(a_priv, a_pub, b_pub, big, 80));
    EXPECT_EQ(hexstr(full, 66), hexstr(big, 66));
    EXPECT_EQ(0xEE, big[66]);
    // A zero output size has its own code, 4, distinct from the 2 given for bad points and
    // scalars.
    EXPECT_EQ(4, ECDH521_Exchange(a_priv, a_pub, b_pub, big, 0));
}

TEST(Ecdh521, RejectsBadPeerPointsAndScalars)
{
    unsigned char priv[68], pub[136];
    ASSERT_EQ(0, ECDH521_Generate(priv, pub));
    unsigned char out[66];
    unsigned char off[136];
    memcpy(off, pub, 136);
    off[135] ^= 0x01;  // Y changed: off the curve
    EXPECT_EQ(2, ECDH521_Exchange(priv, pub, off, out, 66));
    // The point (0, 0) does not satisfy the curve equation, because the curve's constant term is
    // not zero.
    unsigned char zero[136] = {0};
    EXPECT_EQ(2, ECDH521_Exchange(priv, pub, zero, out, 66));
    unsigned char huge[136];
    memset(huge, 0xFF, sizeof huge);  // coordinates above the field prime
    EXPECT_EQ(2, ECDH521_Exchange(priv, pub, huge, out, 66));
    // A scalar of zero would lead to the point at infinity, which has no X coordinate to share.
    // Both points are valid here, so the scalar alone causes the refusal.
    unsigned char zero_priv[68] = {0};
    EXPECT_EQ(2, ECDH521_Exchange(zero_priv, pub, pub, out, 66));
}

TEST(Sskdf, MatchesOpenSsl)
{
    // The three derivations share one signature: Z with its length in bits, info with its length
    // in bytes, then the output and its length in bytes.
    struct Variant {
        const char* digest;
        int (*fn)(const char*, unsigned, const char*, unsigned, unsigned char*, unsigned);
    };
    const Variant variants[] = {{"SHA256", SSKDF_SHA256_Derivation},
                                {"SHA384", SSKDF_SHA384_Derivation},
                                {"SHA512", SSKDF_SHA512_Derivation}};
    for (const Variant& v : variants)
        for (unsigned out_len : {1u, 32u, 64u, 100u, 200u}) {
            std::vector<unsigned char> z(66), info(64);
            RAND_bytes(z.data(), 66);
            RAND_bytes(info.data(), 64);
            std::vector<unsigned char> out(out_len + 1, 0xEE);
            // 521 bits round up to 66 bytes. The random first byte is hashed whole, with no bits
            // masked off, as the reference also takes all 66 bytes.
            ASSERT_EQ(0, v.fn(reinterpret_cast<const char*>(z.data()), 521, reinterpret_cast<const char*>(info.data()),
                              64, out.data(), out_len));
            EXPECT_EQ(0xEE, out[out_len]);
            // Drops the guard byte once it is checked, so only derived bytes are compared.
            out.resize(out_len);
            EXPECT_EQ(hexstr(ossl_sskdf(v.digest, z, info, out_len)), hexstr(out)) << v.digest << " " << out_len;
        }
}

TEST(Sskdf, TwoBlocksForHundredBytes)
{
    std::vector<unsigned char> z(66), info(64, 0);
    RAND_bytes(z.data(), 66);
    unsigned char out[100];
    // SHA-512 gives 64 bytes per block, so 100 bytes are one full block and the first 36 bytes of
    // a second.
    ASSERT_EQ(0, SSKDF_SHA512_Derivation(reinterpret_cast<const char*>(z.data()), 528,
                                         reinterpret_cast<const char*>(info.data()), 64, out, 100));
    for (unsigned counter = 1; counter <= 2; counter++) {
        // Each block hashes a four-byte big-endian counter starting at 1, then Z, then info.
        // Changing this order or the start value would change every derived key.
        std::vector<unsigned char> msg = {0, 0, 0, (unsigned char)counter};
        msg.insert(msg.end(), z.begin(), z.end());
        msg.insert(msg.end(), info.begin(), info.end());
        unsigned char d[64];
        SHA512(msg.data(), msg.size(), d);
        if (counter == 1)
            EXPECT_EQ(hexstr(d, 64), hexstr(out, 64));
        else
            EXPECT_EQ(hexstr(d, 36), hexstr(out + 64, 36));
    }
}

TEST(Sskdf, BitLengthsAndZeroOutput)
{
    // Four bytes more than are hashed, so reading past the 66th would show up in the comparison
    // with z66.
    std::vector<unsigned char> z(70);
    RAND_bytes(z.data(), 70);
    const char* zc = reinterpret_cast<const char*>(z.data());
    unsigned char a[32], b[32];
    // 521 bits hash 66 bytes of Z, as do 528.
    SSKDF_SHA256_Derivation(zc, 521, nullptr, 0, a, 32);
    SSKDF_SHA256_Derivation(zc, 528, nullptr, 0, b, 32);
    EXPECT_EQ(hexstr(a, 32), hexstr(b, 32));
    std::vector<unsigned char> z66(z.begin(), z.begin() + 66);
    EXPECT_EQ(hexstr(ossl_sskdf("SHA256", z66, {}, 32)), hexstr(a, 32));
    // Only the low 16 bits of the bit count are used.
    SSKDF_SHA256_Derivation(zc, 0x10000 + 521, nullptr, 0, b, 32);
    EXPECT_EQ(hexstr(a, 32), hexstr(b, 32));
    unsigned char untouched[4] = {1, 2, 3, 4};
    // Asking for no output succeeds and leaves the buffer alone.
    EXPECT_EQ(0, SSKDF_SHA512_Derivation(zc, 521, nullptr, 0, untouched, 0));
    EXPECT_EQ("01020304", hexstr(untouched, 4));
}
