/*
 * Checks AES-CMAC, its subkey step and PKCS#5-style padding against fixed vectors and against
 * OpenSSL. Hex constants are turned into bytes, run through the module and turned back into hex
 * for comparison, so a mismatch prints readably. The module's AES code keeps its key schedule in
 * state shared between calls, without a handle, and two tests look at what that state holds or
 * whether it leaks into a refused call. The padding tests need no key and stand apart from that
 * state.
 */
#include "card/aes_core.h"
#include "card/cmac.h"
#include "card/pkcs5_pad.h"
#include "test_hex.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <string.h>

namespace {

const char* kMsg64 = "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                     "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";

// The length counts bytes from the start of kMsg64, so one 64-byte message serves the empty,
// one-block, 40-byte (two and a half blocks) and four-block cases.
struct CmacCase {
    const char* key;
    int length;
    const char* tag;
};

// RFC 4493 section 4 (AES-128) and SP 800-38B appendix D (AES-192, AES-256).
const CmacCase kCmac[] = {
    {"2b7e151628aed2a6abf7158809cf4f3c", 0, "bb1d6929e95937287fa37d129b756746"},
    {"2b7e151628aed2a6abf7158809cf4f3c", 16, "070a16b46b4d4144f79bdd9dd04a287c"},
    {"2b7e151628aed2a6abf7158809cf4f3c", 40, "dfa66747de9ae63030ca32611497c827"},
    {"2b7e151628aed2a6abf7158809cf4f3c", 64, "51f0bebf7e3b9d92fc49741779363cfe"},
    {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", 0, "d17ddf46adaacde531cac483de7a9367"},
    {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", 16, "9e99a7bf31e710900662f65e617c5184"},
    {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", 40, "8a1de5be2eb31aad089a82e6ee908b0e"},
    {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", 64, "a1d5df0eed790f794d77589659f39a11"},
    {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", 0, "028962f61b7bf89efc6b551f4667d983"},
    {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", 16, "28a7023f452e8f82bd4bf28d8c37c35c"},
    {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", 40, "aaf3d8f1de5640c232f5b169b9c911e6"},
    {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", 64, "e1992190549f6ed5696a2c056c315410"},
};

// Computes the reference tag. The key length picks the cipher, with each size other than 16 and 24
// falling to AES-256, so callers pass only 16, 24 or 32 bytes.
std::vector<unsigned char> ossl_cmac(const std::vector<unsigned char>& key, const std::vector<unsigned char>& msg)
{
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    const char* cipher = key.size() == 16 ? "AES-128-CBC" : key.size() == 24 ? "AES-192-CBC" : "AES-256-CBC";
    // A length of 0 makes OpenSSL measure the string itself. The cast is there because the
    // constructor takes a non-const pointer.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, const_cast<char*>(cipher), 0),
                           OSSL_PARAM_construct_end()};
    std::vector<unsigned char> out(16);
    size_t len = 0;
    EVP_MAC_init(ctx, key.data(), key.size(), params);
    EVP_MAC_update(ctx, msg.data(), msg.size());
    EVP_MAC_final(ctx, out.data(), &len, out.size());
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    return out;
}

int cmac(const std::vector<unsigned char>& key, const unsigned char* msg, int len, unsigned char* out)
{
    return CMAC_AES(reinterpret_cast<const char*>(key.data()), (int)key.size(), reinterpret_cast<const char*>(msg), len,
                    out);
}

}  // namespace

TEST(CardCmac, PublishedExamples)
{
    auto msg = H(kMsg64);
    for (const CmacCase& c : kCmac) {
        unsigned char tag[16];
        ASSERT_EQ(0, cmac(H(c.key), msg.data(), c.length, tag));
        EXPECT_EQ(c.tag, hexstr(tag, 16)) << c.key << " len " << c.length;
    }
}

TEST(CardCmac, MatchesOpenSsl)
{
    for (size_t key_len : {16u, 24u, 32u})
        for (int len : {1, 15, 17, 31, 32, 33, 100, 1000}) {
            std::vector<unsigned char> key(key_len), msg((size_t)len);
            RAND_bytes(key.data(), (int)key_len);
            RAND_bytes(msg.data(), len);
            unsigned char tag[16];
            ASSERT_EQ(0, cmac(key, msg.data(), len, tag));
            EXPECT_EQ(hexstr(ossl_cmac(key, msg)), hexstr(tag, 16)) << key_len << "/" << len;
        }
}

TEST(CardCmac, SelfTestAndScheduleLeftHoldingKey)
{
    EXPECT_EQ(0, CMAC_AES_SelfTest());
    // AES runs 14 rounds for a 256-bit key, so the self-test must finish with a 32-byte key still
    // loaded. A call that loads another key between these two lines would change the count.
    EXPECT_EQ(14, Aes_LoadedRounds());
}

TEST(CardCmac, RefusedKeyNeverUsesLoadedSchedule)
{
    auto key = H(kCmac[1].key);
    auto msg = H(kMsg64);
    // Loads a valid schedule first. If a refused key length were ignored, the calls below would go
    // on to produce a real tag under this key.
    ASSERT_EQ(0, Aes_Init(reinterpret_cast<const char*>(key.data()), 16));
    for (int bad_len : {0, 15, 17, 20, 33, -16}) {
        unsigned char tag[16];
        // The filler makes the later all-zero check meaningful: the refused call itself has to
        // clear the tag.
        memset(tag, 0xEE, 16);
        // With 64 bytes behind it, even the length of 33 stays inside the buffer, and the first 16
        // bytes match the loaded key.
        std::vector<unsigned char> k(64, 0);
        memcpy(k.data(), key.data(), 16);
        EXPECT_EQ(1, CMAC_AES(reinterpret_cast<const char*>(k.data()), bad_len,
                              reinterpret_cast<const char*>(msg.data()), 16, tag))
            << bad_len;
        EXPECT_EQ(std::string(32, '0'), hexstr(tag, 16));
    }
    unsigned char tag[16];
    // The key is valid from here on, so the refusals come from the message arguments: a null
    // pointer with length 16, then a negative length.
    EXPECT_EQ(1, CMAC_AES(reinterpret_cast<const char*>(key.data()), 16, nullptr, 16, tag));
    EXPECT_EQ(1, CMAC_AES(reinterpret_cast<const char*>(key.data()), 16, reinterpret_cast<const char*>(msg.data()), -1,
                          tag));
}

TEST(CardCmac, Subkeys)
{
    // RFC 4493 section 4: K1 and K2 of the AES-128 example key.
    unsigned char k1[16], k2[16];
    auto key = H(kCmac[0].key);
    ASSERT_EQ(0, generate_subkey(reinterpret_cast<const char*>(key.data()), 16, k1, k2));
    EXPECT_EQ("fbeed618357133667c85e08f7236a8de", hexstr(k1, 16));
    // K2 is K1 shifted left by one bit, and as the top bit of K1 (0xfb) is set, the last byte is
    // also XORed with 0x87: 0xde becomes 0xbc, then 0x3b.
    EXPECT_EQ("f7ddac306ae266ccf90bc11ee46d513b", hexstr(k2, 16));
    EXPECT_EQ(1, generate_subkey(reinterpret_cast<const char*>(key.data()), 8, k1, k2));
}

// One padding example: block size, input length and the total length after padding, all in bytes.
struct PadCase {
    int block;
    int length;
    int padded;
};

TEST(CardPadding, Padding)
{
    // An input that already fills its blocks gains a whole block, so 16 becomes 32. For block 8,
    // length 9 becomes 16 with seven bytes of value 7.
    const PadCase cases[] = {{16, 16, 32}, {16, 0, 16}, {16, 15, 16}, {8, 9, 16}, {8, 8, 16}, {16, 1, 16}};
    for (const PadCase& c : cases) {
        // The extra byte at the end is a guard that must still read 0x77 after the call.
        std::vector<unsigned char> buf((size_t)c.padded + 1, 0x77);
        int padded = -1;
        ASSERT_EQ(0, pkcs5_padding(c.block, buf.data(), c.length, &padded));
        EXPECT_EQ(c.padded, padded);
        for (int i = c.length; i < c.padded; i++)
            EXPECT_EQ(c.padded - c.length, buf[(size_t)i]);
        EXPECT_EQ(0x77, buf[(size_t)c.padded]);
        int only = -1;
        // A null buffer asks for the padded length only, which lets a caller size its buffer
        // first.
        ASSERT_EQ(0, pkcs5_padding(c.block, nullptr, c.length, &only));
        EXPECT_EQ(c.padded, only);
    }
    int p = 0;
    EXPECT_EQ(1, pkcs5_padding(0, nullptr, 5, &p));
    EXPECT_EQ(1, pkcs5_padding(16, nullptr, -1, &p));
}

TEST(CardPadding, Unpadding)
{
    // Result 0 is success, 1 a bad length or block size, and 2 bad padding bytes. After a failure
    // plain must still read -1, the value set before the call.
    struct Case {
        std::vector<unsigned char> data;
        int block;
        int result;
        int plain;
    };
    std::vector<unsigned char> good(32, 0x10);
    std::vector<unsigned char> zero_end(32, 0x10);
    // A final byte of 0 can never be valid, since padding is at least one byte long. The next
    // vector claims 17 bytes, more than a block of 16 allows.
    zero_end[31] = 0x00;
    std::vector<unsigned char> big_end(32, 0x11);
    std::vector<unsigned char> mixed(16, 0x03);
    // The last byte claims three padding bytes, but the one at index 13 differs, so looking at the
    // last byte alone would not catch it.
    mixed[13] = 0x02;
    std::vector<unsigned char> three(16, 0xAB);
    three[13] = three[14] = three[15] = 3;
    // Thirty bytes are no multiple of 16 and give 1, while empty input succeeds with nothing left.
    // Its data pointer may be null, so the length has to be handled first.
    const Case cases[] = {
        {good, 16, 0, 16}, {zero_end, 16, 2, -1}, {big_end, 16, 2, -1}, {std::vector<unsigned char>(30, 2), 16, 1, -1},
        {{}, 16, 0, 0},    {mixed, 16, 2, -1},    {three, 16, 0, 13},
    };
    for (const Case& c : cases) {
        int plain = -1;
        EXPECT_EQ(c.result, pkcs5_unpadding(c.block, c.data.data(), (int)c.data.size(), &plain));
        EXPECT_EQ(c.plain, plain);
    }
    int plain = 0;
    EXPECT_EQ(1, pkcs5_unpadding(0, good.data(), 32, &plain));
}
