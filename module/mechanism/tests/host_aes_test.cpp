#include "mechanism/host_aes.h"
#include "ossl_cipher.h"
#include "test_hex.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <string.h>
#include <thread>
#include <vector>

namespace {

struct Fips197 {
    const char* key;
    const char* cipher;
};

// FIPS 197 Appendix C, plaintext 00112233445566778899aabbccddeeff.
const Fips197 kFips197[] = {
    {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089"},
};
const char* kPlain = "00112233445566778899aabbccddeeff";

} // namespace

TEST(HostAes, Fips197AppendixC)
{
    for (const Fips197& c : kFips197) {
        auto key = H(c.key), pt = H(kPlain);
        aes_state st;
        memset(&st, 0, sizeof st);
        aes_set_key(&st, key.data(), (int)key.size() * 8);
        EXPECT_EQ(key.size() == 16 ? 10 : key.size() == 24 ? 12 : 14, st.rounds);
        unsigned char out[16], back[16];
        aes_encrypt(&st, pt.data(), out);
        EXPECT_EQ(c.cipher, hexstr(out, 16));
        aes_decrypt(&st, out, back);
        EXPECT_EQ(kPlain, hexstr(back, 16));
        // In place.
        aes_encrypt(&st, back, back);
        EXPECT_EQ(c.cipher, hexstr(back, 16));
    }
}

TEST(HostAes, MatchesOpenSslEcbAndCbc)
{
    for (size_t key_len : {16u, 24u, 32u}) {
        std::vector<unsigned char> key(key_len), data(512);
        unsigned char iv[16];
        RAND_bytes(key.data(), (int)key_len);
        RAND_bytes(data.data(), (int)data.size());
        RAND_bytes(iv, 16);
        aes_state st;
        aes_set_key(&st, key.data(), (int)key_len * 8);
        std::vector<unsigned char> ecb(data.size()), dec(data.size());
        for (size_t off = 0; off < data.size(); off += 16) {
            aes_encrypt(&st, &data[off], &ecb[off]);
            aes_decrypt(&st, &ecb[off], &dec[off]);
        }
        EXPECT_EQ(hexstr(ossl_crypt(ossl_aes(key_len, false), key, nullptr, data, 1)), hexstr(ecb));
        EXPECT_EQ(hexstr(data), hexstr(dec));

        std::vector<unsigned char> cbc(data.size());
        unsigned char chain[16];
        memcpy(chain, iv, 16);
        aes_cbc_encrypt(&st, chain, data.data(), cbc.data(), (int)data.size());
        auto expect = ossl_crypt(ossl_aes(key_len, true), key, iv, data, 1);
        EXPECT_EQ(hexstr(expect), hexstr(cbc));
        EXPECT_EQ(0, memcmp(chain, &cbc[cbc.size() - 16], 16));
        memcpy(chain, iv, 16);
        aes_cbc_decrypt(&st, chain, cbc.data(), dec.data(), (int)cbc.size());
        EXPECT_EQ(hexstr(data), hexstr(dec));
    }
}

TEST(HostAes, StreamingCbcEqualsOnePass)
{
    auto key = H(kFips197[2].key);
    std::vector<unsigned char> data(48), iv(16);
    RAND_bytes(data.data(), 48);
    RAND_bytes(iv.data(), 16);

    aes_cbc_state one, three;
    aes_cbc_crypt_init(&one, key.data(), 256, iv.data());
    aes_cbc_crypt_init(&three, key.data(), 256, iv.data());
    std::vector<unsigned char> a(48), b(48);
    aes_cbc_encrypt_update(&one, data.data(), a.data(), 48);
    for (int i = 0; i < 3; i++)
        aes_cbc_encrypt_update(&three, &data[16 * i], &b[16 * i], 16);
    EXPECT_EQ(hexstr(a), hexstr(b));
    EXPECT_EQ(hexstr(ossl_crypt(EVP_aes_256_cbc(), key, iv.data(), data, 1)), hexstr(a));
    EXPECT_EQ(0, memcmp(one.chain, &a[32], 16));

    // In-place decryption in pieces; the chain ends as the last cipher block.
    aes_cbc_state d;
    aes_cbc_crypt_init(&d, key.data(), 256, iv.data());
    aes_cbc_decrypt_update(&d, b.data(), b.data(), 32);
    aes_cbc_decrypt_update(&d, &b[32], &b[32], 16);
    EXPECT_EQ(hexstr(data), hexstr(b));
    EXPECT_EQ(0, memcmp(d.chain, &a[32], 16));
}

TEST(HostAes, InitWithoutIvUsesZeroAndBadKeySizeLeavesStateZero)
{
    auto key = H(kFips197[0].key);
    std::vector<unsigned char> data(32, 0x5C), zero_iv(16, 0);
    aes_cbc_state st;
    aes_cbc_crypt_init(&st, key.data(), 128, nullptr);
    std::vector<unsigned char> out(32);
    aes_cbc_encrypt_update(&st, data.data(), out.data(), 32);
    EXPECT_EQ(hexstr(ossl_crypt(EVP_aes_128_cbc(), key, zero_iv.data(), data, 1)), hexstr(out));

    aes_cbc_state bad;
    memset(&bad, 0xAB, sizeof bad);
    std::vector<unsigned char> key20(20, 7);
    aes_cbc_crypt_init(&bad, key20.data(), 160, nullptr);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&bad);
    bool all_zero = true;
    for (size_t i = 0; i < sizeof bad; i++)
        all_zero = all_zero && p[i] == 0;
    EXPECT_TRUE(all_zero);

    aes_state keyed;
    aes_set_key(&keyed, key.data(), 128);
    aes_state copy = keyed;
    aes_set_key(&keyed, key20.data(), 160);
    EXPECT_EQ(0, memcmp(&copy, &keyed, sizeof keyed));
}

// Several threads make the first key setup of the process at once.
TEST(HostAes, ConcurrentFirstUse)
{
    auto key = H(kFips197[1].key), pt = H(kPlain);
    const int n = 8;
    std::vector<std::string> got(n);
    std::vector<std::thread> threads;
    for (int t = 0; t < n; t++)
        threads.emplace_back([&, t] {
            aes_state st;
            aes_set_key(&st, key.data(), 192);
            unsigned char out[16];
            aes_encrypt(&st, pt.data(), out);
            got[(size_t)t] = hexstr(out, 16);
        });
    for (auto& th : threads)
        th.join();
    for (const std::string& g : got)
        EXPECT_EQ(kFips197[1].cipher, g);
}

// Only whole blocks are processed; a trailing partial block is left alone.
TEST(HostAes, CbcIgnoresPartialBlock)
{
    auto key = H(kFips197[0].key);
    std::vector<unsigned char> data(20, 0x42), iv(16, 0);
    aes_cbc_state st;
    aes_cbc_crypt_init(&st, key.data(), 128, iv.data());
    std::vector<unsigned char> out(20, 0xEE);
    aes_cbc_encrypt_update(&st, data.data(), out.data(), 20);
    std::vector<unsigned char> first(data.begin(), data.begin() + 16);
    EXPECT_EQ(hexstr(ossl_crypt(EVP_aes_128_cbc(), key, iv.data(), first, 1)), hexstr(out.data(), 16));
    EXPECT_EQ("eeeeeeee", hexstr(out.data() + 16, 4));
    aes_cbc_encrypt_update(&st, data.data(), out.data(), -16);
    EXPECT_EQ(0, memcmp(st.chain, out.data(), 16));
}
