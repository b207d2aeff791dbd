/*
 * Checks the host DES code against fixed vectors, against its own equivalent key forms, and
 * against OpenSSL and mbed TLS. A test first sets up a key state, then hands it to the block, CBC
 * or streaming calls and compares the results mostly as hex, so that a mismatch prints readable
 * bytes. The plain CBC calls write the running chain block back into the caller's buffer, while
 * the streaming states carry it themselves from call to call. The comparison tests draw random
 * keys and data, so their expected values are computed during the run.
 */
#include "mechanism/host_des.h"
#include "ossl_cipher.h"
#include "test_hex.h"

#include <gtest/gtest.h>
#include <mbedtls/des.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <string.h>

namespace {

// Single DES in OpenSSL 3 lives in the legacy provider.
EVP_CIPHER* fetch_legacy(const char* name)
{
    // Both statics load once, on the first call, and stay loaded afterwards. Loading a provider by
    // name turns off OpenSSL's automatic fallback to the default one, so without the second load
    // the ordinary algorithms could stop resolving.
    static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    static OSSL_PROVIDER* deflt = OSSL_PROVIDER_load(nullptr, "default");
    (void)deflt;
    // An OpenSSL installation without the legacy module ends up here, and the caller then skips
    // its comparison instead of failing.
    if (legacy == nullptr)
        return nullptr;
    // The caller owns the fetched cipher and must release it with EVP_CIPHER_free.
    return EVP_CIPHER_fetch(nullptr, name, nullptr);
}

struct DesCase {
    const char* key;
    const char* plain;
    const char* cipher;
};

// FIPS 46-3 worked example, the classic "Now is t" vector and SP 800-20 variable-plaintext entries.
const DesCase kDes[] = {
    {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
    {"0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},
    {"0101010101010101", "8000000000000000", "95F8A5E5DD31D900"},
    {"0101010101010101", "4000000000000000", "DD7F121CA5015619"},
};

}  // namespace

TEST(HostDes, KnownAnswers)
{
    for (const DesCase& c : kDes) {
        auto key = H(c.key), pt = H(c.plain);
        des_state st;
        des_set_key(&st, key.data());
        unsigned char out[8], back[8];
        des_encrypt(&st, pt.data(), out);
        EXPECT_EQ(hexstr(H(c.cipher)), hexstr(out, 8)) << c.key;
        // One des_set_key serves both directions, so the same state has to undo its own
        // encryption.
        des_decrypt(&st, out, back);
        EXPECT_EQ(hexstr(pt), hexstr(back, 8));
    }
}

TEST(HostDes, TripleDesSp80067Example)
{
    auto key = H("0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123");
    auto pt = H("5468652071756663 6B2062726F776E20 666F78206A756D70");
    des3_state st;
    des3_set_3keys(&st, key.data());
    std::vector<unsigned char> out(24), back(24);
    // The blocks at offsets 0, 8 and 16 are processed independently, with no chaining between
    // them.
    for (int i = 0; i < 3; i++) {
        des3_encrypt(&st, &pt[8 * i], &out[8 * i]);
        des3_decrypt(&st, &out[8 * i], &back[8 * i]);
    }
    EXPECT_EQ(hexstr(H("A826FD8CE53B855F CCE21C8112256FE6 68D5C05DD9B6B900")), hexstr(out));
    EXPECT_EQ(hexstr(pt), hexstr(back));
}

TEST(HostDes, KeyVariantsAgree)
{
    std::vector<unsigned char> k(24), pt(8);
    RAND_bytes(k.data(), 24);
    RAND_bytes(pt.data(), 8);
    unsigned char a[8], b[8];

    // K1 = K2 = K3 is single DES.
    std::vector<unsigned char> same(24);
    // Triple DES encrypts, decrypts and encrypts again. With one key in all three places the first
    // two steps cancel and a single encryption remains.
    for (int i = 0; i < 3; i++)
        memcpy(&same[8 * i], k.data(), 8);
    des3_state t;
    des_state s;
    des3_set_3keys(&t, same.data());
    des_set_key(&s, k.data());
    des3_encrypt(&t, pt.data(), a);
    des_encrypt(&s, pt.data(), b);
    EXPECT_EQ(hexstr(b, 8), hexstr(a, 8));

    // Two keys equal three keys K1, K2, K1.
    std::vector<unsigned char> k3(24);
    memcpy(k3.data(), k.data(), 16);
    memcpy(&k3[16], k.data(), 8);
    des3_state two, three;
    des3_set_2keys(&two, k.data());
    des3_set_3keys(&three, k3.data());
    des3_encrypt(&two, pt.data(), a);
    des3_encrypt(&three, pt.data(), b);
    EXPECT_EQ(hexstr(b, 8), hexstr(a, 8));
    // Comparing the whole states is stricter than comparing one ciphertext: both objects start
    // uninitialised, so the two setup calls must fill each byte alike.
    EXPECT_EQ(0, memcmp(&two, &three, sizeof two));

    // Parity bits do not matter.
    std::vector<unsigned char> flipped(k.begin(), k.begin() + 8);
    // The lowest bit of each key byte is parity and takes no part in the schedule. The state s
    // still holds the schedule of the unflipped first 8 bytes of k.
    for (auto& byte : flipped)
        byte ^= 0x01;
    des_state p;
    des_set_key(&p, flipped.data());
    EXPECT_EQ(0, memcmp(&p, &s, sizeof s));
}

TEST(HostDes, MatchesOpenSslAndMbedTls)
{
    std::vector<unsigned char> key(24), data(256), iv(8);
    RAND_bytes(key.data(), 24);
    RAND_bytes(data.data(), 256);
    RAND_bytes(iv.data(), 8);

    // Triple DES CBC, three keys, against OpenSSL's default provider.
    des3_state t;
    des3_set_3keys(&t, key.data());
    std::vector<unsigned char> out(256), back(256);
    unsigned char chain[8];
    memcpy(chain, iv.data(), 8);
    des3_cbc_encrypt(&t, chain, data.data(), out.data(), 256);
    EXPECT_EQ(hexstr(ossl_crypt(EVP_des_ede3_cbc(), key, iv.data(), data, 1)), hexstr(out));
    // After 256 bytes the chain buffer holds the last ciphertext block, bytes 248 to 255. It must
    // therefore be reset to the IV before decryption starts.
    EXPECT_EQ(0, memcmp(chain, &out[248], 8));
    memcpy(chain, iv.data(), 8);
    des3_cbc_decrypt(&t, chain, out.data(), back.data(), 256);
    EXPECT_EQ(hexstr(data), hexstr(back));

    // Two-key ECB.
    des3_state t2;
    des3_set_2keys(&t2, key.data());
    std::vector<unsigned char> key16(key.begin(), key.begin() + 16);
    for (size_t off = 0; off < 256; off += 8)
        des3_encrypt(&t2, &data[off], &out[off]);
    EXPECT_EQ(hexstr(ossl_crypt(EVP_des_ede_ecb(), key16, nullptr, data, 1)), hexstr(out));

    // Single DES CBC against mbed TLS, and OpenSSL's legacy provider when present.
    des_state s;
    des_set_key(&s, key.data());
    memcpy(chain, iv.data(), 8);
    des_cbc_encrypt(&s, chain, data.data(), out.data(), 256);
    mbedtls_des_context m;
    mbedtls_des_init(&m);
    // Single DES uses just the first 8 of the 24 random key bytes, here as in des_set_key above.
    mbedtls_des_setkey_enc(&m, key.data());
    std::vector<unsigned char> mout(256);
    unsigned char miv[8];
    // mbed TLS updates the IV it is given, so it works on a copy and iv stays intact for the later
    // calls.
    memcpy(miv, iv.data(), 8);
    mbedtls_des_crypt_cbc(&m, MBEDTLS_DES_ENCRYPT, 256, miv, data.data(), mout.data());
    mbedtls_des_free(&m);
    EXPECT_EQ(hexstr(mout), hexstr(out));
    if (EVP_CIPHER* des_cbc = fetch_legacy("DES-CBC")) {
        std::vector<unsigned char> key8(key.begin(), key.begin() + 8);
        EXPECT_EQ(hexstr(ossl_crypt(des_cbc, key8, iv.data(), data, 1)), hexstr(out));
        EVP_CIPHER_free(des_cbc);
    }
    memcpy(chain, iv.data(), 8);
    des_cbc_decrypt(&s, chain, out.data(), back.data(), 256);
    EXPECT_EQ(hexstr(data), hexstr(back));
}

TEST(HostDes, StreamingCbc)
{
    std::vector<unsigned char> key(24), data(64), iv(8);
    RAND_bytes(key.data(), 24);
    RAND_bytes(data.data(), 64);
    RAND_bytes(iv.data(), 8);

    des3_cbc_state one, pieces;
    des3_cbc_crypt_init(&one, key.data(), iv.data());
    des3_cbc_crypt_init(&pieces, key.data(), iv.data());
    std::vector<unsigned char> a(64), b(64);
    des3_cbc_encrypt_update(&one, data.data(), a.data(), 64);
    // Pieces of 8, 40 and 16 bytes add up to the same 64. The output matches the one-call result
    // only if the chain block survives between calls.
    des3_cbc_encrypt_update(&pieces, data.data(), b.data(), 8);
    des3_cbc_encrypt_update(&pieces, &data[8], &b[8], 40);
    des3_cbc_encrypt_update(&pieces, &data[48], &b[48], 16);
    EXPECT_EQ(hexstr(a), hexstr(b));
    EXPECT_EQ(hexstr(ossl_crypt(EVP_des_ede3_cbc(), key, iv.data(), data, 1)), hexstr(a));

    des3_cbc_state d;
    des3_cbc_crypt_init(&d, key.data(), iv.data());
    // Decrypts in place. Each ciphertext block is needed for the block after it, so it has to be
    // kept before the plaintext overwrites it.
    des3_cbc_decrypt_update(&d, b.data(), b.data(), 24);
    des3_cbc_decrypt_update(&d, &b[24], &b[24], 40);
    EXPECT_EQ(hexstr(data), hexstr(b));
    // The chain is compared with a, because b held the same ciphertext but has just been
    // overwritten with plaintext.
    EXPECT_EQ(0, memcmp(d.chain, &a[56], 8));

    // Single DES streaming with no IV behaves as a zero IV.
    des_cbc_state z;
    des_cbc_crypt_init(&z, key.data(), nullptr);
    des_state s;
    des_set_key(&s, key.data());
    unsigned char zero[8] = {0};
    std::vector<unsigned char> c1(64), c2(64);
    des_cbc_encrypt_update(&z, data.data(), c1.data(), 64);
    des_cbc_encrypt(&s, zero, data.data(), c2.data(), 64);
    EXPECT_EQ(hexstr(c2), hexstr(c1));
    des_cbc_state zd;
    des_cbc_crypt_init(&zd, key.data(), nullptr);
    // Also in place, so c1 had to be compared with c2 before this call.
    des_cbc_decrypt_update(&zd, c1.data(), c1.data(), 64);
    EXPECT_EQ(hexstr(data), hexstr(c1));

    EXPECT_EQ(0, des_self_test());
}
