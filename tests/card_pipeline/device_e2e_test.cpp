// Device and secure-channel functions end to end: the card C interface over
// the real pcscd and the virtual token (each test case has a token of its own).
#include "card/card_algo_id.h"
#include "card/ecdh521.h"
#include "card/tavrik_api.h"
#include "card/tavrik_frame.h"
#include "card/zumi_device.h"
#include "device/device_base.h"

#include "byte_hex.h"
#include "client.h"
#include "vtoken_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::Bytes;
using testsupport::commands_seen;
using testsupport::control;
using testsupport::env;
using testsupport::to_hex;

// Exposes the frame's building blocks to send a command of our own choosing.
class test_api : public zumiapi_devmgr {
public:
    // The sm flag goes straight to the base class; the tests pass 1 when the command is to travel
    // wrapped.
    test_api(device_base* dev, int sm) : zumiapi_devmgr(dev, sm) {}

    // A command with CLA `cla` and INS `ins` on a keyed protocol object.
    int send(int cla, int ins, int cse, const Bytes& data, unsigned char* out, int* length, int* wrapped)
    {
        auto p = keyed<ZumiPrototcol_DeviceManager>();
        apdu* a = new_apdu(cse, cla, ins, 0, 0, "Test");
        if (!data.empty())
            a->set_lc_data(data.data(), (int)data.size());
        // The callback unpacks the reply data into the caller's buffer. Afterwards m_wrapped is
        // copied out, so that a test can tell a wrapped exchange from one that merely succeeded in
        // plain form.
        int rc = run(p, p.request(a), [&] { return p.Zumi_Response_WithData(out, length); });
        *wrapped = p.m_wrapped;
        return rc;
    }
};

class DeviceE2E : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so the tests can rely on a connected
    // dev.
    void SetUp() override
    {
        reader = env("VTOKEN_READER");
        ASSERT_FALSE(reader.empty()) << "not running under vtoken-harness";
        ASSERT_EQ(Tavrik_ConnectDev(&reader[0], &dev), 0);
        ASSERT_NE(dev, nullptr);
    }
    void TearDown() override
    {
        // The switch is global to the process; left on, it would carry over into the next test.
        Tavrik_UseSecureChannel(0);
        // A test that gives up its handle sets dev to null, so the handle is not disconnected a
        // second time.
        if (dev)
            Tavrik_DisconnectDev(dev);
    }

    // Returns a copy, 32 encryption bytes followed by 32 MAC bytes, so a snapshot taken before a
    // call can be compared with the state after it.
    Bytes keys() const
    {
        Bytes k(dev->sm_enc_keys(), dev->sm_enc_keys() + 32);
        k.insert(k.end(), dev->sm_mac_keys(), dev->sm_mac_keys() + 32);
        return k;
    }

    // GET CHIP ID sent wrapped (CLA 0x84) under the device's channel keys.
    int wrapped_chip_id(Bytes& out)
    {
        unsigned char buf[256];
        int length = sizeof buf;
        int wrapped = 0;
        // The temporary object reads the keys from dev, so each call uses those of the latest
        // set-up.
        int rc = test_api(dev, 1).send(0x84, 0x03, APDU_CASE_2_AUTO, {}, buf, &length, &wrapped);
        EXPECT_EQ(wrapped, 1);
        // On failure out keeps its earlier content; callers must look at the returned code first.
        if (rc == 0)
            out.assign(buf, buf + length);
        return rc;
    }

    // Formats with fixed values, the same 32-byte key in all three places, and a space of 0x20000
    // bytes. The name is the one part a test can vary.
    int format(const char* name = "MF")
    {
        // Local arrays, because the interface takes non-const char pointers and string literals
        // cannot be passed that way.
        char manufacturer[] = "Maker", model[] = "Model-1", label[] = "Label", serial[] = "0123456789ABCDEF";
        unsigned char key[32];
        for (int i = 0; i < 32; ++i)
            key[i] = (unsigned char)(0x30 + i);
        return Tavrik_FormatDevice(dev, manufacturer, model, label, serial, 0x20000, 1, const_cast<char*>(name),
                                   0x40002020, key, 10, 0x40002020, key, 16, 0x40002020, key, 10);
    }

    std::string reader;
    device_base* dev = nullptr;
};

// Sixteen bytes: ten characters, five zeros and a final 1. The tests rely on this size when they
// offer a buffer of 15.
const Bytes kDefaultChipId = {'V', 'T', 'O', 'K', 'E', 'N', '-', 'S', 'I', 'M', 0, 0, 0, 0, 0, 1};

TEST_F(DeviceE2E, EnumerationListsTheTokenReader)
{
    char filter[] = "TavrikQuendrafix|vid_5a17&pid_8b15";
    int length = 0;
    // A null list asks for the size: the call returns 2 and stores the bytes needed.
    ASSERT_EQ(Tavrik_EnumDev(filter, nullptr, &length), 2);
    // The least possible size is this reader's path, its NUL and the NUL that closes the list.
    ASSERT_GE(length, (int)reader.size() + 2);
    std::vector<char> list((size_t)length - 1, 'x');
    int short_length = length - 1;
    EXPECT_EQ(Tavrik_EnumDev(filter, list.data(), &short_length), 2);
    EXPECT_EQ(short_length, length);
    EXPECT_EQ(std::string(list.begin(), list.end()), std::string(list.size(), 'x'));  // untouched
    // Four spare bytes filled with 'x' make a write past the reported length visible.
    list.assign((size_t)length + 4, 'x');
    int got = length + 4;
    ASSERT_EQ(Tavrik_EnumDev(filter, list.data(), &got), 0);
    EXPECT_EQ(got, length);
    // Each path with its NUL, then one more NUL; every path matches the filter.
    std::vector<std::string> paths;
    size_t p = 0;
    while (p < (size_t)length && list[p]) {
        paths.emplace_back(list.data() + p);
        // Steps over the path and its NUL. For a single path of 10 characters p becomes 11, the
        // index of the closing NUL, and the reported length is 12.
        p += paths.back().size() + 1;
    }
    EXPECT_EQ(p + 1, (size_t)length);
    EXPECT_EQ(list[p], 0);
    EXPECT_EQ(list[(size_t)length], 'x');
    ASSERT_FALSE(paths.empty());
    EXPECT_NE(std::find(paths.begin(), paths.end(), reader), paths.end());
    for (const std::string& path : paths)
        EXPECT_NE(path.find("TavrikQuendrafix"), std::string::npos) << path;

    // The handle survives the enumeration.
    unsigned char out[8];
    EXPECT_EQ(Tavrik_GetHealthStatus(dev, out), 0);

    char nothing[] = "NoSuchReaderAnywhere";
    // Starts at a value other than 0 to prove that the call resets it; finding no reader still
    // counts as success.
    length = 99;
    EXPECT_EQ(Tavrik_EnumDev(nothing, list.data(), &length), 0);
    EXPECT_EQ(length, 0);
    // That enumeration destroyed the device: the old handle is refused.
    EXPECT_EQ(Tavrik_HealthCheck(dev), 1);
    // Keeps TearDown from disconnecting the destroyed device.
    dev = nullptr;
}

// Connecting again to an open path hands back the same object, yet still resets the global switch,
// so callers must turn the switch on after connecting.
TEST_F(DeviceE2E, ConnectTurnsTheSwitchOff)
{
    Tavrik_UseSecureChannel(1);
    EXPECT_EQ(g_UseSecureChn, 1);
    device_base* again = nullptr;
    ASSERT_EQ(Tavrik_ConnectDev(&reader[0], &again), 0);
    EXPECT_EQ(again, dev);  // the registry keeps one object per path
    EXPECT_EQ(g_UseSecureChn, 0);
    char empty[] = "";
    EXPECT_EQ(Tavrik_ConnectDev(empty, &again), 1);
    EXPECT_EQ(Tavrik_ConnectDev(nullptr, &again), 1);
}

TEST_F(DeviceE2E, DeviceCommands)
{
    // Preset to a value the card does not report, so a call that leaves it alone fails the next
    // check.
    unsigned long space = 0xFFFFFFFF;
    ASSERT_EQ(Tavrik_GetFSMaxSpace(dev, &space), 0);
    EXPECT_EQ(space, 131072ul);

    unsigned char id[64];
    int length = sizeof id;
    ASSERT_EQ(Tavrik_GetChipID(dev, id, &length), 0);
    EXPECT_EQ(Bytes(id, id + length), kDefaultChipId);
    // One byte less than the chip id needs: the call returns 3 and does not change the length.
    length = 15;
    EXPECT_EQ(Tavrik_GetChipID(dev, id, &length), 3);
    EXPECT_EQ(length, 15);

    ASSERT_EQ(control("config set health_status 0102030405060708"), "ok");
    unsigned char health[8] = {0};
    ASSERT_EQ(Tavrik_GetHealthStatus(dev, health), 0);
    EXPECT_EQ(Bytes(health, health + 8), Bytes({1, 2, 3, 4, 5, 6, 7, 8}));
    // Seven bytes where the function needs eight: a short reply is an error, not a partial result.
    ASSERT_EQ(control("config set health_status 01020304050607"), "ok");
    EXPECT_EQ(Tavrik_GetHealthStatus(dev, health), 3);

    ASSERT_EQ(control("config set error_log 1111111111111111"), "ok");
    unsigned char log[8] = {0};
    ASSERT_EQ(Tavrik_GetErrorLog(dev, 2, log), 0);
    EXPECT_EQ(Bytes(log, log + 8), Bytes(8, 0x11));

    ASSERT_EQ(Tavrik_ChangeWorkingMode(dev, 1), 0);
    // The mode is stored as four bytes with the lowest first, so 1 reads back as 01000000.
    EXPECT_EQ(control("config get do.0104"), "ok 01000000");
    EXPECT_EQ(Tavrik_HealthCheck(dev), 0);
    EXPECT_EQ(Tavrik_DRBGReseed(dev), 0);
    EXPECT_EQ(Tavrik_BeginTransaction(dev), 0);
    EXPECT_EQ(Tavrik_EndTransaction(dev), 0);

    // A card status other than 9000 comes back unchanged.
    ASSERT_EQ(control("fault sw 6A88"), "ok");
    EXPECT_EQ(Tavrik_HealthCheck(dev), 0x6A88);

    // Raw exchange: no encoding, no wrapping.
    unsigned char cmd[] = {0x80, 0x16, 0x00, 0x00};
    unsigned char reply[16];
    int reply_length = sizeof reply;
    ASSERT_EQ(Tavrik_DeviceIO(dev, cmd, sizeof cmd, reply, &reply_length), 0);
    // The raw reply still ends in the status word, which the other functions strip and turn into
    // their return code.
    EXPECT_EQ(Bytes(reply, reply + reply_length), Bytes({0x90, 0x00}));
}

TEST_F(DeviceE2E, BadHandlesSendNothing)
{
    // The counter is compared again at the end; a refusal that came after a command had reached
    // the card would raise it.
    long before = commands_seen();
    unsigned char out[64];
    int length = sizeof out;
    unsigned long space = 7;
    EXPECT_EQ(Tavrik_GetChipID(nullptr, out, &length), 1);
    // A refused call leaves the caller's length and, below, the space value untouched.
    EXPECT_EQ(length, (int)sizeof out);
    EXPECT_EQ(Tavrik_GetFSMaxSpace(nullptr, &space), 1);
    EXPECT_EQ(space, 7ul);
    EXPECT_EQ(Tavrik_SetupSecureMessageChannel(nullptr), 1);
    EXPECT_EQ(Tavrik_DisconnectDev(nullptr), 1);

    // A pointer that the registry never issued.
    alignas(device_base) unsigned char fake[sizeof(device_base)] = {0};
    device_base* stranger = reinterpret_cast<device_base*>(fake);
    EXPECT_EQ(Tavrik_HealthCheck(stranger), 1);
    EXPECT_EQ(Tavrik_FormatDevice(stranger, nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr, 0, nullptr, 0, 0,
                                  nullptr, 0, 0, nullptr, 0),
              1);
    EXPECT_EQ(Tavrik_UpdateDevHandle(stranger, nullptr, nullptr), 1);

    // A handle already disconnected.
    ASSERT_EQ(Tavrik_DisconnectDev(dev), 0);
    // Keeps the old address for the calls below, while dev is cleared for TearDown.
    device_base* stale = dev;
    dev = nullptr;
    EXPECT_EQ(Tavrik_GetHealthStatus(stale, out), 1);
    EXPECT_EQ(Tavrik_DeviceIO(stale, out, 4, out, &length), 1);
    EXPECT_EQ(Tavrik_BeginTransaction(stale), 1);
    EXPECT_EQ(Tavrik_RemoveDevice(stale), 1);
    EXPECT_EQ(commands_seen(), before);

    // A non-null start value proves that the function writes null. For an unknown reader the
    // return code is 0, so the caller must check the handle itself.
    device_base* h = reinterpret_cast<device_base*>(1);
    char unknown[] = "no such reader";
    EXPECT_EQ(Tavrik_AddDevHandle(unknown, nullptr, nullptr, &h), 0);
    EXPECT_EQ(h, nullptr);
    h = reinterpret_cast<device_base*>(1);
    EXPECT_EQ(Tavrik_SetDevHandle(unknown, nullptr, nullptr, &h), 0);
    EXPECT_EQ(h, nullptr);
}

TEST_F(DeviceE2E, ChannelSetUpAndWrappedExchange)
{
    // A newly connected device holds all-zero keys until a set-up succeeds.
    EXPECT_EQ(keys(), Bytes(64, 0));
    ASSERT_EQ(Tavrik_SetupSecureMessageChannel(dev), 0);
    Bytes first = keys();
    EXPECT_NE(first, Bytes(64, 0));

    Bytes id;
    ASSERT_EQ(wrapped_chip_id(id), 0);
    EXPECT_EQ(id, kDefaultChipId);

    // A wrapped command with data: the card checks the MAC and decrypts.
    unsigned char buf[8];
    int length = sizeof buf;
    int wrapped = 0;
    // Two bytes are too few for this command. The card's 0x6700 comes back through the wrapped
    // channel, which shows that the card unwrapped the command and judged its content.
    Bytes bad_boot = {'N', 'O'};
    EXPECT_EQ(test_api(dev, 1).send(0x84, 0x04, APDU_CASE_3_AUTO, bad_boot, buf, &length, &wrapped), 0x6700);
    // The text has 15 characters; the sixteenth byte stays 0.
    Bytes boot(16, 0);
    memcpy(boot.data(), "DEV:BOOT:ENABLE", 15);
    EXPECT_EQ(test_api(dev, 1).send(0x84, 0x04, APDU_CASE_3_AUTO, boot, buf, &length, &wrapped), 0);

    // A second set-up replaces both keys; the old ones no longer work on the card.
    ASSERT_EQ(Tavrik_SetupSecureMessageChannel(dev), 0);
    EXPECT_NE(keys(), first);
    // Succeeds because both sides now hold the new keys; wrapped_chip_id reads them afresh from
    // dev.
    ASSERT_EQ(wrapped_chip_id(id), 0);
}

TEST_F(DeviceE2E, CorruptReplyMacGives8005AndKeepsTheKeys)
{
    ASSERT_EQ(Tavrik_SetupSecureMessageChannel(dev), 0);
    Bytes before = keys();
    // The fault hits one reply. The next exchange works without a new set-up, so a bad MAC must
    // not clear or change the keys.
    ASSERT_EQ(control("fault corrupt mac"), "ok");
    Bytes id;
    EXPECT_EQ(wrapped_chip_id(id), 0x8005);
    EXPECT_EQ(keys(), before);
    ASSERT_EQ(wrapped_chip_id(id), 0);
    EXPECT_EQ(id, kDefaultChipId);
}

// Each failure strikes at a different stage, and after each one the stored keys must equal the
// snapshot. New keys may therefore be stored only once the whole set-up has succeeded.
TEST_F(DeviceE2E, FailedSetUpKeepsTheOldKeys)
{
    ASSERT_EQ(Tavrik_SetupSecureMessageChannel(dev), 0);
    Bytes before = keys();
    // A public-key reply one byte short of the 148 needed.
    ASSERT_EQ(control("fault reply " + to_hex(Bytes(147, 1)) + "9000"), "ok");
    EXPECT_EQ(Tavrik_SetupSecureMessageChannel(dev), 3);
    EXPECT_EQ(keys(), before);
    // A refused key agreement.
    ASSERT_EQ(control("fault sw 6985 after 1"), "ok");
    EXPECT_EQ(Tavrik_SetupSecureMessageChannel(dev), 0x6985);
    EXPECT_EQ(keys(), before);
    // A card point off the curve.
    Bytes blob(148, 0);
    blob[4 + 3] = 0x09;
    blob[4 + 70] = 0x01;
    blob[4 + 139] = 0x02;
    ASSERT_EQ(control("fault reply " + to_hex(blob) + "9000"), "ok");
    EXPECT_NE(Tavrik_SetupSecureMessageChannel(dev), 0);
    EXPECT_EQ(keys(), before);
}

TEST_F(DeviceE2E, SingleStepsOfTheSetUp)
{
    struECCPublicBlob card_key;
    // Filled with 0xEE so that the zeros expected in Reserved can only come from the call.
    memset(&card_key, 0xEE, sizeof card_key);
    ASSERT_EQ(Tavrik_SecureMessageGenEphemeral(dev, CARD_ALGO_EC_P521, 0, &card_key), 0);
    const unsigned char* bits = reinterpret_cast<const unsigned char*>(&card_key.BitLen);
    // The card sends the bit length high byte first: 0x0209 is 521.
    EXPECT_EQ(Bytes(bits, bits + 4), Bytes({0x00, 0x00, 0x02, 0x09}));
    EXPECT_EQ(Bytes(card_key.Reserved, card_key.Reserved + 4), Bytes(4, 0));

    // Fixed information over 512 bytes: not built, nothing sent.
    long before = commands_seen();
    Bytes big(600, 0);
    // 300 + 213 = 513, one byte over the limit, so the call returns 2 before a command is sent.
    struOtherInfo info = {nullptr, big.data(), 300, big.data(), 213};
    struECCPublicBlob host;
    memset(&host, 0, sizeof host);
    EXPECT_EQ(Tavrik_SecureMessageKDF(dev, CARD_ALGO_EC_P521, CARD_ALGO_SHA512, &info, &host), 2);
    EXPECT_EQ(commands_seen(), before);
    // A host key that is no point: the card refuses.
    struOtherInfo zero = {nullptr, big.data(), 32, big.data(), 32};
    EXPECT_NE(Tavrik_SecureMessageKDF(dev, CARD_ALGO_EC_P521, CARD_ALGO_SHA512, &zero, &host), 0);

    // The two steps by hand with a real host key.
    ASSERT_EQ(Tavrik_SecureMessageGenEphemeral(dev, CARD_ALGO_EC_P521, 0, &card_key), 0);
    // A coordinate of this curve needs 66 bytes and is held in 68, so the public key is X and Y of
    // 68 bytes each.
    unsigned char priv[68], pub[136];
    ASSERT_EQ(ECDH521_Generate(priv, pub), 0);
    unsigned char* hb = reinterpret_cast<unsigned char*>(&host.BitLen);
    // Here the bit length goes in low byte first, 09 02 for 521, the reverse of the order in the
    // card's reply; the upper two bytes are 0 from the memset.
    hb[0] = 0x09;
    hb[1] = 0x02;
    memcpy(host.X, pub, 68);
    memcpy(host.Y, pub + 68, 68);
    EXPECT_EQ(Tavrik_SecureMessageKDF(dev, CARD_ALGO_EC_P521, CARD_ALGO_SHA512, &zero, &host), 0);
    EXPECT_EQ(keys(), Bytes(64, 0));  // only the full set-up stores keys
}

TEST_F(DeviceE2E, HandleFunctions)
{
    // The addresses serve as opaque values; the test does not look at the integers.
    int marker1 = 0, marker2 = 0;
    EXPECT_EQ(Tavrik_UpdateDevHandle(dev, &marker1, &marker2), 0);
    device_base* found = nullptr;
    EXPECT_EQ(Tavrik_SetDevHandle(&reader[0], &marker1, &marker2, &found), 0);
    EXPECT_EQ(found, dev);
    // Removed without closing: gone from the registry, refused afterwards.
    EXPECT_EQ(Tavrik_RemoveDevice(dev), 0);
    EXPECT_EQ(Tavrik_HealthCheck(dev), 1);
    // Starts non-null so that the null expected next shows the lookup failed and said so through
    // the handle, the return code being 0.
    found = dev;
    EXPECT_EQ(Tavrik_SetDevHandle(&reader[0], nullptr, nullptr, &found), 0);
    EXPECT_EQ(found, nullptr);
    // A new connection works again.
    ASSERT_EQ(Tavrik_ConnectDev(&reader[0], &dev), 0);
    EXPECT_EQ(Tavrik_HealthCheck(dev), 0);
}

// The return code alone would not show that both sides derived the same keys. The wrapped exchange
// does, because a mismatch would fail the MAC check.
TEST_F(DeviceE2E, FastSetUpAgreesWithTheCard)
{
    zumiapi_devmgr api(dev, 0);
    ASSERT_EQ(api.SetupSecureMessageChannelFast(), 0);
    Bytes id;
    ASSERT_EQ(wrapped_chip_id(id), 0);
    EXPECT_EQ(id, kDefaultChipId);
}

TEST_F(DeviceE2E, FormatOfAFreshCard)
{
    ASSERT_EQ(format(), 0);
    // The space given to format(), 0x20000, as eight hex digits with the high byte first.
    EXPECT_EQ(control("config get fs_max_space"), "ok 00020000");
    EXPECT_EQ(control("config get do.0104"), "ok 01000000");
    std::string info = control("config get do.0101");
    // "ok " takes 3 characters and 128 bytes make 256 hex digits.
    ASSERT_EQ(info.size(), 3u + 256u);
    EXPECT_EQ(info.substr(3, 10), "4D616B6572");                                 // "Maker"
    // Each text field fills 32 bytes, or 64 digits, so the fourth starts at 3 + 192 = 195. The
    // serial's 16 characters give 32 digits.
    EXPECT_EQ(info.substr(3 + 64 * 3, 32), "30313233343536373839414243444546");  // the serial

    // A name over 255 bytes cannot travel in its length byte.
    std::string long_name(256, 'N');
    // 255 is the most a length byte can hold, so 256 characters are refused with 2.
    EXPECT_EQ(format(long_name.c_str()), 2);
}

TEST_F(DeviceE2E, ProtectedFormatTravelsWrapped)
{
    // With this object set, the card refuses a plain format.
    ASSERT_EQ(control("config set do.0109 00000001"), "ok");
    EXPECT_EQ(format(), 0x6982);  // the card wants it wrapped
    ASSERT_EQ(Tavrik_SetupSecureMessageChannel(dev), 0);
    // Comes after the set-up, since the wrapped format needs the keys that it stores.
    Tavrik_UseSecureChannel(1);
    EXPECT_EQ(format(), 0);
    // Device commands other than formatting stay plain with the switch on.
    unsigned char id[64];
    int length = sizeof id;
    ASSERT_EQ(Tavrik_GetChipID(dev, id, &length), 0);
    EXPECT_EQ(Bytes(id, id + length), kDefaultChipId);
    Tavrik_UseSecureChannel(0);
}

TEST_F(DeviceE2E, CancelEndsAWait)
{
    int event = -1;
    int rc = -1;
    char filter[] = "TavrikQuendrafix|vid_5a17&pid_8b15";
    std::thread waiter([&] { rc = Tavrik_WaitforDevEvent(filter, &event); });
    // Gives the thread time to enter the wait before it is cancelled.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(Tavrik_CancelWait(), 0);
    // rc and event are written by the other thread, so they are read only after the join.
    waiter.join();
    EXPECT_EQ(rc, 0);
    // A cancelled wait returns 0 like a successful one; the event value 3 is what tells the
    // caller.
    EXPECT_EQ(event, 3);
}

}  // namespace
