// The virtual token's device commands and secure-messaging channel, driven
// directly with a host side computed by OpenSSL.
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstring>

#include "card.h"
#include "ossl.h"

using ossl::cat;
using vtoken::Bytes;
using vtoken::Card;

namespace {

// Sends raw command bytes to an in-memory card and checks the reply, the status word and the
// card's stored state. Host plays the other end of the channel: setup() runs the two key agreement
// commands and derives the keys, and wrap() and unwrap() then use them. Both keys are empty until
// setup() has returned 0x9000, so it has to come first. Replies are data followed by a two-byte
// status word, and small helpers take the two apart.
Bytes hex(const std::string& s)
{
    Bytes b;
    EXPECT_TRUE(vtoken::from_hex(s, b)) << s;
    return b;
}

// The last two bytes, high byte first: 90 00 gives 0x9000. A reply too short for a status word
// gives 0, which no test expects.
unsigned sw_of(const Bytes& r) { return r.size() < 2 ? 0 : unsigned(r[r.size() - 2] << 8 | r[r.size() - 1]); }

Bytes data_of(const Bytes& r) { return r.size() < 2 ? Bytes() : Bytes(r.begin(), r.end() - 2); }

Bytes short_cmd(const Bytes& head, const Bytes& data, bool le = false, int le_value = 0)
{
    Bytes c = head;
    if (!data.empty()) {
        // Up to 255 bytes Lc is one byte. Above that a 00 and the high byte come first, and the
        // push after this block adds the low byte: 275 goes out as 00 01 13.
        if (data.size() > 255) {
            c.push_back(0);
            c.push_back((unsigned char)(data.size() >> 8));
        }
        c.push_back((unsigned char)data.size());
        c = cat(c, data);
    }
    if (le)
        c.push_back((unsigned char)le_value);
    return c;
}

// The host half of the channel set-up, with OpenSSL.
struct Host {
    Bytes enc, mac;

    // Runs both commands against the card; fixed information as given.
    unsigned setup(Card& card, const Bytes& fixed)
    {
        Bytes r = card.transmit(short_cmd(hex("80110000"), hex("4000101100"), true));
        if (sw_of(r) != 0x9000)
            return sw_of(r);
        Bytes d = data_of(r);
        EXPECT_EQ(d.size(), 148u);
        Bytes card_point{0x04};
        // After four leading bytes comes the 144-byte key: a 4-byte head, two 68-byte coordinate
        // fields and 4 bytes more. P-521 coordinates take 66 bytes, so two bytes are skipped in
        // each field. The 0x04 in front marks an uncompressed point.
        card_point = cat(card_point, Bytes(d.begin() + 4 + 4 + 2, d.begin() + 4 + 72));
        card_point = cat(card_point, Bytes(d.begin() + 4 + 72 + 2, d.begin() + 4 + 140));

        EVP_PKEY* own = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521");
        // One format byte and two 66-byte coordinates.
        Bytes pt(133);
        size_t len = 0;
        EVP_PKEY_get_octet_string_param(own, OSSL_PKEY_PARAM_PUB_KEY, pt.data(), pt.size(), &len);
        OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
        OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "P-521", 0);
        OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, card_point.data(), card_point.size());
        OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
        EVP_PKEY_CTX* fctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
        EVP_PKEY* peer = nullptr;
        EVP_PKEY_fromdata_init(fctx);
        EVP_PKEY_fromdata(fctx, &peer, EVP_PKEY_PUBLIC_KEY, params);
        EVP_PKEY_CTX* dctx = EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr);
        // The derived secret is the x coordinate of the shared point, 66 bytes on this curve.
        Bytes z(66);
        size_t zl = z.size();
        EVP_PKEY_derive_init(dctx);
        EVP_PKEY_derive_set_peer(dctx, peer);
        EVP_PKEY_derive(dctx, z.data(), &zl);
        EVP_PKEY_CTX_free(dctx);
        EVP_PKEY_CTX_free(fctx);
        EVP_PKEY_free(peer);
        EVP_PKEY_free(own);
        OSSL_PARAM_free(params);
        OSSL_PARAM_BLD_free(bld);

        // A 4-byte counter of 1, the secret and the fixed information are hashed once. SHA-512
        // gives 64 bytes, enough for both keys, so no second round is needed.
        Bytes in = cat(cat(Bytes{0, 0, 0, 1}, z), fixed);
        Bytes k(64);
        unsigned int kl = 0;
        EVP_Digest(in.data(), in.size(), k.data(), &kl, EVP_sha512(), nullptr);

        // The same 144-byte layout for the host's key: 4 + 68 + 68 + 4, with two zero bytes before
        // each coordinate.
        Bytes blob = {0x09, 0x02, 0x00, 0x00};
        blob = cat(blob, {0, 0});
        blob = cat(blob, Bytes(pt.begin() + 1, pt.begin() + 67));
        blob = cat(blob, {0, 0});
        blob = cat(blob, Bytes(pt.begin() + 67, pt.end()));
        blob = cat(blob, Bytes(4, 0));
        // The card gets the same fixed information that went into the hash above; a difference
        // would give the two sides different keys.
        Bytes kas = cat(cat(hex("4000101140000015"), fixed), blob);
        r = card.transmit(short_cmd(hex("80110100"), kas, true));
        if (sw_of(r) == 0x9000) {
            // The second half of the hash is the encryption key, the first half the MAC key. They
            // are stored only once the card has accepted.
            enc.assign(k.begin() + 32, k.end());
            mac.assign(k.begin(), k.begin() + 32);
        }
        return sw_of(r);
    }

    // CLA|04 INS P1 P2, Lc, cipher, MAC, optional Le.
    Bytes wrap(const Bytes& head, const Bytes& data, bool le, int le_value = 0) const
    {
        // Empty data gives no cipher at all, not a block of padding, so the body is then the MAC
        // alone.
        Bytes cipher = data.empty() ? Bytes() : ossl::aes256cbc(true, enc, data);
        // Lc must count the MAC before the MAC is computed, because the header is part of what it
        // covers.
        size_t lc = cipher.size() + 16;
        Bytes h = head;
        h[0] |= 0x04;
        if (lc > 255)
            h = cat(h, {0x00, (unsigned char)(lc >> 8), (unsigned char)lc});
        else
            h.push_back((unsigned char)lc);
        Bytes macced = cat(h, cipher);
        Bytes c = cat(macced, ossl::cmac256(mac, macced));
        if (le) {
            // Le follows the form of Lc: two bytes in an extended command, otherwise one.
            if (lc > 255)
                c = cat(c, {(unsigned char)(le_value >> 8), (unsigned char)le_value});
            else
                c.push_back((unsigned char)le_value);
        }
        return c;
    }

    // Checks and decrypts reply data.
    bool unwrap(const Bytes& reply, Bytes& plain) const
    {
        Bytes d = data_of(reply);
        if (d.size() < 16)
            return false;
        Bytes cipher(d.begin(), d.end() - 16);
        // The MAC covers the cipher without the status word, and it is checked before anything is
        // decrypted.
        if (ossl::cmac256(mac, cipher) != Bytes(d.end() - 16, d.end()))
            return false;
        plain = ossl::aes256cbc(false, enc, cipher);
        return true;
    }
};

const Bytes kChipId = {'V', 'T', 'O', 'K', 'E', 'N', '-', 'S', 'I', 'M', 0, 0, 0, 0, 0, 1};

TEST(SimChannel, WrappedCommandAndReply)
{
    Card card;
    // A wrapped command is refused with 0x6882 while no channel is set up.
    EXPECT_EQ(sw_of(card.transmit(cat(hex("8403000010"), Bytes(16, 0)))), 0x6882u);
    Host host;
    ASSERT_EQ(host.setup(card, Bytes(64, 0)), 0x9000u);
    Bytes r = card.transmit(host.wrap(hex("80030000"), {}, true, 0));
    ASSERT_EQ(sw_of(r), 0x9000u);
    Bytes plain;
    ASSERT_TRUE(host.unwrap(r, plain));
    EXPECT_EQ(plain, kChipId);
    // A status-only reply is not wrapped.
    r = card.transmit(host.wrap(hex("80160000"), {}, false));
    EXPECT_EQ(r, Bytes({0x90, 0x00}));
}

TEST(SimChannel, EmptyFixedInformationAgreesToo)
{
    Card card;
    Host host;
    // Without fixed information both sides hash only the counter and the secret. The reply passing
    // its MAC check shows that the keys agree.
    ASSERT_EQ(host.setup(card, {}), 0x9000u);
    Bytes plain;
    ASSERT_TRUE(host.unwrap(card.transmit(host.wrap(hex("80030000"), {}, true, 0)), plain));
    EXPECT_EQ(plain, kChipId);
}

TEST(SimChannel, RefusedWrappedCommands)
{
    Card card;
    Host host;
    ASSERT_EQ(host.setup(card, Bytes(64, 0)), 0x9000u);
    Bytes good = host.wrap(hex("80160000"), {}, false);
    Bytes bad = good;
    // The header and Lc take five bytes and there is no cipher, so index 6 is the second MAC byte.
    bad[6] ^= 1;  // MAC
    EXPECT_EQ(sw_of(card.transmit(bad)), 0x6988u);
    bad = good;
    bad[2] = 0x01;  // header is covered
    EXPECT_EQ(sw_of(card.transmit(bad)), 0x6988u);
    // Data that is not cipher plus MAC.
    EXPECT_EQ(sw_of(card.transmit(hex("8416000003010203"))), 0x6988u);
    // Bad padding under a valid MAC.
    Bytes block(16, 0);
    // The block ends in 0, which is not a valid padding count. The MAC is correct, so the padding
    // alone causes the refusal.
    Bytes cipher = ossl::aes256cbc(true, host.enc, block, false);
    Bytes h = hex("84160000 20");
    Bytes macced = cat(h, cipher);
    EXPECT_EQ(sw_of(card.transmit(cat(macced, ossl::cmac256(host.mac, macced)))), 0x6988u);
    // After four refusals the untouched command still works, so an error does not close the
    // channel.
    EXPECT_EQ(card.transmit(good), Bytes({0x90, 0x00}));
    // A reset drops the channel.
    card.reset();
    EXPECT_EQ(sw_of(card.transmit(good)), 0x6882u);
}

TEST(SimChannel, KeyAgreementRules)
{
    Card card;
    Bytes blob(144, 0);
    Bytes kas = cat(cat(hex("4000101140000015"), Bytes(64, 0)), blob);
    // No ephemeral key yet.
    EXPECT_EQ(sw_of(card.transmit(short_cmd(hex("80110100"), kas, true))), 0x6985u);
    // Three malformed requests, each with its own status: another identifier, four data bytes
    // where five are needed, and P1 of 2.
    EXPECT_EQ(sw_of(card.transmit(short_cmd(hex("80110000"), hex("4000101000"), true))), 0x6A80u);
    EXPECT_EQ(sw_of(card.transmit(short_cmd(hex("80110000"), hex("40001011"), true))), 0x6700u);
    EXPECT_EQ(sw_of(card.transmit(short_cmd(hex("80110200"), hex("4000101100"), true))), 0x6A86u);
    ASSERT_EQ(sw_of(card.transmit(short_cmd(hex("80110000"), hex("4000101100"), true))), 0x9000u);
    // A zero point is refused; the ephemeral key is used up.
    blob[0] = 0x09;
    blob[1] = 0x02;
    kas = cat(cat(hex("4000101140000015"), Bytes(64, 0)), blob);
    EXPECT_EQ(sw_of(card.transmit(short_cmd(hex("80110100"), kas, true))), 0x6A80u);
    // The same command now reports 0x6985: a failed agreement uses up the ephemeral key just as a
    // good one would.
    EXPECT_EQ(sw_of(card.transmit(short_cmd(hex("80110100"), kas, true))), 0x6985u);
    // Fixed information over 512 bytes.
    ASSERT_EQ(sw_of(card.transmit(short_cmd(hex("80110000"), hex("4000101100"), true))), 0x9000u);
    kas = cat(cat(hex("4000101140000015"), Bytes(513, 0)), blob);
    EXPECT_EQ(sw_of(card.transmit(short_cmd(hex("80110100"), kas, true))), 0x6700u);
}

Bytes format_record(const std::string& name)
{
    Bytes r(273 + name.size(), 0);
    memcpy(r.data(), "DEV:FORMAT:ENABLE", 17);
    memcpy(r.data() + 18, "Maker", 5);
    memcpy(r.data() + 114, "SERIAL", 6);
    r[151] = 0x03;
    r[160] = 2;
    r[161] = (unsigned char)name.size();
    memcpy(r.data() + 162, name.data(), name.size());
    // Each entry has its own fill byte (0x10, 0x11, 0x12) and tries value (10, 11, 12), so keys
    // stored in the wrong order are noticed.
    for (int i = 0; i < 3; ++i) {
        size_t o = 162 + name.size() + 37 * (size_t)i;
        r[o] = 0x40;
        r[o + 2] = 0x20;
        r[o + 3] = 0x20;
        memset(r.data() + o + 4, 0x10 + i, 32);
        r[o + 36] = (unsigned char)(10 + i);
    }
    return r;
}

TEST(SimFormat, WipesAndInstallsTheKeys)
{
    Card card;
    // Fills the card with a PIN, a file, a data object and a verified PIN, so that their absence
    // later proves the wipe.
    card.state().pins[1].value = {1, 2, 3};
    card.state().mf.children.push_back(vtoken::FileNode{});
    card.state().config["do.0777"] = {1};
    card.session().verified_pins.insert(1);

    Bytes bad = format_record("MF");
    bad[0] = 'X';
    EXPECT_EQ(sw_of(card.transmit(short_cmd(hex("80020000"), bad))), 0x6A80u);
    Bytes shortened = format_record("MF");
    shortened.pop_back();
    EXPECT_EQ(sw_of(card.transmit(short_cmd(hex("80020000"), shortened))), 0x6700u);
    // Neither refused record may have wiped anything, so the file is still there.
    EXPECT_FALSE(card.state().mf.children.empty());

    ASSERT_EQ(sw_of(card.transmit(short_cmd(hex("80020000"), format_record("MF")))), 0x9000u);
    const vtoken::CardState& s = card.state();
    EXPECT_TRUE(s.mf.children.empty());
    EXPECT_EQ(s.mf.fid, 0x3F00);
    EXPECT_EQ(s.mf.name, Bytes({'M', 'F'}));
    EXPECT_TRUE(s.pins.empty());
    ASSERT_EQ(s.keys.size(), 3u);
    // Keys are numbered from 1 in record order, so key 1 has fill 0x10 and 10 tries, and key 3 has
    // 0x12 and 12.
    for (uint32_t id = 1; id <= 3; ++id) {
        const vtoken::Key& k = s.keys.at(id);
        EXPECT_EQ(k.type, 0x40002020u);
        EXPECT_EQ(k.value, Bytes(32, (unsigned char)(0x10 + id - 1)));
        EXPECT_EQ(vtoken::prop_uint(k.props, "max_tries"), 10u + id - 1);
    }
    EXPECT_EQ(s.config.count("do.0777"), 0u);
    EXPECT_EQ(s.config.at("do.0104"), Bytes({2, 0, 0, 0}));
    EXPECT_EQ(s.config.at("fs_max_space"), Bytes({0, 3, 0, 0}));
    Bytes info = s.config.at("do.0101");
    ASSERT_EQ(info.size(), 128u);
    EXPECT_EQ(Bytes(info.begin(), info.begin() + 5), Bytes({'M', 'a', 'k', 'e', 'r'}));
    // The texts keep their spacing from the record: the serial at 114 lies 96 bytes after the
    // maker at 18.
    EXPECT_EQ(Bytes(info.begin() + 96, info.begin() + 102), Bytes({'S', 'E', 'R', 'I', 'A', 'L'}));
    EXPECT_TRUE(card.session().verified_pins.empty());

    // GET DATA reads what the format wrote.
    Bytes r = card.transmit(hex("00CA010400"));
    EXPECT_EQ(r, Bytes({2, 0, 0, 0, 0x90, 0x00}));
    EXPECT_EQ(card.transmit(hex("00CA010900")), Bytes({0, 0, 0, 0, 0x90, 0x00}));
    EXPECT_EQ(sw_of(card.transmit(hex("00CA077700"))), 0x6A88u);
}

TEST(SimFormat, ProtectedFormatNeedsTheChannel)
{
    Card card;
    // With this object ending in 1 a plain format is refused with 0x6982, and the same record is
    // accepted when wrapped.
    card.state().config["do.0109"] = {0, 0, 0, 1};
    Bytes record = format_record("MF");
    EXPECT_EQ(sw_of(card.transmit(short_cmd(hex("80020000"), record))), 0x6982u);
    Host host;
    ASSERT_EQ(host.setup(card, Bytes(64, 0)), 0x9000u);
    EXPECT_EQ(card.transmit(host.wrap(hex("80020000"), record, false)), Bytes({0x90, 0x00}));
    // The channel survives the format.
    Bytes plain;
    ASSERT_TRUE(host.unwrap(card.transmit(host.wrap(hex("80030000"), {}, true, 0)), plain));
    EXPECT_EQ(plain, kChipId);
}

TEST(SimDevice, SmallCommands)
{
    Card card;
    EXPECT_EQ(card.transmit(hex("8001000004")), Bytes({0, 2, 0, 0, 0x90, 0x00}));
    EXPECT_EQ(card.transmit(hex("8005000008")), cat(Bytes(8, 0), {0x90, 0x00}));
    EXPECT_EQ(card.transmit(hex("8007000308")), cat(Bytes(8, 0), {0x90, 0x00}));
    // Eight bytes are ready but Le is 4; the low byte of 0x6C08 gives the length to ask for.
    EXPECT_EQ(sw_of(card.transmit(hex("8005000004"))), 0x6C08u);  // more than Le
    EXPECT_EQ(card.transmit(hex("80060100")), Bytes({0x90, 0x00}));
    // P1 becomes the first byte of the object, the same one a format sets.
    EXPECT_EQ(card.state().config.at("do.0104"), Bytes({1, 0, 0, 0}));
    EXPECT_EQ(card.transmit(hex("80160000")), Bytes({0x90, 0x00}));
    EXPECT_EQ(sw_of(card.transmit(hex("80160100"))), 0x6A86u);
    EXPECT_EQ(card.transmit(hex("80210000")), Bytes({0x90, 0x00}));
    Bytes boot = cat(Bytes({'D', 'E', 'V', ':', 'B', 'O', 'O', 'T', ':', 'E', 'N', 'A', 'B', 'L', 'E'}), {0});
    EXPECT_EQ(card.transmit(short_cmd(hex("80040000"), boot)), Bytes({0x90, 0x00}));
    boot[0] = 'X';
    EXPECT_EQ(sw_of(card.transmit(short_cmd(hex("80040000"), boot))), 0x6A80u);
    // A command that takes no data is refused with 0x6700 when it carries some.
    EXPECT_EQ(sw_of(card.transmit(short_cmd(hex("80160000"), {1}))), 0x6700u);
}

}  // namespace
