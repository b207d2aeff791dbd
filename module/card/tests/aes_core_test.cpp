/*
 * Checks the card's AES code against FIPS 197 vectors and OpenSSL, and the hex printing against
 * fixed text. Aes_Init loads one key into global state and Aes_Run then works under it, so each
 * test that calls Aes_Run first loads its own key and does not depend on test order. Refused keys,
 * modes and missing chaining values are covered as well, including what a refusal does to the
 * loaded key.
 */
#include "card/aes_core.h"
#include "card/hex_print.h"
#include "ossl_cipher.h"
#include "test_hex.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <string.h>

namespace {

struct KatCase {
    const char* key;
    const char* cipher;
    // ECB has one mode number per key size: 2, 4 and 6 for 16, 24 and 32 bytes. CBC uses the odd
    // number just below each.
    unsigned ecb_mode;
};

// FIPS 197 Appendix C, plaintext 00112233445566778899aabbccddeeff.
const KatCase kFips197[] = {
    {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a", 2},
    {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191", 4},
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089", 6},
};

const char* kPlain = "00112233445566778899aabbccddeeff";

}  // namespace

TEST(CardAes, Fips197AppendixC)
{
    for (const KatCase& c : kFips197) {
        auto key = H(c.key);
        auto pt = H(kPlain);
        // ASSERT rather than EXPECT: without a loaded key the checks that follow would say
        // nothing.
        ASSERT_EQ(0, Aes_Init(reinterpret_cast<const char*>(key.data()), (int)key.size()));
        unsigned char out[16];
        ASSERT_EQ(0, Aes_Run(1, c.ecb_mode, pt.data(), out, 16, nullptr));
        EXPECT_EQ(c.cipher, hexstr(out, 16)) << c.key;
        unsigned char back[16];
        ASSERT_EQ(0, Aes_Run(0, c.ecb_mode, out, back, 16, nullptr));
        EXPECT_EQ(kPlain, hexstr(back, 16));
        // AES_128 serves all key sizes.
        unsigned char one[16];
        // Takes the key as an argument, so it is checked apart from the Aes_Init and Aes_Run pair.
        ASSERT_EQ(0, AES_128(reinterpret_cast<const char*>(key.data()), (int)key.size(), pt.data(), one));
        EXPECT_EQ(c.cipher, hexstr(one, 16));
    }
}

TEST(CardAes, CbcMatchesOpenSslAndChains)
{
    for (size_t key_len : {16u, 24u, 32u}) {
        std::vector<unsigned char> key(key_len), data(160);
        unsigned char iv0[16];
        RAND_bytes(key.data(), (int)key.size());
        RAND_bytes(data.data(), (int)data.size());
        RAND_bytes(iv0, 16);
        const unsigned mode = key_len == 16 ? 1 : key_len == 24 ? 3 : 5;
        auto expect = ossl_crypt(ossl_aes(key_len, true), key, iv0, data, 1);

        ASSERT_EQ(0, Aes_Init(reinterpret_cast<const char*>(key.data()), (int)key_len));
        // Two calls continue one chain.
        std::vector<unsigned char> out(data.size());
        // Aes_Run updates the chaining value in place, so it works on a copy; iv0 is needed again
        // for the decryption.
        unsigned char iv[16];
        memcpy(iv, iv0, 16);
        ASSERT_EQ(0, Aes_Run(1, mode, data.data(), out.data(), 64, iv));
        // 64 + 96 covers the 160 bytes. This part matches OpenSSL only if the first call left its
        // last ciphertext block in iv.
        ASSERT_EQ(0, Aes_Run(1, mode, data.data() + 64, out.data() + 64, 96, iv));
        EXPECT_EQ(hexstr(expect), hexstr(out));
        EXPECT_EQ(0, memcmp(iv, out.data() + out.size() - 16, 16));

        // In-place decryption.
        memcpy(iv, iv0, 16);
        ASSERT_EQ(0, Aes_Run(0, mode, out.data(), out.data(), (unsigned)out.size(), iv));
        EXPECT_EQ(hexstr(data), hexstr(out));
        // The last ciphertext block is taken from expect, because the in-place run has overwritten
        // out with plaintext.
        EXPECT_EQ(0, memcmp(iv, expect.data() + expect.size() - 16, 16));
    }
}

TEST(CardAes, EcbMatchesOpenSsl)
{
    std::vector<unsigned char> key(32), data(256);
    RAND_bytes(key.data(), 32);
    RAND_bytes(data.data(), 256);
    auto expect = ossl_crypt(EVP_aes_256_ecb(), key, nullptr, data, 1);
    ASSERT_EQ(0, Aes_Init(reinterpret_cast<const char*>(key.data()), 32));
    std::vector<unsigned char> out(256);
    ASSERT_EQ(0, Aes_Run(1, 6, data.data(), out.data(), 256, nullptr));
    EXPECT_EQ(hexstr(expect), hexstr(out));
}

TEST(CardAes, TrailingPartialBlockIsCopied)
{
    auto key = H(kFips197[0].key);
    ASSERT_EQ(0, Aes_Init(reinterpret_cast<const char*>(key.data()), 16));
    // 16 + 4 bytes: one whole block to encrypt and a tail that must come out unchanged.
    auto in = H(std::string(kPlain) + "deadbeef");
    unsigned char out[20];
    ASSERT_EQ(0, Aes_Run(1, 2, in.data(), out, 20, nullptr));
    EXPECT_EQ(kFips197[0].cipher, hexstr(out, 16));
    EXPECT_EQ("deadbeef", hexstr(out + 16, 4));
    // Only the low 16 bits of the length count: 0x10010 processes one block.
    unsigned char out2[16];
    // 0x10010 & 0xFFFF is 0x10, or 16 bytes. The buffer out2 holds just that, so a longer run
    // would write past it.
    ASSERT_EQ(0, Aes_Run(1, 2, in.data(), out2, 0x10010, nullptr));
    EXPECT_EQ(kFips197[0].cipher, hexstr(out2, 16));
}

TEST(CardAes, RefusesBadKeysAndModes)
{
    const char key20[20] = {0};
    EXPECT_EQ(1, Aes_Init(key20, 20));
    // The same bad length gives 2 here but 1 from Aes_Init. The null output shows that the refusal
    // comes before any write.
    EXPECT_EQ(2, AES_128(key20, 20, reinterpret_cast<const unsigned char*>(key20), nullptr));

    auto key = H(kFips197[0].key);
    ASSERT_EQ(0, Aes_Init(reinterpret_cast<const char*>(key.data()), 16));
    unsigned char buf[16] = {0}, iv[16] = {0};
    // 0 and 7 lie just outside the valid modes 1 to 6.
    EXPECT_EQ(1, Aes_Run(1, 0, buf, buf, 16, nullptr));
    EXPECT_EQ(1, Aes_Run(1, 7, buf, buf, 16, nullptr));
    // A mode for another key size than the loaded one.
    EXPECT_EQ(1, Aes_Run(1, 6, buf, buf, 16, nullptr));
    // CBC needs its chaining value.
    EXPECT_EQ(1, Aes_Run(1, 1, buf, buf, 16, nullptr));
    // The same call with iv succeeds, so the refusal before it was due to the null pointer alone.
    EXPECT_EQ(0, Aes_Run(1, 1, buf, buf, 16, iv));

    // A refused key leaves the table as it was, yet nothing runs under the old key.
    unsigned char before[240];
    memcpy(before, g_roundKeyTable, sizeof before);
    EXPECT_EQ(1, Aes_Init(key20, 20));
    EXPECT_EQ(0, memcmp(before, g_roundKeyTable, sizeof before));
    // Zero rounds mark that no key is loaded. This, not the table contents, is what blocks the two
    // runs below.
    EXPECT_EQ(0, Aes_LoadedRounds());
    EXPECT_EQ(1, Aes_Run(1, 2, buf, buf, 16, nullptr));
    EXPECT_EQ(1, Aes_Run(1, 1, buf, buf, 16, iv));
    ASSERT_EQ(0, Aes_Init(reinterpret_cast<const char*>(key.data()), 16));
    EXPECT_EQ(0, Aes_Run(1, 2, buf, buf, 16, nullptr));
}

TEST(CardAes, MixColumnsInverts)
{
    // FIPS 197 round 1 of Appendix B: after ShiftRows -> after MixColumns.
    auto in = H("d4bf5d30e0b452aeb84111f11e2798e5");
    unsigned char b[16];
    memcpy(b, in.data(), 16);
    MixColumns(b, 0);
    EXPECT_EQ("046681e5e0cb199a48f8d37a2806264c", hexstr(b, 16));
    // The second argument selects the direction, 0 forward and 1 inverse, and the block is changed
    // in place.
    MixColumns(b, 1);
    EXPECT_EQ(hexstr(in), hexstr(b, 16));
}

TEST(CardHexPrint, Format)
{
    unsigned char v[32];
    for (int i = 0; i < 32; i++)
        v[i] = (unsigned char)i;
    testing::internal::CaptureStdout();
    print128(v);
    print96(v);
    print_hex(v, 3);
    std::string got = testing::internal::GetCapturedStdout();
    // The expected text pins the spacing: print128 and print96 leave a space after each group of 4
    // bytes, also before the newline, while print_hex writes none.
    EXPECT_EQ("00010203 04050607 08090a0b 0c0d0e0f \n00010203 04050607 08090a0b \n000102\n", got);
}
