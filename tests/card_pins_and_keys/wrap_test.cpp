// Host key wraps against RFC 3394 vectors and OpenSSL, the triple-DES wrap
// against a reference built on OpenSSL's DES-EDE3, and the agreement and
// key-loading sequences on a scripted card.
#include "card/tavrik_keys.h"
#include "card/zumi_sessionkey.h"
#include "card/zumiapi_utility.h"

#include "ossl_ref.h"
#include "test_device.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

using namespace cmds2;

// RFC 3394 wrap with 4-byte halves over three-key triple DES (8-byte block).
Bytes des3_wrap_ref(const Bytes& kek, const Bytes& in)
{
    // n counts 4-byte halves. The result is a 4-byte check value followed by the n halves, so it
    // is 4 bytes longer than the input.
    size_t n = in.size() / 4;
    Bytes a = {0xA6, 0xA6, 0xA6, 0xA6};
    Bytes r = in;
    for (unsigned j = 0; j <= 5; ++j)
        for (size_t i = 1; i <= n; ++i) {
            // One cipher block is the running check value joined to half i; i starts at 1, so half
            // 1 is bytes 0 to 3 of r.
            Bytes b = cat(a, Bytes(r.begin() + (long)(4 * (i - 1)), r.begin() + (long)(4 * i)));
            b = ref::cipher(EVP_des_ede3_ecb(), true, kek, {}, b, false);
            // The step number runs on across the six passes, from 1 up to 6n. A 24-byte input has
            // n = 6, so the last step is 6 * 5 + 6 = 36.
            unsigned t = (unsigned)(n * j + i);
            // The left half of the output, XORed with the step number taken high byte first,
            // becomes the next check value. With t = 36 just the fourth byte changes, by 0x24.
            for (int k = 0; k < 4; ++k)
                a[(size_t)k] = (unsigned char)(b[(size_t)k] ^ (unsigned char)(t >> (24 - 8 * k)));
            // The right half goes back in place, because the next pass over j encrypts this
            // updated half and not the original input.
            memcpy(r.data() + 4 * (i - 1), b.data() + 4, 4);
        }
    return cat(a, r);
}

TEST(SoftWrap, Rfc3394Vectors)
{
    struct V {
        const char* kek;
        const char* data;
        const char* wrapped;
    };
    // The key-encrypting keys are 16, 24 and 32 bytes long. Each wrapped value is 8 bytes longer
    // than its data: 16 becomes 24, and 32 becomes 40.
    const V vectors[] = {
        {"000102030405060708090A0B0C0D0E0F", "00112233445566778899AABBCCDDEEFF",
         "1FA68B0A8112B447AEF34BD8FB5A7B829D3E862371D2CFE5"},
        {"000102030405060708090A0B0C0D0E0F1011121314151617", "00112233445566778899AABBCCDDEEFF",
         "96778B25AE6CA435F92B5B97C050AED2468AB8A17AD84E5D"},
        {"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F", "00112233445566778899AABBCCDDEEFF",
         "64E8C3F9CE0F5BA263E9777905818A2A93C8191E7D6E8AE7"},
        {"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F",
         "00112233445566778899AABBCCDDEEFF000102030405060708090A0B0C0D0E0F",
         "28C9F404C4B810F4CBCCB35CFB87F8263F5786E2D80ED326CBC7F0E71A99F43BFB988B9B7A02DD21"},
    };
    for (const V& v : vectors) {
        SCOPED_TRACE(v.wrapped);
        Bytes kek = hex(v.kek), data = hex(v.data), want = hex(v.wrapped);
        unsigned char out[64];
        // The length argument is the capacity on the way in and the number of bytes written on the
        // way out, so it is set afresh for each vector.
        int length = sizeof out;
        ASSERT_EQ(Tavrik_SoftAESKeyWrap(kek.data(), (unsigned char)kek.size(), data.data(), (int)data.size(), out,
                                        &length),
                  0);
        EXPECT_EQ(Bytes(out, out + length), want);
        unsigned char back[64];
        int back_length = sizeof back;
        // Unwrapping starts from the published value, not from the output above, so matching
        // mistakes in wrap and unwrap could not cancel out.
        ASSERT_EQ(Tavrik_SoftAESKeyUnwrap(kek.data(), (unsigned char)kek.size(), want.data(), (int)want.size(), back,
                                          &back_length),
                  0);
        EXPECT_EQ(Bytes(back, back + back_length), data);
    }
}

// Covers the multiples of 8 from 16 to 248. The longest wraps to 248 + 8 = 256 bytes, which fills
// the output buffer exactly; a larger bound needs a larger buffer.
TEST(SoftWrap, AgreesWithOpenSslOverLengths)
{
    Bytes kek(32);
    for (size_t i = 0; i < 32; ++i)
        kek[i] = (unsigned char)(i * 9 + 4);
    for (size_t n = 16; n <= 248; n += 8) {
        Bytes data(n);
        for (size_t i = 0; i < n; ++i)
            data[i] = (unsigned char)(i ^ n);
        unsigned char out[256];
        int length = sizeof out;
        ASSERT_EQ(Tavrik_SoftAESKeyWrap(kek.data(), 32, data.data(), (int)n, out, &length), 0);
        EXPECT_EQ(Bytes(out, out + length), ref::aes_key_wrap(kek, data)) << n;
    }
}

TEST(SoftWrap, LengthRules)
{
    Bytes kek(16, 1), data(16, 2);
    unsigned char out[64];
    // 16 data bytes need 24 bytes of room, so 23 is one short. The call fails but stores the
    // needed size in length, and the next call succeeds with that very value.
    int length = 23;
    EXPECT_EQ(Tavrik_SoftAESKeyWrap(kek.data(), 16, data.data(), 16, out, &length), 1);
    EXPECT_EQ(length, 24);
    EXPECT_EQ(Tavrik_SoftAESKeyWrap(kek.data(), 16, data.data(), 16, out, &length), 0);
    EXPECT_EQ(length, 24);
    // Ample room, so the refusal of the 20-byte key cannot be put down to capacity. The calls
    // after it try data that is not a multiple of 8, empty data and a null length pointer.
    length = 64;
    EXPECT_EQ(Tavrik_SoftAESKeyWrap(kek.data(), 20, data.data(), 16, out, &length), 1);
    EXPECT_EQ(Tavrik_SoftAESKeyWrap(kek.data(), 16, data.data(), 12, out, &length), 1);
    EXPECT_EQ(Tavrik_SoftAESKeyWrap(kek.data(), 16, data.data(), 0, out, &length), 1);
    EXPECT_EQ(Tavrik_SoftAESKeyWrap(kek.data(), 16, data.data(), 16, out, nullptr), 1);
    // A capacity beyond 16 bits is taken as the 16-bit maximum.
    length = 1 << 20;
    // The low 16 bits of 1 << 20 are zero, so plain truncation would leave no capacity and the
    // call would fail. This call also leaves a valid wrap in out, which the unwrap checks below
    // start from.
    EXPECT_EQ(Tavrik_SoftAESKeyWrap(kek.data(), 16, data.data(), 16, out, &length), 0);
    EXPECT_EQ(length, 24);

    // Unwrap: one changed byte fails the integrity check and zeroes the output.
    unsigned char wrapped[24];
    memcpy(wrapped, out, 24);
    wrapped[10] ^= 0x01;
    unsigned char back[16];
    // The 0xEE fill makes the clearing visible: zeros afterwards must have been written by the
    // failed unwrap.
    memset(back, 0xEE, sizeof back);
    length = sizeof back;
    EXPECT_EQ(Tavrik_SoftAESKeyUnwrap(kek.data(), 16, wrapped, 24, back, &length), 1);
    EXPECT_EQ(Bytes(back, back + 16), Bytes(16, 0));
    EXPECT_EQ(length, 16);
    // The wrapped value is intact here, so the one-byte shortfall causes the failure. Unlike the
    // wrap, the unwrap leaves length at 15 and does not report the 16 it needs.
    length = 15;
    EXPECT_EQ(Tavrik_SoftAESKeyUnwrap(kek.data(), 16, out, 24, back, &length), 1);
    EXPECT_EQ(length, 15);
}

TEST(SoftWrap, TripleDes)
{
    Bytes kek(24);
    for (size_t i = 0; i < 24; ++i)
        kek[i] = (unsigned char)(0x31 + i * 5);
    // The triple-DES wrap works in 4-byte steps, so it takes 4 and 36 bytes, which are not
    // multiples of 8.
    for (size_t n : {4u, 8u, 16u, 24u, 36u}) {
        SCOPED_TRACE(n);
        Bytes data(n);
        for (size_t i = 0; i < n; ++i)
            data[i] = (unsigned char)(0xC0 + i);
        unsigned char out[64];
        int length = sizeof out;
        ASSERT_EQ(Tavrik_SoftDES3KeyWrap(kek.data(), 24, data.data(), (int)n, out, &length), 0);
        ASSERT_EQ(length, (int)n + 4);
        EXPECT_EQ(Bytes(out, out + length), des3_wrap_ref(kek, data));
        unsigned char back[64];
        int back_length = sizeof back;
        // A key length of 0 is accepted with the 24-byte key and recovers the data; the call
        // further down passes 24.
        ASSERT_EQ(Tavrik_SoftDES3KeyUnwrap(kek.data(), 0, out, length, back, &back_length), 0);
        EXPECT_EQ(Bytes(back, back + back_length), data);
        // Damages the last wrapped byte. back still holds the nonzero data from the good unwrap,
        // so the zeros expected below show that the failure clears it.
        out[length - 1] ^= 0x80;
        back_length = sizeof back;
        EXPECT_EQ(Tavrik_SoftDES3KeyUnwrap(kek.data(), 24, out, length, back, &back_length), 1);
        EXPECT_EQ(Bytes(back, back + n), Bytes(n, 0));
    }
    // The length is set whether or not the capacity sufficed.
    Bytes data(24, 7);
    unsigned char out[64];
    int length = 10;
    EXPECT_EQ(Tavrik_SoftDES3KeyWrap(kek.data(), 24, data.data(), 24, out, &length), 1);
    EXPECT_EQ(length, 28);
    // Capacity is restored first, so the refusal comes from the data length: 6 is not a multiple
    // of 4.
    length = sizeof out;
    EXPECT_EQ(Tavrik_SoftDES3KeyWrap(kek.data(), 24, data.data(), 6, out, &length), 1);
}

TEST(SoftWrap, UtilityTables)
{
    EXPECT_EQ(zumiapi_utility::get_sym_key_size(0x40002021), 32);
    EXPECT_EQ(zumiapi_utility::get_sym_key_size(0x40002110), 16);
    EXPECT_EQ(zumiapi_utility::get_sym_key_size(0x40002120), 24);
    // An unknown id gives size 0, not an error. The agreement test with id 0x40009999 sees the
    // same outcome as a key length of 0.
    EXPECT_EQ(zumiapi_utility::get_sym_key_size(0x12345678), 0);
    EXPECT_EQ(zumiapi_utility::get_sym_algo_block_size(0x40002001), 16);
    EXPECT_EQ(zumiapi_utility::get_sym_algo_block_size(0x40002121), 8);
}

TEST(SoftWrap, StaticHostKeyFromAScalar)
{
    // A P-521 number takes 66 bytes but is held in a 68-byte field with two leading bytes. The
    // public key is two such fields, X then Y, 136 bytes in all.
    unsigned char priv[68], pub[136];
    // Only the card library is linked here: no deployment setting.
    EXPECT_EQ(zumi_static_host_key(priv, pub), 1);
    // Zero is not a valid private scalar, so it must be refused.
    unsigned char zero[68] = {};
    EXPECT_EQ(zumi_static_host_key_from(zero, priv, pub), 1);
    // The public point of the scalar, independently with OpenSSL.
    ref::Key k(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521"));
    unsigned char scalar[68];
    ref::put_bn(k.k, OSSL_PKEY_PARAM_PRIV_KEY, scalar, 68);
    ASSERT_EQ(zumi_static_host_key_from(scalar, priv, pub), 0);
    EXPECT_EQ(Bytes(priv, priv + 68), Bytes(scalar, scalar + 68));
    // An uncompressed P-521 point is one prefix byte, then X and Y of 66 bytes each: 1 + 66 + 66 =
    // 133. X therefore starts at 1 and Y at 67, against 2 and 70 in pub.
    Bytes pt(133);
    size_t len = 0;
    EVP_PKEY_get_octet_string_param(k.k, OSSL_PKEY_PARAM_PUB_KEY, pt.data(), pt.size(), &len);
    EXPECT_EQ(Bytes(pub + 2, pub + 68), Bytes(pt.begin() + 1, pt.begin() + 67));
    EXPECT_EQ(Bytes(pub + 70, pub + 136), Bytes(pt.begin() + 67, pt.end()));
}

// The handle check sits in the Tavrik_ entry points: the Agreement tests hand the same kind of
// object straight to the zumi_ functions, which accept it.
TEST(CardInterface, InvalidHandlesSendNothing)
{
    test_device stray;  // never registered
    unsigned char buf[64];
    int length = sizeof buf;
    unsigned long alg = 0;
    EXPECT_EQ(Tavrik_GetChallenge(nullptr, 16, buf), 1);
    EXPECT_EQ(Tavrik_VerifyPin(&stray, 2, 0, buf, 16), 1);
    EXPECT_EQ(Tavrik_AsymSign(&stray, 0x4500, 0, buf, 16, buf, &length), 1);
    EXPECT_EQ(Tavrik_GetSessionKeyInfo(&stray, 2, &alg), 1);
    EXPECT_EQ(Tavrik_KASSessionKey(&stray, 1, 0x40002021, buf, &length), 1);
    EXPECT_EQ(Tavrik_KASSessionKeyFast(nullptr, 1, 0x40002021, buf, &length), 1);
    EXPECT_EQ(Tavrik_SetSessionKey(&stray, 1, 2, 0x40002001, buf, 16), 1);
    EXPECT_TRUE(stray.sent.empty());
}

// A P-521 card ephemeral key reply: algorithm id and the record.
Bytes ephemeral_reply()
{
    // A new key pair is made on each call, so no two replies carry the same point and tests can
    // check framing but not fixed key bytes.
    ref::Key k(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521"));
    Bytes pt(133);
    size_t len = 0;
    EVP_PKEY_get_octet_string_param(k.k, OSSL_PKEY_PARAM_PUB_KEY, pt.data(), pt.size(), &len);
    // The second word is the bit length, 0x209 = 521, high byte first. The reply body is 8 + 68 +
    // 68 + 4 = 148 bytes before the status word; the short-record test sends 147.
    Bytes out = hex("40001011 00000209");
    out = cat(out, Bytes(2, 0));
    out = cat(out, Bytes(pt.begin() + 1, pt.begin() + 67));
    out = cat(out, Bytes(2, 0));
    out = cat(out, Bytes(pt.begin() + 67, pt.end()));
    out = cat(out, Bytes(4, 0));
    return cat(out, hex("9000"));
}

// Wrap keys are kept outside the fixture, so they are dropped before and after each test. A
// leftover key would skip the agreement and put the scripted answers out of step with the
// commands.
class Agreement : public ::testing::Test {
protected:
    void SetUp() override { zumi_wrap_key_forget_all(); }
    void TearDown() override { zumi_wrap_key_forget_all(); }
    // Gives the first n bytes of command i as hex; the default 4 covers the class, instruction and
    // two parameter bytes. Command i must exist and be at least n bytes long.
    std::string head(size_t i, size_t n = 4) const
    {
        return to_hex(Bytes(dev.sent[i].begin(), dev.sent[i].begin() + (long)n));
    }
    // No virtual card is attached, so replies come from the script alone and must be queued in the
    // order the commands go out.
    test_device dev;
};

TEST_F(Agreement, KasCommandsAndResults)
{
    unsigned char key[32];
    int length = 32;
    // An agreement takes two commands: the first fetches the card's ephemeral public key, the
    // second has the card derive the key.
    dev.answer(ephemeral_reply());
    dev.answer("9000");
    ASSERT_EQ(zumi_kas_session_key(&dev, 1, 0x40002020, key, &length, nullptr, nullptr), 0);
    EXPECT_EQ(length, 32);
    ASSERT_EQ(dev.sent.size(), 2u);
    // The last header byte, 0xDC, announces 220 data bytes. Those begin with three 4-byte ids, the
    // third being the algorithm asked for.
    EXPECT_EQ(dev.last().substr(0, 10), "80120101DC");
    EXPECT_EQ(dev.last().substr(10, 24), "400010114000001540002020");

    // A short buffer: both commands go, 1, the buffer untouched.
    dev.sent.clear();
    unsigned char small[16];
    memset(small, 0xEE, sizeof small);
    // Here 32 bytes are needed. Unlike the soft wrap, this call leaves length at the caller's 16
    // and does not report the needed size.
    length = 16;
    dev.answer(ephemeral_reply());
    dev.answer("9000");
    EXPECT_EQ(zumi_kas_session_key(&dev, 1, 0x40002020, small, &length, nullptr, nullptr), 1);
    EXPECT_EQ(dev.sent.size(), 2u);
    EXPECT_EQ(length, 16);
    EXPECT_EQ(Bytes(small, small + 16), Bytes(16, 0xEE));

    // An id outside the table: 0 with length 0 when the card accepts.
    length = 32;
    dev.answer(ephemeral_reply());
    dev.answer("9000");
    EXPECT_EQ(zumi_kas_session_key(&dev, 1, 0x40009999, key, &length, nullptr, nullptr), 0);
    EXPECT_EQ(length, 0);

    // A short card record: 3, no second command.
    dev.sent.clear();
    // One byte less than the 148 a full record takes, so the reply is rejected despite its 9000
    // status.
    dev.answer(cat(Bytes(147, 1), hex("9000")));
    EXPECT_EQ(zumi_kas_session_key(&dev, 1, 0x40002020, key, &length, nullptr, nullptr), 3);
    EXPECT_EQ(dev.sent.size(), 1u);
    // The card's refusal of the derivation is returned.
    dev.answer(ephemeral_reply());
    dev.answer("6A80");
    EXPECT_EQ(zumi_kas_session_key(&dev, 1, 0x40002020, key, &length, nullptr, nullptr), 0x6A80);
}

TEST_F(Agreement, FastAgreementSendsTheStaticPublicKey)
{
    ref::Key k(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521"));
    unsigned char priv[68], pub[136];
    ref::put_bn(k.k, OSSL_PKEY_PARAM_PRIV_KEY, priv, 68);
    Bytes pt(133);
    size_t len = 0;
    EVP_PKEY_get_octet_string_param(k.k, OSSL_PKEY_PARAM_PUB_KEY, pt.data(), pt.size(), &len);
    // Zeroing first supplies the two leading pad bytes of each 68-byte field; the copies then fill
    // the 66 coordinate bytes behind them.
    memset(pub, 0, sizeof pub);
    memcpy(pub + 2, pt.data() + 1, 66);
    memcpy(pub + 70, pt.data() + 67, 66);
    unsigned char key[32];
    int length = 32;
    dev.answer(ephemeral_reply());
    dev.answer("9000");
    ASSERT_EQ(zumi_kas_session_key(&dev, 1, 0x40002021, key, &length, priv, pub), 0);
    // The host record: bit length in host order, then X and Y as given.
    const Bytes& cmd = dev.sent[1];
    // Five header bytes, 220 data bytes and one trailing byte.
    ASSERT_EQ(cmd.size(), 5u + 220u + 1u);
    // 521 is 0x00000209, which a little-endian host stores as 09 02 00 00. The card's own record
    // has the opposite order, so the two must not share one conversion.
    EXPECT_EQ(to_hex(Bytes(cmd.begin() + 81, cmd.begin() + 85)), "09020000");
    EXPECT_EQ(Bytes(cmd.begin() + 85, cmd.begin() + 221), Bytes(pub, pub + 136));
}

TEST_F(Agreement, SetSessionKeySequences)
{
    Bytes value(16, 0x42);
    // With no wrap key held, four commands go out: fetch the ephemeral key, derive the wrap key,
    // announce the algorithm, import the wrapped value.
    dev.answer(ephemeral_reply());
    dev.answer("9000");
    dev.answer("9000");
    dev.answer("9000");
    ASSERT_EQ(zumi_set_session_key(&dev, 1, 2, 0x40002001, value.data(), 16), 0);
    ASSERT_EQ(dev.sent.size(), 4u);
    EXPECT_EQ(head(0), "80120000");
    // The third id sits after 5 header bytes and two 4-byte ids, at 13. The size test turns a
    // short command into a failed comparison instead of a read past its end.
    EXPECT_EQ(dev.sent[1].size() > 21 ? to_hex(Bytes(dev.sent[1].begin() + 13, dev.sent[1].begin() + 17)) : "",
              "40002021");  // the wrap key is AES-256 CBC
    EXPECT_EQ(head(2, 9), "801300020440002001");
    // 0x1C = 28 data bytes: the 4-byte algorithm id and the 16-byte value wrapped to 24.
    EXPECT_EQ(head(3, 9), "806101021C40002001");
    dev.sent.clear();
    // The wrap key from the first call is still held, so two answers are enough.
    dev.answer("9000");
    dev.answer("9000");
    ASSERT_EQ(zumi_set_session_key(&dev, 1, 2, 0x40002001, value.data(), 16), 0);
    ASSERT_EQ(dev.sent.size(), 2u);
    EXPECT_EQ(head(0), "80130002");
    EXPECT_EQ(head(1), "80610102");

    // A triple-DES key value: 36 data bytes in the import.
    Bytes des(24, 0x11);
    dev.sent.clear();
    dev.answer("9000");
    dev.answer("9000");
    ASSERT_EQ(zumi_set_session_key(&dev, 1, 2, 0x40002121, des.data(), 24), 0);
    // 0x24 = 36 is the 4-byte id plus 24 + 8 wrapped bytes. The 8 extra bytes show the AES wrap at
    // work even for a triple-DES value; the triple-DES wrap would add 4.
    EXPECT_EQ(head(1, 5), "8061010224");

    // A length the wrap refuses: 1, nothing sent.
    dev.sent.clear();
    EXPECT_EQ(zumi_set_session_key(&dev, 1, 2, 0x40002001, value.data(), 12), 1);
    // 256 is a multiple of 8, so it is the size itself that is refused.
    EXPECT_EQ(zumi_set_session_key(&dev, 1, 2, 0x40002001, value.data(), 256), 1);
    EXPECT_TRUE(dev.sent.empty());

    // A refused import with the kept key: agree again once and retry.
    dev.answer("9000");
    dev.answer("6A80");
    dev.answer(ephemeral_reply());
    dev.answer("9000");
    dev.answer("9000");
    dev.answer("9000");
    EXPECT_EQ(zumi_set_session_key(&dev, 1, 2, 0x40002001, value.data(), 16), 0);
    EXPECT_EQ(dev.sent.size(), 6u);
    // A failure of the fresh agreement's import is returned.
    zumi_wrap_key_forget_all();
    dev.sent.clear();
    dev.answer(ephemeral_reply());
    dev.answer("9000");
    dev.answer("9000");
    dev.answer("6A80");
    EXPECT_EQ(zumi_set_session_key(&dev, 1, 2, 0x40002001, value.data(), 16), 0x6A80);
    EXPECT_EQ(dev.sent.size(), 4u);
}

TEST_F(Agreement, FailedAgreementIsTriedAgain)
{
    Bytes value(16, 0x42);
    dev.answer("6982");
    EXPECT_EQ(zumi_set_session_key(&dev, 1, 2, 0x40002001, value.data(), 16), 0x6982);
    // A refused agreement must leave nothing behind, or the next call would skip straight to the
    // import with a key the card does not have.
    EXPECT_EQ(zumi_wrap_key_held(&dev, 1), 0);
    dev.sent.clear();
    dev.answer(ephemeral_reply());
    dev.answer("9000");
    dev.answer("9000");
    dev.answer("9000");
    EXPECT_EQ(zumi_set_session_key(&dev, 1, 2, 0x40002001, value.data(), 16), 0);
    EXPECT_EQ(head(0), "80120000");
    // Keys are kept per device: another token agrees its own.
    test_device other;
    other.answer(ephemeral_reply());
    other.answer("9000");
    other.answer("9000");
    other.answer("9000");
    EXPECT_EQ(zumi_set_session_key(&other, 1, 2, 0x40002001, value.data(), 16), 0);
    // Four commands, not two, show that the key held for dev was not used for this device.
    EXPECT_EQ(other.sent.size(), 4u);
    EXPECT_EQ(zumi_wrap_key_held(&dev, 1), 1);
    // The key was agreed under 1, yet passing -1 removes it; the key held for dev stays.
    zumi_wrap_key_forget(&other, -1);
    EXPECT_EQ(zumi_wrap_key_held(&other, 1), 0);
    EXPECT_EQ(zumi_wrap_key_held(&dev, 1), 1);
}

}  // namespace
