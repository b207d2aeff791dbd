// PIN, asymmetric-key and session-key commands on a recording device: the
// exact command bytes, the reply layouts and the result codes, malformed
// card replies included.
#include "card/zumi_asym.h"
#include "card/zumi_file.h"
#include "card/zumi_pin.h"
#include "card/zumi_sessionkey.h"

#include "test_device.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace {

using namespace cmds2;

// The cast wraps modulo 256, so seq(16, 0xA0) gives A0 to AF and the default start gives 01, 02
// and so on. Bytes that all differ make a shifted or truncated copy show up in a comparison.
Bytes seq(size_t n, int start = 1)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = (unsigned char)(start + i);
    return b;
}

// GoogleTest builds a new fixture for each test, so the recorded commands and queued answers of
// one test do not reach the next. Within a test they do pile up, which is why the loops clear
// dev.sent between cases.
class Cmds : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The two keys share no byte (40 to 5F against 80 to 9F), so a command encrypted under the
        // wrong one would not decrypt in unwrap.
        for (int i = 0; i < 32; ++i) {
            enc[i] = (unsigned char)(0x40 + i);
            mac[i] = (unsigned char)(0x80 + i);
        }
        dev.set_sm_keys(enc, mac);
    }

    // The plain data of a wrapped command (AES-256-CBC, zero IV, PKCS#7, MAC after).
    Bytes unwrap(const Bytes& cmd) const
    {
        // A short command has its one-byte length at offset 4 and its body at 5. A zero there,
        // with more than 7 bytes in all, marks the extended form: 00 01 10 means a body of 0x110 =
        // 272 bytes starting at offset 7.
        size_t at = 5, lc = cmd[4];
        if (cmd[4] == 0 && cmd.size() > 7) {
            lc = (size_t)(cmd[5] << 8 | cmd[6]);
            at = 7;
        }
        // The last 16 bytes of the body are the MAC, so a smaller length could not be a wrapped
        // command. The MAC is cut off below and its value is not checked here.
        EXPECT_GE(lc, 16u);
        Bytes cipher(cmd.begin() + (long)at, cmd.begin() + (long)(at + lc - 16));
        // A body that is just the MAC carried no plain data, and decrypting nothing would fail on
        // the missing padding block.
        if (cipher.empty())
            return {};
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        unsigned char iv[16] = {0};
        // The spare block is there because OpenSSL asks for room for the input plus one cipher
        // block in a decrypt update.
        Bytes out(cipher.size() + 16);
        int n1 = 0, n2 = 0;
        // The final step checks the PKCS#7 padding, so a wrong key or a damaged body nearly always
        // shows up as a failure here. It writes after the n1 bytes already produced, and n1 + n2
        // is the length without padding.
        bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, enc, iv) &&
                  EVP_DecryptUpdate(ctx, out.data(), &n1, cipher.data(), (int)cipher.size()) &&
                  EVP_DecryptFinal_ex(ctx, out.data() + n1, &n2);
        EVP_CIPHER_CTX_free(ctx);
        EXPECT_TRUE(ok);
        out.resize((size_t)(n1 + n2));
        return out;
    }

    unsigned char enc[32], mac[32];
    test_device dev;
};

struct Case {
    const char* what;
    // The device and the switch are parameters, not captures, so one table row can be run against
    // whatever device and setting the test chooses.
    std::function<int(device_base*, int sm)> call;
    std::string bytes;  // the command sent with the switch off
};

// Pins the plain wire form: CLA INS P1 P2, then the length and data if there are any, then Le if a
// reply is expected. A change to one of these strings is a change of what the card receives.
TEST_F(Cmds, ExactCommandBytesSwitchOff)
{
    // These are static so that the lambdas in the table can use them without a capture. The cases
    // therefore share one output buffer and one length.
    static const Bytes proof = seq(16, 0xA0);
    static const Bytes cryptogram = seq(32, 0x10);
    static const Bytes iv = seq(16, 0x30);
    static unsigned char out[4096];
    static int length;
    static unsigned long alg;
    static int o1, o2;
    const Case cases[] = {
        {"GET CHALLENGE 16", [](device_base* d, int sm) { return zumiapi_pinmgr(d, sm).GetChallenge(16, out); },
         "0084000010"},
        {"random 1024, extended Le", [](device_base* d, int sm) { return zumiapi_pinmgr(d, sm).GenRandom(1024, out); },
         "00840100000400"},
        {"EXTERNAL AUTHENTICATE key 1",
         [](device_base* d, int sm) { return zumiapi_pinmgr(d, sm).DeviceAuth(1, cryptogram.data(), 32); },
         "0082000120" + to_hex(cryptogram)},
        {"VERIFY PIN 2", [](device_base* d, int sm) { return zumiapi_pinmgr(d, sm).VerifyPin(2, 0, proof.data(), 16); },
         "0020000210" + to_hex(proof)},
        {"INTERNAL AUTHENTICATE",
         [](device_base* d, int sm) {
             // length goes in as the capacity of out and may come back as the size of the reply,
             // so each case that passes it sets it again first. A value left from the case before
             // could be 0.
             length = sizeof out;
             return zumiapi_pinmgr(d, sm).InternalAuth(proof.data(), 8, out, &length);
         },
         "0088000208A0A1A2A3A4A5A6A700"},
        {"PIN info",
         [](device_base* d, int sm) {
             // The caller may pass null for every output. The PIN number goes into P2 and the
             // closing 00 is Le.
             return zumiapi_pinmgr(d, sm).GetPinInfo(2, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                     nullptr);
         },
         "8032000200"},
        {"secret-key info, key 3, count 8",
         [](device_base* d, int sm) {
             // The room for records is also sent to the card: count 8 becomes P1 = 08, next to key
             // 3 in P2.
             int count = 8;
             unsigned long a[8];
             int b[8];
             return zumiapi_pinmgr(d, sm).GetKeysInfo(3, &count, a, b);
         },
         "8032080300"},
        {"CLEAR SECURE STATE", [](device_base* d, int sm) { return zumiapi_pinmgr(d, sm).ClearSecureState(0, 0); },
         "80350000"},
        {"generate key pair",
         [](device_base* d, int sm) {
             // The body is two key ids, the algorithm and one byte for each option: 2 + 2 + 4 + 1
             // + 1 = 10, hence 0A. The 00 after it is Le, not data.
             return zumiapi_keypairmgr(d, sm).AsymGenKeypair(0x4400, 0x4500, 0x40001001, 0, 3);
         },
         "808100000A4400450040001001000300"},
        {"sign hash: six bytes whatever the caller holds",
         [](device_base* d, int sm) {
             // The body is the key id followed by four zero bytes where AsymSign puts its
             // algorithm. P1 is 00 here and 01 for AsymSign.
             length = sizeof out;
             return zumiapi_keypairmgr(d, sm).AsymSignHash(0x4500, out, &length);
         },
         "8089000006450000000000"
         "00"},
        {"sign",
         [](device_base* d, int sm) {
             // The length 0x16 is 2 for the key id, 4 for the algorithm and 16 for the data.
             length = sizeof out;
             return zumiapi_keypairmgr(d, sm).AsymSign(0x4500, 0x40000013, proof.data(), 16, out, &length);
         },
         "8089010016450040000013" + to_hex(proof) + "00"},
        {"verify has no Le",
         [](device_base* d, int sm) {
             // The first buffer gets a two-byte length in front, 0002 before A0A1, because the
             // second follows directly and the card could not otherwise tell where one ends. In
             // all 2 + 4 + 2 + 2 + 3 = 13, or 0D.
             return zumiapi_keypairmgr(d, sm).AsymVerify(0x4400, proof.data(), 2, 0x40000011, proof.data(), 3);
         },
         "808A01000D440040000011"
         "0002A0A1A0A1A2"},
        {"verify hash has Le",
         [](device_base* d, int sm) { return zumiapi_keypairmgr(d, sm).AsymVerifyHash(0x4400, proof.data(), 2); },
         "808A00000A44000000000000"
         "02A0A100"},
        {"wrapped private import",
         [](device_base* d, int sm) {
             // The first argument, 1, travels in P2 and not in the body. The body holds both key
             // ids, the algorithm, the two options and 8 data bytes, 18 in all, and no Le follows.
             return zumiapi_keypairmgr(d, sm).AsymWrapImportPri(1, 0x4500, 0x4400, 0x40001010, 0, 3, proof.data(), 8);
         },
         "80830001124500440040001010000"
         "3A0A1A2A3A4A5A6A7"},
        {"private decryption",
         [](device_base* d, int sm) {
             // Private decryption and public encryption share INS 87 and differ in P1: 00 for
             // private, 01 for public. The raw operations split INS 88 the same way.
             length = sizeof out;
             return zumiapi_keypairmgr(d, sm).AsymPrivateDecryption(0x4500, proof.data(), 4, out, &length);
         },
         "8087000006"
         "4500A0A1A2A3"
         "00"},
        {"raw public operation",
         [](device_base* d, int sm) {
             length = sizeof out;
             return zumiapi_keypairmgr(d, sm).AsymPublicOperation(0x4400, proof.data(), 2, out, &length);
         },
         "8088010004"
         "4400A0A1"
         "00"},
        {"wrapped public export",
         [](device_base* d, int sm) {
             // Wrapped and plain public export share INS 84. The wrapped form sends P1 00 with the
             // first argument in P2, and the plain one P1 01 with P2 00.
             length = sizeof out;
             return zumiapi_keypairmgr(d, sm).AsymWrapExportPub(1, 0x4400, &alg, &o1, &o2, out, &length);
         },
         "80840001024400"
         "00"},
        {"session key under an asymmetric key",
         [](device_base* d, int sm) {
             // The algorithm stands between the key id and the data: 2 + 4 + 4 = 10, or 0A. An
             // import returns no data, so there is no Le, unlike the matching export.
             return zumiapi_keypairmgr(d, sm).AsymImportSessionKey(2, 0x4500, 0x40002001, proof.data(), 4);
         },
         "808500020A"
         "4500"
         "40002001"
         "A0A1A2A3"},
        {"wrapped public import",
         [](device_base* d, int sm) {
             return zumiapi_keypairmgr(d, sm).AsymWrapImportPub(1, 0x4400, 0x40001010, 0, 3, proof.data(), 4);
         },
         "808200010C"
         "4400"
         "40001010"
         "0003"
         "A0A1A2A3"},
        {"plain public export",
         [](device_base* d, int sm) {
             // Key id 4401 is used here so that both bytes of the id are seen to be taken from the
             // argument.
             length = sizeof out;
             return zumiapi_keypairmgr(d, sm).AsymExportPub(0x4401, &alg, &o1, &o2, out, &length);
         },
         "80840100024401"
         "00"},
        {"wrapped private export",
         [](device_base* d, int sm) {
             length = sizeof out;
             return zumiapi_keypairmgr(d, sm).AsymWrapExportPri(1, 0x4500, &alg, &o1, &o2, out, &length);
         },
         "808B0001024500"
         "00"},
        {"session key export under an asymmetric key",
         [](device_base* d, int sm) {
             length = sizeof out;
             return zumiapi_keypairmgr(d, sm).AsymExportSessionKey(2, 0x4400, &alg, out, &length);
         },
         "80860002024400"
         "00"},
        {"public encryption",
         [](device_base* d, int sm) {
             length = sizeof out;
             return zumiapi_keypairmgr(d, sm).AsymPublicEncryption(0x4400, proof.data(), 3, out, &length);
         },
         "8087010005"
         "4400A0A1A2"
         "00"},
        {"raw private operation",
         [](device_base* d, int sm) {
             length = sizeof out;
             return zumiapi_keypairmgr(d, sm).AsymPrivateOperation(0x4500, proof.data(), 2, out, &length);
         },
         "8088000004"
         "4500A0A1"
         "00"},
        {"encrypt update",
         [](device_base* d, int sm) {
             length = sizeof out;
             return zumiapi_sessionkeymgr(d, sm).SymEncryptUpdate(proof.data(), 16, out, &length);
         },
         "8064000010" + to_hex(proof) + "00"},
        {"cipher init with a vector",
         [](device_base* d, int sm) { return zumiapi_sessionkeymgr(d, sm).SymCryptInit(2, 0, iv.data(), 16); },
         "8063000210" + to_hex(iv)},
        {"random 8", [](device_base* d, int sm) { return zumiapi_pinmgr(d, sm).GenRandom(8, out); }, "0084010008"},
        {"generate session key",
         [](device_base* d, int sm) { return zumiapi_sessionkeymgr(d, sm).GenSessionKey(2, 0x40002001); },
         "801300020440002001"},
        {"create session key",
         [](device_base* d, int sm) {
             // The four algorithm bytes count towards the length: 4 + 16 = 20, or 14 in hex.
             return zumiapi_sessionkeymgr(d, sm).CreateSessionKey(2, 0x40002000, proof.data(), 16);
         },
         "8014000214"
         "40002000" +
             to_hex(proof)},
        {"session key info",
         [](device_base* d, int sm) { return zumiapi_sessionkeymgr(d, sm).GetSessionKeyInfo(2, &alg); }, "8017000200"},
        {"destroy one", [](device_base* d, int sm) { return zumiapi_sessionkeymgr(d, sm).DestroySessionKey(2); },
         "80150002"},
        {"destroy all", [](device_base* d, int sm) { return zumiapi_sessionkeymgr(d, sm).DestroyAllSessionKeys(); },
         "80150100"},
        {"wrapped import",
         [](device_base* d, int sm) {
             // Both small arguments go into the header, the first in P1 and the second in P2. The
             // values 1 and 2 differ so that a swap would be noticed. In save and load it is the
             // second argument that goes into P1.
             return zumiapi_sessionkeymgr(d, sm).SymImportSessionKey(1, 2, 0x40002001, proof.data(), 16);
         },
         "8061010214"
         "40002001" +
             to_hex(proof)},
        {"wrapped export",
         [](device_base* d, int sm) {
             length = sizeof out;
             return zumiapi_sessionkeymgr(d, sm).SymExportSessionKey(1, 2, &alg, out, &length);
         },
         "8062010200"},
        {"save", [](device_base* d, int sm) { return zumiapi_sessionkeymgr(d, sm).SymSaveSessionKey(2, 5); },
         "80180502"},
        {"load", [](device_base* d, int sm) { return zumiapi_sessionkeymgr(d, sm).SymLoadSessionKey(2, 7); },
         "80190702"},
        {"cipher init, no vector",
         [](device_base* d, int sm) { return zumiapi_sessionkeymgr(d, sm).SymCryptInit(2, 1, nullptr, 0); },
         "80630102"},
        {"encrypt final, no data",
         [](device_base* d, int sm) {
             // With no data the length byte is left out altogether, so the last 00 is Le and not a
             // length of zero.
             length = sizeof out;
             return zumiapi_sessionkeymgr(d, sm).SymEncryptFinal(nullptr, 0, out, &length);
         },
         "8065000000"},
        {"decrypt update",
         [](device_base* d, int sm) {
             length = sizeof out;
             return zumiapi_sessionkeymgr(d, sm).SymDecryptUpdate(proof.data(), 16, out, &length);
         },
         "8066000010" + to_hex(proof) + "00"},
        {"decrypt final with data",
         [](device_base* d, int sm) {
             length = sizeof out;
             return zumiapi_sessionkeymgr(d, sm).SymDecryptFinal(proof.data(), 16, out, &length);
         },
         "8067000010" + to_hex(proof) + "00"},
        {"ephemeral key",
         [](device_base* d, int sm) {
             // The record can stay uninitialised because just the command is looked at: four
             // algorithm bytes and one option byte, then Le.
             struECCPublicBlob b;
             return zumiapi_sessionkeymgr(d, sm).SessionKASGenerateEphemeral(0x40001011, 0, &b);
         },
         "80120000054000101100"
         "00"},
    };
    // The result of the call is ignored on purpose. A bare 9000 is too short a reply for several
    // of these commands, which then report an error although the command they sent is right.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dev.sent.clear();
        // An answer that a failed case did not use up would otherwise be handed to the next one.
        dev.answers.clear();
        dev.answer("9000");
        c.call(&dev, 0);
        // Exactly one exchange per call. ASSERT also ends the test here, so that the last command
        // is not read when nothing was sent.
        ASSERT_EQ(dev.sent.size(), 1u);
        std::string want;
        for (char ch : c.bytes)
            if (ch != ' ')
                want += ch;
        EXPECT_EQ(dev.last(), want);
    }
}

// With the switch on, wrapping shows in the class byte, where bit 04 is set: 00 becomes 04 and 80
// becomes 84. The rows marked false must keep their plain class byte even though sm is 1.
TEST_F(Cmds, SwitchOnWrapsTheGetClaCommandsOnly)
{
    // These are plain locals because the lambdas here capture by reference and run before the test
    // returns.
    const Bytes proof = seq(16, 0xA0);
    unsigned char out[64];
    struct Wrapped {
        const char* what;
        std::function<int()> call;
        const char* head;  // CLA INS P1 P2 as sent
        bool wrapped;
    };
    int length = 0;
    const Wrapped cases[] = {
        {"VERIFY", [&] { return zumiapi_pinmgr(&dev, 1).VerifyPin(2, 0, proof.data(), 16); }, "04200002", true},
        {"GET CHALLENGE never", [&] { return zumiapi_pinmgr(&dev, 1).GetChallenge(16, out); }, "00840000", false},
        {"EXTERNAL AUTHENTICATE never", [&] { return zumiapi_pinmgr(&dev, 1).DeviceAuth(1, out, 32); }, "00820001",
         false},
        {"CLEAR SECURE STATE", [&] { return zumiapi_pinmgr(&dev, 1).ClearSecureState(0, 0); }, "84350000", true},
        {"key pair generation",
         [&] { return zumiapi_keypairmgr(&dev, 1).AsymGenKeypair(0x4400, 0x4500, 0x40001001, 0, 3); }, "84810000",
         true},
        {"signing",
         [&] {
             // The capacity has to be set inside the lambda, since wrapped cases are called twice
             // and the first call may have changed it.
             length = sizeof out;
             return zumiapi_keypairmgr(&dev, 1).AsymSign(0x4500, 0, proof.data(), 16, out, &length);
         },
         "84890100", true},
        {"session key", [&] { return zumiapi_sessionkeymgr(&dev, 1).GenSessionKey(2, 0x40002001); }, "84130002", true},
        {"cipher init never", [&] { return zumiapi_sessionkeymgr(&dev, 1).SymCryptInit(2, 1, proof.data(), 16); },
         "80630102", false},
        {"cipher update never",
         [&] {
             length = sizeof out;
             return zumiapi_sessionkeymgr(&dev, 1).SymEncryptUpdate(proof.data(), 16, out, &length);
         },
         "80640000", false},
    };
    for (const Wrapped& c : cases) {
        SCOPED_TRACE(c.what);
        dev.sent.clear();
        dev.answer("9000");
        c.call();
        ASSERT_EQ(dev.sent.size(), 1u);
        // Only the header is compared, as the rest of a wrapped command is ciphertext and MAC.
        EXPECT_EQ(to_hex(Bytes(dev.sent[0].begin(), dev.sent[0].begin() + 4)), c.head);
        if (!c.wrapped)
            continue;
        // The wrapped body carries the plain data.
        dev.sent.clear();
        // The device needs a fresh answer for each call, so the second run queues its own.
        dev.answer("9000");
        c.call();
        Bytes cmd = dev.sent[0];
        // The smallest wrapped command that passes has 4 header bytes, 1 length byte and the
        // 16-byte MAC, 21 in all.
        EXPECT_GE(cmd.size(), 4u + 1u + 16u);
    }
    // The plain data inside the wrapped VERIFY is the proof.
    dev.sent.clear();
    dev.answer("9000");
    zumiapi_pinmgr(&dev, 1).VerifyPin(2, 0, proof.data(), 16);
    // The 16 proof bytes fill a whole block, so PKCS#7 adds a second one that unwrap must strip
    // again.
    EXPECT_EQ(unwrap(dev.sent[0]), proof);
}

// These calls pass sm = 0 and still have to go out with class 84: for them the switch makes no
// difference. Their data is compared after decryption, which also shows that wrapping leaves the
// plain layout alone.
TEST_F(Cmds, FixedSecureClaCommandsAreAlwaysWrapped)
{
    struAccessControl ff{0xFF};
    const Bytes proof = seq(16, 0xA0);
    const char* new_pin = "12345678";
    struct Fixed {
        const char* what;
        std::function<int()> call;
        const char* head;
        std::string plain;
    };
    const Fixed cases[] = {
        {"install PIN 2",
         [&] {
             // The plain record has a fixed size of 44 bytes: number, algorithm (4), tries, the
             // type byte twice, a 32-byte value field, two access bytes and two flags. The 8 PIN
             // bytes are followed by 24 zero bytes, so the access bytes stay at the same offset
             // for any value length.
             return zumiapi_pinmgr(&dev, 0).InstallKey(2, 0x40002000, 10, ZUMI_KEY_TYPE_PIN,
                                                       (const unsigned char*)new_pin, 8, &ff, &ff, 1, 1, 0);
         },
         "84310000",
         "024000200"
         "00A8282" +
             to_hex(Bytes(new_pin, new_pin + 8)) + std::string(48, '0') + "FFFF0101"},
        {"install secret key: type 84, no tries, options 0",
         [&] {
             // Here the value has 16 bytes, so 16 zeros fill the field. The type byte is again
             // written twice, as 84 84.
             return zumiapi_pinmgr(&dev, 0).InstallKey(3, 0x4FFFFFFF, 0, ZUMI_KEY_TYPE_SECRET, proof.data(), 16, &ff,
                                                       &ff, 0, 0, 0);
         },
         "84310000", "034FFFFFFF008484" + to_hex(proof) + std::string(32, '0') + "FFFF0000"},
        {"CHANGE PIN: proof then the new value",
         [&] { return zumiapi_pinmgr(&dev, 0).ChangePin(2, 0, proof.data(), 16, (const unsigned char*)new_pin, 8); },
         "84330002", to_hex(proof) + to_hex(Bytes(new_pin, new_pin + 8))},
        {"UNBLOCK PIN",
         [&] { return zumiapi_pinmgr(&dev, 0).UnblockPin(2, 1, proof.data(), 16, (const unsigned char*)new_pin, 8); },
         "84340102", to_hex(proof) + to_hex(Bytes(new_pin, new_pin + 8))},
        {"UNLOAD PIN: INS 34, P1 02",
         [&] { return zumiapi_pinmgr(&dev, 0).UnloadPin(2, (const unsigned char*)new_pin, 8); }, "84340202",
         to_hex(Bytes(new_pin, new_pin + 8))},
    };
    // The proof and the new PIN lie back to back with no length between them, so their order is
    // all that tells them apart. UNBLOCK and UNLOAD share INS 34, and only P1 separates them: 01
    // comes from the caller, 02 is set by UnloadPin itself.
    for (const Fixed& c : cases) {
        SCOPED_TRACE(c.what);
        dev.sent.clear();
        dev.answer("9000");
        EXPECT_EQ(c.call(), 0);
        ASSERT_EQ(dev.sent.size(), 1u);
        EXPECT_EQ(to_hex(Bytes(dev.sent[0].begin(), dev.sent[0].begin() + 4)), c.head);
        EXPECT_EQ(to_hex(unwrap(dev.sent[0])), c.plain);
    }
}

// The value field holds 32 bytes. A value of 40 is refused with 2 before anything is sent, and 32,
// the largest that fits, needs no zero fill.
TEST_F(Cmds, InstallRefusesAValueLongerThanItsField)
{
    struAccessControl ff{0xFF};
    Bytes value = seq(40);
    EXPECT_EQ(zumiapi_pinmgr(&dev, 0).InstallKey(3, 0x40002020, 0, ZUMI_KEY_TYPE_SECRET, value.data(), 40, &ff, &ff, 0,
                                                 0, 0),
              2);
    EXPECT_TRUE(dev.sent.empty());
    dev.answer("9000");
    EXPECT_EQ(zumiapi_pinmgr(&dev, 0).InstallKey(3, 0x40002020, 0, ZUMI_KEY_TYPE_SECRET, value.data(), 32, &ff, &ff, 0,
                                                 0, 0),
              0);
    EXPECT_EQ(dev.sent.size(), 1u);
}

// Three kinds of failure stay distinct: a reply of the wrong length gives 3, a status word from
// the card is returned as it is, and a reply too short to hold a status word gives 0x8005.
TEST_F(Cmds, ChallengeReplyMustHaveTheAskedLength)
{
    struct R {
        const char* reply;
        int rc;
    };
    const R cases[] = {
        {"000102030405060708090A0B0C0D0E0F9000", 0},
        {"00010203040506079000", 3},                    // shorter: never a success with unfilled bytes
        {"000102030405060708090A0B0C0D0E0F109000", 3},  // longer
        {"6A82", 0x6A82},
        {"90", 0x8005},
    };
    for (const R& c : cases) {
        SCOPED_TRACE(c.reply);
        // One byte more than asked for, and a fill of EE, so that a write past the 16 bytes is
        // seen as well as a partial write on failure.
        unsigned char out[17];
        memset(out, 0xEE, sizeof out);
        dev.answer(c.reply);
        EXPECT_EQ(zumiapi_pinmgr(&dev, 0).GetChallenge(16, out), c.rc);
        if (c.rc) {
            for (unsigned char b : out)
                EXPECT_EQ(b, 0xEE);
        } else {
            EXPECT_EQ(to_hex(Bytes(out, out + 16)), "000102030405060708090A0B0C0D0E0F");
            EXPECT_EQ(out[16], 0xEE);
        }
        // The first call has used up its answer. GenRandom has to follow the same length rule.
        dev.answer(c.reply);
        EXPECT_EQ(zumiapi_pinmgr(&dev, 0).GenRandom(16, out), c.rc);
    }
}

// The reply has 11 bytes: algorithm (4, big-endian), count, tries, two access bytes, two further
// bytes and the state. Fewer give 3.
TEST_F(Cmds, PinInfoReply)
{
    // Bits above the low 32 are set beforehand, to show that the whole variable is replaced and
    // not just its lower half.
    unsigned long alg = 0xFFFFFFFFFFFFul;
    int count = -1, tries = -1, b8 = -1, b9 = -1, state = -1;
    struAccessControl a1{0}, a2{0};
    dev.answer("40002000 0A 07 FF 11 00 00 01 9000");
    EXPECT_EQ(zumiapi_pinmgr(&dev, 0).GetPinInfo(2, &alg, &count, &tries, &a1, &a2, &b8, &b9, &state), 0);
    EXPECT_EQ(alg, 0x40002000ul);
    EXPECT_EQ(count, 10);
    EXPECT_EQ(tries, 7);
    EXPECT_EQ(a1.value, 0xFF);
    EXPECT_EQ(a2.value, 0x11);
    EXPECT_EQ(state, 1);
    dev.answer("40002000 0A 03 FF FF 00 00 01 EE EE 9000");  // longer: the rest is ignored
    EXPECT_EQ(zumiapi_pinmgr(&dev, 0).GetPinInfo(2, &alg, &count, &tries, &a1, &a2, &b8, &b9, &state), 0);
    EXPECT_EQ(tries, 3);
    tries = -1;
    dev.answer("40002000 0A 07 FF FF 00 00 9000");  // 10 bytes
    EXPECT_EQ(zumiapi_pinmgr(&dev, 0).GetPinInfo(2, &alg, &count, &tries, &a1, &a2, &b8, &b9, &state), 3);
    // The tries byte was present in the short reply, yet the output keeps its old value: the
    // length is checked before anything is stored.
    EXPECT_EQ(tries, -1);
    dev.answer("6A88");
    EXPECT_EQ(zumiapi_pinmgr(&dev, 0).GetPinInfo(2, &alg, &count, &tries, &a1, &a2, &b8, &b9, &state), 0x6A88);
}

// Each record is 11 bytes, but only the first 5 (algorithm and one byte) are read. A last record
// cut after those 5 still counts: {2, 5} is 27 bytes and gives 3 records. Cut to 4 bytes, it makes
// the whole reply an error.
TEST_F(Cmds, SecretKeyInfoRecords)
{
    std::string rec = "4FFFFFFF 01 FFFF00000000";
    struct R {
        int records;  // whole 11-byte records
        int tail;     // bytes of a last partial record
        int count_in;
        int rc;
        int count_out;
    };
    // Nine records for room of 8 fail instead of being cut to 8, and one record for room of 0
    // fails too. An empty reply is a success with count 0. The -1 entries are not compared.
    const R cases[] = {
        {8, 0, 8, 0, 8}, {9, 0, 8, 3, -1}, {2, 5, 8, 0, 3}, {2, 4, 8, 3, -1}, {0, 0, 8, 0, 0}, {1, 0, 0, 3, -1},
    };
    for (const R& c : cases) {
        SCOPED_TRACE(c.records * 100 + c.tail);
        std::string reply;
        for (int i = 0; i < c.records; ++i)
            reply += rec;
        std::string compact;
        for (char ch : reply)
            if (ch != ' ')
                compact += ch;
        // Two hex digits make a byte, so a tail of 5 takes all ten digits and a tail of 4 drops
        // the 01.
        compact += std::string("4FFFFFFF01").substr(0, (size_t)c.tail * 2);
        dev.answer(compact + "9000");
        int count = c.count_in;
        unsigned long algs[16] = {0};
        int bytes[16] = {0};
        EXPECT_EQ(zumiapi_pinmgr(&dev, 0).GetKeysInfo(3, &count, algs, bytes), c.rc);
        // On failure count must still hold the capacity the caller passed in.
        EXPECT_EQ(count, c.rc ? c.count_in : c.count_out);
        if (c.rc == 0 && c.count_out > 0) {
            // Checking the last record shows that the 11-byte step was right for all those before
            // it.
            EXPECT_EQ(algs[c.count_out - 1], 0x4FFFFFFFul);
            EXPECT_EQ(bytes[c.count_out - 1], 1);
        }
    }
}

// The caller holds BitLen in host order and the card wants it big-endian: 521 is 0x209 and goes
// out as 00000209. The change has to be made in the command, not in the caller's record.
TEST_F(Cmds, ImportPubTurnsTheBitLengthBigEndianOnTheWire)
{
    struECCPublicBlob rec;
    memset(&rec, 0, sizeof rec);
    rec.BitLen = 521;
    // 521 bits need 66 bytes, placed after two zero bytes in each coordinate. X and Y get
    // different values so that a swap would show.
    for (int i = 0; i < 66; ++i) {
        rec.X[2 + i] = (unsigned char)i;
        rec.Y[2 + i] = (unsigned char)(0x80 + i);
    }
    struECCPublicBlob before = rec;
    dev.answer("9000");
    EXPECT_EQ(zumiapi_keypairmgr(&dev, 0).AsymImportPub(0x4400, 0x40001011, 0, 3, (unsigned char*)&rec, 144), 0);
    Bytes cmd = dev.sent.back();
    // The body is key id (2), algorithm (4), two option bytes and the 144-byte record: 152, or 98
    // in hex. The first 17 bytes of the command therefore end with BitLen.
    ASSERT_EQ(cmd.size(), 5u + 152u);
    EXPECT_EQ(to_hex(Bytes(cmd.begin(), cmd.begin() + 17)), "80820100984400400010110003"
                                                            "00000209");
    EXPECT_EQ(memcmp(&rec, &before, sizeof rec), 0);
    // The 136 bytes from X onwards travel unchanged; only BitLen is reordered.
    EXPECT_EQ(memcmp(cmd.data() + 17, rec.X, 136), 0);

    struRSAPublicBlob rsa;
    memset(&rsa, 0, sizeof rsa);
    rsa.BitLen = 2048;
    dev.answer("9000");
    EXPECT_EQ(zumiapi_keypairmgr(&dev, 0).AsymImportPub(0x4400, 0x40001001, 0, 3, (unsigned char*)&rsa, 264), 0);
    cmd = dev.sent.back();
    // 8 + 264 = 272 does not fit in one length byte, so the extended form 00 01 10 is used. The
    // body then starts at offset 7 and BitLen at 7 + 8 = 15.
    EXPECT_EQ(to_hex(Bytes(cmd.begin(), cmd.begin() + 7)), "80820100000110");
    EXPECT_EQ(to_hex(Bytes(cmd.begin() + 15, cmd.begin() + 19)), "00000800");
}

// The reply starts with six bytes, the algorithm and one byte for each option, and the key record
// follows. AsymExportPub brings BitLen into host order, the reverse of what AsymImportPub does.
TEST_F(Cmds, ExportPubReply)
{
    Bytes record(144, 0);
    record[2] = 0x02;
    record[3] = 0x09;  // 521, big-endian on the card
    record[100] = 0x5A;
    Bytes reply = cat(cat(hex("40001011 00 03"), record), hex("9000"));
    unsigned char out[2048];
    unsigned long alg = 0xFFFFFFFF00000000ul;
    int o1 = -1, o2 = -1;
    int length = sizeof out;
    dev.answer(reply);
    EXPECT_EQ(zumiapi_keypairmgr(&dev, 0).AsymExportPub(0x4400, &alg, &o1, &o2, out, &length), 0);
    EXPECT_EQ(length, 144);
    EXPECT_EQ(alg, 0x40001011ul);
    EXPECT_EQ(o1, 0);
    EXPECT_EQ(o2, 3);
    unsigned bits;
    memcpy(&bits, out, 4);
    EXPECT_EQ(bits, 521u);
    EXPECT_EQ(out[100], 0x5A);

    // The wrapped form copies the record as it came.
    length = sizeof out;
    dev.answer(reply);
    EXPECT_EQ(zumiapi_keypairmgr(&dev, 0).AsymWrapExportPub(1, 0x4400, &alg, &o1, &o2, out, &length), 0);
    EXPECT_EQ(to_hex(Bytes(out, out + 4)), "00000209");

    // One byte less than the record needs. The call fails with 3 and leaves length alone; it does
    // not report the size needed.
    length = 143;
    dev.answer(reply);
    EXPECT_EQ(zumiapi_keypairmgr(&dev, 0).AsymExportPub(0x4400, &alg, &o1, &o2, out, &length), 3);
    EXPECT_EQ(length, 143);
    length = sizeof out;
    // Five bytes, one short of the part in front of the record.
    dev.answer("4000101100 9000");
    EXPECT_EQ(zumiapi_keypairmgr(&dev, 0).AsymExportPub(0x4400, &alg, &o1, &o2, out, &length), 3);
    EXPECT_EQ(length, (int)sizeof out);
}

// These replies carry four algorithm bytes before the data, which do not count towards length. An
// algorithm with nothing after it is a success of length 0.
TEST_F(Cmds, AlgorithmDataReplies)
{
    unsigned char out[8];
    memset(out, 0xEE, sizeof out);
    int length = sizeof out;
    dev.answer("40000013 9000");
    EXPECT_EQ(zumiapi_keypairmgr(&dev, 0).AsymSign(0x4500, 0, out, 1, out, &length), 0);
    EXPECT_EQ(length, 0);
    struct R {
        const char* reply;
        int rc;
        int length;
    };
    // With room for 8, a reply of 4 + 8 bytes just fits and 4 + 9 gives 3. In the failing rows the
    // 8 is the untouched capacity; in the second it is the size of the data.
    const R cases[] = {
        {"400000 9000", 3, 8},
        {"40000013 0102030405060708 9000", 0, 8},
        {"40000013 010203040506070809 9000", 3, 8},
        {"6982", 0x6982, 8},
    };
    for (const R& c : cases) {
        SCOPED_TRACE(c.reply);
        length = sizeof out;
        dev.answer(c.reply);
        EXPECT_EQ(zumiapi_keypairmgr(&dev, 0).AsymPrivateDecryption(0x4500, out, 1, out, &length), c.rc);
        EXPECT_EQ(length, c.length);
        unsigned long alg = 0;
        // The same replies go through AsymExportSessionKey, which must return the same codes
        // although it also hands out the algorithm.
        length = sizeof out;
        dev.answer(c.reply);
        EXPECT_EQ(zumiapi_keypairmgr(&dev, 0).AsymExportSessionKey(2, 0x4500, &alg, out, &length), c.rc);
    }
}

TEST_F(Cmds, SessionKeyReplies)
{
    unsigned long alg = 0xFFFFFFFF00000000ul;
    dev.answer("40002021 9000");
    EXPECT_EQ(zumiapi_sessionkeymgr(&dev, 0).GetSessionKeyInfo(2, &alg), 0);
    EXPECT_EQ(alg, 0x40002021ul);
    // A reply of 33 bytes is refused, and alg keeps the value from the good reply before it.
    dev.answer(cat(Bytes(33, 1), hex("9000")));
    EXPECT_EQ(zumiapi_sessionkeymgr(&dev, 0).GetSessionKeyInfo(2, &alg), 3);
    EXPECT_EQ(alg, 0x40002021ul);

    struECCPublicBlob b;
    memset(&b, 0, sizeof b);
    // The reply needs 4 + 144 = 148 bytes, so 147 is one short and the zeroed record stays zero.
    dev.answer(cat(Bytes(147, 7), hex("9000")));
    EXPECT_EQ(zumiapi_sessionkeymgr(&dev, 0).SessionKASGenerateEphemeral(0x40001011, 0, &b), 3);
    EXPECT_EQ(b.BitLen, 0u);
    // One byte more than needed is accepted and ignored. The record is taken from offset 4 as it
    // came, without turning BitLen.
    Bytes reply = seq(149);
    dev.answer(cat(reply, hex("9000")));
    EXPECT_EQ(zumiapi_sessionkeymgr(&dev, 0).SessionKASGenerateEphemeral(0x40001011, 0, &b), 0);
    EXPECT_EQ(memcmp(&b, reply.data() + 4, 144), 0);

    // Cipher steps: a reply that does not fit gives 1 and leaves everything as it was.
    Bytes big(1040, 0x33);
    Bytes out(1024, 0xEE);
    int length = 1024;
    dev.answer(cat(big, hex("9000")));
    Bytes data(1024, 1);
    EXPECT_EQ(zumiapi_sessionkeymgr(&dev, 0).SymEncryptUpdate(data.data(), 1024, out.data(), &length), 1);
    EXPECT_EQ(length, 1024);
    EXPECT_EQ(out[0], 0xEE);
    EXPECT_EQ(to_hex(Bytes(dev.sent.back().begin(), dev.sent.back().begin() + 7)), "80640000000400");
    // When the length of the data is extended, Le must be extended too, so it is two zero bytes
    // instead of one.
    EXPECT_EQ(to_hex(Bytes(dev.sent.back().end() - 2, dev.sent.back().end())), "0000");
    length = 1024;
    dev.answer("9000");
    // A final step may return no data at all; length then becomes 0 and does not stay at the
    // capacity.
    EXPECT_EQ(zumiapi_sessionkeymgr(&dev, 0).SymDecryptFinal(nullptr, 0, out.data(), &length), 0);
    EXPECT_EQ(length, 0);

    // Wrapped export: shorter than 4 bytes or too long gives 1.
    unsigned char wrapped[24];
    length = sizeof wrapped;
    dev.answer("400020 9000");
    EXPECT_EQ(zumiapi_sessionkeymgr(&dev, 0).SymExportSessionKey(1, 2, &alg, wrapped, &length), 1);
    // With 24 bytes of room, 25 after the algorithm fail and 24 fit. length is not set again
    // between these calls, which works because a failure leaves it as it was.
    dev.answer(cat(cat(hex("40002001"), Bytes(25, 2)), hex("9000")));
    EXPECT_EQ(zumiapi_sessionkeymgr(&dev, 0).SymExportSessionKey(1, 2, &alg, wrapped, &length), 1);
    EXPECT_EQ(length, 24);
    dev.answer(cat(cat(hex("40002001"), Bytes(24, 2)), hex("9000")));
    EXPECT_EQ(zumiapi_sessionkeymgr(&dev, 0).SymExportSessionKey(1, 2, &alg, wrapped, &length), 0);
    EXPECT_EQ(alg, 0x40002001ul);
}

// Bad arguments and oversized bodies give 2 before the device is touched, so no answers are
// queued. The sizes sit just over round limits: 4 + 1021 and 16 + 1009 make 1025, while 6 + 4091
// and 8 + 2000 + 2089 make 4097.
TEST_F(Cmds, CommandsThatCannotBeEncodedSendNothing)
{
    unsigned char out[16];
    int length = sizeof out;
    Bytes big(4100, 1);
    const std::function<int()> calls[] = {
        [&] { return zumiapi_sessionkeymgr(&dev, 0).SymEncryptUpdate(out, 0, out, &length); },
        [&] { return zumiapi_sessionkeymgr(&dev, 0).SymCryptInit(2, 1, nullptr, 16); },
        [&] { return zumiapi_sessionkeymgr(&dev, 0).CreateSessionKey(2, 0x40002000, big.data(), 1021); },
        [&] { return zumiapi_keypairmgr(&dev, 0).AsymSign(0x4500, 0, big.data(), 4091, out, &length); },
        [&] { return zumiapi_keypairmgr(&dev, 0).AsymVerify(0x4400, big.data(), 2000, 0, big.data(), 2089); },
        [&] { return zumiapi_pinmgr(&dev, 0).ChangePin(2, 0, big.data(), 16, big.data(), 1009); },
        [&] { return zumiapi_pinmgr(&dev, 0).UnloadPin(2, big.data(), 1025); },
        [&] {
            // A string of 599 characters plus its terminator, which is too long for the derivation
            // data. It lives in the lambda because info only points to it.
            unsigned char text[600];
            memset(text, 'a', sizeof text);
            text[599] = 0;
            struOtherInfo info{(const char*)text, nullptr, 0, nullptr, 0};
            struECCPublicBlob host;
            memset(&host, 0, sizeof host);
            return zumiapi_sessionkeymgr(&dev, 0).SessionKDF(0x40001011, 0x40000015, 1, 0x40002021, &info, &host);
        },
    };
    int i = 0;
    for (const auto& call : calls) {
        SCOPED_TRACE(i++);
        dev.sent.clear();
        EXPECT_EQ(call(), 2);
        EXPECT_TRUE(dev.sent.empty());
    }
}

// Unlike AsymImportPub, SessionKDF sends the host record byte for byte, so BitLen keeps the host's
// order: 521 appears as 09020000 on a little-endian machine.
TEST_F(Cmds, KdfCommandCarriesTheHostRecordAsItIs)
{
    static const unsigned char zero[32] = {0};
    struOtherInfo info{nullptr, zero, 32, zero, 32};
    struECCPublicBlob host;
    memset(&host, 0, sizeof host);
    host.BitLen = 521;
    dev.answer("9000");
    EXPECT_EQ(zumiapi_sessionkeymgr(&dev, 0).SessionKDF(0x40001011, 0x40000015, 1, 0x40002020, &info, &host), 0);
    Bytes cmd = dev.sent.back();
    // The body is three algorithms (12), two blocks of 32 bytes (64) and the record (144), 220 or
    // DC in hex, with one Le byte after it. The null text adds nothing.
    ASSERT_EQ(cmd.size(), 5u + 220u + 1u);
    EXPECT_EQ(to_hex(Bytes(cmd.begin(), cmd.begin() + 17)), "80120101"
                                                            "DC"
                                                            "40001011"
                                                            "40000015"
                                                            "40002020");
    // The derivation data follows the 5 header and 12 algorithm bytes, at 17 to 80, and the record
    // starts at 81.
    EXPECT_EQ(Bytes(cmd.begin() + 17, cmd.begin() + 81), Bytes(64, 0));
    EXPECT_EQ(to_hex(Bytes(cmd.begin() + 81, cmd.begin() + 85)), "09020000");
}

}  // namespace
