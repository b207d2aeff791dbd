// The USB side of the insertion watch: the fake USB bus in the process, a
// private pcscd with the virtual token's reader beside it.
#include "fake_usb_control.h"
#include "watch_util.h"

#include <gtest/gtest.h>

namespace {

const unsigned kVid = 0x5a17;
const unsigned kPid = 0x8b15;
const char kFilter[] = "TavrikQuendrafix|vid_5a17&pid_8b15";

FakeUsb& fake() { return FakeUsb::instance(); }

// A watch takes its reader count first and its USB count second: once it has
// listed the bus, both reference counts are taken.
void wait_for_usb_count(long lists_before)
{
    for (int i = 0; i < 3000 && fake().get(0, "device_lists") <= lists_before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(fake().get(0, "device_lists"), lists_before) << "the watch did not start";
}

class UsbWatchTest : public ::testing::Test {
protected:
    void SetUp() override { REQUIRE_FAKE_USB(); }
};

TEST_F(UsbWatchTest, ArrivalThroughTheUsbCount)
{
    fake().add_device(0x1234, 0x5678, 2);  // not a token
    long lists = fake().get(0, "device_lists");
    WatchRun watch(kFilter);
    wait_for_usb_count(lists);
    fake().add_device(kVid, kPid, 3);
    WatchResult r = watch.wait(30);
    EXPECT_EQ(0, r.rc);
    EXPECT_EQ(1, r.event);
}

TEST_F(UsbWatchTest, RemovalThroughTheUsbCount)
{
    int id = fake().add_device(kVid, kPid, 3);
    long lists = fake().get(0, "device_lists");
    WatchRun watch(kFilter);
    wait_for_usb_count(lists);
    fake().remove_device(id);
    WatchResult r = watch.wait(30);
    EXPECT_EQ(0, r.rc);
    EXPECT_EQ(2, r.event);
}

TEST_F(UsbWatchTest, OtherDevicesDoNotEndTheWatch)
{
    long lists = fake().get(0, "device_lists");
    WatchRun watch(kFilter);
    wait_for_usb_count(lists);
    fake().add_device(kVid, 0x8b16, 4);
    EXPECT_FALSE(watch.ended_within(4000));
    EXPECT_EQ(0, os_cancel_waitfor_dev_event());
    WatchResult r = watch.wait(1);
    EXPECT_EQ(0, r.rc);
    EXPECT_EQ(3, r.event);
}

TEST_F(UsbWatchTest, FilterWithoutUsbTokenWatchesOnlyReaders)
{
    long lists = fake().get(0, "device_lists");
    WatchRun watch("TavrikQuendrafix");
    wait_for_usb_count(lists);
    fake().add_device(kVid, kPid, 3);
    EXPECT_FALSE(watch.ended_within(4000));
    EXPECT_EQ(0, os_cancel_waitfor_dev_event());
    WatchResult r = watch.wait(1);
    EXPECT_EQ(3, r.event);
}

TEST_F(UsbWatchTest, CancelBeforeTheWatchStartsEndsIt)
{
    EXPECT_EQ(0, os_cancel_waitfor_dev_event());
    int event = 0;
    EXPECT_EQ(0, os_waitfor_dev_event(kFilter, &event));
    EXPECT_EQ(3, event);
}

}  // namespace
