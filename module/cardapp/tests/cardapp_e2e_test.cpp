// The card application end to end: velquist_mscp over the card C interface,
// the real pcscd and the virtual token (each test case has a fresh token).
// Card contents are read back from the simulator's own state and compared
// with the layouts built here byte by byte; keys are checked with OpenSSL.
#include "cardapp/crc_ccitt.h"
#include "cardapp/velquist_mscp.h"
#include "cardapp/vq_settings.h"
#include "card/tavrik_api.h"
#include "card/tavrik_file.h"
#include "card/tavrik_keys.h"
#include "device/device_base.h"

#include "byte_hex.h"
#include "client.h"
#include "vtoken_control.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::Bytes;
using testsupport::control;
using testsupport::env;
using testsupport::to_hex;

// Two digits make one byte; a single digit left at the end is dropped. The input is expected to
// hold hex digits only, since std::stoi throws on a pair that does not start with one.
Bytes from_hex(const std::string& s)
{
    Bytes out;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back((unsigned char)std::stoi(s.substr(i, 2), nullptr, 16));
    return out;
}

// Body of a transparent file as the card keeps it.
Bytes card_file(const std::string& path)
{
    // The simulator answers "ok " and the hex body, or "ok -" for an empty file. EXPECT is used
    // because googletest's ASSERT macros need a function that returns void.
    std::string a = control("file-hex " + path);
    if (a == "ok -")
        return {};
    EXPECT_EQ(a.rfind("ok ", 0), 0u) << path << ": " << a;
    return a.size() > 3 ? from_hex(a.substr(3)) : Bytes{};
}

// Paths of file ids as the simulator knows them. Reading through them bypasses the application, so
// a mistake shared by its reader and writer still shows.
const char* kRoot = "3F00/2000";
const char* kMscp = "3F00/2000/4000";
const char* kCmap = "3F00/2000/4000/4001";
const char* kContInfo = "3F00/2000/4000/32A6";

// Zero-padded field of the given width. Longer text is cut, and text that fills the width has no
// NUL after it, so readers of such fields must pass the length.
Bytes text(const char* s, size_t width)
{
    Bytes b(width, 0);
    memcpy(b.data(), s, std::min(strlen(s), width));
    return b;
}

// The expected layouts, built independently of the module's structures.
struct map_record {
    // Plain form of one map entry. A default-constructed record stands for a free entry, and a key
    // size of 0 means that the entry has no key pair of that kind.
    std::string name;
    uint8_t flags = 0;
    uint16_t sig_bits = 0, exch_bits = 0;
};

// Builds the 688-byte map: 8 records of 86 bytes, so record 2 starts at 172. Missing records stay
// zero, which is how the tests express free entries.
Bytes cmap_bytes(const std::vector<map_record>& records)
{
    Bytes f(688, 0);
    for (size_t i = 0; i < records.size() && i < 8; ++i) {
        unsigned char* r = &f[i * 86];
        const auto& m = records[i];
        // Each character takes two bytes, low byte first, with the high byte left zero. Stopping
        // at 39 characters leaves a zero pair at the end of the 80-byte name field.
        for (size_t k = 0; k < m.name.size() && k < 39; ++k)
            r[2 * k] = (unsigned char)m.name[k];
        r[80] = m.flags;
        // Key sizes are stored low byte first: 2048, or 0x0800, becomes 00 08.
        r[82] = (unsigned char)m.sig_bits;
        r[83] = (unsigned char)(m.sig_bits >> 8);
        r[84] = (unsigned char)m.exch_bits;
        r[85] = (unsigned char)(m.exch_bits >> 8);
    }
    return f;
}

// One 566-byte record as the module writes it for a container without certificates. After a
// 136-byte head come two groups of 215 bytes, starting at 136 and 351, each split into parts of
// 73, 73 and 69 bytes; 351 + 215 gives 566.
Bytes default_contInfo_record()
{
    Bytes r(566, 0);
    // The first four bytes are the magic. The repair tests overwrite it and expect exactly these
    // bytes back.
    r[0] = 0x32, r[1] = 0x6E, r[2] = 0x6F, r[3] = 0x63;
    r[136 + 69] = r[351 + 69] = 0xF2;
    r[209 + 69] = r[424 + 69] = 0xFB;
    r[209 + 70] = r[424 + 70] = 0x06;
    r[282 + 65] = r[497 + 65] = 6;
    return r;
}

// ---- OpenSSL keys and the card's key records

struct pkey_free {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using pkey = std::unique_ptr<EVP_PKEY, pkey_free>;

// Writes one key number big-endian, padded with leading zeros to width. A number that does not fit
// makes BN_bn2binpad return -1 and fails the assertion. An ASSERT here leaves only this helper;
// the caller goes on.
void bn_param(EVP_PKEY* k, const char* name, unsigned char* out, int width)
{
    // Starting from null makes OpenSSL allocate the number, so this function has to free it.
    // BN_clear_free also erases it, since private values pass through here.
    BIGNUM* bn = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(k, name, &bn), 1) << name;
    ASSERT_EQ(BN_bn2binpad(bn, out, width), width) << name;
    BN_clear_free(bn);
}

// Fills the card's P-256 key records from an OpenSSL key. The coordinate fields are wider than 32
// bytes, so the values sit right-aligned at offset 36 and end at byte 68, with zeros in front.
void ec_blobs(EVP_PKEY* k, struECCPublicBlob* pub, struECCPrivateBlob* pri)
{
    memset(pub, 0, sizeof *pub);
    memset(pri, 0, sizeof *pri);
    unsigned char point[65];
    size_t n = 0;
    // The public key comes as an uncompressed point: one format byte, then 32 bytes of X and 32 of
    // Y. That explains the length of 65 and the offsets 1 and 33.
    ASSERT_EQ(EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &n), 1);
    ASSERT_EQ(n, 65u);
    pub->BitLen = 256;
    memcpy(pub->X + 36, point + 1, 32);
    memcpy(pub->Y + 36, point + 33, 32);
    pri->BitLen = 256;
    bn_param(k, OSSL_PKEY_PARAM_PRIV_KEY, pri->PrivateKey + 36, 32);
}

// The widths are those of a 2048-bit key: 256 bytes for modulus and private exponent, 128 for each
// prime and CRT value. The public exponent is padded to 4 bytes, so 65537 becomes 00 01 00 01.
void rsa_blobs(EVP_PKEY* k, struRSAPublicBlob* pub, struRSAPrivateBlob* pri)
{
    memset(pub, 0, sizeof *pub);
    memset(pri, 0, sizeof *pri);
    pub->BitLen = pri->BitLen = 2048;
    bn_param(k, OSSL_PKEY_PARAM_RSA_N, pub->Modulus, 256);
    bn_param(k, OSSL_PKEY_PARAM_RSA_E, pub->PublicExponent, 4);
    bn_param(k, OSSL_PKEY_PARAM_RSA_D, pri->PrivateExponent, 256);
    bn_param(k, OSSL_PKEY_PARAM_RSA_FACTOR1, pri->Prime1, 128);
    bn_param(k, OSSL_PKEY_PARAM_RSA_FACTOR2, pri->Prime2, 128);
    bn_param(k, OSSL_PKEY_PARAM_RSA_EXPONENT1, pri->Exponent1, 128);
    bn_param(k, OSSL_PKEY_PARAM_RSA_EXPONENT2, pri->Exponent2, 128);
    bn_param(k, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, pri->Coefficient, 128);
}

Bytes sha256(const Bytes& in)
{
    Bytes d(32);
    unsigned n = 0;
    EVP_Digest(in.data(), in.size(), d.data(), &n, EVP_sha256(), nullptr);
    return d;
}

// Verifies a signature of a SHA-256 digest: RSA PKCS#1 v1.5, or ECDSA r || s.
bool ossl_verify(EVP_PKEY* k, const Bytes& digest, Bytes sig)
{
    // The card returns ECDSA signatures as two 32-byte numbers, while EVP_PKEY_verify expects them
    // DER-encoded, so they are converted first. Any length other than 64 is rejected before the
    // halves are read.
    if (EVP_PKEY_get_base_id(k) == EVP_PKEY_EC) {
        if (sig.size() != 64)
            return false;
        ECDSA_SIG* s = ECDSA_SIG_new();
        // ECDSA_SIG_set0 takes ownership of both numbers, so ECDSA_SIG_free below releases them
        // too; freeing them separately would be a double free.
        ECDSA_SIG_set0(s, BN_bin2bn(sig.data(), 32, nullptr), BN_bin2bn(sig.data() + 32, 32, nullptr));
        unsigned char* der = nullptr;
        // With der null, i2d_ECDSA_SIG allocates the output itself, which is why it is released
        // with OPENSSL_free after the copy.
        int n = i2d_ECDSA_SIG(s, &der);
        ECDSA_SIG_free(s);
        sig.assign(der, der + n);
        OPENSSL_free(der);
    }
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k, nullptr);
    bool ok = ctx && EVP_PKEY_verify_init(ctx) == 1;
    // RSA needs the padding and the digest type set after the init call. The digest type matters
    // because PKCS#1 v1.5 puts a digest identifier in front of the 32 bytes.
    if (ok && EVP_PKEY_get_base_id(k) == EVP_PKEY_RSA)
        ok = EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
             EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1;
    ok = ok && EVP_PKEY_verify(ctx, sig.data(), sig.size(), digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

const unsigned long kSha256 = 0x40000013;

// ---- fixture

class CardAppE2E : public ::testing::Test {
protected:
    // Needs the harness, which names the reader in VTOKEN_READER. The key is copied rather than
    // used in place, so a test can overwrite its copy without affecting the global or the next
    // test.
    void SetUp() override
    {
        reader = env("VTOKEN_READER");
        ASSERT_FALSE(reader.empty()) << "not running under vtoken-harness";
        ASSERT_EQ(Tavrik_ConnectDev(&reader[0], &dev), 0);
        ASSERT_NE(dev, nullptr);
        memcpy(key, g_dev_auth_key, 32);
    }
    // The secure-messaging switch is global to the process and a format leaves it on, so it is
    // turned off here; otherwise the next test would start with it. dev may be null when the
    // connection or a restart failed.
    void TearDown() override
    {
        Tavrik_UseSecureChannel(0);
        if (dev)
            Tavrik_DisconnectDev(dev);
    }

    // Expected 128-byte device information: three 32-byte texts at 0, 32 and 64, the serial at 96,
    // and zeros from 112 to the end.
    Bytes info(const char* serial) const
    {
        Bytes d = text("Brisela", 32);
        Bytes m = text("Brisela", 32), l = text("Tavrik Velquist", 32), s = text(serial, 16);
        d.insert(d.end(), m.begin(), m.end());
        d.insert(d.end(), l.begin(), l.end());
        d.insert(d.end(), s.begin(), s.end());
        d.resize(128, 0);
        return d;
    }

    // Formats with 15 tries for the SO PIN and 10 for the user PIN. The statuses in the PIN tests
    // follow from these limits: the first wrong user PIN gives 0x63C9, the first wrong SO PIN
    // 0x63CE.
    int format(const char* serial = "VQTEST0000000001", int cd = 0)
    {
        velquist_mscp app(dev);
        Bytes d = info(serial);
        return app.FormatDevice(key, d.data(), 1, MSCP_FORMAT_VALUE, g_default_so_pin, 15, g_default_user_pin, 10, cd);
    }

    // Stops and starts the simulator; the card comes back with its state file.
    void restart_card()
    {
        // The handle belongs to the old session and is dropped before the restart. dev is set to
        // null so that TearDown does not disconnect it a second time if an assertion fails on the
        // way.
        Tavrik_DisconnectDev(dev);
        dev = nullptr;
        ASSERT_EQ(vtoken::harness_command("restart-card"), 0);
        struFILE f;
        bool up = false;
        // Up to 400 attempts with 25 ms pauses, so about ten seconds of waiting plus the time of
        // the calls themselves.
        for (int i = 0; i < 400 && !up; ++i) {
            if (Tavrik_ConnectDev(&reader[0], &dev) == 0) {
                // A connection alone does not show that the card is ready, so a folder must also
                // be selectable. If it is not, the handle is released before the next attempt, or
                // each round would leak one.
                if (Tavrik_SelectFileById(dev, 0x3F00, &f) == 0)
                    up = true;
                else {
                    Tavrik_DisconnectDev(dev);
                    dev = nullptr;
                }
            }
            if (!up)
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        ASSERT_TRUE(up);
    }

    // Logged in as the user in "mscp", with "contInfo" in place as a load leaves it.
    void open_mscp(velquist_mscp& app)
    {
        // The order matters: folder first, then the PIN, then the full read that brings "contInfo"
        // into its initial state. An ASSERT in here ends only this helper, not the test that
        // called it.
        unsigned tries = 0;
        ASSERT_EQ(app.NavigateToMscp(), 0);
        ASSERT_EQ(app.VerifyPIN(2, g_default_user_pin, &tries), 0);
        // The buffers must hold the whole map, 8 times 86 bytes, and all eight container records.
        std::vector<uint8_t> map(688);
        std::vector<_ContInfo> records(8);
        int count = -1;
        ASSERT_EQ(app.GetAllContainersInfo(map.data(), records.data(), &count), 0);
    }

    std::string reader;
    device_base* dev = nullptr;
    unsigned char key[32];
};

// Checks a fresh format twice: first the raw files and keys in the simulator, then the same facts
// through the application's own queries.
TEST_F(CardAppE2E, FormatWritesTheFileTablePinsAndKeys)
{
    ASSERT_EQ(format("VQTEST0000000001"), 0);

    // Layout of "cardid": 16 bytes of serial, two zero bytes, the OEM identifier at 18 to 29, and
    // two more zero bytes up to 32.
    Bytes cardid = text("VQTEST0000000001", 16);
    cardid.resize(18, 0);
    Bytes oem = text(g_dev_oemid, 12);
    cardid.insert(cardid.end(), oem.begin(), oem.end());
    cardid.resize(32, 0);
    EXPECT_EQ(to_hex(card_file(std::string(kRoot) + "/2001")), to_hex(cardid));
    EXPECT_EQ(card_file(std::string(kRoot) + "/2002"), Bytes(16, 0));
    Bytes apps = {'m', 's', 'c', 'p', 0, 0, 0, 0};
    apps.resize(16, 0);
    EXPECT_EQ(card_file(std::string(kRoot) + "/2003"), apps);
    EXPECT_EQ(card_file(kCmap), Bytes(688, 0));
    // Device keys 1..3 apart from the application's empty secret keys 3..10 of "root".
    std::string ids = "ok 1,2,3";
    // The simulator lists key ids in decimal, so the secret keys appear as 0x20000000 plus their
    // number; number 3 becomes 536870915.
    for (unsigned i = 3; i <= 10; ++i)
        ids += "," + std::to_string(0x20000000u + i);
    EXPECT_EQ(control("key-ids"), ids);

    velquist_mscp app(dev);
    unsigned remaining = 0, state = 0;
    ASSERT_EQ(app.NavigateToRoot(), 0);
    ASSERT_EQ(app.GetPINInfo(1, &remaining, &state), 0);
    EXPECT_EQ(remaining, 15u);
    ASSERT_EQ(app.GetPINInfo(2, &remaining, &state), 0);
    EXPECT_EQ(remaining, 10u);

    _DevBaseInfo di;
    ASSERT_EQ(app.GetDevInfo(&di), 0);
    EXPECT_EQ(Bytes((unsigned char*)&di, (unsigned char*)&di + 128), info("VQTEST0000000001"));
    unsigned mode = 7;
    // mode starts at 7, a value the card is not expected to give, so a call that succeeds without
    // writing its output is noticed. count and index below start at 9 for the same reason.
    ASSERT_EQ(app.GetWorkingMode(&mode), 0);
    EXPECT_EQ(mode, 1u);
    _DevStorageInfo storage;
    ASSERT_EQ(app.GetDevStorageInfo(&storage), 0);
    EXPECT_EQ(storage.total, 0x20000u);
    EXPECT_LT(storage.free, storage.total);
    char sn[16];
    ASSERT_EQ(app.GetSN(sn), 0);
    EXPECT_EQ(std::string(sn, 16), "VQTEST0000000001");
    char oemid[12] = {0};
    ASSERT_EQ(app.GetOEMID(oemid), 0);
    // The identifier may fill its 12 bytes without a NUL, so strnlen sets the bound.
    EXPECT_EQ(std::string(oemid, strnlen(oemid, 12)), g_dev_oemid);

    // After the format: no containers, the first one free.
    ASSERT_EQ(app.NavigateToMscp(), 0);
    unsigned count = 9, index = 9;
    ASSERT_EQ(app.GetContainerNumber(&count), 0);
    EXPECT_EQ(count, 0u);
    ASSERT_EQ(app.GetAvailableContainerId(&index), 0);
    EXPECT_EQ(index, 0u);
    int df = 0;
    ASSERT_EQ(app.get_current_df(&df), 0);
    // Only the low 16 bits hold the folder id that is compared here.
    EXPECT_EQ(df & 0xFFFF, 0x4000);
}

// Follows the try counters through success, failure, change, block and unblock. The steps build on
// each other, since each expected count depends on the attempts before it.
TEST_F(CardAppE2E, PinProofRightWrongChangeAndUnblock)
{
    ASSERT_EQ(format(), 0);
    velquist_mscp app(dev);
    ASSERT_EQ(app.NavigateToRoot(), 0);
    // 77 is no possible try count, so it shows whether the call wrote to tries. A correct PIN must
    // leave it alone.
    unsigned tries = 77;
    EXPECT_EQ(app.VerifyPIN(2, g_default_user_pin, &tries), 0);
    EXPECT_EQ(tries, 77u);
    unsigned auth = 0;
    ASSERT_EQ(app.GetAuthenticationState(&auth), 0);
    EXPECT_NE(auth & 2, 0u);
    EXPECT_EQ(app.VerifyPIN(2, "wrong-pin", &tries), 0x63C9);
    EXPECT_EQ(tries, 9u);
    EXPECT_EQ(app.VerifyPIN(2, "wrong-pin", &tries), 0x63C8);
    EXPECT_EQ(tries, 8u);
    EXPECT_EQ(app.VerifyPIN(2, g_default_user_pin, &tries), 0);
    unsigned remaining = 0, state = 0;
    ASSERT_EQ(app.GetPINInfo(2, &remaining, &state), 0);
    // Two failures had brought the counter down to 8; the correct PIN in between restored it to
    // 10.
    EXPECT_EQ(remaining, 10u);
    ASSERT_EQ(app.ClearSecureState(0), 0);
    ASSERT_EQ(app.GetAuthenticationState(&auth), 0);
    EXPECT_EQ(auth, 0u);

    // Change with a wrong and with the right old PIN.
    EXPECT_EQ(app.ChangePIN(2, "not-the-pin", "new-user-pin", &tries), 0x63C9);
    EXPECT_EQ(tries, 9u);
    ASSERT_EQ(app.ChangePIN(2, g_default_user_pin, "new-user-pin", &tries), 0);
    EXPECT_EQ(app.VerifyPIN(2, "new-user-pin", &tries), 0);
    // The old PIN is refused after the change. The count of 9 also shows that the verification
    // just before had restored the full 10.
    EXPECT_EQ(app.VerifyPIN(2, g_default_user_pin, &tries), 0x63C9);

    // Block it, then unblock with the SO PIN.
    for (int i = 0; i < 12; ++i)
        app.VerifyPIN(2, "wrong-pin", &tries);
    // Once blocked, even the right PIN gets 0x6983, which carries no try count.
    EXPECT_EQ(app.VerifyPIN(2, "new-user-pin", &tries), 0x6983);
    // The count here is that of the SO PIN, whose limit is 15: the low nibble E is 14. Unblocking
    // proves the SO PIN, not the blocked one.
    EXPECT_EQ(app.UnblockPin("wrong-so-pin", 2, "third-user-pin", &tries), 0x63CE);
    EXPECT_EQ(tries, 14u);
    ASSERT_EQ(app.UnblockPin(g_default_so_pin, 2, "third-user-pin", &tries), 0);
    EXPECT_EQ(app.VerifyPIN(2, "third-user-pin", &tries), 0);

    // The byte form reads no further than its length.
    const char* pin = "third-user-pin";
    Bytes raw(pin, pin + strlen(pin));
    EXPECT_EQ(app.VerifyPIN(2, raw.data(), (unsigned)raw.size(), &tries), 0);
    // Five bytes of the right PIN make a different PIN, so the hash and the proof differ and the
    // card counts a wrong attempt.
    EXPECT_EQ(app.VerifyPIN(2, raw.data(), 5, &tries), 0x63C9);

    // Remote unblock: the administrator's response to the card's challenge.
    ASSERT_EQ(control("config set unblock_key " + std::string(64, 'A')), "ok");
    unsigned char challenge[8];
    // The challenge has to be requested before the simulator is asked for the response, because
    // the response is computed for that challenge.
    ASSERT_EQ(app.GetChallenge(challenge, 8), 0);
    std::string a = control("unblock-response");
    ASSERT_EQ(a.rfind("ok ", 0), 0u) << a;
    Bytes response = from_hex(a.substr(3));
    Bytes bad = response;
    bad[0] ^= 1;
    tries = 77;
    // The mask drops the low nibble, so that only the wrong-PIN class is compared here; the count
    // itself is checked through tries.
    EXPECT_EQ(app.UnblockPin_byChallengeResponse(2, bad.data(), (unsigned)bad.size(), "remote-pin", 10, &tries) &
                  0xFFF0,
              0x63C0);
    EXPECT_EQ(tries, 9u);
    ASSERT_EQ(app.GetChallenge(challenge, 8), 0);
    a = control("unblock-response");
    response = from_hex(a.substr(3));
    ASSERT_EQ(app.UnblockPin_byChallengeResponse(2, response.data(), (unsigned)response.size(), "remote-pin", 10,
                                                 &tries),
              0);
    EXPECT_EQ(app.VerifyPIN(2, "remote-pin", &tries), 0);
    // 257 is one more than the 256-byte field for the new PIN. The call is refused by its length
    // check with 2, before the one-character text could be read past its end.
    EXPECT_EQ(app.UnblockPin_byChallengeResponse(2, response.data(), 16, "x", 257, &tries), 2);
}

// Only 63Cx reports tries; other statuses and transport failures come back
// as they are, never as success and never with a try count.
TEST_F(CardAppE2E, OnlyTheWrongPinStatusReportsTries)
{
    ASSERT_EQ(format(), 0);
    velquist_mscp app(dev);
    ASSERT_EQ(app.NavigateToRoot(), 0);
    struct {
        const char* fault;
        int result;
    } cases[] = {{"fault sw 64C2 after 1", 0x64C2},
                 {"fault sw 6FC5 after 1", 0x6FC5},
                 {"fault sw 6983 after 1", 0x6983},
                 {"fault reply 63 after 1", 2}};  // too short for PC/SC: a failed receive
    // "after 1" lets one command pass, the challenge, so the fault hits the verification itself.
    // On the challenge, 0x6983 would come back as 0x6F00 instead.
    for (const auto& c : cases) {
        ASSERT_EQ(control(c.fault), "ok");
        unsigned tries = 77;
        EXPECT_EQ(app.VerifyPIN(2, g_default_user_pin, &tries), c.result) << c.fault;
        EXPECT_EQ(tries, 77u) << c.fault;
        control("fault clear");
    }
    // A protected change whose reply fails its check reports no tries either.
    ASSERT_EQ(control("fault corrupt mac after 2"), "ok");
    unsigned tries = 77;
    int rc = app.ChangePIN(2, "wrong", "whatever-pin", &tries);
    EXPECT_NE(rc, 0);
    control("fault clear");
    // Other failures are accepted as well; only when the result is 0x8005 does the test also
    // require that tries kept its value.
    if (rc == 0x8005) {
        EXPECT_EQ(tries, 77u);
    }
    // Shows that the damaged exchange has no lasting effect: the user PIN was not changed and
    // still verifies.
    EXPECT_EQ(app.VerifyPIN(2, g_default_user_pin, &tries), 0);
}

// The same key is accepted under ids 3 and 1. One flipped bit gives a wrong-key status with a try
// count, and the right key works again afterwards.
TEST_F(CardAppE2E, DeviceAuthentication)
{
    ASSERT_EQ(format(), 0);
    velquist_mscp app(dev);
    EXPECT_EQ(app.DeviceAuth(3, key), 0);
    EXPECT_EQ(app.DeviceAuth(1, key), 0);
    unsigned char wrong[32];
    memcpy(wrong, key, 32);
    wrong[5] ^= 1;
    EXPECT_EQ(app.DeviceAuth(3, wrong) & 0xFFF0, 0x63C0);
    EXPECT_EQ(app.DeviceAuth(3, key), 0);
    // Key 1 replaced by itself through CHANGE PIN under the channel.
    ASSERT_EQ(Tavrik_SetupSecureMessageChannel(dev), 0);
    EXPECT_EQ(app.ChangeDeviceAuth(1, key, key), 0);
    EXPECT_EQ(app.ChangeDeviceAuth(1, wrong, key) & 0xFFF0, 0x63C0);
    EXPECT_EQ(app.DeviceAuth(1, key), 0);
    // An odd size above 2048, so the request does not divide evenly into pieces of 1024 bytes.
    unsigned char random[2049];
    memset(random, 0, sizeof random);
    EXPECT_EQ(app.GenRandom(random, sizeof random), 0);
    int nonzero = 0;
    for (unsigned char b : random)
        nonzero += b != 0;
    // Of 2049 random bytes about 2041 should be nonzero, one in 256 being zero by chance. The
    // limit of 1900 tolerates that, yet a 1024-byte piece left unfilled would fail.
    EXPECT_GT(nonzero, 1900);
}

// A generation in two steps: the keys first, with the map untouched, then
// one map write that names a free entry, or keeps a used entry's name.
TEST_F(CardAppE2E, GeneratedKeysReachTheMapOnlyWithTheirCommit)
{
    ASSERT_EQ(format(), 0);
    velquist_mscp app(dev);
    open_mscp(app);
    // Taken before the generation, so that the comparison below proves that the two key
    // generations wrote nothing to the map.
    Bytes empty_map = card_file(kCmap);
    ASSERT_EQ(app.GenerateContainerKeys(2, 2, 256), 0);
    ASSERT_EQ(app.GenerateContainerKeys(2, 1, 1024), 0);
    EXPECT_EQ(to_hex(card_file(kCmap)), to_hex(empty_map));
    unsigned index = 9;
    ASSERT_EQ(app.GetAvailableContainerId(&index), 0);
    EXPECT_EQ(index, 0u);
    std::string name = "cont_" + std::string(20, 'c');
    ASSERT_EQ(app.CommitContainerKeyPair(2, 2, 256, name.c_str()), 0);
    // Entries 0 and 1 stay free and entry 2 carries the name, flag 1 and a 256-bit signature key.
    // The exchange size is still 0, although that key was generated too, because only the
    // signature pair was committed.
    std::vector<map_record> want = {{}, {}, {name, 1, 256, 0}};
    EXPECT_EQ(to_hex(card_file(kCmap)), to_hex(cmap_bytes(want)));
    // A second pair in the same entry: the name stays.
    ASSERT_EQ(app.CommitContainerKeyPair(2, 1, 1024, "other name"), 0);
    want[2].exch_bits = 1024;
    EXPECT_EQ(to_hex(card_file(kCmap)), to_hex(cmap_bytes(want)));
    struECCPublicBlob blob;
    unsigned len = sizeof blob;
    EXPECT_EQ(app.ExportPublicKey(2, 2, reinterpret_cast<unsigned char*>(&blob), &len), 0);
    // 8 is the first index beyond the eight containers; both steps refuse it with the same result.
    EXPECT_EQ(app.CommitContainerKeyPair(8, 2, 256, "x"), CARDAPP_NO_CONTAINER);
    EXPECT_EQ(app.GenerateContainerKeys(8, 2, 256), CARDAPP_NO_CONTAINER);
}

// Long scenario: one container with generated keys and one with imported ones, a restart, export
// and signing, then both kinds of deletion. want and records track the expected map and record
// files throughout.
TEST_F(CardAppE2E, ContainersWithGeneratedAndImportedKeys)
{
    ASSERT_EQ(format(), 0);
    velquist_mscp app(dev);
    open_mscp(app);
    Bytes records;
    for (int i = 0; i < 8; ++i) {
        Bytes r = default_contInfo_record();
        records.insert(records.end(), r.begin(), r.end());
    }
    // The full read in open_mscp left eight default records, 8 times 566 or 4528 bytes.
    EXPECT_EQ(card_file(kContInfo), records);

    // Container 0: generated RSA-2048 exchange and P-256 signature pairs.
    std::string name0 = "cont_" + std::string(20, 'g');
    unsigned index = 9;
    ASSERT_EQ(app.GetAvailableContainerId(&index), 0);
    ASSERT_EQ(index, 0u);
    ASSERT_EQ(app.CreateContainer(0, name0.c_str(), 1), 0);
    ASSERT_EQ(app.IncreaseCardCF(), 0);
    ASSERT_EQ(app.CreateContainerGen(0, 1, 2048), 0);
    ASSERT_EQ(app.CreateContainerGen(0, 2, 256), 0);
    EXPECT_EQ(app.CreateContainerGen(8, 2, 256), CARDAPP_NO_CONTAINER);

    // Container 1: imported RSA-2048 exchange and P-256 signature pairs.
    pkey rsa(EVP_RSA_gen(2048)), ec(EVP_EC_gen("P-256"));
    ASSERT_TRUE(rsa && ec);
    struRSAPublicBlob rpub;
    struRSAPrivateBlob rpri;
    struECCPublicBlob epub;
    struECCPrivateBlob epri;
    rsa_blobs(rsa.get(), &rpub, &rpri);
    ec_blobs(ec.get(), &epub, &epri);
    ASSERT_EQ(app.GetAvailableContainerId(&index), 0);
    ASSERT_EQ(index, 1u);
    ASSERT_EQ(app.CreateContainer(1, "imported", 0), 0);
    ASSERT_EQ(app.IncreaseCardCF(), 0);
    ASSERT_EQ(app.CreateContainerImport(1, 1, 2048, &rpub, &rpri), 0);
    ASSERT_EQ(app.CreateContainerImport(1, 2, 256, &epub, &epri), 0);

    // Both entries get flag 1, although the last argument of CreateContainer was 1 for the first
    // and 0 for the second.
    std::vector<map_record> want = {{name0, 1, 256, 2048}, {"imported", 1, 256, 2048}};
    EXPECT_EQ(to_hex(card_file(kCmap)), to_hex(cmap_bytes(want)));
    // Creating containers and adding keys changes the map only; the records in "contInfo" stay at
    // their defaults.
    EXPECT_EQ(card_file(kContInfo), records);
    Bytes cf = card_file(std::string(kRoot) + "/2002");
    ASSERT_EQ(cf.size(), 16u);
    // State after two increments: byte 0 is set to 1, byte 1 has counted to 2, and the two 16-bit
    // counters at 2 and 4, low byte first, stand at 2 as well.
    EXPECT_EQ(to_hex(cf), "01020200020000000000000000000000");

    // The simulator restarts: nothing is lost.
    restart_card();
    EXPECT_EQ(to_hex(card_file(kCmap)), to_hex(cmap_bytes(want)));
    EXPECT_EQ(card_file(kContInfo), records);
    // A new object on the new handle; the old one still points at the connection that restart_card
    // closed. The PIN has to be verified again as well.
    velquist_mscp again(dev);
    open_mscp(again);
    std::vector<uint8_t> map(688);
    std::vector<_ContInfo> recs(8);
    int count = 0;
    ASSERT_EQ(again.GetAllContainersInfo(map.data(), recs.data(), &count), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(map, cmap_bytes(want));
    int has = 0;
    unsigned sig = 0, exch = 0, type = 99;
    ASSERT_EQ(again.GetContainerKeyInfo(1, &has, &sig, &exch, &type), 0);
    EXPECT_EQ(has, 1);
    EXPECT_EQ(sig, 256u);
    EXPECT_EQ(exch, 2048u);

    // The imported keys are the OpenSSL keys: public halves and signatures.
    unsigned char blob[300];
    // One byte less than the 144 an ECC public key record needs, to meet the size check exactly at
    // its limit.
    unsigned length = 143;
    EXPECT_EQ(again.ExportPublicKey(1, 2, blob, &length), MSCP_BUFFER_SMALL);
    length = 144;
    ASSERT_EQ(again.ExportPublicKey(1, 2, blob, &length), 0);
    ASSERT_EQ(length, 144u);
    // Four bytes of key length come first, then the 136 bytes of both coordinates. The rest of the
    // 144 bytes is not compared.
    EXPECT_EQ(to_hex(Bytes(blob + 4, blob + 140)), to_hex(Bytes(epub.X, epub.X + 136)));
    length = sizeof blob;
    ASSERT_EQ(again.ExportPublicKey(1, 1, blob, &length), 0);
    ASSERT_EQ(length, 264u);
    // After the 4-byte key length come 256 bytes of modulus and 4 of exponent, together 264.
    EXPECT_EQ(to_hex(Bytes(blob + 4, blob + 264)), to_hex(Bytes(rpub.Modulus, rpub.Modulus + 260)));
    length = sizeof blob;
    ASSERT_EQ(again.ExportPublicKey(0, 1, blob, &length), 0);
    EXPECT_EQ(length, 264u);

    Bytes digest = sha256(Bytes{'s', 'i', 'g', 'n', ' ', 'm', 'e'});
    // RSASign serves both key types: spec 1 signs with the RSA exchange key and gives 256 bytes,
    // spec 2 with the P-256 signature key and gives 64.
    for (unsigned spec : {1u, 2u}) {
        unsigned char s[300];
        unsigned n = sizeof s;
        ASSERT_EQ(again.RSASign(1, spec, kSha256, digest.data(), (unsigned)digest.size(), s, &n), 0) << spec;
        EXPECT_EQ(n, spec == 1 ? 256u : 64u);
        EXPECT_TRUE(ossl_verify(spec == 1 ? rsa.get() : ec.get(), digest, Bytes(s, s + n))) << spec;
    }

    // Delete the key pairs of container 0, then container 1 whole.
    ASSERT_EQ(again.DeleteContainer(0, 0), 0);
    want[0].sig_bits = want[0].exch_bits = 0;
    EXPECT_EQ(to_hex(card_file(kCmap)), to_hex(cmap_bytes(want)));
    Bytes cleared = records;
    // In each 215-byte group the first two 73-byte parts are cleared, 146 bytes; the third part
    // keeps its default.
    memset(&cleared[136], 0, 146);
    memset(&cleared[351], 0, 146);
    EXPECT_EQ(card_file(kContInfo), cleared);
    ASSERT_EQ(again.DeleteContainer(1, 1), 0);
    // cmap_bytes fills missing records with zeros, so shortening the list to one is how entry 1 is
    // expected to be erased.
    want.resize(1);
    EXPECT_EQ(to_hex(card_file(kCmap)), to_hex(cmap_bytes(want)));
    memset(&cleared[566], 0, 566);
    EXPECT_EQ(card_file(kContInfo), cleared);
    // Without key files the deletion still succeeds.
    EXPECT_EQ(again.DeleteContainer(1, 1), 0);
    unsigned char ids[2048];
    int n = sizeof ids;
    // The answer is a list of two-byte file ids, high byte first. Key files have a high byte of
    // 0x41 or more, so any such id would mean that a deletion left a key behind.
    ASSERT_EQ(Tavrik_GetData(dev, 0x106, ids, &n), 0);
    for (int i = 0; i + 1 < n; i += 2)
        EXPECT_LT(ids[i], 0x41) << "key file left: " << to_hex(Bytes(ids + i, ids + i + 2));
    unsigned containers = 0;
    ASSERT_EQ(again.GetContainerNumber(&containers), 0);
    // Container 0 still counts without keys, because its map entry was kept.
    EXPECT_EQ(containers, 1u);
}

// Follows a certificate through import, read, record repair and deletion, and checks that the
// presence byte in the container's record keeps up with it.
TEST_F(CardAppE2E, ContainerCertificatesAndRecordRepair)
{
    ASSERT_EQ(format(), 0);
    velquist_mscp app(dev);
    open_mscp(app);
    ASSERT_EQ(app.CreateContainer(2, "certs", 0), 0);
    // 1500 bytes are more than the 1024 of one command, so writing and reading both need two
    // pieces.
    Bytes cert(1500);
    for (size_t i = 0; i < cert.size(); ++i)
        cert[i] = (unsigned char)(i * 13);
    ASSERT_EQ(app.ImportContainerCertificate(2, 1, cert.data(), (unsigned)cert.size()), 0);
    int id = 0;
    char name[16];
    file_manager::GetCertFileName(2, 1, name, &id);
    char hexid[8];
    snprintf(hexid, sizeof hexid, "%04X", id);
    EXPECT_EQ(card_file(std::string(kMscp) + "/" + hexid), cert);
    Bytes rec = card_file(kContInfo);
    ASSERT_EQ(rec.size(), 4528u);
    // Bytes 134 and 135 of a record tell whether the signature and the exchange certificate are
    // present. Spec 1 is the exchange side, so only 135 is set.
    EXPECT_EQ(rec[2 * 566 + 135], 1);
    EXPECT_EQ(rec[2 * 566 + 134], 0);

    // Reading back: exact capacity works, one byte less is refused untouched.
    Bytes out(cert.size() + 8, 0xEE);
    unsigned length = (unsigned)cert.size() - 1;
    EXPECT_EQ(app.GetContainerCertificate(2, 1, out.data(), &length), 3);
    EXPECT_EQ(length, cert.size() - 1);
    EXPECT_EQ(out, Bytes(cert.size() + 8, 0xEE));
    length = (unsigned)cert.size();
    ASSERT_EQ(app.GetContainerCertificate(2, 1, out.data(), &length), 0);
    EXPECT_EQ(length, cert.size());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + (long)cert.size()), cert);
    EXPECT_EQ(out[cert.size()], 0xEE);

    // A record with a broken magic is rebuilt by the next full read, with
    // the certificate byte found from the file list.
    _ContInfo broken;
    ASSERT_EQ(app.GetContainerInfo(2, nullptr, &broken), 0);
    // The presence byte is cleared together with the magic. The rebuilt record must therefore get
    // its 1 from the certificate file still on the card, not from the old record.
    broken.magic = 0x11111111;
    broken.exch_cert_present = 0;
    ASSERT_EQ(app.SetContainerInfo(2, nullptr, &broken), 0);
    std::vector<uint8_t> map(688);
    std::vector<_ContInfo> records(8);
    int count = 0;
    ASSERT_EQ(app.GetAllContainersInfo(map.data(), records.data(), &count), 0);
    EXPECT_EQ(count, 1);
    Bytes fixed = default_contInfo_record();
    fixed[135] = 1;
    // The rebuilt record is compared twice: in the caller's buffer and, below, in the card's file,
    // since the repair must also be written back.
    EXPECT_EQ(Bytes((unsigned char*)&records[2], (unsigned char*)&records[2] + 566), fixed);
    rec = card_file(kContInfo);
    EXPECT_EQ(Bytes(rec.begin() + 2 * 566, rec.begin() + 3 * 566), fixed);

    ASSERT_EQ(app.DeleteContainerCertificate(2, 1), 0);
    rec = card_file(kContInfo);
    EXPECT_EQ(rec[2 * 566 + 135], 0);
    // The container number is taken from the file name, so "kxc02" marks record 2. The certificate
    // itself was deleted above, so the byte follows the reported operation; "kxc09" lies beyond
    // index 7.
    EXPECT_EQ(app.UpdateContainer("kxc02", FILE_OP_CREATED), 0);
    EXPECT_EQ(card_file(kContInfo)[2 * 566 + 135], 1);
    EXPECT_EQ(app.UpdateContainer("kxc09", FILE_OP_CREATED), CARDAPP_NO_CONTAINER);
    EXPECT_EQ(app.GetContainerInfo(8, nullptr, &broken), 1);
}

// Fills the ten places for certificates outside containers, checks that the eleventh is refused,
// then lists them after a restart.
TEST_F(CardAppE2E, StandaloneCertificatesUpToTheEleventh)
{
    ASSERT_EQ(format(), 0);
    velquist_mscp app(dev);
    open_mscp(app);
    char names[256];
    unsigned length = 5;
    ASSERT_EQ(app.GetStandaloneCertificates(names, &length), 0);
    EXPECT_EQ(length, 5u);  // none: the length stays
    for (int n = 0; n < 10; ++n) {
        // Each certificate has its own length and fill byte, 200 to 209 bytes of 0 to 9, so two
        // files that were mixed up would not compare equal.
        Bytes cert(200 + n, (unsigned char)n);
        char name[16] = {0};
        ASSERT_EQ(app.ImportStandaloneCertificate(cert.data(), (unsigned)cert.size(), name), 0) << n;
        char want[16];
        snprintf(want, sizeof want, "cert%02d", n);
        EXPECT_STREQ(name, want);
        int id = 0;
        // The three-argument overload handles certificates outside containers; the cast to
        // unsigned matches its parameter. Passing null skips the name, as only the id is needed.
        file_manager::GetCertFileName((unsigned)n, nullptr, &id);
        char hexid[8];
        snprintf(hexid, sizeof hexid, "%04X", id);
        EXPECT_EQ(card_file(std::string(kMscp) + "/" + hexid), cert);
    }
    Bytes extra(100, 0x42);
    char name[16] = "unchanged";
    // With cert00 to cert09 taken, the result is the card's file-exists status, and the caller's
    // name buffer must not be touched.
    EXPECT_EQ(app.ImportStandaloneCertificate(extra.data(), (unsigned)extra.size(), name), 0x6A89);
    EXPECT_STREQ(name, "unchanged");

    restart_card();
    velquist_mscp again(dev);
    open_mscp(again);
    std::string all;
    // Ten names of six characters, each with its NUL, so 70 bytes are expected.
    for (int n = 0; n < 10; ++n) {
        char s[8];
        snprintf(s, sizeof s, "cert%02d", n);
        all += s;
        all.push_back('\0');
    }
    length = sizeof names;
    ASSERT_EQ(again.GetStandaloneCertificates(names, &length), 0);
    ASSERT_EQ(length, all.size());
    EXPECT_EQ(std::string(names, length), all);
    // Too small a buffer: an error, nothing written past it.
    memset(names, 0x5A, sizeof names);
    // 69 bytes are one too few. The call may have filled part of the buffer, so only the bytes
    // from 69 on are checked.
    length = (unsigned)all.size() - 1;
    EXPECT_EQ(again.GetStandaloneCertificates(names, &length), 3);
    EXPECT_EQ(length, all.size() - 1);
    for (size_t i = all.size() - 1; i < sizeof names; ++i)
        ASSERT_EQ((unsigned char)names[i], 0x5A) << i;
}

// A card that requires a protected format: the host authenticates first, the
// format command travels wrapped, and a second format keeps "cardid".
TEST_F(CardAppE2E, ProtectedFormatKeepsSerialAndOemIdentifier)
{
    ASSERT_EQ(control("factory-key"), "ok");
    ASSERT_EQ(control("config set do.0109 00000001"), "ok");
    ASSERT_EQ(format("FIRSTSERIAL00001"), 0);
    Bytes id = card_file(std::string(kRoot) + "/2001");
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(std::string(id.begin(), id.begin() + 16), "FIRSTSERIAL00001");

    // Another OEM identifier in "cardid", then format again with another serial.
    velquist_mscp app(dev);
    ASSERT_EQ(app.NavigateToRoot(), 0);
    ASSERT_EQ(app.VerifyPIN(1, g_default_so_pin, nullptr), 0);
    Bytes other = text("OTHER-OEM", 12);
    // The OEM identifier lies at offset 18 of "cardid", behind the serial and two zero bytes. It
    // is changed after the SO PIN has been verified in the root folder.
    ASSERT_EQ(app.WriteFile("cardid", 18, other.data(), 12), 0);
    // Each following format starts with the switch off, as the first one did, since the earlier
    // one left it on.
    Tavrik_UseSecureChannel(0);
    ASSERT_EQ(format("SECONDSERIAL0002"), 0);
    id = card_file(std::string(kRoot) + "/2001");
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(std::string(id.begin(), id.begin() + 16), "FIRSTSERIAL00001");
    EXPECT_EQ(Bytes(id.begin() + 18, id.begin() + 30), other);
    _DevBaseInfo di;
    velquist_mscp after(dev);
    ASSERT_EQ(after.GetDevInfo(&di), 0);
    EXPECT_EQ(std::string(di.serial, 16), "FIRSTSERIAL00001");

    // Without the device key the protected format stops before anything changes.
    memset(key, 0x33, sizeof key);
    Tavrik_UseSecureChannel(0);
    EXPECT_EQ(format("THIRDSERIAL00003") & 0xFFF0, 0x63C0);
    id = card_file(std::string(kRoot) + "/2001");
    EXPECT_EQ(std::string(id.begin(), id.begin() + 16), "FIRSTSERIAL00001");
}

TEST_F(CardAppE2E, LabelAndCdSwitch)
{
    ASSERT_EQ(format("VQTEST0000000009", 1), 0);
    velquist_mscp app(dev);
    ASSERT_EQ(app.SetLabel("A label that is longer than thirty-two characters"), 0);
    _DevBaseInfo di;
    ASSERT_EQ(app.GetDevInfo(&di), 0);
    // The label is cut at 32 characters and then has no NUL, so the string is built with an
    // explicit length. The serial must be unaffected by the new label.
    EXPECT_EQ(std::string(di.label, 32), "A label that is longer than thir");
    EXPECT_EQ(std::string(di.serial, 16), "VQTEST0000000009");
}

// The first half covers files longer than one command and their attributes, the second a container
// whose key is generated twice.
TEST_F(CardAppE2E, FilesInPiecesAndRegeneratedKeys)
{
    ASSERT_EQ(format(), 0);
    velquist_mscp app(dev);
    open_mscp(app);
    // 2500 bytes need three pieces: 1024, 1024 and 452.
    Bytes data(2500);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = (unsigned char)(i * 31 + 7);
    ASSERT_EQ(app.CreateBinFile("big", 2500, 0xFF, 0x11), 0);
    EXPECT_EQ(app.CreateBinFile("big", 2500, 0xFF, 0x11), 0x6A89);
    ASSERT_EQ(app.WriteFile("big", 0, data.data(), (unsigned)data.size()), 0);
    char hexid[8];
    snprintf(hexid, sizeof hexid, "%04X", crc_ccitt_name("big"));
    EXPECT_EQ(card_file(std::string(kMscp) + "/" + hexid), data);
    // Asked for 3000: the third piece comes back short and ends the reading.
    Bytes back(3000, 0);
    unsigned got = 0;
    ASSERT_EQ(app.ReadFile("big", 0, 3000, back.data(), &got), 0);
    EXPECT_EQ(got, 2500u);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + 2500), data);
    // 2000 plus 1000 runs past the file's 2500 bytes, and the card's refusal is passed on.
    EXPECT_EQ(app.WriteFile("big", 2000, data.data(), 1000), 0x6A84);
    struFILE f;
    ASSERT_EQ(app.GetFileProp("big", &f), 0);
    EXPECT_EQ(f.size, 2500);
    unsigned char a1 = 0, a2 = 0;
    ASSERT_EQ(app.GetFileAC("big", &a1, &a2), 0);
    EXPECT_EQ(a1, 0xFF);
    EXPECT_EQ(a2, 0x11);
    char names[256];
    unsigned length = sizeof names;
    ASSERT_EQ(app.EnumFiles(0, names, &length), 0);
    // The names are separated by NULs, so the string is built with the returned length. The search
    // includes the NUL after "big" and so does not match a name that merely starts that way.
    std::string listed(names, length);
    EXPECT_NE(listed.find(std::string("big\0", 4)), std::string::npos);
    // "contInfo" exists in this folder after open_mscp, yet it must not appear among the names.
    EXPECT_EQ(listed.find("contInfo"), std::string::npos);
    length = 3;
    EXPECT_EQ(app.EnumFiles(0, names, &length), 3);

    // Containers 0 and 5; a second generation in 5 replaces its key.
    ASSERT_EQ(app.CreateContainer(0, "zero", 0), 0);
    ASSERT_EQ(app.CreateContainer(5, "five", 0), 0);
    ASSERT_EQ(app.CreateContainerGen(5, 2, 256), 0);
    unsigned char first[144], second[144];
    unsigned n = sizeof first;
    ASSERT_EQ(app.ExportPublicKey(5, 2, first, &n), 0);
    ASSERT_EQ(app.CreateContainerGen(5, 2, 256), 0);
    n = sizeof second;
    ASSERT_EQ(app.ExportPublicKey(5, 2, second, &n), 0);
    // The comparison skips the 4-byte key length, which is the same for both keys, and looks only
    // at the coordinates.
    EXPECT_NE(memcmp(first + 4, second + 4, 136), 0);
    std::vector<uint8_t> map(688);
    std::vector<_ContInfo> records(8);
    int count = 0;
    ASSERT_EQ(app.GetAllContainersInfo(map.data(), records.data(), &count), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(map, cmap_bytes({{"zero", 1, 0, 0}, {}, {}, {}, {}, {"five", 1, 256, 0}}));
    EXPECT_EQ(app.CreateContainerGen(5, 1, 3072), 0x6A80);  // algorithm 0 refused by the card
    unsigned available = 0;
    ASSERT_EQ(app.GetAvailableContainerId(&available), 0);
    // Entries 0 and 5 are used, so the search has to return the gap at 1 and not the place after
    // the highest entry.
    EXPECT_EQ(available, 1u);
}

// Card content that the module did not write: every answer is checked
// against its layout before it is used.
TEST_F(CardAppE2E, DamagedRecordsFromTheCard)
{
    ASSERT_EQ(format(), 0);
    velquist_mscp app(dev);
    open_mscp(app);

    // A map that is all 0xFF: eight containers, none free, names without NUL.
    Bytes junk(688, 0xFF);
    ASSERT_EQ(app.WriteFile("cmapfile", 0, junk.data(), (unsigned)junk.size()), 0);
    unsigned count = 0, index = 0;
    ASSERT_EQ(app.GetContainerNumber(&count), 0);
    EXPECT_EQ(count, 8u);
    EXPECT_EQ(app.GetAvailableContainerId(&index), (int)0xFFFFFFFF);
    std::vector<uint8_t> map(688);
    std::vector<_ContInfo> records(8);
    int n = 0;
    ASSERT_EQ(app.GetAllContainersInfo(map.data(), records.data(), &n), 0);
    EXPECT_EQ(n, 8);
    _CONTAINER_MAP_RECORD r;
    ASSERT_EQ(app.GetContainerInfo(7, &r, nullptr), 0);
    // The 80-byte name field holds 40 characters without an end mark; reading has to stop at the
    // field's limit. The buffer has one byte more for the NUL.
    char name[41];
    EXPECT_EQ(cmap_get_name(r, name, sizeof name), 40u);

    // Broken magic everywhere and record lengths beyond their fields.
    Bytes bad(4528, 0xC8);
    ASSERT_EQ(app.WriteFile("contInfo", 0, bad.data(), (unsigned)bad.size()), 0);
    ASSERT_EQ(app.GetAllContainersInfo(map.data(), records.data(), &n), 0);
    Bytes all;
    for (int i = 0; i < 8; ++i) {
        Bytes d = default_contInfo_record();
        all.insert(all.end(), d.begin(), d.end());
    }
    EXPECT_EQ(card_file(kContInfo), all);

    // Scripted answers come unwrapped: the format left the switch on.
    Tavrik_UseSecureChannel(0);
    // A map answered short is refused, not padded.
    ASSERT_EQ(control("fault reply " + to_hex(Bytes(10, 1)) + "9000"), "ok");
    EXPECT_EQ(app.GetContainerNumber(&count), 3);
    // A file list of odd length: the whole ids count, the odd byte does not.
    int id = 0;
    file_manager::GetCertFileName(3u, nullptr, &id);
    // Ids in the list are high byte first; the third byte is half an id and must not be combined
    // with anything.
    Bytes ids = {(uint8_t)(id >> 8), (uint8_t)id, 0x0B};
    ASSERT_EQ(control("fault reply " + to_hex(ids) + "9000"), "ok");
    char names[64];
    unsigned length = sizeof names;
    ASSERT_EQ(app.GetStandaloneCertificates(names, &length), 0);
    EXPECT_EQ(std::string(names, length), std::string("cert03\0", 7));
    // Fixed records answered short are refused, never padded with zeros.
    _DevStorageInfo st;
    st.total = 7;
    // Four data bytes and the status 9000. They would be enough for the total but not for the free
    // space, so the call must fail and leave st.total at 7.
    ASSERT_EQ(control("fault reply 000100009000"), "ok");
    EXPECT_EQ(app.GetDevStorageInfo(&st), 3);
    EXPECT_EQ(st.total, 7u);
    // One byte short of the 128 of the device information.
    ASSERT_EQ(control("fault reply " + to_hex(Bytes(127, 0x41)) + "9000"), "ok");
    _DevBaseInfo info;
    EXPECT_EQ(app.GetDevInfo(&info), 3);
    ASSERT_EQ(control("fault reply 0102039000"), "ok");
    _DevVersionInfo ver;
    EXPECT_EQ(app.GetDevVersion(&ver), 3);
    // A long enough answer with numbers high byte first: 00010000 is 65536 and 00008000 is 32768.
    ASSERT_EQ(control("fault reply 00010000000080000010"
                      "9000"),
              "ok");
    ASSERT_EQ(app.GetDevStorageInfo(&st), 0);
    EXPECT_EQ(st.total, 65536u);
    EXPECT_EQ(st.free, 32768u);
    // A current-folder answer of one byte is refused.
    ASSERT_EQ(control("fault reply 409000"), "ok");
    int df = 0x12345678;
    EXPECT_EQ(app.get_current_df(&df), 3);
    EXPECT_EQ(df, 0x12345678);
}

TEST_F(CardAppE2E, CacheCountersWrapAndMscpStaysCurrent)
{
    ASSERT_EQ(format(), 0);
    velquist_mscp app(dev);
    open_mscp(app);
    ASSERT_EQ(app.NavigateToRoot(), 0);
    // Chosen so that the counters sit at their limits: byte 1 is 0xFF, the first 16-bit counter
    // 0xFFFF and the second 0xFFFE, low byte first.
    const unsigned char start[6] = {0, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF};
    ASSERT_EQ(app.WriteFile("cardcf", 0, start, 6), 0);
    // "cardcf" was written in the root folder; going back matters because the last check requires
    // IncreaseCardCF to end in the folder it started from.
    ASSERT_EQ(app.NavigateToMscp(), 0);
    ASSERT_EQ(app.IncreaseCardCF(), 0);
    Bytes cf = card_file(std::string(kRoot) + "/2002");
    ASSERT_EQ(cf.size(), 16u);
    // Byte 0 is set to 1, 0xFF wraps to 00 and 0xFFFF to 0000 without carrying into a neighbour,
    // and 0xFFFE becomes 0xFFFF.
    EXPECT_EQ(to_hex(Bytes(cf.begin(), cf.begin() + 6)), "01000000FFFF");
    int df = 0;
    ASSERT_EQ(app.get_current_df(&df), 0);
    EXPECT_EQ(df, 0x4000);
}

// The commands the card ran since the last call, one word each, and clears the list.
std::vector<std::string> take_trace()
{
    std::string a = control("trace");
    control("trace clear");
    std::vector<std::string> out;
    // The words start behind "ok ". A shorter answer skips the loop and gives an empty list.
    size_t at = 3;
    while (at < a.size()) {
        size_t end = a.find(' ', at);
        if (end == std::string::npos)
            end = a.size();
        out.push_back(a.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

size_t count_of(const std::vector<std::string>& t, const std::string& item)
{
    size_t n = 0;
    for (const std::string& x : t)
        n += x == item;
    return n;
}

// Within one card call a file is read from the card once; what the call
// wrote is what it reads back; bytes the file holds are not written again;
// a file created or deleted is read afresh; the next call reads again.
TEST_F(CardAppE2E, OneCardCallReadsAFileOnce)
{
    ASSERT_EQ(format(), 0);
    velquist_mscp app(dev);
    open_mscp(app);
    ASSERT_EQ(app.CreateBinFile("callf", 64, 0xFF, 0x11), 0);
    Bytes data(64);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = (unsigned char)(i * 7 + 1);
    ASSERT_EQ(app.WriteFile("callf", 0, data.data(), 64), 0);
    char hexid[8];
    snprintf(hexid, sizeof hexid, "%04X", crc_ccitt_name("callf"));
    std::string path = std::string(kMscp) + "/" + hexid;

    card_call_begin();
    // Discards the commands of the preparation, so that the counts below cover only what follows.
    take_trace();
    Bytes a(64), b(64);
    unsigned got = 0;
    ASSERT_EQ(app.ReadFile("callf", 0, 64, a.data(), &got), 0);
    ASSERT_EQ(app.ReadFile("callf", 16, 16, b.data(), &got), 0);
    EXPECT_EQ(got, 16u);
    EXPECT_EQ(a, data);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 16), Bytes(data.begin() + 16, data.begin() + 32));
    // These eight bytes equal what the file was read to hold, so no write command may go out for
    // them.
    ASSERT_EQ(app.WriteFile("callf", 8, data.data() + 8, 8), 0);  // unchanged bytes
    Bytes change = {0xA1, 0xA2, 0xA3};
    ASSERT_EQ(app.WriteFile("callf", 40, change.data(), 3), 0);
    ASSERT_EQ(app.ReadFile("callf", 0, 64, a.data(), &got), 0);
    std::vector<std::string> t = take_trace();
    // Three reads and two writes were asked for, yet one of each reaches the card: the first read
    // loads the file, and the last is answered from it with the three changed bytes applied.
    EXPECT_EQ(count_of(t, "80.44"), 1u);
    EXPECT_EQ(count_of(t, "80.45"), 1u);
    Bytes want = data;
    std::copy(change.begin(), change.end(), want.begin() + 40);
    EXPECT_EQ(a, want);
    EXPECT_EQ(card_file(path), want);
    // Gone and made again: the card's bytes, not the call's.
    ASSERT_EQ(app.DeleteFileByName("callf"), 0);
    ASSERT_EQ(app.CreateBinFile("callf", 64, 0xFF, 0x11), 0);
    ASSERT_EQ(app.ReadFile("callf", 0, 64, a.data(), &got), 0);
    EXPECT_EQ(a, card_file(path));
    EXPECT_EQ(count_of(take_trace(), "80.44"), 1u);
    card_call_end();

    ASSERT_EQ(app.WriteFile("callf", 0, want.data(), 64), 0);
    take_trace();
    // Outside a call every read goes to the card.
    ASSERT_EQ(app.ReadFile("callf", 0, 64, a.data(), &got), 0);
    ASSERT_EQ(app.ReadFile("callf", 0, 64, a.data(), &got), 0);
    EXPECT_EQ(count_of(take_trace(), "80.44"), 2u);
    EXPECT_EQ(a, want);
}

void select_mscp(device_base* dev) { velquist_mscp(dev).NavigateToMscp(); }

// The freshness counters live in the root folder: within a call the
// application folder is selected again before the next command that needs
// it, and not at all when nothing follows.
TEST_F(CardAppE2E, FreshnessCountersInACall)
{
    ASSERT_EQ(format(), 0);
    velquist_mscp app(dev);
    open_mscp(app);
    ASSERT_EQ(app.CreateBinFile("callf", 16, 0xFF, 0x11), 0);
    // The hook is global to the process and stays set for both rounds; it is removed after the
    // loop so that later tests run without it.
    card_call_set_start_hook(&select_mscp);
    // The first round ends right after the increment, the second reads a file of the application
    // folder. Only the second may select that folder again.
    for (bool more : {false, true}) {
        card_call_begin();
        ASSERT_EQ(app.NavigateToMscp(), 0);
        // Drops the selection made just before, so the trace starts with the increment.
        take_trace();
        ASSERT_EQ(app.IncreaseCardCF(), 0);
        unsigned char b[16];
        unsigned got = 0;
        if (more) {
            EXPECT_EQ(app.ReadFile("callf", 0, 16, b, &got), 0);
        }
        std::vector<std::string> t = take_trace();
        card_call_end();
        // The increment selects the root folder, reads the counters and writes them back.
        // Selecting the application folder at once would add a fourth command to the first round.
        std::vector<std::string> want = {"00.A4.0800.3F002000", "80.44", "80.45"};
        if (more) {
            want.push_back("00.A4.0800.3F0020004000");
            want.push_back("80.44");
        }
        EXPECT_EQ(t, want) << more;
    }
    card_call_set_start_hook(nullptr);
    Bytes cf = card_file(std::string(kRoot) + "/2002");
    ASSERT_GE(cf.size(), 6u);
    // The loop ran the increment twice, so the counters show 2 while byte 0 stays at 1.
    EXPECT_EQ(to_hex(Bytes(cf.begin(), cf.begin() + 6)), "010202000200");
}

}  // namespace
