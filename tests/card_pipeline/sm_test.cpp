// Secure-messaging wrap and unwrap against OpenSSL-computed vectors.
#include "card/apdu.h"
#include "card/zumi_protocol.h"

#include "ossl.h"

#include <gtest/gtest.h>

#include <new>

namespace {

using ossl::Bytes;
using ossl::cat;

// Checks wrapping and unwrapping at two levels: the apdu class alone, then the protocol object
// that holds the keys, the request buffer and the last reply. Wrapped commands are compared byte
// for byte with expected(), which builds them from OpenSSL results. Replies are made with the same
// keys and then damaged in one place, to see which error comes back. In the protocol tests the
// request comes before the reply, because it decides whether the reply is unwrapped.
const Bytes kEnc(32, 0x11);
Bytes mac_key()
{
    Bytes k(32);
    for (int i = 0; i < 32; ++i)
        k[(size_t)i] = (unsigned char)(0xA0 + i);
    return k;
}
// Bytes 0xA0 to 0xBF, unlike the repeated 0x11 of kEnc, so exchanged keys show up. Both objects
// are set up in the order they stand in the file.
const Bytes kMac = mac_key();

Bytes seq(size_t n)
{
    Bytes b(n);
    // 7 is odd, so the first 256 bytes all differ and a moved or repeated block is noticed.
    for (size_t i = 0; i < n; ++i)
        b[i] = (unsigned char)(i * 7 + 3);
    return b;
}

Bytes wrap(int cse, int cla, const Bytes& data, int le)
{
    apdu a(cse, (unsigned char)cla, 0x26, 0x01, 0x02, "Test");
    if (!data.empty())
        a.set_lc_data(data.data(), (int)data.size());
    // Le is set in every case, even 0. Whether it is sent depends on the case given to the
    // constructor.
    a.set_le(le);
    EXPECT_EQ(a.gen_sm_apdu(kEnc.data(), kMac.data()), 0);
    unsigned char out[8192];
    int length = sizeof out;
    EXPECT_EQ(a.serialize(out, &length), 0);
    return Bytes(out, out + length);
}

// The wrapped command computed independently: header, Lc, cipher, MAC, Le.
Bytes expected(int cla, const Bytes& data, bool has_le, int le)
{
    Bytes cipher = data.empty() ? Bytes() : ossl::aes256cbc(true, kEnc, data);
    size_t lc = cipher.size() + 16;
    // A large Le alone makes the whole command extended: with Le 300 an Lc of 32 is written 00 00
    // 20 and Le 01 2C.
    bool ext = lc > 255 || le > 255;
    Bytes head = {(unsigned char)cla, 0x26, 0x01, 0x02};
    if (ext)
        head = cat(head, {0x00, (unsigned char)(lc >> 8), (unsigned char)lc});
    else
        head.push_back((unsigned char)lc);
    Bytes macced = cat(head, cipher);
    Bytes out = cat(macced, ossl::cmac256(kMac, macced));
    if (has_le) {
        if (ext)
            out = cat(out, {(unsigned char)(le >> 8), (unsigned char)le});
        else
            out.push_back((unsigned char)le);
    }
    return out;
}

// lc_field is worked out by hand, which catches an error that wrap() and expected() might share.
// Data is padded up to the next multiple of 16, a full block if it already is one, plus 16 for the
// MAC: 223 gives 224 + 16 = 240, and 224 gives 240 + 16 = 256.
struct WrapCase {
    const char* what;
    int cse;
    size_t data;
    int le;
    // Needed beside le because an Le of 0 is still a byte on the wire, unlike no Le.
    bool has_le;
    int lc_field;  // expected Lc value
};

const WrapCase kWrap[] = {
    {"case 1", APDU_CASE_1, 0, 0, false, 16},
    {"case 2 Le 8 becomes case 4", APDU_CASE_2, 0, 8, true, 16},
    {"auto case 2 Le 0", APDU_CASE_2_AUTO, 0, 0, true, 16},
    {"case 3, 5 bytes", APDU_CASE_3, 5, 0, false, 32},
    {"16 bytes: a whole padding block", APDU_CASE_3_AUTO, 16, 0, false, 48},
    {"case 4, 15 bytes", APDU_CASE_4_AUTO, 15, 0x20, true, 32},
    {"223 bytes stay short", APDU_CASE_3_AUTO, 223, 0, false, 240},
    {"224 bytes go extended", APDU_CASE_3_AUTO, 224, 0, false, 256},
    {"240 bytes go extended", APDU_CASE_3_AUTO, 240, 0, false, 272},
    {"extended case 4", APDU_CASE_4_AUTO, 240, 0, true, 272},
    {"Le 300 goes extended", APDU_CASE_4_AUTO, 3, 300, true, 32},
    {"large body", APDU_CASE_3_AUTO, 1000, 0, false, 1024},
};

TEST(SecureMessagingWrap, MatchesOpenSsl)
{
    for (const WrapCase& t : kWrap) {
        SCOPED_TRACE(t.what);
        Bytes data = seq(t.data);
        Bytes got = wrap(t.cse, 0x84, data, t.le);
        Bytes want = expected(0x84, data, t.has_le, t.le);
        EXPECT_EQ(got, want);
        // A zero here can only mean the extended form, as a short Lc is at least 16, the size of
        // the MAC.
        bool ext = got[4] == 0;
        int lc = ext ? (got[5] << 8 | got[6]) : got[4];
        EXPECT_EQ(lc, t.lc_field);
    }
}

TEST(SecureMessagingWrap, PublishedShapes)
{
    // Case 1 with CLA 0x84: 84 INS P1 P2 10 and the MAC over those five bytes.
    Bytes got = wrap(APDU_CASE_1, 0x84, {}, 0);
    // Four header bytes, Lc and the 16-byte MAC.
    ASSERT_EQ(got.size(), 21u);
    Bytes head = {0x84, 0x26, 0x01, 0x02, 0x10};
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 5), head);
    EXPECT_EQ(Bytes(got.begin() + 5, got.end()), ossl::cmac256(kMac, head));

    // 240 data bytes: 00 01 10 and a MAC over 7 header bytes plus 256 cipher bytes.
    got = wrap(APDU_CASE_3_AUTO, 0x84, seq(240), 0);
    ASSERT_EQ(got.size(), 7u + 272u);
    EXPECT_EQ(got[4], 0x00);
    EXPECT_EQ(got[5], 0x01);
    EXPECT_EQ(got[6], 0x10);
    EXPECT_EQ(Bytes(got.end() - 16, got.end()), ossl::cmac256(kMac, got.data(), 7 + 256));
}

TEST(SecureMessagingWrap, RefusesWhatCannotBeWrapped)
{
    // A case value the wrapping does not accept, a body that is too large and a missing key all
    // give 1.
    apdu a(0x15, 0x84, 0, 0, 0, "Bad");
    EXPECT_EQ(a.gen_sm_apdu(kEnc.data(), kMac.data()), 1);
    apdu b(APDU_CASE_3, 0x84, 0, 0, 0, "Big");
    Bytes big = seq(8200);
    b.set_lc_data(big.data(), (int)big.size());
    EXPECT_EQ(b.gen_sm_apdu(kEnc.data(), kMac.data()), 1);
    apdu c(APDU_CASE_1, 0x84, 0, 0, 0, "NoKey");
    EXPECT_EQ(c.gen_sm_apdu(nullptr, kMac.data()), 1);
}

// A reply as the card sends it: cipher, MAC over the cipher.
Bytes card_reply(const Bytes& plain)
{
    // Empty data gives a reply that is only the MAC, with no padding block.
    Bytes cipher = plain.empty() ? Bytes() : ossl::aes256cbc(true, kEnc, plain);
    return cat(cipher, ossl::cmac256(kMac, cipher));
}

// Cipher of raw blocks (no padding added), with its MAC.
Bytes raw_reply(const Bytes& blocks)
{
    // Padding is off so that a test can choose the last bytes itself; the input must be whole
    // blocks or the helper throws.
    Bytes cipher = ossl::aes256cbc(true, kEnc, blocks, false);
    return cat(cipher, ossl::cmac256(kMac, cipher));
}

// The reply is taken by value because the plain text is written over it. The length is used only
// on success.
int unwrap(Bytes reply, Bytes* plain = nullptr)
{
    apdu a;
    int n = -1;
    int rc = a.decrypt_sm_apdu(reply.data(), (int)reply.size(), &n, kEnc.data(), kMac.data());
    if (rc == 0 && plain)
        *plain = Bytes(reply.begin(), reply.begin() + n);
    return rc;
}

TEST(SecureMessagingUnwrap, Cases)
{
    // 15, 16 and 17 lie around a block boundary; 16 needs a whole extra block of padding.
    for (size_t n : {0u, 1u, 15u, 16u, 17u, 100u, 2000u}) {
        SCOPED_TRACE(n);
        Bytes plain;
        Bytes data = seq(n);
        ASSERT_EQ(unwrap(card_reply(data), &plain), 0);
        EXPECT_EQ(plain, data);
    }
    // Starts non-empty, so the check below proves that an empty result was really stored.
    Bytes plain = {1};
    EXPECT_EQ(unwrap({}, &plain), 0);
    EXPECT_TRUE(plain.empty());

    // One byte less than a MAC: a parse error, not a MAC error.
    EXPECT_EQ(unwrap(Bytes(15, 0)), APDU_ERR_PARSE);

    Bytes r = card_reply(seq(20));
    r[3] ^= 1;  // cipher changed
    EXPECT_EQ(unwrap(r), APDU_ERR_SM_MAC);
    r = card_reply(seq(20));
    r.back() ^= 0x80;  // MAC changed
    EXPECT_EQ(unwrap(r), APDU_ERR_SM_MAC);

    Bytes block = seq(16);
    // Bad padding counts: 0, then 17, which is more than a block, then 3 with only two matching
    // bytes. With the third byte corrected, 16 - 3 = 13 bytes remain.
    block[15] = 0;
    EXPECT_EQ(unwrap(raw_reply(block)), APDU_ERR_SM_PADDING);
    block[15] = 17;
    EXPECT_EQ(unwrap(raw_reply(block)), APDU_ERR_SM_PADDING);
    block[15] = 3;
    block[14] = 3;
    block[13] = 2;
    EXPECT_EQ(unwrap(raw_reply(block)), APDU_ERR_SM_PADDING);
    block[13] = 3;
    ASSERT_EQ(unwrap(raw_reply(block), &plain), 0);
    EXPECT_EQ(plain.size(), 13u);

    // A cipher that is not a whole number of blocks, with a valid MAC.
    Bytes partial = seq(20);
    EXPECT_EQ(unwrap(cat(partial, ossl::cmac256(kMac, partial))), APDU_ERR_SM_PADDING);
}

TEST(SecureMessagingProtocol, WrapAndUnwrapThroughTheFrame)
{
    ZumiProtocol_Base p(kEnc.data(), kMac.data(), 1);
    apdu* a = new apdu(APDU_CASE_2_AUTO, 0x84, 0x26, 0x01, 0x02, "Test");
    a->set_le(0);
    ASSERT_EQ(p.request(a), 0);
    EXPECT_EQ(p.m_wrapped, 1);
    EXPECT_EQ(Bytes(p.m_request, p.m_request + p.m_request_length), expected(0x84, {}, true, 0));

    // Wrapped reply: plain data comes back with the status word behind it.
    Bytes reply = cat(card_reply({1, 2, 3, 4, 5}), {0x90, 0x00});
    ASSERT_EQ(p.set_response(reply.data(), (int)reply.size()), 0);
    unsigned char out[8];
    // On entry the size of the buffer, here exactly enough for the five bytes.
    int length = 5;
    ASSERT_EQ(p.Zumi_Response_WithData(out, &length), 0);
    EXPECT_EQ(length, 5);
    EXPECT_EQ(Bytes(out, out + 5), Bytes({1, 2, 3, 4, 5}));
    EXPECT_EQ(p.m_last_sw, 0x9000u);

    // A bare status after a wrapped command is taken as it is.
    Bytes sw = {0x69, 0x82};
    p.set_response(sw.data(), 2);
    EXPECT_EQ(p.Zumi_Response_WithoutData(), 0x6982);

    // MAC mismatch: 0x8005, recorded as the last status word.
    reply = cat(card_reply({1, 2, 3}), {0x90, 0x00});
    // The reply still ends in 9000, but the failed check replaces that with 0x8005.
    reply[0] ^= 1;
    p.set_response(reply.data(), (int)reply.size());
    EXPECT_EQ(p.Zumi_Response_WithoutData(), 0x8005);
    EXPECT_EQ(p.m_last_sw, 0x8005u);

    // Too short to be a reply at all.
    p.set_response(sw.data(), 1);
    EXPECT_EQ(p.Zumi_Response_WithoutData(), 0x8005);
}

TEST(SecureMessagingProtocol, PlainCommandsStayPlain)
{
    ZumiProtocol_Base p(kEnc.data(), kMac.data(), 1);
    apdu* a = new apdu(APDU_CASE_2_AUTO, 0x80, 0x03, 0, 0, "Test");
    ASSERT_EQ(p.request(a), 0);
    EXPECT_EQ(p.m_wrapped, 0);
    EXPECT_EQ(Bytes(p.m_request, p.m_request + p.m_request_length), Bytes({0x80, 0x03, 0, 0, 0}));
    // Reply data after a plain command is not unwrapped.
    Bytes reply = {9, 8, 7, 0x90, 0x00};
    p.set_response(reply.data(), 5);
    unsigned char out[3];
    // Two bytes cannot take three: the call returns 3 and leaves length alone. The reply is kept,
    // so the second call succeeds without setting it again.
    int length = 2;
    EXPECT_EQ(p.Zumi_Response_WithData(out, &length), 3);
    EXPECT_EQ(length, 2);
    length = 3;
    EXPECT_EQ(p.Zumi_Response_WithData(out, &length), 0);
    EXPECT_EQ(Bytes(out, out + 3), Bytes({9, 8, 7}));

    EXPECT_EQ(p.request(nullptr), 2);
    // Wrapped command too large for the 4096-byte request buffer: encoding fails with 2.
    apdu* big = new apdu(APDU_CASE_3_AUTO, 0x84, 0x03, 0, 0, "Big");
    Bytes data = seq(4500);
    big->set_lc_data(data.data(), (int)data.size());
    EXPECT_EQ(p.request(big), 2);
}

TEST(SecureMessagingProtocol, ProtocolObjectWipesItsKeyCopies)
{
    // The object is built in memory the test owns, so its bytes can still be read after the
    // destructor has run.
    alignas(ZumiProtocol_Base) unsigned char storage[sizeof(ZumiProtocol_Base)];
    ZumiProtocol_Base* p = new (storage) ZumiProtocol_Base(kEnc.data(), kMac.data(), 1);
    // Offsets are taken while the object is alive, because its members may not be used afterwards.
    size_t enc_at = (size_t)((unsigned char*)p->m_enc_key - storage);
    size_t mac_at = (size_t)((unsigned char*)p->m_mac_key - storage);
    size_t req_at = (size_t)((unsigned char*)p->m_request - storage);
    apdu* a = new apdu(APDU_CASE_3_AUTO, 0x84, 0x24, 0, 0, "ChangePIN");
    Bytes pin(32, 0x77);
    a->set_lc_data(pin.data(), (int)pin.size());
    // Fills the request buffer with 5 + 48 + 16 = 69 bytes, so the 64 checked below were in use.
    ASSERT_EQ(p->request(a), 0);
    // Shows that the offset really points at the key; without this the zeros found later would
    // prove nothing.
    ASSERT_EQ(Bytes(storage + enc_at, storage + enc_at + 32), kEnc);
    // Placement new needs an explicit destructor call, and there is nothing to delete.
    p->~ZumiProtocol_Base();
    EXPECT_EQ(Bytes(storage + enc_at, storage + enc_at + 32), Bytes(32, 0));
    EXPECT_EQ(Bytes(storage + mac_at, storage + mac_at + 32), Bytes(32, 0));
    EXPECT_EQ(Bytes(storage + req_at, storage + req_at + 64), Bytes(64, 0));
}

}  // namespace
