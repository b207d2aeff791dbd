// PIN, key-pair and session-key functions of the card C interface end to end:
// the real pcscd and the virtual token (each test case has a token of its
// own), results checked with OpenSSL.
#include "card/tavrik_api.h"
#include "card/tavrik_keys.h"
#include "card/zumi_file.h"

#include "client.h"
#include "ossl_ref.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

const std::string kSoPin = "87654321";
const std::string kUserPin = "12345678";

// An unset variable comes back as an empty string, since building a std::string from a null
// pointer is undefined; SetUp tests for that empty value.
std::string env(const char* name)
{
    const char* v = getenv(name);
    return v ? v : "";
}

// Reads two digits at a time and drops an odd last character, so "a1b2" followed by a newline
// still gives the two bytes 0xA1 and 0xB2. std::stoi throws if a pair does not start with a hex
// digit.
Bytes hexbytes(const std::string& s)
{
    Bytes out;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back((unsigned char)std::stoi(s.substr(i, 2), nullptr, 16));
    return out;
}

Bytes device_key()
{
    Bytes k(32);
    for (int i = 0; i < 32; ++i)
        k[(size_t)i] = (unsigned char)(0x30 + i);
    return k;
}

// Gives each test a newly formatted token holding SO PIN 1, user PIN 2 and secret-key records 3 to
// 10. The helpers return the card's status word instead of asserting on it, so tests can expect
// refusals such as 0x63C9 as well as 0.
class KeysE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        reader = env("VTOKEN_READER");
        // Stops here when the harness did not name a reader; otherwise connect() would spend all
        // its retries on an empty name.
        ASSERT_FALSE(reader.empty()) << "not running under vtoken-harness";
        connect();
        char manufacturer[] = "Maker", model[] = "Model-1", label[] = "Label", serial[] = "0123456789ABCDEF";
        char name[] = "MF";
        Bytes k = device_key();
        // The same 32-byte value is set for all three keys, which is why device_key() later proves
        // key 3 as well as key 1.
        ASSERT_EQ(Tavrik_FormatDevice(dev, manufacturer, model, label, serial, 0x20000, 1, name, 0x40002020, k.data(),
                                      10, 0x40002020, k.data(), 16, 0x40002020, k.data(), 10),
                  0);
        ASSERT_EQ(device_auth(1, k), 0);
        ASSERT_EQ(Tavrik_SetupSecureMessageChannel(dev), 0);
        struAccessControl ff{0xFF};
        // The tests count down from these limits, 15 tries for PIN 1 and 10 for PIN 2. The first
        // wrong proof therefore answers 0x63CE (14 left) for PIN 1 and 0x63C9 (9 left) for PIN 2.
        ASSERT_EQ(Tavrik_InstallPin(dev, 1, 0x40002000, 15, (char*)kSoPin.c_str(), 8, &ff, &ff, 0, 0x10, 0), 0);
        ASSERT_EQ(Tavrik_InstallPin(dev, 2, 0x40002000, 10, (char*)kUserPin.c_str(), 8, &ff, &ff, 1, 1, 0), 0);
        unsigned char zero[32] = {0};
        // These records are the targets for saved session keys; the restart test saves into record
        // 6.
        for (int id = 3; id <= 10; ++id)
            ASSERT_EQ(Tavrik_InstallSecretKey(dev, id, 0x4FFFFFFF, zero, 32, &ff, &ff, 0), 0);
    }
    void TearDown() override
    {
        // The switch takes no device argument, so it is not tied to this connection. Turning it
        // off here keeps a test that ended early from passing it on to the next one.
        Tavrik_UseSecureChannel(0);
        // dev is null if no connection was made, or if the restart test stopped between its
        // disconnect and its reconnect.
        if (dev)
            Tavrik_DisconnectDev(dev);
    }

    // Tries up to 400 times with 25 ms between tries, which is about 10 seconds of waiting plus
    // the time of the calls. SetUp uses it, and so does the restart test while the card comes
    // back.
    void connect()
    {
        bool up = false;
        for (int i = 0; i < 400 && !up; ++i) {
            dev = nullptr;
            if (Tavrik_ConnectDev(&reader[0], &dev) == 0) {
                unsigned char c[8];
                // A handle alone does not show that the card answers, so an 8-byte challenge must
                // succeed too. If it fails, the handle is closed before the next try, or every
                // retry would leave one open.
                if (Tavrik_GetChallenge(dev, 8, c) == 0)
                    up = true;
                else
                    Tavrik_DisconnectDev(dev);
            }
            if (!up)
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        ASSERT_TRUE(up);
    }

    // Uses EXPECT because GoogleTest's fatal ASSERT macros need a function returning void. A
    // failed call is recorded and the caller goes on with zero bytes.
    Bytes challenge(int n)
    {
        Bytes c((size_t)n);
        EXPECT_EQ(Tavrik_GetChallenge(dev, n, c.data()), 0);
        return c;
    }
    // Proves a device key by encrypting a 32-byte challenge, two AES blocks, under it. The
    // challenge has to be the latest one, so nothing may ask for another in between.
    int device_auth(int id, const Bytes& key)
    {
        Bytes crypt = ref::aes_ecb(key, challenge(32));
        return Tavrik_DeviceAuth(dev, id, crypt.data(), 32);
    }
    // Sends a proof computed from the PIN and a new 16-byte challenge; the PIN itself is not
    // passed to the card.
    int verify(int id, const std::string& value)
    {
        Bytes proof = ref::pin_proof(value, challenge(16));
        return Tavrik_VerifyPin(dev, id, 0, proof.data(), 16);
    }
    int tries_left(int id)
    {
        // Starts at -1 so that a failed query cannot look like 0, which means a blocked PIN.
        int tries = -1;
        unsigned long alg = 0;
        EXPECT_EQ(Tavrik_GetPinInfo(dev, id, &alg, nullptr, &tries, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
        return tries;
    }
    // A protected PIN command as the card application sends it: a fresh
    // channel, a challenge, the proof, the switch on around the command.
    int protected_command(bool unblock, int id, const std::string& prover, const std::string& fresh)
    {
        // A failed set-up returns before the switch is touched. The order matters: the challenge
        // is fetched while the switch is still off, and only the PIN command itself runs with it
        // on.
        int rc = Tavrik_SetupSecureMessageChannel(dev);
        if (rc)
            return rc;
        // The prover is the SO PIN for an unblock and the current PIN for a change; id names the
        // PIN that gets the new value in both cases.
        Bytes proof = ref::pin_proof(prover, challenge(16));
        Tavrik_UseSecureChannel(1);
        rc = unblock ? Tavrik_UnblockPin(dev, id, 0, proof.data(), 16, (char*)fresh.c_str(), (int)fresh.size())
                     : Tavrik_ChangePin(dev, id, 0, proof.data(), 16, (char*)fresh.c_str(), (int)fresh.size());
        Tavrik_UseSecureChannel(0);
        return rc;
    }
    Bytes sign(int fid, unsigned long hash, const Bytes& data)
    {
        Bytes sig(512);
        // n carries the buffer size in and the signature length out. The resize below cuts the
        // buffer to that length and treats a negative value as empty.
        int n = (int)sig.size();
        EXPECT_EQ(Tavrik_AsymSign(dev, fid, hash, (unsigned char*)data.data(), (int)data.size(), sig.data(), &n), 0);
        sig.resize((size_t)(n > 0 ? n : 0));
        return sig;
    }
    template <class Blob>
    Blob export_pub(int fid)
    {
        // The caller picks the record type that fits the key in the file. The length check catches
        // a wrong choice, because the RSA and EC records are exported at their own sizes.
        Blob b;
        memset(&b, 0, sizeof b);
        unsigned char out[2048];
        int n = sizeof out, o1 = -1, o2 = -1;
        unsigned long alg = 0;
        EXPECT_EQ(Tavrik_AsymExportPub(dev, fid, &alg, &o1, &o2, out, &n), 0);
        EXPECT_EQ(n, (int)sizeof b);
        memcpy(&b, out, sizeof b);
        return b;
    }
    // Encrypts or decrypts on the card with session key 2 in pieces of 1024 bytes.
    Bytes card_cipher(bool encrypt, int mode, const Bytes& iv, const Bytes& in)
    {
        // An empty iv is passed as a null pointer, as the ECB cases need. Mode 1 adds padding and
        // mode 0 leaves the data as it is.
        EXPECT_EQ(Tavrik_SymCryptInit(dev, 2, mode, iv.empty() ? nullptr : (unsigned char*)iv.data(), (int)iv.size()),
                  0);
        Bytes got;
        size_t at = 0;
        // The strict comparison leaves the last 1 to 1024 bytes for the final call, so that call
        // has data whenever the input is not empty. 2100 bytes go as 1024, 1024 and a final 52.
        while (in.size() - at > 1024) {
            unsigned char out[1024];
            // Set again in each round because the call overwrites it with the number of bytes it
            // produced.
            int n = 1024;
            int rc = encrypt ? Tavrik_SymEncryptUpdate(dev, (unsigned char*)in.data() + at, 1024, out, &n)
                             : Tavrik_SymDecryptUpdate(dev, (unsigned char*)in.data() + at, 1024, out, &n);
            EXPECT_EQ(rc, 0);
            got.insert(got.end(), out, out + n);
            at += 1024;
        }
        unsigned char out[2048];
        int n = sizeof out;
        int rest = (int)(in.size() - at);
        int rc = encrypt ? Tavrik_SymEncryptFinal(dev, (unsigned char*)in.data() + at, rest, out, &n)
                         : Tavrik_SymDecryptFinal(dev, (unsigned char*)in.data() + at, rest, out, &n);
        EXPECT_EQ(rc, 0);
        got.insert(got.end(), out, out + n);
        return got;
    }

    std::string reader;
    device_base* dev = nullptr;
};

TEST_F(KeysE2E, PinRightWrongBlockedThenUnblockAndChange)
{
    EXPECT_EQ(verify(2, kUserPin), 0);
    // The low digit of the status is the number of tries left, so ten wrong proofs answer 0x63C9
    // down to 0x63C0.
    for (int left = 9; left >= 0; --left)
        EXPECT_EQ(verify(2, "00000000"), 0x63C0 | left);
    // Once the counter is at 0 even the right PIN gets 0x6983, so a correct proof cannot lift the
    // block.
    EXPECT_EQ(verify(2, kUserPin), 0x6983);
    EXPECT_EQ(tries_left(2), 0);

    // Unblock and change travel wrapped (CLA 0x84) under a fresh channel.
    EXPECT_EQ(protected_command(true, 2, "wrong so", "unblock1"), 0x63CE);
    EXPECT_EQ(protected_command(true, 2, kSoPin, "unblock1"), 0);
    // The unblock restores the full limit of 10 as well as setting the new value.
    EXPECT_EQ(tries_left(2), 10);
    EXPECT_EQ(protected_command(false, 2, "unblock1", "changed2"), 0);
    EXPECT_EQ(verify(2, "unblock1"), 0x63C9);
    EXPECT_EQ(verify(2, "changed2"), 0);
    // VERIFY with the switch on leaves wrapped and still works.
    Bytes proof = ref::pin_proof("changed2", challenge(16));
    Tavrik_UseSecureChannel(1);
    EXPECT_EQ(Tavrik_VerifyPin(dev, 2, 0, proof.data(), 16), 0);
    Tavrik_UseSecureChannel(0);
    // Logout: the card drops the verified PIN.
    EXPECT_EQ(Tavrik_ClearSecureState(dev, 0, 0), 0);
    // Key generation needs the user PIN, so 0x6982 here shows that the login really ended.
    EXPECT_EQ(Tavrik_AsymGenKeypair(dev, 0x4400, 0x4500, 0x40001010, 0, 3), 0x6982);
}

TEST_F(KeysE2E, RemoteUnblock)
{
    // The 64 hex digits make a 32-byte unblock key, set on the token through the harness and not
    // through a card command.
    ASSERT_TRUE(vtoken::control_ok("config set unblock_key " + std::string(64, '5')));
    // Ten wrong proofs use up the limit of PIN 2 and block it.
    for (int i = 0; i < 10; ++i)
        verify(2, "00000000");
    // The returned bytes are not used. The call is needed because it leaves a challenge pending in
    // the card, and the response requested next is computed for that challenge.
    Bytes c = challenge(16);
    std::string answer;
    ASSERT_TRUE(vtoken::control_command("unblock-response", answer));
    // rfind with position 0 is a prefix test. The three characters of "ok " are then cut off and
    // the rest is read as hex.
    ASSERT_EQ(answer.rfind("ok ", 0), 0u) << answer;
    Bytes response = hexbytes(answer.substr(3));
    ASSERT_EQ(Tavrik_SetupSecureMessageChannel(dev), 0);
    std::string fresh = "remote12";
    // The channel set-up does not touch the pending challenge.
    EXPECT_EQ(Tavrik_UnblockPin(dev, 2, 1, response.data(), 16, (char*)fresh.c_str(), 8), 0);
    EXPECT_EQ(verify(2, fresh), 0);
}

TEST_F(KeysE2E, ExternalAuthentication)
{
    // A wrong key costs one of the 10 tries given at formatting, hence 9 left.
    EXPECT_EQ(device_auth(3, Bytes(32, 0x01)), 0x63C9);
    EXPECT_EQ(device_auth(3, device_key()), 0);
    unsigned char r[1024];
    EXPECT_EQ(Tavrik_DRBGGenRandom(dev, 1024, r), 0);
}

TEST_F(KeysE2E, CardSignaturesAndDecryptionVerifyWithOpenSsl)
{
    ASSERT_EQ(verify(2, kUserPin), 0);
    Bytes h = ref::digest(EVP_sha256(), {'m', 's', 'g'});
    // RSA-2048: replies of 260 and 270 bytes to short commands.
    ASSERT_EQ(Tavrik_AsymGenKeypair(dev, 0x4400, 0x4500, 0x40001001, 0, 3), 0);
    struRSAPublicBlob rsa = export_pub<struRSAPublicBlob>(0x4400);
    EXPECT_EQ(rsa.BitLen, 2048u);
    ref::Key rk = ref::rsa_public(rsa);
    // The card is given the digest, not the message, and 0x40000013 is the id that goes with
    // SHA-256. OpenSSL therefore also verifies against the digest.
    EXPECT_TRUE(ref::rsa_verify(rk.k, EVP_sha256(), h, sign(0x4500, 0x40000013, h)));
    Bytes secret = {9, 8, 7, 6, 5, 4, 3, 2, 1};
    Bytes ct = ref::rsa_encrypt(rk.k, secret);
    unsigned char pt[512];
    int n = sizeof pt;
    ASSERT_EQ(Tavrik_AsymPrivateDecryption(dev, 0x4500, ct.data(), (int)ct.size(), pt, &n), 0);
    // Comparing the whole vector checks the length too: 9 bytes come back from a 256-byte block,
    // so the padding has been removed.
    EXPECT_EQ(Bytes(pt, pt + n), secret);
    // The same under secure messaging.
    ASSERT_EQ(Tavrik_SetupSecureMessageChannel(dev), 0);
    Tavrik_UseSecureChannel(1);
    Bytes sig = sign(0x4500, 0x40000013, h);
    Tavrik_UseSecureChannel(0);
    EXPECT_TRUE(ref::rsa_verify(rk.k, EVP_sha256(), h, sig));

    // The second round generates into the same two files, so it also shows that an existing key
    // pair can be replaced by one of another curve.
    for (unsigned long alg : {0x40001010ul, 0x40001011ul}) {
        SCOPED_TRACE(alg);
        ASSERT_EQ(Tavrik_AsymGenKeypair(dev, 0x4401, 0x4501, alg, 0, 3), 0);
        struECCPublicBlob ec = export_pub<struECCPublicBlob>(0x4401);
        ref::Key ek = ref::ec_public(ec);
        Bytes s = sign(0x4501, 0x40000013, h);
        // A signature is r and s at full field width: 2 x 32 = 64 bytes for P-256 and 2 x 66 = 132
        // for P-521, as 521 bits need 66 bytes.
        EXPECT_EQ(s.size(), alg == 0x40001010ul ? 64u : 132u);
        EXPECT_TRUE(ref::ecdsa_verify(ek.k, h, s));
    }
}

TEST_F(KeysE2E, WrappedImportThenHostKeyLoadAndCardCiphers)
{
    ASSERT_EQ(verify(2, kUserPin), 0);
    // A host-held AES key loaded once, so that a wrap key is kept.
    Bytes aes(16, 0x42), iv(16, 0x24), msg(2100);
    for (size_t i = 0; i < msg.size(); ++i)
        msg[i] = (unsigned char)(i * 13);
    ASSERT_EQ(Tavrik_SetSessionKey(dev, 1, 2, 0x40002001, aes.data(), 16), 0);
    EXPECT_EQ(card_cipher(true, 1, iv, msg), ref::cipher(EVP_aes_128_cbc(), true, aes, iv, msg, true));

    // A private-key import agrees session key 1 afresh, as the card application does.
    ref::Key theirs(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    unsigned char kek[32];
    int kl = sizeof kek;
    // The agreement leaves the same 32-byte key in kek and in the card's session key 1. This
    // replaces the wrap key kept from the load above.
    ASSERT_EQ(Tavrik_KASSessionKey(dev, 1, 0x40002021, kek, &kl), 0);
    ASSERT_EQ(kl, 32);
    Bytes record = ref::ec_private_record(theirs.k, 256);
    unsigned char wrapped[128];
    int wl = sizeof wrapped;
    ASSERT_EQ(Tavrik_SoftAESKeyWrap(kek, 32, record.data(), (int)record.size(), wrapped, &wl), 0);
    ASSERT_EQ(Tavrik_AsymWrapImportPri(dev, 1, 0x4502, 0x4402, 0x40001010, 0, 3, wrapped, wl), 0);
    Bytes h = ref::digest(EVP_sha256(), {'k'});
    // Verifying with the host's own key pair proves that the card signs with the imported private
    // value and not with one it made.
    EXPECT_TRUE(ref::ecdsa_verify(theirs.k, h, sign(0x4502, 0x40000013, h)));

    // The stale-key case: loading a host key again still works.
    Bytes des(24);
    for (size_t i = 0; i < des.size(); ++i)
        des[i] = (unsigned char)(0x51 + i * 2);
    ASSERT_EQ(Tavrik_SetSessionKey(dev, 1, 2, 0x40002121, des.data(), 24), 0);
    Bytes iv8(8, 0x77);
    // Without padding the length must be a multiple of the 8-byte DES block, so the message is cut
    // from 2100 to 2096 bytes (262 blocks).
    Bytes want = ref::cipher(EVP_des_ede3_cbc(), true, des, iv8, Bytes(msg.begin(), msg.begin() + 2096), false);
    EXPECT_EQ(card_cipher(true, 0, iv8, Bytes(msg.begin(), msg.begin() + 2096)), want);
    EXPECT_EQ(card_cipher(false, 0, iv8, want), Bytes(msg.begin(), msg.begin() + 2096));
    ASSERT_EQ(Tavrik_SetSessionKey(dev, 1, 2, 0x40002020, Bytes(32, 0x19).data(), 32), 0);
    EXPECT_EQ(card_cipher(true, 1, {}, msg), ref::cipher(EVP_aes_256_ecb(), true, Bytes(32, 0x19), {}, msg, true));
}

TEST_F(KeysE2E, KeysAndPinsSurviveASimulatorRestart)
{
    ASSERT_EQ(verify(2, kUserPin), 0);
    ASSERT_EQ(Tavrik_AsymGenKeypair(dev, 0x4400, 0x4500, 0x40001011, 0, 3), 0);
    struECCPublicBlob ec = export_pub<struECCPublicBlob>(0x4400);
    // Uses up one SO PIN try on purpose, so that the count of 14 after the restart shows that
    // counters are kept and not reset to 15.
    EXPECT_EQ(verify(1, "bad"), 0x63CE);
    Bytes value(16, 0x3A);
    ASSERT_EQ(Tavrik_SetSessionKey(dev, 1, 2, 0x40002000, value.data(), 16), 0);
    ASSERT_EQ(Tavrik_SymSaveSessionKey(dev, 2, 6), 0);

    Tavrik_DisconnectDev(dev);
    // Cleared so that TearDown does not close the old handle a second time if the restart or the
    // reconnect fails.
    dev = nullptr;
    ASSERT_EQ(vtoken::harness_command("restart-card"), 0);
    connect();
    EXPECT_EQ(tries_left(1), 14);
    ASSERT_EQ(verify(2, kUserPin), 0);
    Bytes h = ref::digest(EVP_sha512(), {'r'});
    ref::Key ek = ref::ec_public(ec);
    // The public key was exported before the restart, so a signature that fits it shows the
    // private key was kept. Id 0x40000015 goes with SHA-512.
    EXPECT_TRUE(ref::ecdsa_verify(ek.k, h, sign(0x4500, 0x40000015, h)));
    // The saved key is back; the host's wrap key is stale after the restart and agreed again.
    ASSERT_EQ(Tavrik_SymLoadSessionKey(dev, 2, 6), 0);
    Bytes block(16, 0x01);
    EXPECT_EQ(card_cipher(true, 0, {}, block), ref::cipher(EVP_aes_128_ecb(), true, value, {}, block, false));
    ASSERT_EQ(Tavrik_SetSessionKey(dev, 1, 2, 0x40002000, value.data(), 16), 0);
}

}  // namespace
