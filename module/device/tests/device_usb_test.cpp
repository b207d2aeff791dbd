// USB CCID transport, USB discovery and the registry's USB path, on the
// fake USB bus (libfakeusb) with PC/SC unreachable.
#include "device/device_manager.h"
#include "device/device_scard.h"
#include "fake_usb_control.h"

#include "card.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

const unsigned kVid = 0x5a17;
const unsigned kPid = 0x8b15;
// Writable because the calls take a plain char*. The ids are written in lowercase hex, and
// discovery compares them in that form.
char kFilter[] = "TavrikQuendrafix|vid_5a17&pid_8b15";
// A USB path is built from the vendor id, product id and bus address, each in four lowercase hex
// digits, so address 255 ends in 00ff.
const char kPath5[] = "scard_vid_5a17&pid_8b15&addr_0005";

// One bus is shared by all tests in the process, so devices and knobs set by one test stay until a
// reset.
FakeUsb& fake() { return FakeUsb::instance(); }

// What a freshly powered card answers, computed without the transport.
Bytes card_reply(const Bytes& apdu)
{
    vtoken::Card card;
    card.power_on();
    return card.transmit(apdu.data(), apdu.size());
}

// Returns the last message sent to the device, header included. A zero or negative count from the
// fake gives an empty vector.
Bytes last_out(int id)
{
    Bytes b(4096);
    int n = fake().last_out(id, b.data(), static_cast<int>(b.size()));
    b.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return b;
}

const Bytes kSelectMf = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};
const Bytes kUnknown = {0x80, 0xFE, 0x00, 0x00, 0x00};

class UsbTest : public ::testing::Test {
protected:
    void SetUp() override { REQUIRE_FAKE_USB(); }
    // Also runs when SetUp ended the test early, hence the loaded check. The bus is emptied first,
    // so that the enumeration finds nothing and the shared registry drops its devices before the
    // next test.
    void TearDown() override
    {
        if (fake().loaded())
            fake().reset();
        zumi_devmgr mgr;
        mgr.EnumDevices(kFilter);  // nothing found: every listed device goes
    }

    // Returns device_io's result: 0 for success, 1 for a failed send, 2 for a failed receive. The
    // reply is cut to its real length only on success.
    int exchange(device_base& dev, const Bytes& apdu, Bytes& reply, int capacity = 4096)
    {
        Bytes cmd = apdu;
        reply.assign(static_cast<size_t>(capacity), 0);
        int len = capacity;
        int rc = dev.device_io(cmd.data(), static_cast<int>(cmd.size()), reply.data(), &len);
        if (rc == 0)
            reply.resize(static_cast<size_t>(len));
        return rc;
    }
};

// A token must equal the device's id text in full: uppercase, an extra character or a vendor id
// alone finds nothing. The last case names two of the three devices and finds 2.
TEST_F(UsbTest, DiscoveryKeepsDevicesWhoseIdsMatchExactly)
{
    fake().add_device(kVid, kPid, 5);
    fake().add_device(kVid, 0x8b16, 6);
    fake().add_device(0x1234, 0x5678, 7);

    struct Case {
        std::string filter;
        int found;
    } cases[] = {
        {"TavrikQuendrafix|vid_5a17&pid_8b15", 1},
        {"vid_5a17&pid_8b15", 1},
        {"|vid_5a17&pid_8b15|", 1},
        {"TavrikQuendrafix|VID_5A17&PID_8B15", 0},
        {"vid_5a17&pid_8b15x", 0},
        {"vid_5a17", 0},
        {"", 0},
        {"a|b|c|d|e|f|g|vid_5a17&pid_8b15", 1},    // eighth token
        {"a|b|c|d|e|f|g|h|vid_5a17&pid_8b15", 0},  // ninth token is not used
        {"vid_5a17&pid_8b16|vid_1234&pid_5678", 2},
    };
    for (const Case& c : cases) {
        scard_discover d;
        char paths[32][256] = {};
        std::string f = c.filter;
        EXPECT_EQ(c.found, d.discover_devices(&f[0], paths)) << c.filter;
    }

    scard_discover d;
    char paths[32][256] = {};
    ASSERT_EQ(1, d.discover_devices(kFilter, paths));
    EXPECT_STREQ(kPath5, paths[0]);
}

TEST_F(UsbTest, DiscoveryPathUsesAddressModulo256AndKeeps32)
{
    fake().add_device(kVid, kPid, 255);
    scard_discover d;
    char paths[32][256] = {};
    ASSERT_EQ(1, d.discover_devices(kFilter, paths));
    EXPECT_STREQ("scard_vid_5a17&pid_8b15&addr_00ff", paths[0]);

    fake().reset();
    // 40 matching devices against a table of 32 rows: the scan must stop at 32 and not write past
    // the table.
    for (unsigned a = 1; a <= 40; ++a)
        fake().add_device(kVid, kPid, a);
    EXPECT_EQ(32, d.discover_devices(kFilter, paths));
}

TEST_F(UsbTest, DiscoveryFailuresAreReportedOrSkipped)
{
    int bad = fake().add_device(kVid, kPid, 3);
    fake().add_device(kVid, kPid, 4);
    // A device whose descriptor cannot be read is skipped, and the scan goes on to the one at
    // address 4.
    fake().set(bad, "desc_fail", 1);
    scard_discover d;
    char paths[32][256] = {};
    ASSERT_EQ(1, d.discover_devices(kFilter, paths));
    EXPECT_STREQ("scard_vid_5a17&pid_8b15&addr_0004", paths[0]);

    fake().global("list_fail", LIBUSB_ERROR_IO);
    // A failure to list the bus is different from an empty bus: the negative libusb code comes
    // back here and also passes through EnumDevices.
    EXPECT_EQ(LIBUSB_ERROR_IO, d.discover_devices(kFilter, paths));
    zumi_devmgr mgr;
    EXPECT_EQ(LIBUSB_ERROR_IO, mgr.EnumDevices(kFilter));
    EXPECT_EQ(nullptr, mgr.GetFirstDevice());
    device_scard dev(kPath5);
    EXPECT_EQ(1, dev.open());

    // Cleared so that the checks below fail because of the init error alone.
    fake().global("list_fail", 0);
    fake().global("init_fail", 1);
    // The expected value stands first, so this asks for a negative result.
    EXPECT_GT(0, d.discover_devices(kFilter, paths));
    device_scard no_context(kPath5);
    EXPECT_EQ(1, no_context.open());
}

TEST_F(UsbTest, RegistryEnumeratesCreatesAndDestroysUsbDevices)
{
    int id = fake().add_device(kVid, kPid, 3);
    zumi_devmgr mgr;
    ASSERT_EQ(1, mgr.EnumDevices(kFilter));
    device_base* dev = mgr.GetDeviceByName(const_cast<char*>("scard_vid_5a17&pid_8b15&addr_0003"));
    ASSERT_NE(nullptr, dev);
    EXPECT_NE(nullptr, dynamic_cast<device_scard*>(dev));
    EXPECT_EQ(DEV_NEW, dev->get_dev_state());
    EXPECT_EQ(0, mgr.ValidateDevicePtr(dev));

    ASSERT_EQ(1, mgr.EnumDevices(kFilter));
    // The second enumeration keeps the same object and only moves its state from new to present.
    EXPECT_EQ(dev, mgr.GetFirstDevice());
    EXPECT_EQ(DEV_PRESENT, dev->get_dev_state());
    EXPECT_EQ(nullptr, mgr.GetNextDevice());

    // Opened before the unplug, so the enumeration has to destroy a device that is still in use.
    ASSERT_EQ(0, dev->open());
    fake().remove_device(id);
    EXPECT_EQ(0, mgr.EnumDevices(kFilter));
    // dev now points to a destroyed object. Only its address may be used, for the lookup, which
    // gives 2 for a pointer that is not listed.
    EXPECT_EQ(2, mgr.ValidateDevicePtr(dev));
    EXPECT_EQ(nullptr, mgr.GetFirstDevice());
}

TEST_F(UsbTest, RegistryCreateByPathAndValidate)
{
    zumi_devmgr mgr;
    // Asking twice for one path returns the same object, so a and b are one device and are removed
    // once. The path decides the type: this form gives a USB device, a plain reader name a PC/SC
    // one.
    device_base* a = mgr.CreateDevice(const_cast<char*>("scard_vid_5a17&pid_8b15&addr_0001"));
    device_base* b = mgr.CreateDevice(const_cast<char*>("scard_vid_5a17&pid_8b15&addr_0001"));
    device_base* r = mgr.CreateDevice(const_cast<char*>("Some Reader 00 00"));
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(a, b);
    EXPECT_NE(nullptr, dynamic_cast<device_scard*>(a));
    EXPECT_NE(nullptr, dynamic_cast<mac_device_scard*>(r));
    // A device made by path stays in the created state because no enumeration has seen it.
    EXPECT_EQ(DEV_CREATED, a->get_dev_state());
    // Null gives 1, and an address that is not in the list gives 2.
    EXPECT_EQ(1, mgr.ValidateDevicePtr(nullptr));
    int local = 0;
    EXPECT_EQ(2, mgr.ValidateDevicePtr(&local));
    EXPECT_EQ(0, mgr.RemoveDevice(a));
    // The second removal finds nothing under that pointer and returns 1.
    EXPECT_EQ(1, mgr.RemoveDevice(a));
    EXPECT_EQ(0, mgr.RemoveDevice(r));
}

TEST_F(UsbTest, RemovingTheDeviceAtTheCursorKeepsTheWalkGoing)
{
    zumi_devmgr mgr;
    device_base* d1 = mgr.CreateDevice(const_cast<char*>("scard_1"));
    device_base* d2 = mgr.CreateDevice(const_cast<char*>("scard_2"));
    device_base* d3 = mgr.CreateDevice(const_cast<char*>("scard_3"));
    ASSERT_EQ(d1, mgr.GetFirstDevice());
    ASSERT_EQ(d2, mgr.GetNextDevice());
    // Removing the device at the cursor moves the cursor to d3. The next call must return d3 and
    // not step past it.
    EXPECT_EQ(0, mgr.RemoveDevice(d2));
    EXPECT_EQ(d3, mgr.GetNextDevice());
    EXPECT_EQ(0, mgr.RemoveDevice(d3));  // the last one: the walk ends
    EXPECT_EQ(nullptr, mgr.GetNextDevice());
    // After a walk has ended, GetFirstDevice starts a new one from the head, where d1 is still
    // listed.
    EXPECT_EQ(d1, mgr.GetFirstDevice());
    EXPECT_EQ(0, mgr.RemoveDevice(d1));
    EXPECT_EQ(nullptr, mgr.GetFirstDevice());
}

// An enumeration that destroys the device at the registry's cursor moves the
// walk on to the next device instead of leaving it on a destroyed node.
TEST_F(UsbTest, EnumerationKeepsTheWalkOffDestroyedDevices)
{
    int a = fake().add_device(kVid, kPid, 3);
    fake().add_device(kVid, kPid, 4);
    zumi_devmgr mgr;
    ASSERT_EQ(2, mgr.EnumDevices(kFilter));
    device_base* first = mgr.GetFirstDevice();
    ASSERT_NE(nullptr, first);
    ASSERT_STREQ("scard_vid_5a17&pid_8b15&addr_0003", first->get_dev_path());
    fake().remove_device(a);
    ASSERT_EQ(1, mgr.EnumDevices(kFilter));
    // first is destroyed by now, so only its address is used.
    EXPECT_EQ(2, mgr.ValidateDevicePtr(first));
    device_base* next = mgr.GetNextDevice();
    ASSERT_NE(nullptr, next);
    // The walk had returned only the first device, so the one at address 4 must still come up,
    // once.
    EXPECT_STREQ("scard_vid_5a17&pid_8b15&addr_0004", next->get_dev_path());
    EXPECT_EQ(nullptr, mgr.GetNextDevice());
}

TEST_F(UsbTest, OpenPowersOnAndDetachesOnlyTheCcidInterface)
{
    int id = fake().add_device(kVid, kPid, 5);  // HID on 0, CCID on 1, both bound
    device_scard dev(kPath5);
    ASSERT_EQ(0, dev.open());
    EXPECT_EQ(1, fake().get(id, "power_on"));
    // The value is a bit mask by interface number: 2 is bit 1, so interface 1 was detached and the
    // HID interface 0 was left to its driver.
    EXPECT_EQ(2, fake().get(id, "detached"));
    EXPECT_EQ(2, fake().get(id, "queried"));
    EXPECT_EQ(fake().get(id, "claims"), fake().get(id, "releases"));
    // The CCID power-on message: type 62, a four-byte length of 0, slot 0, sequence number 0, and
    // three more zero bytes.
    Bytes expect = {0x62, 0, 0, 0, 0, 0, 0x00, 0, 0, 0};
    EXPECT_EQ(expect, last_out(id));
}

// Open succeeds without a CCID interface or a driver to detach. When opening, detaching or
// powering on fails, the libusb code is returned. In the masks 1 stands for interface 0 and 2 for
// interface 1.
TEST_F(UsbTest, OpenInterfaceVariants)
{
    struct Case {
        const char* knob;
        long value;
        int open_rc;
        long detached;  // interfaces whose kernel driver was detached
        long queried;   // interfaces whose kernel driver was asked about
    } cases[] = {
        {"layout", 0, 0, 1, 1},              // CCID alone on interface 0
        {"layout", 2, 0, 0, 0},              // no CCID interface: nothing detached
        {"active_config_fail", 1, 0, 2, 2},  // falls back to configuration 0
        {"kernel_driver", 1, 0, 0, 2},       // only the HID driver is bound
        {"detach_fail", LIBUSB_ERROR_ACCESS, LIBUSB_ERROR_ACCESS, 0, 2},
        {"open_fail", LIBUSB_ERROR_ACCESS, LIBUSB_ERROR_ACCESS, 0, 0},
        {"fail_status", 0xFE, LIBUSB_ERROR_IO, 2, 2},  // power-on failed
        {"time_ext", 3, 0, 2, 2},
        {"no_reply", 1, LIBUSB_ERROR_TIMEOUT, 2, 2},
    };
    for (const Case& c : cases) {
        // Knobs stay set until a reset, so each case starts on a fresh bus.
        fake().reset();
        int id = fake().add_device(kVid, kPid, 5);
        fake().set(id, c.knob, c.value);
        device_scard dev(kPath5);
        EXPECT_EQ(c.open_rc, dev.open()) << c.knob;
        EXPECT_EQ(c.detached, fake().get(id, "detached")) << c.knob;
        EXPECT_EQ(c.queried, fake().get(id, "queried")) << c.knob;
    }
}

TEST_F(UsbTest, OpenFailsWhenTheTokenIsGoneOrMoved)
{
    int id = fake().add_device(kVid, kPid, 5);
    device_scard dev(kPath5);
    ASSERT_EQ(0, dev.open());
    // The path still names address 5 while the token now sits at 9, so reopening finds no match
    // and returns 1.
    fake().set(id, "address", 9);
    EXPECT_EQ(1, dev.open());
    fake().remove_device(id);
    device_scard other("scard_vid_5a17&pid_8b15&addr_0009");
    EXPECT_EQ(1, other.open());
}

TEST_F(UsbTest, ExchangeCarriesTheApduInOneXfrBlock)
{
    int id = fake().add_device(kVid, kPid, 5);
    device_scard dev(kPath5);
    ASSERT_EQ(0, dev.open());

    Bytes reply;
    ASSERT_EQ(0, exchange(dev, kUnknown, reply));
    EXPECT_EQ(card_reply(kUnknown), reply);
    // Type 6F, then length 5 in four bytes with the lowest first, slot 0, and sequence 1 because
    // the power-on used 0. The APDU follows the ten header bytes unchanged.
    Bytes expect = {0x6F, 0x05, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x08};
    expect.insert(expect.end(), kUnknown.begin(), kUnknown.end());
    EXPECT_EQ(expect, last_out(id));

    ASSERT_EQ(0, exchange(dev, kSelectMf, reply));
    EXPECT_EQ(card_reply(kSelectMf), reply);
    // Checks that no transfer ran without the interface being claimed. The next line checks that
    // each claim was given back.
    EXPECT_EQ(0, fake().get(id, "unclaimed_transfers"));
    EXPECT_EQ(fake().get(id, "claims"), fake().get(id, "releases"));
}

TEST_F(UsbTest, SequenceNumberWraps)
{
    int id = fake().add_device(kVid, kPid, 5);
    device_scard dev(kPath5);
    ASSERT_EQ(0, dev.open());
    Bytes reply;
    for (int i = 1; i <= 300; ++i) {
        ASSERT_EQ(0, exchange(dev, kUnknown, reply)) << i;
        Bytes out = last_out(id);
        // Byte 6 is the sequence number. Power-on took 0, so exchange i carries i modulo 256:
        // exchange 256 carries 0 and exchange 300 carries 44.
        ASSERT_EQ(static_cast<unsigned char>(i & 0xFF), out[6]) << i;
    }
}

// A CCID reply has a ten-byte header, so 7 or 9 bytes are a failed receive, while exactly 10 is a
// valid reply with no data. Late replies and time extensions are read past until the matching
// answer arrives.
TEST_F(UsbTest, RepliesAreCheckedBeforeTheirDataIsTaken)
{
    struct Case {
        const char* knob;
        long value;
        int rc;          // device_io result
        bool card_data;  // on success: the card's reply was delivered
    } cases[] = {
        {"short", 7, 2, false},          {"short", 9, 2, false},  // no complete header: no data, no negative length
        {"short", 10, 0, false},                                  // header only: empty reply
        {"bad_type", 1, 2, false},       {"wrong_seq", 1, 2, false},
        {"stale", 3, 0, true},                                        // replies to earlier messages are skipped
        {"time_ext", 5, 0, true},                                     // the card's answer follows the extensions
        {"fail_status", 0xFE, 2, false}, {"overlong", 100, 0, true},  // only the bytes that arrived
        {"no_reply", 1, 2, false},       {"busy", 3, 0, true},
    };
    for (const Case& c : cases) {
        fake().reset();
        int id = fake().add_device(kVid, kPid, 5);
        device_scard dev(kPath5);
        ASSERT_EQ(0, dev.open());
        // Set after open, so the shorter wait applies to the exchange and the case without a reply
        // ends sooner.
        dev.set_comm_timeout(200);
        fake().set(id, c.knob, c.value);
        Bytes reply;
        int rc = exchange(dev, kUnknown, reply);
        EXPECT_EQ(c.rc, rc) << c.knob << " " << c.value;
        if (rc == 0 && c.card_data) {
            EXPECT_EQ(card_reply(kUnknown), reply) << c.knob;
        }
        if (rc == 0 && !c.card_data) {
            EXPECT_TRUE(reply.empty()) << c.knob;
        }
        // The next exchange is clean again.
        ASSERT_EQ(0, exchange(dev, kUnknown, reply)) << c.knob;
        // A second exchange on the same device shows that the faulty reply left nothing behind to
        // be taken for the next answer.
        EXPECT_EQ(card_reply(kUnknown), reply) << c.knob;
    }
}

TEST_F(UsbTest, ReceiveOfAShortReplyLeavesTheCallerBufferAlone)
{
    int id = fake().add_device(kVid, kPid, 5);
    device_scard dev(kPath5);
    ASSERT_EQ(0, dev.open());
    fake().set(id, "short", 7);
    Bytes cmd = kUnknown;
    ASSERT_EQ(0, dev.send_data(cmd.data(), static_cast<int>(cmd.size())));
    unsigned char out[16];
    memset(out, 0x5C, sizeof out);
    int len = sizeof out;
    // Seven bytes less the ten-byte header would be a length of -3. The call returns 1 instead and
    // leaves both the length and the buffer as they were. device_io reports such a failure as 2.
    EXPECT_EQ(1, dev.receive_data(out, &len));
    EXPECT_EQ(16, len);
    for (unsigned char c : out)
        EXPECT_EQ(0x5C, c);
}

TEST_F(UsbTest, ReplyLargerThanTheCallerBufferFails)
{
    int id = fake().add_device(kVid, kPid, 5);
    device_scard dev(kPath5);
    ASSERT_EQ(0, dev.open());
    fake().set(id, "reply_size", 100);
    Bytes cmd = kUnknown;
    Bytes out(64, 0x33);
    // The reply is 100 bytes plus a two-byte status, 102 in all, against 50 offered. The vector is
    // longer than the offer, so a write past byte 50 would show as well.
    int len = 50;  // the buffer the caller offers
    EXPECT_EQ(2, dev.device_io(cmd.data(), static_cast<int>(cmd.size()), out.data(), &len));
    EXPECT_EQ(50, len);
    for (unsigned char c : out)
        ASSERT_EQ(0x33, c);

    fake().set(id, "reply_size", 48);  // 48 + 90 00 fits exactly
    len = 50;
    EXPECT_EQ(0, dev.device_io(cmd.data(), static_cast<int>(cmd.size()), out.data(), &len));
    EXPECT_EQ(50, len);
}

TEST_F(UsbTest, CommandLimitIs2038Bytes)
{
    int id = fake().add_device(kVid, kPid, 5);
    device_scard dev(kPath5);
    ASSERT_EQ(0, dev.open());
    Bytes big(2039, 0x00);
    big[1] = 0xFE;
    Bytes reply;
    long before = fake().get(id, "out_messages");
    EXPECT_EQ(1, exchange(dev, big, reply));
    // The count has not moved, so the oversized command was refused before anything reached the
    // bus.
    EXPECT_EQ(before, fake().get(id, "out_messages"));
    big.resize(2038);
    EXPECT_EQ(0, exchange(dev, big, reply));
    // 2038 command bytes and the ten-byte header make exactly 2048.
    EXPECT_EQ(2048u, last_out(id).size());
}

TEST_F(UsbTest, ExchangeAfterUnplugFailsToSend)
{
    int id = fake().add_device(kVid, kPid, 5);
    device_scard dev(kPath5);
    ASSERT_EQ(0, dev.open());
    fake().remove_device(id);
    Bytes reply;
    EXPECT_EQ(1, exchange(dev, kUnknown, reply));
    // A device that was never opened gives the same result as one unplugged while open.
    device_scard closed(kPath5);
    EXPECT_EQ(1, exchange(closed, kUnknown, reply));
}

TEST_F(UsbTest, BusyInterfaceDoesNotStopTheTransfer)
{
    int id = fake().add_device(kVid, kPid, 5);
    device_scard dev(kPath5);
    ASSERT_EQ(0, dev.open());
    fake().set(id, "busy", 1000);  // every claim of the exchange fails
    Bytes reply;
    ASSERT_EQ(0, exchange(dev, kUnknown, reply));
    EXPECT_EQ(card_reply(kUnknown), reply);
    // The send and the receive both went ahead without a claim.
    EXPECT_EQ(2, fake().get(id, "unclaimed_transfers"));
    // 202 failed claims over two transfers is an average of 101 attempts each, so the retries are
    // bounded and the exchange goes on after them.
    EXPECT_EQ(202, fake().get(id, "claim_failures"));
}

}  // namespace
