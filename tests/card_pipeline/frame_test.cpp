// The command frame of the device family on a scripted device: the exact
// command bytes, the reply layouts and the result codes.
#include "card/zumi_device.h"
#include "device/device_base.h"

#include "ossl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>

namespace {

using ossl::Bytes;
using ossl::cat;

// Each test queues replies on a fake transport, calls a method of the device API, then compares
// the returned code, the output buffers and the command bytes that were sent. The fixture gives
// the device two fixed 32-byte keys, and the second constructor argument of the API object, 0 or
// 1, is the switch under which the format command goes out wrapped. A command that reaches the
// transport uses up one queued reply, so the reply has to be queued before the call. Expected
// commands are written out by hand or computed with the OpenSSL helpers.
Bytes hex(const std::string& s)
{
    Bytes out;
    std::string digits;
    for (char c : s)
        if (c != ' ')
            digits += c;
    // Spaces are already gone, so digits pair up however the text is grouped. A last odd digit is
    // dropped without an error.
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back((unsigned char)std::stoi(digits.substr(i, 2), nullptr, 16));
    return out;
}

// Records every command and answers from a script.
class scripted_device : public device_base {
public:
    struct Answer {
        int rc;
        Bytes reply;
        int length;  // reported length, -1: the reply's size
    };

    int device_io(unsigned char* command, int length, unsigned char* out, int* out_length) override
    {
        // Recorded before any return, so commands that end in a transport error count in sent too.
        sent.emplace_back(command, command + length);
        // With nothing queued the call fails with 2, the same code a scripted transport failure
        // can use.
        if (answers.empty())
            return 2;
        Answer a = answers.front();
        answers.pop_front();
        if (a.rc)
            return a.rc;
        // On entry *out_length is the capacity of out; this check keeps the copy below inside it.
        if ((int)a.reply.size() > *out_length)
            return 2;
        // The copy uses the real reply size while the reported length may differ, so a test can
        // claim 5000 or -3 bytes although two were written.
        memcpy(out, a.reply.data(), a.reply.size());
        *out_length = a.length != -1 ? a.length : (int)a.reply.size();
        return 0;
    }

    void answer(const Bytes& reply) { answers.push_back({0, reply, -1}); }

    std::vector<Bytes> sent;
    std::deque<Answer> answers;
};

class Frame : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The keys run 0x40 to 0x5F and 0x80 to 0x9F. They share no byte, so using one in place of
        // the other changes the result.
        for (int i = 0; i < 32; ++i) {
            enc[i] = (unsigned char)(0x40 + i);
            mac[i] = (unsigned char)(0x80 + i);
        }
        dev.set_sm_keys(enc, mac);
    }
    Bytes enc_key() const { return Bytes(enc, enc + 32); }
    Bytes mac_key() const { return Bytes(mac, mac + 32); }

    unsigned char enc[32], mac[32];
    scripted_device dev;
};

// Builds the expected record: 162 bytes up to the name, the name, then three key entries of 37
// bytes. 162 + 3 * 37 = 273, so "MFX" gives 276 bytes. Bytes not written here must be zero in the
// command as well.
Bytes format_record(const std::string& name, const Bytes& key)
{
    Bytes r(273 + name.size(), 0);
    memcpy(r.data(), "DEV:FORMAT:ENABLE", 17);
    memcpy(r.data() + 18, "Maker", 5);
    memcpy(r.data() + 50, "Model-1", 7);
    // text3 is 40 characters: cut at 32
    memcpy(r.data() + 82, "LLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLL", 32);
    memcpy(r.data() + 114, "0123456789ABCDEF", 16);
    // The 0x20000 passed by format(), high byte first: 00 02 00 00.
    r[150] = 0x00;
    r[151] = 0x02;
    r[152] = 0x00;
    r[153] = 0x00;
    r[160] = 1;
    r[161] = (unsigned char)name.size();
    memcpy(r.data() + 162, name.data(), name.size());
    // The entries follow the name directly, so their offsets move with its length. For "MF" they
    // start at 164, 201 and 238 and end at 275. An entry is a 4-byte type, high byte first, 32 key
    // bytes and one tries byte.
    size_t o = 162 + name.size();
    const int tries[3] = {10, 16, 10};
    for (int i = 0; i < 3; ++i, o += 37) {
        r[o] = 0x40;
        r[o + 1] = 0x00;
        r[o + 2] = 0x20;
        r[o + 3] = 0x20;
        memcpy(r.data() + o + 4, key.data(), 32);
        r[o + 36] = (unsigned char)tries[i];
    }
    return r;
}

// Arguments must match format_record(): the third text is longer than its field on purpose, and
// one key serves all three entries, which differ only in the tries values 10, 16 and 10.
int format(zumiapi_devmgr& api, const char* name, const Bytes& key)
{
    return api.FormatDevice("Maker", "Model-1", "LLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLL", "0123456789ABCDEF", 0x20000,
                            1, name, 0x40002020, key.data(), 10, 0x40002020, key.data(), 16, 0x40002020, key.data(),
                            10);
}

TEST_F(Frame, FormatRecordPlain)
{
    Bytes key(32);
    // All 32 bytes differ, so a shifted or partly copied key fails the comparison.
    for (int i = 0; i < 32; ++i)
        key[(size_t)i] = (unsigned char)(0xC0 + i);
    zumiapi_devmgr api(&dev, 0);
    dev.answer({0x90, 0x00});
    ASSERT_EQ(format(api, "MFX", key), 0);
    ASSERT_EQ(dev.sent.size(), 1u);
    // Three-character name: Lc 276, extended case 3.
    Bytes want = cat(hex("80 02 00 00 00 01 14"), format_record("MFX", key));
    EXPECT_EQ(dev.sent[0], want);
}

TEST_F(Frame, FormatRecordWrappedWithTheSwitchOn)
{
    Bytes key(32, 0x5A);
    zumiapi_devmgr api(&dev, 1);
    dev.answer({0x90, 0x00});
    ASSERT_EQ(format(api, "MF", key), 0);
    ASSERT_EQ(dev.sent.size(), 1u);
    const Bytes& c = dev.sent[0];
    // The record is 275 bytes; padding takes it to 288, and with the 16-byte MAC Lc is 304, sent
    // as 00 01 30.
    Bytes record = format_record("MF", key);
    Bytes cipher = ossl::aes256cbc(true, enc_key(), record);
    ASSERT_EQ(c.size(), 7 + cipher.size() + 16);
    size_t lc = cipher.size() + 16;
    EXPECT_EQ(Bytes(c.begin(), c.begin() + 7),
              Bytes({0x84, 0x02, 0x00, 0x00, 0x00, (unsigned char)(lc >> 8), (unsigned char)lc}));
    EXPECT_EQ(Bytes(c.begin() + 7, c.end() - 16), cipher);
    // The MAC covers the seven header bytes, whose Lc already counts the MAC, and then the cipher.
    EXPECT_EQ(Bytes(c.end() - 16, c.end()), ossl::cmac256(mac_key(), c.data(), 7 + cipher.size()));
}

TEST_F(Frame, OtherDeviceCommandsStayPlainWithTheSwitchOn)
{
    zumiapi_devmgr api(&dev, 1);
    dev.answer({0x01, 0x02, 0x90, 0x00});
    unsigned char out[4];
    int length = sizeof out;
    ASSERT_EQ(api.GetChipID(out, &length), 0);
    EXPECT_EQ(dev.sent.back(), hex("80 03 00 00 00"));
    dev.answer({0x90, 0x00});
    EXPECT_EQ(api.HealthCheck(), 0);
    EXPECT_EQ(dev.sent.back(), hex("80 16 00 00"));
    dev.answer({0x90, 0x00});
    EXPECT_EQ(api.DRBGReseed(), 0);
    EXPECT_EQ(dev.sent.back(), hex("80 21 00 00"));
    dev.answer({0x90, 0x00});
    // Only the low byte of the mode reaches P1: 0x102 goes out as 02.
    EXPECT_EQ(api.ChangeWorkingMode(0x102), 0);
    EXPECT_EQ(dev.sent.back(), hex("80 06 02 00"));
}

TEST_F(Frame, CommandBytes)
{
    zumiapi_devmgr api(&dev, 0);
    unsigned long space = 0;
    dev.answer(hex("00 02 00 00 90 00"));
    ASSERT_EQ(api.GetFSMaxSpace(&space), 0);
    EXPECT_EQ(space, 131072ul);
    EXPECT_EQ(dev.sent.back(), hex("80 01 00 00 04"));

    unsigned char out[8];
    dev.answer(cat(Bytes(8, 7), {0x90, 0x00}));
    ASSERT_EQ(api.GetHealthStatus(out), 0);
    EXPECT_EQ(dev.sent.back(), hex("80 05 00 00 08"));
    dev.answer(cat(Bytes(8, 7), {0x90, 0x00}));
    // The index is cut to its low byte as well: 0x1FF becomes P2 FF.
    ASSERT_EQ(api.GetErrorLog(0x1FF, out), 0);
    EXPECT_EQ(dev.sent.back(), hex("80 07 00 FF 08"));
    dev.answer({0x90, 0x00});
    ASSERT_EQ(api.ClearFW(), 0);
    // Fifteen characters and a closing zero byte make the Lc of 0x10.
    EXPECT_EQ(dev.sent.back(),
              cat(hex("80 04 00 00 10"),
                  cat(Bytes({'D', 'E', 'V', ':', 'B', 'O', 'O', 'T', ':', 'E', 'N', 'A', 'B', 'L', 'E'}), {0x00})));

    struECCPublicBlob card;
    dev.answer(cat(Bytes(148, 3), {0x90, 0x00}));
    ASSERT_EQ(api.SecureMessageGenEphemeral(0x40001011, 0, &card), 0);
    EXPECT_EQ(dev.sent.back(), hex("80 11 00 00 05 40 00 10 11 00 00"));

    unsigned char zeros[32] = {0};
    struOtherInfo info = {nullptr, zeros, 32, zeros, 32};
    struECCPublicBlob host;
    memset(&host, 0x44, sizeof host);
    dev.answer({0x90, 0x00});
    ASSERT_EQ(api.SecureMessageKDF(0x40001011, 0x40000015, &info, &host), 0);
    // Lc 0xD8 is 216: two 4-byte identifiers, the two 32-byte parts of the information and the
    // 144-byte public key. The 00 pushed last is Le.
    Bytes kdf = cat(hex("80 11 01 00 D8 40 00 10 11 40 00 00 15"), Bytes(64, 0));
    kdf = cat(kdf, Bytes(144, 0x44));
    kdf.push_back(0x00);
    EXPECT_EQ(dev.sent.back(), kdf);
}

struct LayoutCase {
    const char* what;
    int data;  // reply data bytes with 9000
    int expect;
};

// Health status and error log accept exactly 8 data bytes. File system space and the ephemeral key
// need at least 4 and 148 bytes and ignore what follows. A wrong size returns 3.
TEST_F(Frame, ReplyLayouts)
{
    zumiapi_devmgr api(&dev, 0);
    const LayoutCase health[] = {{"7 bytes", 7, 3}, {"8 bytes", 8, 0}, {"9 bytes", 9, 3}, {"none", 0, 3}};
    for (const LayoutCase& t : health) {
        SCOPED_TRACE(t.what);
        unsigned char out[8] = {0};
        dev.answer(cat(Bytes((size_t)t.data, 9), {0x90, 0x00}));
        EXPECT_EQ(api.GetHealthStatus(out), t.expect);
        dev.answer(cat(Bytes((size_t)t.data, 9), {0x90, 0x00}));
        EXPECT_EQ(api.GetErrorLog(0, out), t.expect);
    }
    const LayoutCase fs[] = {{"3 bytes", 3, 3}, {"4 bytes", 4, 0}, {"6 bytes", 6, 0}};
    for (const LayoutCase& t : fs) {
        SCOPED_TRACE(t.what);
        // 99 is a marker: a refused reply must leave the caller's variable alone.
        unsigned long space = 99;
        dev.answer(cat(Bytes((size_t)t.data, 1), {0x90, 0x00}));
        EXPECT_EQ(api.GetFSMaxSpace(&space), t.expect);
        EXPECT_EQ(space, t.expect ? 99ul : 0x01010101ul);
    }
    const LayoutCase eph[] = {{"147 bytes", 147, 3}, {"148 bytes", 148, 0}, {"200 bytes", 200, 0}};
    for (const LayoutCase& t : eph) {
        SCOPED_TRACE(t.what);
        struECCPublicBlob key;
        memset(&key, 0xEE, sizeof key);
        Bytes reply((size_t)t.data);
        for (size_t i = 0; i < reply.size(); ++i)
            reply[i] = (unsigned char)i;
        dev.answer(cat(reply, {0x90, 0x00}));
        EXPECT_EQ(api.SecureMessageGenEphemeral(0x40001011, 0, &key), t.expect);
        if (t.expect == 0) {
            // The first four reply bytes are skipped; the key is the 144 bytes behind them, which
            // is why 148 is the smallest good size.
            EXPECT_EQ(memcmp(&key, reply.data() + 4, 144), 0);
        } else {
            EXPECT_EQ(key.X[0], 0xEE);
        }
    }
    // Chip identifier of n bytes into n - 1: 3, length unchanged.
    unsigned char id[16];
    int length = 9;
    dev.answer(cat(Bytes(10, 1), {0x90, 0x00}));
    EXPECT_EQ(api.GetChipID(id, &length), 3);
    EXPECT_EQ(length, 9);
    // A status word comes back unchanged, nothing written.
    dev.answer({0x6A, 0x82});
    EXPECT_EQ(api.GetChipID(id, &length), 0x6A82);
    EXPECT_EQ(length, 9);
}

TEST_F(Frame, TransportAndReplyFailures)
{
    zumiapi_devmgr api(&dev, 0);
    dev.answers.push_back({1, {}, -1});
    EXPECT_EQ(api.HealthCheck(), 1);
    dev.answers.push_back({2, {}, -1});
    EXPECT_EQ(api.HealthCheck(), 2);
    // One byte cannot hold a status word, which gives 0x8005 and not a transport code.
    dev.answer({0x90});
    EXPECT_EQ(api.HealthCheck(), 0x8005);
    dev.answers.push_back({0, {0x90, 0x00}, 5000});  // claims more than the buffer
    EXPECT_EQ(api.HealthCheck(), 2);
    dev.answers.push_back({0, {0x90, 0x00}, -3});
    EXPECT_EQ(api.HealthCheck(), 2);

    // A name over 255 bytes or a missing key: not built, nothing sent.
    size_t before = dev.sent.size();
    std::string name(256, 'N');
    Bytes key(32, 1);
    EXPECT_EQ(format(api, name.c_str(), key), 2);
    EXPECT_EQ(api.FormatDevice(nullptr, nullptr, nullptr, nullptr, 0, 0, "MF", 0, nullptr, 0, 0, key.data(), 0, 0,
                               key.data(), 0),
              2);
    unsigned char big[600] = {0};
    // 300 + 213 is 513 bytes of information, and the call is refused before anything is sent.
    struOtherInfo info = {nullptr, big, 300, big, 213};
    struECCPublicBlob host;
    memset(&host, 0, sizeof host);
    EXPECT_EQ(api.SecureMessageKDF(0x40001011, 0x40000015, &info, &host), 2);
    EXPECT_EQ(dev.sent.size(), before);

    // Null texts are sent as zeros.
    dev.answer({0x90, 0x00});
    EXPECT_EQ(api.FormatDevice(nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr, 0, key.data(), 0, 0, key.data(), 0, 0,
                               key.data(), 0),
              0);
    // A null name counts as empty, so the record has its smallest size, 273, behind seven header
    // bytes.
    EXPECT_EQ(dev.sent.back().size(), 7u + 273u);
}

TEST_F(Frame, FailedSetUpLeavesTheKeys)
{
    zumiapi_devmgr api(&dev, 0);
    Bytes before = cat(enc_key(), mac_key());
    // Reads the device's keys anew at each call, so it can be compared with the copy taken before
    // the set-up.
    auto keys = [&] {
        return cat(Bytes(dev.sm_enc_keys(), dev.sm_enc_keys() + 32), Bytes(dev.sm_mac_keys(), dev.sm_mac_keys() + 32));
    };
    // One byte short of the 148 the first reply needs.
    dev.answer(cat(Bytes(147, 1), {0x90, 0x00}));
    EXPECT_EQ(api.SetupSecureMessageChannel(), 3);
    EXPECT_EQ(keys(), before);
    dev.answer({0x69, 0x85});
    EXPECT_EQ(api.SetupSecureMessageChannel(), 0x6985);
    EXPECT_EQ(dev.sent.size(), 2u);  // stopped after the first command
    EXPECT_EQ(keys(), before);
}

}  // namespace
