// The PIN, key-pair and session-key families against the in-process virtual
// token: proofs, try counters, secure messaging, card signatures and ciphers
// checked with OpenSSL, the session-key wrap key and the card state file.
#include "card/zumi_asym.h"
#include "card/zumi_device.h"
#include "card/zumi_file.h"
#include "card/zumi_pin.h"
#include "card/zumi_sessionkey.h"
#include "card/tavrik_keys.h"
#include "card/zumiapi_utility.h"

#include "card_state.h"
#include "ossl_ref.h"
#include "test_device.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

namespace {

using namespace cmds2;

const std::string kSoPin = "87654321";
const std::string kUserPin = "12345678";

// Bytes run from 0x21 up to 0x21 + 31 * 3 = 0x7E, so all of them differ and a wrong offset or
// order would show.
Bytes device_key()
{
    Bytes k(32);
    for (int i = 0; i < 32; ++i)
        k[(size_t)i] = (unsigned char)(0x21 + i * 3);
    return k;
}

// Prepares a new in-process card for each test: formatted, with SO PIN 1 (15 tries), user PIN 2
// (10 tries) and records 3 to 10. Tests reach the card through short-lived managers and can also
// look at its state or at the commands in dev.sent.
class SimFlow : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Agreed wrap keys are kept outside the fixture, so they are dropped before and after each
        // test. Otherwise a key agreed with one card could be taken for the key of the next.
        zumi_wrap_key_forget_all();
        dev.attach_card();
        Bytes k = device_key();
        ASSERT_EQ(zumiapi_devmgr(&dev, 0).FormatDevice("maker", "model", "label", "0000000000000001", 0x20000, 1, "MF",
                                                       0x40002020, k.data(), 10, 0x40002020, k.data(), 16, 0x40002020,
                                                       k.data(), 10),
                  0);
        ASSERT_EQ(device_auth(1, k), 0);
        ASSERT_EQ(zumiapi_devmgr(&dev, 0).SetupSecureMessageChannel(), 0);
        struAccessControl ff{0xFF};
        ASSERT_EQ(pin().InstallKey(1, 0x40002000, 15, ZUMI_KEY_TYPE_PIN, (const unsigned char*)kSoPin.data(), 8, &ff,
                                   &ff, 0, 0x10, 0),
                  0);
        ASSERT_EQ(pin().InstallKey(2, 0x40002000, 10, ZUMI_KEY_TYPE_PIN, (const unsigned char*)kUserPin.data(), 8, &ff,
                                   &ff, 1, 1, 0),
                  0);
        Bytes zero(32, 0);
        // 0x4FFFFFFF is what the key information reports for a record until a session key is saved
        // into it; the save test checks both states.
        for (int id = 3; id <= 10; ++id)
            ASSERT_EQ(pin().InstallKey(id, 0x4FFFFFFF, 0, ZUMI_KEY_TYPE_SECRET, zero.data(), 32, &ff, &ff, 0, 0, 0), 0);
    }
    void TearDown() override { zumi_wrap_key_forget_all(); }

    // A new manager is made for every call, so whatever must last between calls, such as the
    // pending challenge, the login or a started cipher, has to live outside the manager.
    zumiapi_pinmgr pin(int sm = 0) { return zumiapi_pinmgr(&dev, sm); }
    zumiapi_keypairmgr asym() { return zumiapi_keypairmgr(&dev, 0); }
    zumiapi_sessionkeymgr sk() { return zumiapi_sessionkeymgr(&dev, 0); }

    Bytes challenge(int n)
    {
        Bytes c((size_t)n);
        EXPECT_EQ(pin().GetChallenge(n, c.data()), 0);
        return c;
    }
    // The 32-byte challenge is encrypted under the key and sent back. Asking for another challenge
    // before DeviceAuth would make this proof stale.
    int device_auth(int id, const Bytes& key)
    {
        Bytes c = challenge(32);
        Bytes crypt = ref::aes_ecb(key, c);
        return pin().DeviceAuth(id, crypt.data(), 32);
    }
    int verify(int id, const std::string& value)
    {
        Bytes proof = ref::pin_proof(value, challenge(16));
        return pin().VerifyPin(id, 0, proof.data(), 16);
    }
    int tries_left(int id)
    {
        int tries = -1;
        EXPECT_EQ(pin().GetPinInfo(id, nullptr, nullptr, &tries, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
        return tries;
    }
    // The proof is made from the old value, while the new value is handed over as plain bytes for
    // ChangePin to send.
    int change(int id, const std::string& old_value, const std::string& new_value)
    {
        Bytes proof = ref::pin_proof(old_value, challenge(16));
        return pin().ChangePin(id, 0, proof.data(), 16, (const unsigned char*)new_value.data(), (int)new_value.size());
    }
    Bytes sign(int fid, unsigned long hash, const Bytes& data)
    {
        Bytes sig(512);
        int n = (int)sig.size();
        EXPECT_EQ(asym().AsymSign(fid, hash, data.data(), (int)data.size(), sig.data(), &n), 0);
        sig.resize((size_t)(n > 0 ? n : 0));
        return sig;
    }
    template <class Blob>
    Blob export_pub(int fid)
    {
        Blob b;
        memset(&b, 0, sizeof b);
        unsigned char out[2048];
        int n = sizeof out;
        unsigned long alg = 0;
        int o1 = -1, o2 = -1;
        EXPECT_EQ(asym().AsymExportPub(fid, &alg, &o1, &o2, out, &n), 0);
        EXPECT_EQ(n, (int)sizeof b);
        // Tests pass 3 as the last access argument when they create or import a pair, and this
        // checks that the card reports the same value back.
        EXPECT_EQ(o2, 3);
        memcpy(&b, out, sizeof b);
        return b;
    }

    test_device dev;
};

TEST_F(SimFlow, VerifyRightWrongAndBlocked)
{
    EXPECT_EQ(verify(2, kUserPin), 0);
    EXPECT_EQ(tries_left(2), 10);
    for (int left = 9; left >= 0; --left)
        EXPECT_EQ(verify(2, "wrong pin"), 0x63C0 | left);
    EXPECT_EQ(verify(2, kUserPin), 0x6983);  // blocked: even the right PIN is refused
    EXPECT_EQ(tries_left(2), 0);
    EXPECT_EQ(verify(1, kSoPin), 0);  // the SO PIN is not affected
}

TEST_F(SimFlow, ChallengeServesOneProof)
{
    Bytes proof = ref::pin_proof(kUserPin, challenge(16));
    EXPECT_EQ(pin().VerifyPin(2, 0, proof.data(), 16), 0);
    // The first use consumed the challenge. This refusal costs no try, because the stale proof
    // below still answers 0x63C9, the first step down from 10.
    EXPECT_NE(pin().VerifyPin(2, 0, proof.data(), 16), 0);  // replayed
    Bytes stale = ref::pin_proof(kUserPin, challenge(16));
    challenge(16);  // a newer challenge replaces the old one
    EXPECT_EQ(pin().VerifyPin(2, 0, stale.data(), 16), 0x63C9);
}

TEST_F(SimFlow, ChangeAndUnblockTravelUnderSecureMessaging)
{
    // Without a channel the wrapped commands are refused by the card.
    EXPECT_EQ(change(2, kUserPin, "abcdefgh"), 0);
    EXPECT_EQ(verify(2, "abcdefgh"), 0);
    // One wrong proof leaves 9 tries, and the nine in the loop below bring the count to 0, so the
    // right PIN then meets a blocked counter.
    EXPECT_EQ(change(2, "bad", "zzzzzzzz"), 0x63C9);
    for (int i = 0; i < 9; ++i)
        verify(2, "bad");
    EXPECT_EQ(verify(2, "abcdefgh"), 0x6983);
    // Unblock with the SO PIN proof.
    Bytes proof = ref::pin_proof(kSoPin, challenge(16));
    std::string fresh = "newpin99";
    EXPECT_EQ(pin().UnblockPin(2, 0, proof.data(), 16, (const unsigned char*)fresh.data(), 8), 0);
    EXPECT_EQ(tries_left(2), 10);
    EXPECT_EQ(verify(2, fresh), 0);
    // A wrong SO proof counts on the SO PIN.
    proof = ref::pin_proof("nope", challenge(16));
    // The SO PIN goes from 15 to 14 tries, although the command names PIN 2.
    EXPECT_EQ(pin().UnblockPin(2, 0, proof.data(), 16, (const unsigned char*)fresh.data(), 8), 0x63CE);
    EXPECT_EQ(tries_left(1), 14);
}

TEST_F(SimFlow, RemoteUnblockByChallengeResponse)
{
    std::string answer;
    EXPECT_THROW(dev.card->control("unblock-response", {}, answer), std::runtime_error);  // no key yet
    dev.card->state().config["unblock_key"] = Bytes(32, 0xAA);
    // Serves two purposes: the card answers for this pending challenge, and the test computes the
    // expected value from the same bytes.
    Bytes c = challenge(16);
    ASSERT_TRUE(dev.card->control("unblock-response", {}, answer)) << answer;
    Bytes response = hex(answer);
    // Independently: AES-256-CMAC of the challenge under the unblock key.
    EXPECT_EQ(response, ref::cmac256(Bytes(32, 0xAA), c));
    std::string fresh = "remote12";
    EXPECT_EQ(pin().UnblockPin(2, 1, response.data(), 16, (const unsigned char*)fresh.data(), 8), 0);
    EXPECT_EQ(verify(2, fresh), 0);
    challenge(16);
    // The old response was made for the earlier challenge, so it no longer fits and is counted as
    // a failed try.
    EXPECT_EQ(pin().UnblockPin(2, 1, response.data(), 16, (const unsigned char*)fresh.data(), 8), 0x63C9);
}

TEST_F(SimFlow, UnloadNeedsTheDeviceAndTheSecurityOfficer)
{
    std::string fresh = "unloaded";
    // SetUp left the device authenticated. Clearing that first lets the steps below add one right
    // at a time: neither right and the device alone both give 0x6982, and only both together
    // succeed.
    ASSERT_EQ(pin().ClearSecureState(0, 0), 0);
    EXPECT_EQ(pin().UnloadPin(2, (const unsigned char*)fresh.data(), 8), 0x6982);
    ASSERT_EQ(device_auth(3, device_key()), 0);
    EXPECT_EQ(pin().UnloadPin(2, (const unsigned char*)fresh.data(), 8), 0x6982);
    ASSERT_EQ(verify(1, kSoPin), 0);
    EXPECT_EQ(pin().UnloadPin(2, (const unsigned char*)fresh.data(), 8), 0);
    EXPECT_EQ(verify(2, fresh), 0);
}

TEST_F(SimFlow, ExternalAuthenticationCountsTries)
{
    Bytes wrong(32, 0x55);
    EXPECT_EQ(device_auth(3, wrong), 0x63C9);
    EXPECT_EQ(device_auth(3, device_key()), 0);
    EXPECT_EQ(device_auth(3, wrong), 0x63C9);  // a success restored the count
    Bytes c = challenge(16);                   // a 16-byte challenge does not serve a device proof
    Bytes crypt(32, 0);
    // Refused with 0x6985 and not 0x63Cx: the request fails on the kind of challenge, not as a
    // wrong proof.
    EXPECT_EQ(pin().DeviceAuth(3, crypt.data(), 32), 0x6985);
}

TEST_F(SimFlow, DeviceKeyReplacement)
{
    Bytes k = device_key(), next(32, 0x77);
    Bytes c = challenge(32);
    Bytes crypt = ref::aes_ecb(k, c);
    // ChangePin also replaces a device key. The lengths differ from the PIN case: a 32-byte proof
    // over a 32-byte challenge, then the 32-byte new key.
    EXPECT_EQ(pin().ChangePin(1, 0, crypt.data(), 32, next.data(), 32), 0);
    EXPECT_EQ(device_auth(1, k), 0x63C9);
    EXPECT_EQ(device_auth(1, next), 0);
}

// One key type to generate. bits gives the expected record and signature sizes and also selects
// the test branch: 1024 and up is RSA, below that EC.
struct AsymCase {
    const char* what;
    unsigned long alg;
    unsigned bits;
};

TEST_F(SimFlow, GeneratedKeysSignAndOpenSslVerifies)
{
    const AsymCase cases[] = {{"RSA-1024", 0x40001000, 1024},
                              {"RSA-2048", 0x40001001, 2048},
                              {"P-256", 0x40001010, 256},
                              {"P-521", 0x40001011, 521}};
    // Key files need the user PIN.
    EXPECT_EQ(asym().AsymGenKeypair(0x4400, 0x4500, 0x40001000, 0, 3), 0x6982);
    ASSERT_EQ(verify(2, kUserPin), 0);
    Bytes msg = {'h', 'e', 'l', 'l', 'o'};
    Bytes h256 = ref::digest(EVP_sha256(), msg);
    int i = 0;
    for (const AsymCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets files of its own, from 0x4400 and 0x4500 for RSA-1024 up to 0x4403 and
        // 0x4503 for P-521. The export check at the end relies on 0x4500 still being there.
        int pub = 0x4400 + i, pri = 0x4500 + i;
        ++i;
        ASSERT_EQ(asym().AsymGenKeypair(pub, pri, c.alg, 0, 3), 0);
        if (c.bits >= 1024) {
            struRSAPublicBlob rec = export_pub<struRSAPublicBlob>(pub);
            EXPECT_EQ(rec.BitLen, c.bits);
            ref::Key k = ref::rsa_public(rec);
            ASSERT_NE(k.k, nullptr);
            Bytes sig = sign(pri, 0x40000013, h256);
            EXPECT_EQ(sig.size(), c.bits / 8);
            EXPECT_TRUE(ref::rsa_verify(k.k, EVP_sha256(), h256, sig));
            // Id 0: the bytes as they are.
            Bytes raw = sign(pri, 0, msg);
            EXPECT_TRUE(ref::rsa_verify(k.k, nullptr, msg, raw));
            // The card verifies its own signature and refuses a changed one.
            EXPECT_EQ(asym().AsymVerify(pub, h256.data(), 32, 0x40000013, sig.data(), (int)sig.size()), 0);
            // A single changed bit must give 0x6300, which shows that the success above was a real
            // comparison.
            sig[5] ^= 1;
            EXPECT_EQ(asym().AsymVerify(pub, h256.data(), 32, 0x40000013, sig.data(), (int)sig.size()), 0x6300);
            // PKCS#1 v1.5 decryption of an OpenSSL ciphertext.
            Bytes secret = {1, 2, 3, 4, 5, 6, 7, 8, 9};
            Bytes ct = ref::rsa_encrypt(k.k, secret);
            Bytes pt(512);
            int n = (int)pt.size();
            ASSERT_EQ(asym().AsymPrivateDecryption(pri, ct.data(), (int)ct.size(), pt.data(), &n), 0);
            EXPECT_EQ(Bytes(pt.begin(), pt.begin() + n), secret);
            // Raw private then raw public gives the block back.
            Bytes block(c.bits / 8, 0x11);
            // The raw operation needs a number below the modulus. A zero first byte ensures that,
            // and the comparison below also checks that this leading zero comes back.
            block[0] = 0;
            Bytes mid(512), back(512);
            int m = (int)mid.size(), b = (int)back.size();
            ASSERT_EQ(asym().AsymPrivateOperation(pri, block.data(), (int)block.size(), mid.data(), &m), 0);
            ASSERT_EQ(asym().AsymPublicOperation(pub, mid.data(), m, back.data(), &b), 0);
            EXPECT_EQ(Bytes(back.begin(), back.begin() + b), block);
        } else {
            struECCPublicBlob rec = export_pub<struECCPublicBlob>(pub);
            EXPECT_EQ(rec.BitLen, c.bits);
            ref::Key k = ref::ec_public(rec);
            ASSERT_NE(k.k, nullptr);
            Bytes sig = sign(pri, 0x40000013, h256);
            EXPECT_EQ(sig.size(), c.bits == 256 ? 64u : 132u);
            EXPECT_TRUE(ref::ecdsa_verify(k.k, h256, sig));
            // Hash id 0 accepts a signature made with the SHA-256 id, because for EC the digest is
            // signed as it is and the id only fixes its length.
            EXPECT_EQ(asym().AsymVerify(pub, h256.data(), 32, 0, sig.data(), (int)sig.size()), 0);
            // With a hash id the value has that hash's length; without one,
            // 1 to 256 bytes.
            Bytes out(512), big(257, 0x5A);
            int on = (int)out.size();
            // 31 bytes do not match SHA-256, and 32 bytes do not match the 20 of SHA-1 in the next
            // call; both give 0x6A80. With id 0, 257 bytes exceed the limit and give 0x6700, while
            // 256 pass. The length variable is set again each time because it is also an output.
            EXPECT_EQ(asym().AsymSign(pri, 0x40000013, h256.data(), 31, out.data(), &on), 0x6A80);
            on = (int)out.size();
            EXPECT_EQ(asym().AsymSign(pri, 0x40000011, h256.data(), 32, out.data(), &on), 0x6A80);
            on = (int)out.size();
            EXPECT_EQ(asym().AsymSign(pri, 0, big.data(), 257, out.data(), &on), 0x6700);
            on = (int)out.size();
            EXPECT_EQ(asym().AsymSign(pri, 0, big.data(), 256, out.data(), &on), 0);
            EXPECT_EQ(on, c.bits == 256 ? 64 : 132);
        }
    }
    // A private key never leaves the card.
    unsigned char out[2048];
    int n = sizeof out;
    unsigned long alg;
    int o1, o2;
    EXPECT_EQ(asym().AsymWrapExportPri(1, 0x4500, &alg, &o1, &o2, out, &n), 0x6985);
}

TEST_F(SimFlow, WrappedPrivateImportThenHostKeyLoad)
{
    ASSERT_EQ(verify(2, kUserPin), 0);
    // A host key value loaded through the wrap key agreed with this card.
    Bytes value(16, 0x42), iv(16, 0x24);
    // dev.sent holds every command that went to the card, so the difference counts the commands of
    // one load.
    size_t before = dev.sent.size();
    ASSERT_EQ(zumi_set_session_key(&dev, 1, 2, 0x40002001, value.data(), 16), 0);
    ASSERT_EQ(dev.sent.size() - before, 4u);
    // The first load needs four commands, and the two that start with 80 12 agree the wrap key.
    // The repeated load below finds that key held and sends two fewer.
    EXPECT_EQ(to_hex(Bytes(dev.sent[before].begin(), dev.sent[before].begin() + 4)), "80120000");
    EXPECT_EQ(to_hex(Bytes(dev.sent[before + 1].begin(), dev.sent[before + 1].begin() + 4)), "80120101");
    EXPECT_EQ(to_hex(Bytes(dev.sent[before + 2].begin(), dev.sent[before + 2].begin() + 4)), "80130002");
    EXPECT_EQ(to_hex(Bytes(dev.sent[before + 3].begin(), dev.sent[before + 3].begin() + 5)), "806101021C");
    before = dev.sent.size();
    ASSERT_EQ(zumi_set_session_key(&dev, 1, 2, 0x40002001, value.data(), 16), 0);
    EXPECT_EQ(dev.sent.size() - before, 2u);

    // A private-key import agrees session key 1 afresh (as the card application does).
    ref::Key theirs(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", (size_t)2048));
    Bytes kek(32);
    int kl = 32;
    // This agreement replaces session key 1 on the card behind the loader's back, and kek receives
    // the same value for the host-side wrap.
    ASSERT_EQ(zumi_kas_session_key(&dev, 1, 0x40002021, kek.data(), &kl, nullptr, nullptr), 0);
    Bytes wrapped = ref::aes_key_wrap(kek, ref::rsa_private_record(theirs.k, 2048));
    ASSERT_EQ(asym().AsymWrapImportPri(1, 0x4501, 0x4401, 0x40001001, 0, 3, wrapped.data(), (int)wrapped.size()), 0);
    Bytes h = ref::digest(EVP_sha256(), {'x'});
    EXPECT_TRUE(ref::rsa_verify(theirs.k, EVP_sha256(), h, sign(0x4501, 0x40000013, h)));
    // Only the private record was sent, so this public file was filled by the card itself during
    // the import.
    EXPECT_EQ(export_pub<struRSAPublicBlob>(0x4401).BitLen, 2048u);

    // The stale-key case: the host's wrap key is no longer the card's session key 1.
    EXPECT_EQ(zumi_wrap_key_held(&dev, 1), 0);
    ASSERT_EQ(zumi_set_session_key(&dev, 1, 2, 0x40002001, value.data(), 16), 0);
    ASSERT_EQ(sk().SymCryptInit(2, 1, iv.data(), 16), 0);
    Bytes msg(37, 0x5C), out(64);
    int n = (int)out.size();
    ASSERT_EQ(sk().SymEncryptFinal(msg.data(), (int)msg.size(), out.data(), &n), 0);
    // 37 bytes are padded to 48, which fits the 64-byte buffer; the match shows that the loaded
    // key is the given value.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + n), ref::cipher(EVP_aes_128_cbc(), true, value, iv, msg, true));

    // After a card reset the card's session keys are gone: the import is
    // refused, and the load agrees a new wrap key by itself.
    dev.card->reset();
    // The host cannot see the reset and still counts its key as held, which is the condition this
    // last part needs.
    ASSERT_EQ(zumi_wrap_key_held(&dev, 1), 1);
    before = dev.sent.size();
    ASSERT_EQ(zumi_set_session_key(&dev, 1, 2, 0x40002001, value.data(), 16), 0);
    // Six is the two commands of a load with a held key, refused this time, plus the four of a
    // full first load.
    EXPECT_EQ(dev.sent.size() - before, 6u);
}

TEST_F(SimFlow, WrappedEcImportSigns)
{
    ASSERT_EQ(verify(2, kUserPin), 0);
    const struct {
        const char* curve;
        unsigned long alg;
        unsigned bits;
    } cases[] = {{"P-256", 0x40001010, 256}, {"P-521", 0x40001011, 521}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.curve);
        ref::Key theirs(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", c.curve));
        Bytes kek(32);
        int kl = 32;
        ASSERT_EQ(zumi_kas_session_key(&dev, 1, 0x40002021, kek.data(), &kl, nullptr, nullptr), 0);
        Bytes wrapped = ref::aes_key_wrap(kek, ref::ec_private_record(theirs.k, c.bits));
        ASSERT_EQ(asym().AsymWrapImportPri(1, 0x4502, 0x4402, c.alg, 0, 3, wrapped.data(), (int)wrapped.size()), 0);
        Bytes h = ref::digest(EVP_sha512(), {'y'});
        // Id 0 sets no fixed length, so the 64-byte digest is cut to 32 bytes for P-256 and used
        // whole for P-521.
        h.resize(c.bits == 256 ? 32 : 64);
        EXPECT_TRUE(ref::ecdsa_verify(theirs.k, h, sign(0x4502, 0, h)));
        // A record wrapped under another key is refused.
        wrapped[9] ^= 1;
        EXPECT_EQ(asym().AsymWrapImportPri(1, 0x4502, 0x4402, c.alg, 0, 3, wrapped.data(), (int)wrapped.size()),
                  0x6A80);
    }
}

// cipher is a function that returns the OpenSSL cipher, key and iv are sizes in bytes, and mode 1
// means padded. ECB cases have iv 0, which becomes a null pointer in the call.
struct CipherCase {
    const char* what;
    unsigned long alg;
    const EVP_CIPHER* (*cipher)();
    size_t key;
    size_t iv;
    int mode;
};

TEST_F(SimFlow, CardCipherEqualsOpenSsl)
{
    const CipherCase cases[] = {
        {"AES-128 ECB", 0x40002000, EVP_aes_128_ecb, 16, 0, 0},
        {"AES-128 CBC padded", 0x40002001, EVP_aes_128_cbc, 16, 16, 1},
        {"AES-192 CBC", 0x40002011, EVP_aes_192_cbc, 24, 16, 0},
        {"AES-256 ECB padded", 0x40002020, EVP_aes_256_ecb, 32, 0, 1},
        {"AES-256 CBC", 0x40002021, EVP_aes_256_cbc, 32, 16, 0},
        {"3DES 2-key ECB", 0x40002110, EVP_des_ede_ecb, 16, 0, 0},
        {"3DES 2-key CBC padded", 0x40002111, EVP_des_ede_cbc, 16, 8, 1},
        {"3DES 3-key ECB padded", 0x40002120, EVP_des_ede3_ecb, 24, 0, 1},
        {"3DES 3-key CBC", 0x40002121, EVP_des_ede3_cbc, 24, 8, 0},
    };
    for (const CipherCase& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes key(c.key), iv(c.iv, 0x3C);
        // The bytes all differ, so the two or three parts of a 3DES key differ too and the cipher
        // cannot shrink to single DES.
        for (size_t i = 0; i < key.size(); ++i)
            key[i] = (unsigned char)(i * 11 + 1);
        ASSERT_EQ(sk().CreateSessionKey(2, c.alg, key.data(), (int)key.size()), 0);
        // 2100 bytes in two pieces of at most 1024 and a final (a multiple of the block when unpadded).
        size_t total = c.mode ? 2100 : 2096;
        Bytes msg(total);
        for (size_t i = 0; i < total; ++i)
            msg[i] = (unsigned char)(i * 7);
        // Padding takes 2100 bytes to 2112 for AES and to 2104 for 3DES, whereas 2096 bytes stay
        // as they are.
        Bytes want = ref::cipher(c.cipher(), true, key, iv, msg, c.mode == 1);
        for (int dir = 0; dir < 2; ++dir) {
            // Decryption starts from OpenSSL's ciphertext and not from the card's own output, so
            // an error made the same way in both directions cannot cancel out.
            const Bytes& in = dir == 0 ? msg : want;
            const Bytes& expect = dir == 0 ? want : msg;
            // Started again for each direction, so that chaining begins from the IV and not from
            // the last block of the previous pass.
            ASSERT_EQ(sk().SymCryptInit(2, c.mode, iv.empty() ? nullptr : iv.data(), (int)iv.size()), 0);
            Bytes got;
            size_t at = 0;
            while (in.size() - at > 1024) {
                Bytes out(1024);
                int n = 1024;
                int rc = dir == 0 ? sk().SymEncryptUpdate(in.data() + at, 1024, out.data(), &n)
                                  : sk().SymDecryptUpdate(in.data() + at, 1024, out.data(), &n);
                ASSERT_EQ(rc, 0);
                // Appends n bytes and not 1024, since the card decides how much each update gives
                // back; only the joined result has to match.
                got.insert(got.end(), out.begin(), out.begin() + n);
                at += 1024;
            }
            Bytes out(2048);
            int n = (int)out.size();
            int rest = (int)(in.size() - at);
            int rc = dir == 0 ? sk().SymEncryptFinal(in.data() + at, rest, out.data(), &n)
                              : sk().SymDecryptFinal(in.data() + at, rest, out.data(), &n);
            ASSERT_EQ(rc, 0);
            got.insert(got.end(), out.begin(), out.begin() + n);
            EXPECT_EQ(got, expect) << (dir == 0 ? "encrypt" : "decrypt");
        }
    }
}

TEST_F(SimFlow, SessionKeysSaveLoadExportAndInfo)
{
    // The card picks this value, so the test learns it only by exporting it under key 4, whose
    // value it knows.
    ASSERT_EQ(sk().GenSessionKey(2, 0x40002020), 0);
    unsigned long alg = 0;
    ASSERT_EQ(sk().GetSessionKeyInfo(2, &alg), 0);
    EXPECT_EQ(alg, 0x40002020ul);
    // Export the random key wrapped under a key we know, to compare later.
    Bytes known(32, 0x61);
    ASSERT_EQ(sk().CreateSessionKey(4, 0x40002020, known.data(), 32), 0);
    unsigned char wrapped[64];
    int wl = sizeof wrapped;
    ASSERT_EQ(sk().SymExportSessionKey(4, 2, &alg, wrapped, &wl), 0);
    // The wrap adds 8 bytes to the 32-byte key.
    EXPECT_EQ(wl, 40);
    unsigned char value[40];
    int vl = sizeof value;
    ASSERT_EQ(Tavrik_SoftAESKeyUnwrap(known.data(), 32, wrapped, wl, value, &vl), 0);
    ASSERT_EQ(vl, 32);
    // Save into record 5, destroy, load back: the same key.
    ASSERT_EQ(sk().SymSaveSessionKey(2, 5), 0);
    ASSERT_EQ(sk().DestroySessionKey(2), 0);
    // 0x6A88 shows that the key is really gone, so the load below must get it from the record.
    EXPECT_EQ(sk().GetSessionKeyInfo(2, &alg), 0x6A88);
    ASSERT_EQ(sk().SymLoadSessionKey(2, 5), 0);
    Bytes block(16, 9), out(16);
    int n = 16;
    ASSERT_EQ(sk().SymCryptInit(2, 0, nullptr, 0), 0);
    ASSERT_EQ(sk().SymEncryptFinal(block.data(), 16, out.data(), &n), 0);
    EXPECT_EQ(out, ref::cipher(EVP_aes_256_ecb(), true, Bytes(value, value + 32), {}, block, false));
    // The saved record shows in the secret-key information.
    int count = 8;
    unsigned long algs[8];
    int bytes[8];
    ASSERT_EQ(pin().GetKeysInfo(3, &count, algs, bytes), 0);
    EXPECT_EQ(count, 8);
    // The list starts at record 3, so index 2 is record 5, the one just saved, and index 0 is
    // record 3, which is still unused.
    EXPECT_EQ(algs[2], 0x40002020ul);
    EXPECT_EQ(bytes[2], 1);
    EXPECT_EQ(algs[0], 0x4FFFFFFFul);
    ASSERT_EQ(sk().DestroyAllSessionKeys(), 0);
    // Key 4 had not been destroyed on its own, so this shows that the last command clears the
    // remaining keys too.
    EXPECT_EQ(sk().GetSessionKeyInfo(4, &alg), 0x6A88);
}

TEST_F(SimFlow, StateSurvivesARestart)
{
    ASSERT_EQ(verify(2, kUserPin), 0);
    ASSERT_EQ(asym().AsymGenKeypair(0x4400, 0x4500, 0x40001010, 0, 3), 0);
    struECCPublicBlob rec = export_pub<struECCPublicBlob>(0x4400);
    ASSERT_EQ(verify(1, "bad"), 0x63CE);
    Bytes key(16, 0x13);
    ASSERT_EQ(sk().CreateSessionKey(2, 0x40002000, key.data(), 16), 0);
    ASSERT_EQ(sk().SymSaveSessionKey(2, 6), 0);

    std::string text = vtoken::serialize_state(dev.card->state());
    // Neither PIN appears in the state file; only the proof keys do.
    EXPECT_EQ(text.find(to_hex(Bytes(kUserPin.begin(), kUserPin.end()))), std::string::npos);
    vtoken::CardState loaded;
    std::string error;
    ASSERT_TRUE(vtoken::parse_state(text, loaded, error)) << error;
    // Replaces the card with one built only from the parsed text, so anything missing from the
    // state file is lost here, as in a real restart.
    dev.card.reset(new vtoken::Card(loaded));
    dev.card->power_on();
    // The old channel keys belong to the replaced card, so the host side drops them as well.
    dev.set_sm_keys(nullptr, nullptr);

    EXPECT_EQ(tries_left(1), 14);
    Bytes h = ref::digest(EVP_sha256(), {'z'});
    Bytes sig(132);
    int n = (int)sig.size();
    // The private key is present but the login is not part of the saved state, so signing is
    // refused until the PIN is verified again.
    EXPECT_EQ(asym().AsymSign(0x4500, 0x40000013, h.data(), 32, sig.data(), &n), 0x6982);  // a new session
    ASSERT_EQ(verify(2, kUserPin), 0);
    ref::Key k = ref::ec_public(rec);
    EXPECT_TRUE(ref::ecdsa_verify(k.k, h, sign(0x4500, 0x40000013, h)));
    ASSERT_EQ(sk().SymLoadSessionKey(2, 6), 0);
    ASSERT_EQ(sk().SymCryptInit(2, 0, nullptr, 0), 0);
    Bytes out(16);
    n = 16;
    ASSERT_EQ(sk().SymEncryptFinal(h.data(), 16, out.data(), &n), 0);
    // The first 16 bytes of the digest serve as a test block, and the loaded key must encrypt them
    // as the original value does.
    EXPECT_EQ(out, ref::cipher(EVP_aes_128_ecb(), true, key, {}, Bytes(h.begin(), h.begin() + 16), false));
}

TEST_F(SimFlow, PublicImportsExportsAndSessionKeysUnderRsa)
{
    ASSERT_EQ(verify(2, kUserPin), 0);
    // Plain import of an OpenSSL public key; the card verifies OpenSSL's signature.
    ref::Key theirs(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", (size_t)1024));
    Bytes priv_record = ref::rsa_private_record(theirs.k, 1024);
    struRSAPublicBlob pub;
    memset(&pub, 0, sizeof pub);
    pub.BitLen = 1024;
    // A 1024-bit modulus goes into the last 128 bytes of the 256-byte field, as rsa_public reads
    // it.
    ref::put_bn(theirs.k, OSSL_PKEY_PARAM_RSA_N, pub.Modulus + 128, 128);
    ref::put_bn(theirs.k, OSSL_PKEY_PARAM_RSA_E, pub.PublicExponent, 4);
    ASSERT_EQ(asym().AsymImportPub(0x4403, 0x40001000, 0, 3, (unsigned char*)&pub, sizeof pub), 0);
    // The card works with a big-endian length while the caller's record is in host order; the
    // import must not leave the caller's copy converted.
    EXPECT_EQ(pub.BitLen, 1024u);
    Bytes h = ref::digest(EVP_sha1(), {'v'});
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, theirs.k, nullptr);
    Bytes sig(128);
    size_t sl = sig.size();
    ASSERT_TRUE(EVP_PKEY_sign_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
                EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha1()) > 0 &&
                EVP_PKEY_sign(ctx, sig.data(), &sl, h.data(), h.size()) > 0);
    EVP_PKEY_CTX_free(ctx);
    // The SHA-1 id goes with a 20-byte digest, and the signature is one modulus long, 128 bytes.
    EXPECT_EQ(asym().AsymVerify(0x4403, h.data(), 20, 0x40000011, sig.data(), (int)sl), 0);
    // The card encrypts to it; OpenSSL's private key decrypts.
    Bytes msg = {1, 2, 3};
    unsigned char ct[256];
    int n = sizeof ct;
    ASSERT_EQ(asym().AsymPublicEncryption(0x4403, msg.data(), 3, ct, &n), 0);
    ASSERT_EQ(n, 128);
    ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, theirs.k, nullptr);
    Bytes pt(128);
    size_t pl = pt.size();
    ASSERT_TRUE(EVP_PKEY_decrypt_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
                EVP_PKEY_decrypt(ctx, pt.data(), &pl, ct, (size_t)n) > 0);
    EVP_PKEY_CTX_free(ctx);
    EXPECT_EQ(Bytes(pt.begin(), pt.begin() + (long)pl), msg);

    // A session key exported to that key: OpenSSL recovers the value the card ciphers with.
    Bytes value(24, 0x5D);
    ASSERT_EQ(sk().CreateSessionKey(3, 0x40002121, value.data(), 24), 0);
    unsigned long alg = 0;
    n = sizeof ct;
    ASSERT_EQ(asym().AsymExportSessionKey(3, 0x4403, &alg, ct, &n), 0);
    EXPECT_EQ(alg, 0x40002121ul);
    ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, theirs.k, nullptr);
    // Set back to the full buffer size, because the earlier decryption left the length of its
    // 3-byte result here.
    pl = pt.size();
    ASSERT_TRUE(EVP_PKEY_decrypt_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
                EVP_PKEY_decrypt(ctx, pt.data(), &pl, ct, (size_t)n) > 0);
    EVP_PKEY_CTX_free(ctx);
    // The comparison includes the length, so the 24 key bytes must come back alone, with no
    // algorithm id or filler.
    EXPECT_EQ(Bytes(pt.begin(), pt.begin() + (long)pl), value);

    // A session key encrypted by OpenSSL to the card's own key pair.
    ASSERT_EQ(asym().AsymGenKeypair(0x4404, 0x4504, 0x40001000, 0, 3), 0);
    ref::Key card_key = ref::rsa_public(export_pub<struRSAPublicBlob>(0x4404));
    Bytes aes(16, 0x6E);
    Bytes enc = ref::rsa_encrypt(card_key.k, aes);
    // The opposite direction: the card decrypts with its private file 0x4504 and keeps the result
    // as session key 2. The host learns of success only through the encryption below.
    ASSERT_EQ(asym().AsymImportSessionKey(2, 0x4504, 0x40002000, enc.data(), (int)enc.size()), 0);
    ASSERT_EQ(sk().SymCryptInit(2, 0, nullptr, 0), 0);
    Bytes block(16, 0x0F), out(16);
    n = 16;
    ASSERT_EQ(sk().SymEncryptFinal(block.data(), 16, out.data(), &n), 0);
    EXPECT_EQ(out, ref::cipher(EVP_aes_128_ecb(), true, aes, {}, block, false));

    // Wrapped public import and export round trip under a session key.
    Bytes kek(32, 0x71);
    ASSERT_EQ(sk().CreateSessionKey(4, 0x40002020, kek.data(), 32), 0);
    struECCPublicBlob ec;
    memset(&ec, 0, sizeof ec);
    ASSERT_EQ(asym().AsymGenKeypair(0x4405, 0x4505, 0x40001010, 0, 3), 0);
    unsigned char wrapped[256];
    int wl = sizeof wrapped, o1 = -1, o2 = -1;
    ASSERT_EQ(asym().AsymWrapExportPub(4, 0x4405, &alg, &o1, &o2, wrapped, &wl), 0);
    // The 144-byte record plus the 8 bytes added by the wrap.
    EXPECT_EQ(wl, 152);
    unsigned char rec[152];
    int rl = sizeof rec;
    ASSERT_EQ(Tavrik_SoftAESKeyUnwrap(kek.data(), 32, wrapped, wl, rec, &rl), 0);
    // Hex 00000100 is 256, the bit length of P-256; a record in little-endian order would start
    // with 00010000.
    EXPECT_EQ(to_hex(Bytes(rec, rec + 4)), "00000100");  // big-endian on the card
    ASSERT_EQ(asym().AsymWrapImportPub(4, 0x4406, 0x40001010, 0, 3, wrapped, wl), 0);
    struECCPublicBlob a = export_pub<struECCPublicBlob>(0x4405), b = export_pub<struECCPublicBlob>(0x4406);
    // Compares the complete records byte for byte, so the unused leading bytes of the fields must
    // match as well.
    EXPECT_EQ(memcmp(&a, &b, sizeof a), 0);
}

TEST_F(SimFlow, InternalAuthenticationAndFastAgreement)
{
    Bytes data = {1, 2, 3, 4, 5, 6, 7, 8};
    unsigned char out[32];
    int n = sizeof out;
    ASSERT_EQ(pin().InternalAuth(data.data(), 8, out, &n), 0);
    // The expected answer is a CMAC over the 8 bytes under the device key set at formatting.
    // Building the vector from n checks the reply length too.
    EXPECT_EQ(Bytes(out, out + n), ref::cmac256(device_key(), data));

    ref::Key host(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521"));
    unsigned char priv[68], pub[136];
    ref::put_bn(host.k, OSSL_PKEY_PARAM_PRIV_KEY, priv, 68);
    ASSERT_EQ(zumi_static_host_key_from(priv, priv, pub), 0);
    Bytes kek(16);
    int kl = 16;
    // Passing a key pair instead of the two null pointers used elsewhere makes the agreement use
    // this host key. The 0x40002000 id is AES-128, hence a 16-byte result.
    ASSERT_EQ(zumi_kas_session_key(&dev, 1, 0x40002000, kek.data(), &kl, priv, pub), 0);
    ASSERT_EQ(kl, 16);
    // The card holds the same key: a key wrapped under it imports.
    Bytes value(32, 0x2B);
    Bytes wrapped = ref::aes_key_wrap(kek, value);
    EXPECT_EQ(sk().SymImportSessionKey(1, 2, 0x40002020, wrapped.data(), (int)wrapped.size()), 0);
    // The unchanged blob was accepted just before, so the refusal comes from this one bit and
    // shows that the first import really checked the key.
    wrapped[3] ^= 1;
    EXPECT_EQ(sk().SymImportSessionKey(1, 2, 0x40002020, wrapped.data(), (int)wrapped.size()), 0x6A80);
}

}  // namespace
