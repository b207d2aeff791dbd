// Device interface pieces that need no transport: filter splitting, the
// per-device lock, the PC/SC device's kept reply, and behaviour without PC/SC.
#include "device/device_manager.h"
#include "device/mac_scard_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(DeviceFilter, SplitSkipsEmptyFieldsAndCutsTokens)
{
    struct Case {
        std::string filter;
        std::vector<std::string> tokens;
    } cases[] = {
        {"TavrikQuendrafix|vid_5a17&pid_8b15", {"TavrikQuendrafix", "vid_5a17&pid_8b15"}},
        {"|a||b|", {"a", "b"}},
        {"", {}},
        {"|||", {}},
        {std::string(70, 'x') + "|y", {std::string(63, 'x'), "y"}},
        // only the first 255 characters of the filter count
        {std::string(250, 'z') + "|abcdefgh", {std::string(63, 'z'), "abcd"}},
    };
    for (const Case& c : cases) {
        char rows[16][64];
        int n = split_device_filter(c.filter.c_str(), rows, 16);
        ASSERT_EQ(static_cast<int>(c.tokens.size()), n) << c.filter;
        for (int i = 0; i < n; ++i)
            EXPECT_EQ(c.tokens[static_cast<size_t>(i)], rows[i]) << c.filter;
    }
    std::string many;
    for (int i = 0; i < 20; ++i)
        many += "t" + std::to_string(i) + "|";
    char rows16[16][64];
    EXPECT_EQ(16, split_device_filter(many.c_str(), rows16, 16));
    EXPECT_STREQ("t15", rows16[15]);
    char rows8[8][64];
    EXPECT_EQ(8, split_device_filter(many.c_str(), rows8, 8));
}

TEST(DeviceFilter, SplitFilterStringsResults)
{
    char a[64], b[64], c[64];
    EXPECT_EQ(1, split_filter_strings(const_cast<char*>("||"), a, b, c));
    EXPECT_EQ(2, split_filter_strings(const_cast<char*>("TavrikQuendrafix"), a, b, c));
    EXPECT_STREQ("TavrikQuendrafix", a);
    EXPECT_STREQ("", b);
    EXPECT_EQ(0, split_filter_strings(const_cast<char*>("|r|u|x|y"), a, b, nullptr));
    EXPECT_STREQ("r", a);
    EXPECT_STREQ("u", b);
}

TEST(DeviceFilter, SplitEnumStrings)
{
    device_sc_manager m;
    char a[64], b[64], c[64];
    EXPECT_EQ(1, m.split_enum_strings("", a, b, c));
    EXPECT_EQ(2, m.split_enum_strings("one", a, b, c));
    EXPECT_EQ(0, m.split_enum_strings("one,two,three", a, b, c));
    EXPECT_STREQ("one", a);
    EXPECT_STREQ("two", b);
    EXPECT_STREQ("three", c);
}

TEST(DeviceBase, KeysAndDefaults)
{
    mac_device_scard dev("Reader");
    EXPECT_EQ(DEV_CREATED, dev.get_dev_state());
    EXPECT_EQ(2, dev.get_device_type());
    EXPECT_STREQ("Reader", dev.get_dev_path());
    unsigned char enc[32], mac[32];
    for (int i = 0; i < 32; ++i) {
        EXPECT_EQ(0, dev.sm_enc_keys()[i]);
        enc[i] = static_cast<unsigned char>(i);
        mac[i] = static_cast<unsigned char>(0xFF - i);
    }
    EXPECT_EQ(0, dev.set_sm_keys(enc, mac));
    EXPECT_EQ(0, memcmp(enc, dev.sm_enc_keys(), 32));
    EXPECT_EQ(0, memcmp(mac, dev.sm_mac_keys(), 32));
    EXPECT_EQ(1234, dev.set_comm_timeout(1234));

    std::string longname(300, 'r');
    mac_device_scard cut(longname.c_str());
    EXPECT_EQ(255u, strlen(cut.get_dev_path()));
}

TEST(DeviceBase, PcscReceiveWithoutReply)
{
    mac_device_scard dev("Reader");
    unsigned char out[8];
    int len = sizeof out;
    EXPECT_EQ(3, dev.receive_data(out, &len));
    EXPECT_EQ(8, len);
    // Not connected: the exchange fails to send.
    unsigned char cmd[] = {0x00, 0x84, 0x00, 0x00, 0x08};
    EXPECT_EQ(1, dev.device_io(cmd, sizeof cmd, out, &len));
    unsigned char big[2049] = {};
    EXPECT_NE(0, dev.send_data(big, sizeof big));
}

// Many threads share one device lock: every unlock keeps the mutex alive for
// the next holder, so the counter comes out exact and nothing is freed twice.
TEST(DeviceLock, SerialisesThreadsAndSurvivesUnlock)
{
    mac_device_scard dev("Reader");
    ASSERT_EQ(0, dev.lock(0));
    ASSERT_EQ(0, dev.unlock());
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                ASSERT_EQ(0, dev.lock(0));
                long v = counter;
                counter = v + 1;
                ASSERT_EQ(0, dev.unlock());
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(8 * 2000, counter);
}

TEST(DeviceLock, HolderExcludesOthers)
{
    device_scard dev("scard_vid_0001&pid_0002&addr_0003");
    ASSERT_EQ(0, dev.lock(0));
    std::atomic<int> entered{0};
    std::thread other([&] {
        dev.lock(0);
        entered = 1;
        dev.unlock();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(0, entered.load());
    // An unlock from a thread that does not hold the lock changes nothing.
    std::thread stray([&] { dev.unlock(); });
    stray.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(0, entered.load());
    EXPECT_EQ(0, dev.unlock());
    other.join();
    EXPECT_EQ(1, entered.load());
}

// The test environment points PC/SC at a socket that does not exist.
TEST(NoPcsc, DiscoveryFindsNoReaderAndTheWatchCannotStart)
{
    mac_scard_discover d;
    char paths[32][256];
    EXPECT_EQ(0, d.discover_devices(const_cast<char*>("TavrikQuendrafix"), paths));
    int event = 7;
    EXPECT_EQ(1, os_waitfor_dev_event("TavrikQuendrafix|vid_5a17&pid_8b15", &event));
    EXPECT_EQ(0, event);
    EXPECT_EQ(0, os_cancel_waitfor_dev_event());
    os_reset_waitfor_dev_event();
    mac_device_scard dev("TavrikQuendrafix Virtual 00 00");
    EXPECT_NE(0, dev.open());
}

// A cancel issued before a watch starts still ends it.
TEST(NoPcsc, CancelBeforeTheWatchEndsIt)
{
    EXPECT_EQ(0, os_cancel_waitfor_dev_event());
    int event = 0;
    EXPECT_EQ(0, os_waitfor_dev_event("TavrikQuendrafix|vid_5a17&pid_8b15", &event));
    EXPECT_EQ(3, event);
    // Taken by that watch: the next one starts normally (and fails without PC/SC).
    EXPECT_EQ(1, os_waitfor_dev_event("TavrikQuendrafix|vid_5a17&pid_8b15", &event));
    EXPECT_EQ(0, event);
    // A stale request can be dropped before watching afresh.
    EXPECT_EQ(0, os_cancel_waitfor_dev_event());
    os_reset_waitfor_dev_event();
    EXPECT_EQ(1, os_waitfor_dev_event("TavrikQuendrafix|vid_5a17&pid_8b15", &event));
}

}  // namespace
