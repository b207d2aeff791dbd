/*
 * Checks AES key wrap (RFC 3394) and a triple-DES variant with 4-byte halves, using published
 * vectors, OpenSSL and a separate reference. Wrapping adds one half block in front, 8 bytes for
 * AES and 4 for DES, and unwrapping checks that half against the IV before giving out the key. The
 * length argument goes both ways: it carries the room in the buffer into the call and the size
 * needed or written out of it, so tests set it again before reusing it. Failed integrity checks
 * must leave zeroed output.
 */
#include "card/aes_core.h"
#include "card/key_wrap.h"
#include "test_hex.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <string.h>

namespace {

// Hex strings for the key-encryption key, the key to protect and the expected result, which is 8
// bytes longer than that key.
struct Rfc3394Case {
    const char* kek;
    const char* key;
    const char* wrapped;
};

// RFC 3394 section 4.
const Rfc3394Case kRfc3394[] = {
    {"000102030405060708090A0B0C0D0E0F", "00112233445566778899AABBCCDDEEFF",
     "1FA68B0A8112B447AEF34BD8FB5A7B829D3E862371D2CFE5"},
    {"000102030405060708090A0B0C0D0E0F1011121314151617", "00112233445566778899AABBCCDDEEFF",
     "96778B25AE6CA435F92B5B97C050AED2468AB8A17AD84E5D"},
    {"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F", "00112233445566778899AABBCCDDEEFF",
     "64E8C3F9CE0F5BA263E9777905818A2A93C8191E7D6E8AE7"},
    {"000102030405060708090A0B0C0D0E0F1011121314151617", "00112233445566778899AABBCCDDEEFF0001020304050607",
     "031D33264E15D33268F24EC260743EDCE1C6C7DDEE725A936BA814915C6762D2"},
    {"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F",
     "00112233445566778899AABBCCDDEEFF0001020304050607",
     "A8F9BC1612C68B3FF6E6F4FBE30E71E4769C8B80A32CB8958CD5D17D6B254DA1"},
    {"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F",
     "00112233445566778899AABBCCDDEEFF000102030405060708090A0B0C0D0E0F",
     "28C9F404C4B810F4CBCCB35CFB87F8263F5786E2D80ED326CBC7F0E71A99F43BFB988B9B7A02DD21"},
};

// Sizes come from the vectors, except that out_len states the room in out and is set by the
// caller. A null iv selects the default one. The pointer cast only suits the signature, as lengths
// stay in bytes.
int aes_wrap(std::vector<unsigned char>& kek, std::vector<unsigned char>& in, std::vector<unsigned char>& out,
             unsigned short& out_len, unsigned char* iv = nullptr)
{
    return AES_wrap_key(reinterpret_cast<char*>(kek.data()), (unsigned)kek.size(), iv, in.data(), in.size(),
                        reinterpret_cast<unsigned long*>(out.data()), &out_len);
}

// The reverse of aes_wrap: out_len must allow for 8 bytes less than the input, and the iv has to
// be the one used for wrapping.
int aes_unwrap(std::vector<unsigned char>& kek, std::vector<unsigned char>& in, std::vector<unsigned char>& out,
               unsigned short& out_len, char* iv = nullptr)
{
    return AES_unwrap_key(reinterpret_cast<char*>(kek.data()), (unsigned)kek.size(), iv,
                          reinterpret_cast<unsigned long*>(in.data()), (unsigned)in.size(),
                          reinterpret_cast<char*>(out.data()), &out_len);
}

// Wraps with OpenSSL's default IV, so it can be compared only with module calls that pass a null
// iv.
std::vector<unsigned char> ossl_wrap(const std::vector<unsigned char>& kek, const std::vector<unsigned char>& in)
{
    const EVP_CIPHER* c = kek.size() == 16   ? EVP_aes_128_wrap()
                          : kek.size() == 24 ? EVP_aes_192_wrap()
                                             : EVP_aes_256_wrap();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::vector<unsigned char> out(in.size() + 16);
    int l1 = 0, l2 = 0;
    EVP_EncryptInit_ex(ctx, c, nullptr, kek.data(), nullptr);
    EVP_EncryptUpdate(ctx, out.data(), &l1, in.data(), (int)in.size());
    EVP_EncryptFinal_ex(ctx, out.data() + l1, &l2);
    EVP_CIPHER_CTX_free(ctx);
    // The buffer starts with spare room, and the lengths of both steps decide how much of it is
    // kept.
    out.resize((size_t)(l1 + l2));
    return out;
}

// The 4-byte-half construction over OpenSSL's triple DES, independently of the module.
std::vector<unsigned char> ref_des3_wrap(const std::vector<unsigned char>& kek, const unsigned char iv[4],
                                         const std::vector<unsigned char>& in)
{
    // Counts the 4-byte halves of the key. The loops below run six passes over them, so 8 bytes of
    // key take 12 encryptions.
    const unsigned n = (unsigned)in.size() / 4;
    std::vector<unsigned char> r(in);
    unsigned char a[4];
    memcpy(a, iv, 4);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, kek.data(), nullptr);
    // With padding off, each 8-byte block comes out at once instead of being held back for the
    // final call.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    for (unsigned j = 0; j <= 5; j++)
        for (unsigned i = 1; i <= n; i++) {
            unsigned char b[8], o[8];
            int l = 0;
            // The block to encrypt is the running value a in front and the current half of the key
            // behind it.
            memcpy(b, a, 4);
            memcpy(b + 4, &r[4 * (i - 1)], 4);
            EVP_EncryptUpdate(ctx, o, &l, b, 8);
            // Numbers the encryptions from 1 without a gap: with n = 2, the second half in pass j
            // = 1 gets 2 * 1 + 2 = 4. Unwrapping has to count back through the same values.
            unsigned t = n * j + i;
            // Folds the step number into a, highest byte first, so every step depends on its
            // position.
            for (int k = 0; k < 4; k++)
                a[k] = (unsigned char)(o[k] ^ (t >> (24 - 8 * k)));
            // The other half of the result replaces the key half; i starts at 1, hence the i - 1.
            memcpy(&r[4 * (i - 1)], o + 4, 4);
        }
    EVP_CIPHER_CTX_free(ctx);
    std::vector<unsigned char> out(4 + r.size());
    // The final a goes in front, and unwrapping recovers the IV from it.
    memcpy(out.data(), a, 4);
    memcpy(out.data() + 4, r.data(), r.size());
    return out;
}

}  // namespace

TEST(AesKeyWrap, Rfc3394Vectors)
{
    for (const Rfc3394Case& c : kRfc3394) {
        auto kek = H(c.kek), key = H(c.key);
        std::vector<unsigned char> out(key.size() + 8);
        unsigned short out_len = (unsigned short)out.size();
        ASSERT_EQ(0, aes_wrap(kek, key, out, out_len));
        EXPECT_EQ(key.size() + 8, out_len);
        // The vector passes through H and hexstr so that its upper-case digits match the form of
        // the module's output.
        EXPECT_EQ(hexstr(H(c.wrapped)), hexstr(out)) << c.kek;

        std::vector<unsigned char> back(key.size());
        unsigned short back_len = (unsigned short)back.size();
        // Feeds the module's own output back in, so both directions are tested on each vector.
        ASSERT_EQ(0, aes_unwrap(kek, out, back, back_len));
        EXPECT_EQ(key.size(), back_len);
        EXPECT_EQ(hexstr(key), hexstr(back));
    }
}

TEST(AesKeyWrap, MatchesOpenSslOnRandomData)
{
    for (size_t kek_len : {16u, 24u, 32u})
        for (size_t len : {16u, 40u, 256u}) {  // OpenSSL wants at least two blocks
            std::vector<unsigned char> kek(kek_len), in(len);
            RAND_bytes(kek.data(), (int)kek_len);
            RAND_bytes(in.data(), (int)len);
            std::vector<unsigned char> out(len + 8);
            unsigned short out_len = (unsigned short)out.size();
            ASSERT_EQ(0, aes_wrap(kek, in, out, out_len));
            EXPECT_EQ(hexstr(ossl_wrap(kek, in)), hexstr(out)) << kek_len << "/" << len;
        }
}

TEST(AesKeyWrap, InPlaceAndCustomIv)
{
    auto kek = H(kRfc3394[0].kek);
    // Sized for the wrapped result, not the key: 16 bytes go in and 24 come out of the same
    // buffer, so the module must not overwrite input it still needs.
    std::vector<unsigned char> buf(24);
    auto key = H(kRfc3394[0].key);
    memcpy(buf.data(), key.data(), 16);
    unsigned short len = 24;
    ASSERT_EQ(0, AES_wrap_key(reinterpret_cast<char*>(kek.data()), 16, nullptr, buf.data(), 16,
                              reinterpret_cast<unsigned long*>(buf.data()), &len));
    EXPECT_EQ(hexstr(H(kRfc3394[0].wrapped)), hexstr(buf));

    unsigned char iv[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<unsigned char> out(24), back(16);
    unsigned short out_len = 24, back_len = 16;
    ASSERT_EQ(0, aes_wrap(kek, key, out, out_len, iv));
    // The wrapped data is intact, but it was made with another IV, and that alone must make the
    // unwrap fail.
    EXPECT_EQ(1, aes_unwrap(kek, out, back, back_len));  // default IV does not match
    back_len = 16;
    ASSERT_EQ(0, aes_unwrap(kek, out, back, back_len, reinterpret_cast<char*>(iv)));
    EXPECT_EQ(hexstr(key), hexstr(back));
}

TEST(AesKeyWrap, TamperedInputFailsAndZeroesOutput)
{
    auto kek = H(kRfc3394[0].kek);
    auto wrapped = H(kRfc3394[0].wrapped);
    // The positions fall into the first, second and third 8-byte half, so damage to the integrity
    // half and to each key half is covered.
    for (size_t pos : {0u, 9u, 23u}) {
        auto bad = wrapped;
        bad[pos] ^= 0x01;
        // The filler proves that the failing call clears the output, so a caller that ignores the
        // result does not receive a wrong key.
        std::vector<unsigned char> out(16, 0xEE);
        unsigned short out_len = 16;
        EXPECT_EQ(1, aes_unwrap(kek, bad, out, out_len));
        EXPECT_EQ(std::vector<unsigned char>(16, 0), out);
        EXPECT_EQ(16, out_len);
    }
}

TEST(AesKeyWrap, LengthChecks)
{
    auto kek = H(kRfc3394[0].kek);
    std::vector<unsigned char> in(16, 0x11), out(24);
    // One byte short of the 16 + 8 needed. The call fails, yet sets out_len to 24 so the caller
    // can learn the right size.
    unsigned short out_len = 23;
    EXPECT_EQ(1, aes_wrap(kek, in, out, out_len));
    EXPECT_EQ(24, out_len);

    // Twelve bytes are no multiple of 8, and an empty key is refused as well, although the buffer
    // is big enough for both.
    std::vector<unsigned char> in12(12, 0x11);
    out_len = 24;
    EXPECT_EQ(1, aes_wrap(kek, in12, out, out_len));
    std::vector<unsigned char> empty;
    EXPECT_EQ(1, aes_wrap(kek, empty, out, out_len));

    // Twenty bytes is not an AES key size, so both directions must refuse it even with valid data
    // and enough room.
    auto kek20 = std::vector<unsigned char>(20, 1);
    out_len = 24;
    EXPECT_EQ(1, aes_wrap(kek20, in, out, out_len));
    auto wrapped = H(kRfc3394[0].wrapped);
    std::vector<unsigned char> back(16);
    unsigned short back_len = 16;
    EXPECT_EQ(1, aes_unwrap(kek20, wrapped, back, back_len));
    back_len = 15;
    EXPECT_EQ(1, aes_unwrap(kek, wrapped, back, back_len));

    // Eight bytes equal to the IV unwrap to nothing.
    std::vector<unsigned char> iv_only(8, 0xA6);
    back_len = 0;
    // With no key halves no round runs, so the input itself is compared with the default IV, whose
    // bytes are 0xA6. Success with length 0 means callers must check the length too.
    EXPECT_EQ(0, aes_unwrap(kek, iv_only, back, back_len));
    EXPECT_EQ(0, back_len);
}

TEST(AesKeyWrap, BadKeyDoesNotUseLoadedSchedule)
{
    auto kek = H(kRfc3394[0].kek);
    // Puts a usable schedule into the shared AES state. The 17-byte key below starts with the same
    // 16 bytes, so ignoring the refused length would yield a proper wrap under the loaded key.
    ASSERT_EQ(0, Aes_Init(reinterpret_cast<const char*>(kek.data()), 16));
    std::vector<unsigned char> k17(17, 0), in(16, 0x22), out(24, 0);
    memcpy(k17.data(), kek.data(), 16);
    unsigned short out_len = 24;
    EXPECT_EQ(1, aes_wrap(k17, in, out, out_len));
    // The buffer starts as zeros and must stay so, which shows that no wrapped data got out.
    EXPECT_EQ(std::vector<unsigned char>(24, 0), out);
}

TEST(Des3KeyWrap, RoundTripAndReference)
{
    // All lengths are multiples of 4, and 4 and 36 are not multiples of 8, which the AES wrap
    // would refuse. They give 1, 2, 6 and 9 halves.
    for (size_t len : {4u, 8u, 24u, 36u}) {
        std::vector<unsigned char> kek(24), in(len);
        RAND_bytes(kek.data(), 24);
        RAND_bytes(in.data(), (int)len);
        std::vector<unsigned char> out(len + 4);
        unsigned short out_len = (unsigned short)out.size();
        ASSERT_EQ(0, DES3_wrap_key(kek.data(), 24, nullptr, in.data(), (unsigned)len,
                                   reinterpret_cast<int*>(out.data()), &out_len));
        EXPECT_EQ(len + 4, out_len);
        // The module was given a null IV, so the reference has to start from default_ivdes to
        // agree with it.
        EXPECT_EQ(hexstr(ref_des3_wrap(kek, default_ivdes, in)), hexstr(out));

        std::vector<unsigned char> back(len);
        unsigned short back_len = (unsigned short)len;
        ASSERT_EQ(0, DES3_unwrap_key(kek.data(), 24, nullptr, reinterpret_cast<int*>(out.data()), (unsigned)out.size(),
                                     back.data(), &back_len));
        EXPECT_EQ(len, back_len);
        EXPECT_EQ(hexstr(in), hexstr(back));

        // One changed bit in the last half must spread back to the integrity half during
        // unwrapping. The result is then refused and the filled buffer comes back as zeros.
        out[out.size() - 1] ^= 0x80;
        std::vector<unsigned char> bad(len, 0xEE);
        back_len = (unsigned short)len;
        EXPECT_EQ(1, DES3_unwrap_key(kek.data(), 24, nullptr, reinterpret_cast<int*>(out.data()), (unsigned)out.size(),
                                     bad.data(), &back_len));
        EXPECT_EQ(std::vector<unsigned char>(len, 0), bad);
    }
}

TEST(Des3KeyWrap, LengthChecks)
{
    std::vector<unsigned char> kek(24, 0x5A), in(8, 0x33), out(12);
    // Eight bytes of key need 8 + 4 = 12 bytes of room. As with AES, the refusal reports the
    // needed size.
    unsigned short out_len = 11;
    EXPECT_EQ(1, DES3_wrap_key(kek.data(), 24, nullptr, in.data(), 8, reinterpret_cast<int*>(out.data()), &out_len));
    EXPECT_EQ(12, out_len);
    out_len = 12;
    // Six bytes is not a multiple of the 4-byte half, and the next call shows that zero bytes are
    // refused too.
    EXPECT_EQ(1, DES3_wrap_key(kek.data(), 24, nullptr, in.data(), 6, reinterpret_cast<int*>(out.data()), &out_len));
    EXPECT_EQ(1, DES3_wrap_key(kek.data(), 24, nullptr, in.data(), 0, reinterpret_cast<int*>(out.data()), &out_len));

    // Any key length but 24 is refused rather than read past the key.
    for (unsigned bad_len : {0u, 8u, 16u, 23u, 32u}) {
        // Each key buffer is only as long as its stated size, so a memory checker would notice a
        // read of 24 bytes from the shorter ones. Size 0 still gets one byte, so the pointer is
        // valid.
        std::vector<unsigned char> short_kek(bad_len ? bad_len : 1, 0x5A);
        out_len = 12;
        EXPECT_EQ(1, DES3_wrap_key(short_kek.data(), bad_len, nullptr, in.data(), 8, reinterpret_cast<int*>(out.data()),
                                   &out_len))
            << bad_len;
        std::vector<unsigned char> back(8);
        unsigned short back_len = 8;
        EXPECT_EQ(1, DES3_unwrap_key(short_kek.data(), bad_len, nullptr, reinterpret_cast<int*>(out.data()), 12,
                                     back.data(), &back_len));
    }

    // Makes valid wrapped data first, so the refusal that follows can only come from the 7 bytes
    // of room, one less than the 8-byte key. out_len is not set again here, so the refused calls
    // above must have left it at 12 or more.
    ASSERT_EQ(0, DES3_wrap_key(kek.data(), 24, nullptr, in.data(), 8, reinterpret_cast<int*>(out.data()), &out_len));
    std::vector<unsigned char> back(8);
    unsigned short back_len = 7;
    EXPECT_EQ(1,
              DES3_unwrap_key(kek.data(), 24, nullptr, reinterpret_cast<int*>(out.data()), 12, back.data(), &back_len));
}
