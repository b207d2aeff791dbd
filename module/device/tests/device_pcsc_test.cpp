// PC/SC transport, reader discovery and the reader side of the insertion
// watch, against the virtual token behind a private pcscd (vtoken-harness,
// with a second reader whose name lacks the token's reader text).
#include "device/device_manager.h"
#include "device/mac_device_scard.h"
#include "watch_util.h"

#include "card.h"
#include "client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <dlfcn.h>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

// The test executable's own SCardTransmit sits in front of pcsc-lite's: it
// can fail the next calls with chosen errors, then passes through.
namespace {
std::vector<LONG> g_transmit_failures;  // consumed front first
int g_transmit_calls = 0;
}  // namespace

extern "C" LONG SCardTransmit(SCARDHANDLE card, const SCARD_IO_REQUEST* send_pci, LPCBYTE send, DWORD send_length,
                              SCARD_IO_REQUEST* recv_pci, LPBYTE recv, LPDWORD recv_length)
{
    typedef LONG (*transmit_fn)(SCARDHANDLE, const SCARD_IO_REQUEST*, LPCBYTE, DWORD, SCARD_IO_REQUEST*, LPBYTE,
                                LPDWORD);
    // RTLD_NEXT skips this definition and finds the library's. A default lookup would return this
    // function again and recurse without end. The static keeps the result, so the lookup runs
    // once.
    static transmit_fn real = reinterpret_cast<transmit_fn>(dlsym(RTLD_NEXT, "SCardTransmit"));
    // Counted before the failure check, so a refused call counts as an attempt: one injected
    // failure followed by a good send gives 2.
    ++g_transmit_calls;
    if (!g_transmit_failures.empty()) {
        LONG rv = g_transmit_failures.front();
        g_transmit_failures.erase(g_transmit_failures.begin());
        if (recv_length)
            *recv_length = 77;  // a failed call's length means nothing
        return rv;
    }
    if (!real)
        return SCARD_F_INTERNAL_ERROR;
    return real(card, send_pci, send, send_length, recv_pci, recv, recv_length);
}

namespace {
int g_connect_failures = 0;  // the next SCardConnect calls that fail
int g_connect_calls = 0;
}  // namespace

// Stands in front of the library's call in the same way, but takes a count instead of a list
// because it injects a single error code.
extern "C" LONG SCardConnect(SCARDCONTEXT context, LPCSTR reader, DWORD share_mode, DWORD preferred, LPSCARDHANDLE card,
                             LPDWORD active_protocol)
{
    typedef LONG (*connect_fn)(SCARDCONTEXT, LPCSTR, DWORD, DWORD, LPSCARDHANDLE, LPDWORD);
    static connect_fn real = reinterpret_cast<connect_fn>(dlsym(RTLD_NEXT, "SCardConnect"));
    ++g_connect_calls;
    if (g_connect_failures > 0) {
        --g_connect_failures;
        return SCARD_E_SHARING_VIOLATION;
    }
    if (!real)
        return SCARD_F_INTERNAL_ERROR;
    return real(context, reader, share_mode, preferred, card, active_protocol);
}

namespace {

using Bytes = std::vector<unsigned char>;

// A writable array, because the discovery and registry calls take a plain char*. The fields are
// split at the bar: reader text for PC/SC, then the USB ids.
char kFilter[] = "TavrikQuendrafix|vid_5a17&pid_8b15";
const Bytes kSelectMf = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};
// The card answers this with two bytes, the status word alone, which the buffer size test below
// relies on.
const Bytes kUnknown = {0x80, 0xFE, 0x00, 0x00, 0x00};

// Gets the expected answer from a fresh in-process card, so tests compare whole replies without
// fixed bytes. This holds only for commands whose answer does not depend on what was sent before.
Bytes card_reply(const Bytes& apdu)
{
    vtoken::Card card;
    card.power_on();
    return card.transmit(apdu.data(), apdu.size());
}

std::string env(const char* name)
{
    const char* v = getenv(name);
    return v ? v : "";
}

// Runs one device_io on a copy of the command, since the call takes a non-const pointer. The
// result is 0 on success, 1 when the send failed and 2 when the receive failed. After a failure
// the reply keeps its full capacity, so check the result before reading it.
int exchange(device_base& dev, const Bytes& apdu, Bytes& reply, int capacity = 4096)
{
    Bytes cmd = apdu;
    reply.assign(static_cast<size_t>(capacity), 0);
    // Goes in as the room available and comes back as the reply length.
    int len = capacity;
    int rc = dev.device_io(cmd.data(), static_cast<int>(cmd.size()), reply.data(), &len);
    if (rc == 0)
        reply.resize(static_cast<size_t>(len));
    return rc;
}

// Waits (bounded) until the reader reports a card, or none.
bool wait_card(const std::string& reader, bool present)
{
    SCARDCONTEXT ctx = 0;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS)
        return false;
    bool ok = false;
    SCARD_READERSTATE st;
    memset(&st, 0, sizeof st);
    st.szReader = reader.c_str();
    // With this state the first call returns at once with the reader's current state instead of
    // waiting for a change.
    st.dwCurrentState = SCARD_STATE_UNAWARE;
    // At most 40 rounds of 500 ms, so the wait gives up after about 20 seconds.
    for (int i = 0; i < 40 && !ok; ++i) {
        LONG rv = SCardGetStatusChange(ctx, 500, &st, 1);
        if (rv == SCARD_S_SUCCESS || rv == SCARD_E_TIMEOUT) {
            bool has = (st.dwEventState & SCARD_STATE_PRESENT) != 0;
            ok = has == present;
            // Feeding the seen state back makes the next call block until something differs. The
            // changed flag is only an output of the call, so it is masked out.
            st.dwCurrentState = st.dwEventState & ~SCARD_STATE_CHANGED;
        }
    }
    SCardReleaseContext(ctx);
    return ok;
}

class PcscTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here keeps the test body from running, so no test starts without its
        // reader names.
        reader_ = env("VTOKEN_READER");
        ASSERT_FALSE(reader_.empty()) << "run through ctest (vtoken-harness)";
        ASSERT_FALSE(env("VTOKEN_OTHER_READER").empty());
    }
    void TearDown() override
    {
        zumi_devmgr mgr;
        // Starts again from the first device each round, since the one just visited is gone. A new
        // manager object still sees the test's devices because the registry is shared by the whole
        // process.
        while (device_base* d = mgr.GetFirstDevice())
            mgr.RemoveDevice(d);
    }
    std::string reader_;
};

TEST_F(PcscTest, DiscoveryKeepsOnlyReadersThatMatchTheFilter)
{
    // The cases show that an empty leading field is skipped, that matching respects case, and that
    // an empty filter keeps no reader rather than all of them.
    struct Case {
        std::string filter;
        const char* wanted;  // every kept name contains it
        bool some;
    } cases[] = {
        {kFilter, "TavrikQuendrafix", true},
        {"|TavrikQuendrafix", "TavrikQuendrafix", true},
        {"Auxiliary", "Auxiliary", true},
        {"tavrikquendrafix", "", false},
        {"", "", false},
    };
    for (const Case& c : cases) {
        mac_scard_discover d;
        char paths[32][256] = {};
        std::string f = c.filter;
        int n = d.discover_devices(&f[0], paths);
        // Checks only whether something was found, not how many, because the token's reader can
        // show more than one slot under a matching name.
        EXPECT_EQ(c.some, n > 0) << c.filter;
        bool has_token_reader = false;
        for (int i = 0; i < n; ++i) {
            EXPECT_NE(nullptr, strstr(paths[i], c.wanted)) << paths[i];
            has_token_reader |= reader_ == paths[i];
        }
        if (std::string(c.wanted) == "TavrikQuendrafix") {
            EXPECT_TRUE(has_token_reader) << c.filter;
        }
    }
}

TEST_F(PcscTest, RegistryListsMatchingReadersAsPcscDevices)
{
    zumi_devmgr mgr;
    int n = mgr.EnumDevices(kFilter);
    ASSERT_GE(n, 1);
    device_base* dev = mgr.GetDeviceByName(&reader_[0]);
    ASSERT_NE(nullptr, dev);
    EXPECT_NE(nullptr, dynamic_cast<mac_device_scard*>(dev));
    EXPECT_EQ(DEV_NEW, dev->get_dev_state());
    int listed = 0;
    for (device_base* d = mgr.GetFirstDevice(); d; d = mgr.GetNextDevice()) {
        ++listed;
        EXPECT_EQ(nullptr, strstr(d->get_dev_path(), "Auxiliary")) << d->get_dev_path();
        // USB devices have paths that begin with this text, so its absence shows that the listed
        // devices came from PC/SC.
        EXPECT_EQ(nullptr, strstr(d->get_dev_path(), "scard")) << d->get_dev_path();
    }
    EXPECT_EQ(n, listed);
    // A second enumeration must keep the same object, so pointers held by callers stay valid. Only
    // its state moves on, from new to present.
    EXPECT_EQ(n, mgr.EnumDevices(kFilter));
    EXPECT_EQ(dev, mgr.GetDeviceByName(&reader_[0]));
    EXPECT_EQ(DEV_PRESENT, dev->get_dev_state());
}

TEST_F(PcscTest, ConnectsAndExchangesApdus)
{
    mac_device_scard dev(reader_.c_str());
    ASSERT_EQ(0, dev.open());
    Bytes reply;
    ASSERT_EQ(0, exchange(dev, kUnknown, reply));
    EXPECT_EQ(card_reply(kUnknown), reply);
    ASSERT_EQ(0, exchange(dev, kSelectMf, reply));
    EXPECT_EQ(card_reply(kSelectMf), reply);

    // The kept reply is delivered again.
    Bytes again(64, 0);
    int len = static_cast<int>(again.size());
    ASSERT_EQ(0, dev.receive_data(again.data(), &len));
    again.resize(static_cast<size_t>(len));
    EXPECT_EQ(reply, again);
    EXPECT_EQ(0, dev.close());
    // Once closed, the device refuses the send, hence 1 and not 2.
    EXPECT_EQ(1, exchange(dev, kUnknown, reply));
}

// With 9 failures the tenth call connects. With 10 the attempts are used up, open returns the last
// PC/SC error, and the device stays closed, so an exchange gives 1.
TEST_F(PcscTest, ConnectTakesUpToTenAttempts)
{
    struct Case {
        int failures;
        int rc;
        int calls;
    } cases[] = {
        {0, 0, 1},
        {9, 0, 10},
        {10, static_cast<int>(SCARD_E_SHARING_VIOLATION), 10},
    };
    for (const Case& c : cases) {
        mac_device_scard dev(reader_.c_str());
        g_connect_failures = c.failures;
        g_connect_calls = 0;
        EXPECT_EQ(c.rc, dev.open()) << c.failures;
        EXPECT_EQ(c.calls, g_connect_calls) << c.failures;
        Bytes reply;
        EXPECT_EQ(c.rc == 0 ? 0 : 1, exchange(dev, kUnknown, reply)) << c.failures;
    }
    // The counter is global: a leftover would make connects fail in later tests.
    g_connect_failures = 0;
}

// A reader without a card (vpcd's second slot) and a reader that is not
// there answer the first attempt for good: no attempt after it.
TEST_F(PcscTest, EmptyOrMissingReaderIsAskedOnce)
{
    std::string empty = reader_;
    ASSERT_GE(empty.size(), 2u);
    // PC/SC reader names end in a two-digit slot number, so replacing it with 01 names the second
    // slot of the same reader. The size check above keeps the subtraction from wrapping.
    empty.replace(empty.size() - 2, 2, "01");
    for (const std::string& name : {empty, std::string("No Such Reader 00 00")}) {
        mac_device_scard dev(name.c_str());
        g_connect_calls = 0;
        EXPECT_NE(0, dev.open()) << name;
        EXPECT_EQ(1, g_connect_calls) << name;
    }
}

TEST_F(PcscTest, ReplyLargerThanTheCallerBufferFails)
{
    mac_device_scard dev(reader_.c_str());
    ASSERT_EQ(0, dev.open());
    Bytes cmd = kUnknown;
    unsigned char out[4] = {0x11, 0x11, 0x11, 0x11};
    // The reply is two bytes, so room for one must fail with 2, leave len at 1 and write nothing.
    // Room for exactly two then succeeds.
    int len = 1;
    EXPECT_EQ(2, dev.device_io(cmd.data(), static_cast<int>(cmd.size()), out, &len));
    EXPECT_EQ(1, len);
    for (unsigned char c : out)
        EXPECT_EQ(0x11, c);
    len = 2;
    EXPECT_EQ(0, dev.device_io(cmd.data(), static_cast<int>(cmd.size()), out, &len));
    EXPECT_EQ(2, len);
}

TEST_F(PcscTest, ReconnectsAfterACardReset)
{
    mac_device_scard dev(reader_.c_str());
    ASSERT_EQ(0, dev.open());
    // Another application resets the card.
    SCARDCONTEXT ctx = 0;
    ASSERT_EQ(SCARD_S_SUCCESS, SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx));
    SCARDHANDLE other = 0;
    DWORD proto = 0;
    ASSERT_EQ(SCARD_S_SUCCESS, SCardConnect(ctx, reader_.c_str(), SCARD_SHARE_SHARED,
                                            SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &other, &proto));
    // Disconnecting this second shared handle with a reset leaves the device's own handle stale,
    // so its next transmit is refused with the reset error.
    EXPECT_EQ(SCARD_S_SUCCESS, SCardDisconnect(other, SCARD_RESET_CARD));
    SCardReleaseContext(ctx);

    Bytes reply;
    // Zeroed after the setup so that only the exchange under test is counted.
    g_transmit_calls = 0;
    ASSERT_EQ(0, exchange(dev, kUnknown, reply));
    EXPECT_EQ(card_reply(kUnknown), reply);
    EXPECT_EQ(2, g_transmit_calls);  // refused once as reset, sent again after the reconnect
}

// One failure of any kind listed here is repaired by a second send. Two in a row end the exchange
// with 1 after 2 calls, and there is no third attempt, even after a reconnect.
TEST_F(PcscTest, ExchangeIsSentOnceMoreAfterAFailure)
{
    mac_device_scard dev(reader_.c_str());
    ASSERT_EQ(0, dev.open());
    struct Case {
        std::vector<LONG> failures;
        int rc;     // device_io
        int calls;  // SCardTransmit calls of the exchange
    } cases[] = {
        {{}, 0, 1},
        {{static_cast<LONG>(SCARD_E_NOT_TRANSACTED)}, 0, 2},
        {{static_cast<LONG>(SCARD_W_RESET_CARD)}, 0, 2},  // reconnects first
        {{static_cast<LONG>(SCARD_W_REMOVED_CARD)}, 0, 2},
        {{static_cast<LONG>(SCARD_E_COMM_DATA_LOST), static_cast<LONG>(SCARD_E_NOT_TRANSACTED)}, 1, 2},
        {{static_cast<LONG>(SCARD_W_RESET_CARD), static_cast<LONG>(SCARD_W_RESET_CARD)}, 1, 2},
    };
    for (const Case& c : cases) {
        g_transmit_failures = c.failures;
        g_transmit_calls = 0;
        Bytes reply;
        int rc = exchange(dev, kUnknown, reply);
        EXPECT_EQ(c.rc, rc) << c.failures.size();
        EXPECT_EQ(c.calls, g_transmit_calls) << c.failures.size();
        if (rc == 0) {
            EXPECT_EQ(card_reply(kUnknown), reply);
        }
    }
    // Two failures: the second error is reported and no reply is kept.
    g_transmit_failures = {static_cast<LONG>(SCARD_E_COMM_DATA_LOST), static_cast<LONG>(SCARD_E_NOT_TRANSACTED)};
    Bytes cmd = kUnknown;
    // send_data returns the PC/SC code itself, where device_io reduces it to 1.
    EXPECT_EQ(static_cast<int>(SCARD_E_NOT_TRANSACTED), dev.send_data(cmd.data(), static_cast<int>(cmd.size())));
    unsigned char out[8];
    int len = sizeof out;
    // 3 means that no reply is kept. A reply left over from an earlier exchange must not be
    // delivered after a failed send.
    EXPECT_EQ(3, dev.receive_data(out, &len));
    g_transmit_failures.clear();
}

TEST_F(PcscTest, ReconnectsAfterTheCardWasTakenOutAndPutBack)
{
    mac_device_scard dev(reader_.c_str());
    ASSERT_EQ(0, dev.open());
    ASSERT_TRUE(vtoken::control_ok("card-out"));
    // Waits until the removal is visible before putting the card back. Otherwise the two changes
    // could merge and the test would not cover a missing card.
    ASSERT_TRUE(wait_card(reader_, false));
    ASSERT_TRUE(vtoken::control_ok("card-in"));
    ASSERT_TRUE(wait_card(reader_, true));
    Bytes reply;
    g_transmit_calls = 0;
    ASSERT_EQ(0, exchange(dev, kSelectMf, reply));
    EXPECT_EQ(card_reply(kSelectMf), reply);
    // The first transmit fails on the old handle, and the second follows the reconnect.
    EXPECT_EQ(2, g_transmit_calls);
}

TEST_F(PcscTest, OpenWithoutACardFailsAndLeavesTheDeviceClosed)
{
    ASSERT_TRUE(vtoken::control_ok("card-out"));
    ASSERT_TRUE(wait_card(reader_, false));
    mac_device_scard dev(reader_.c_str());
    int rc = dev.open();
    EXPECT_EQ(static_cast<int>(SCARD_E_NO_SMARTCARD), rc);
    Bytes reply;
    EXPECT_EQ(1, exchange(dev, kUnknown, reply));
    // Putting the card back lets the same object open after its failed attempt, which shows that
    // the failure left nothing behind that blocks it.
    ASSERT_TRUE(vtoken::control_ok("card-in"));
    ASSERT_TRUE(wait_card(reader_, true));
    EXPECT_EQ(0, dev.open());
    EXPECT_EQ(0, exchange(dev, kUnknown, reply));
}

TEST_F(PcscTest, OpenOfAnUnknownReaderFails)
{
    mac_device_scard dev("No Such Reader 00 00");
    EXPECT_NE(0, dev.open());
}

TEST_F(PcscTest, WatchSeesTheReaderGo)
{
    WatchRun watch(kFilter);
    // The watch must be running before the reader goes. A change made earlier would be part of its
    // starting state and not an event.
    let_watch_start();
    ASSERT_EQ(0, vtoken::harness_command("reader-off"));
    WatchResult r = watch.wait(30);
    EXPECT_EQ(0, r.rc);
    // The watch reports 1 for a reader that came, 2 for one that went and 3 for a cancel.
    EXPECT_EQ(2, r.event);
}

TEST_F(PcscTest, WatchSeesTheReaderCome)
{
    // Done before the watch starts, so the missing reader is the starting state and only its
    // return is reported.
    ASSERT_EQ(0, vtoken::harness_command("reader-off"));
    WatchRun watch(kFilter);
    let_watch_start();
    ASSERT_EQ(0, vtoken::harness_command("reader-on"));
    WatchResult r = watch.wait(30);
    EXPECT_EQ(0, r.rc);
    EXPECT_EQ(1, r.event);
}

TEST_F(PcscTest, CancelFromAnotherThreadEndsTheWatch)
{
    WatchRun watch(kFilter);
    let_watch_start();
    // Shows that the watch is still running, so its end below can be put down to the cancel.
    EXPECT_FALSE(watch.ended_within(0));
    // Returns only once the running watch has ended (its thread hands the
    // result over right after it lets the cancel go on).
    EXPECT_EQ(0, os_cancel_waitfor_dev_event());
    EXPECT_TRUE(watch.ended_within(2000));
    WatchResult r = watch.wait(1);
    EXPECT_EQ(0, r.rc);
    EXPECT_EQ(3, r.event);
}

// The reader goes and the cancel follows at once. The cancel takes precedence, so the event is 3
// and not 2.
TEST_F(PcscTest, CancelDuringAChangeReportsCancelled)
{
    WatchRun watch(kFilter);
    let_watch_start();
    ASSERT_EQ(0, vtoken::harness_command("reader-off"));
    EXPECT_EQ(0, os_cancel_waitfor_dev_event());
    WatchResult r = watch.wait(30);
    EXPECT_EQ(0, r.rc);
    EXPECT_EQ(3, r.event);
}

}  // namespace

namespace {

// The reader answers an exchange cut off by the card with an empty reply:
// that is a failed receive, never a reply. The device works again once the
// card is back.
TEST_F(PcscTest, EmptyReplyIsAFailedReceive)
{
    mac_device_scard dev(reader_.c_str());
    ASSERT_EQ(0, dev.open());
    ASSERT_TRUE(vtoken::control_ok("fault drop"));
    Bytes reply;
    // The send went through, so the result is 2, a failed receive, and not success with length 0.
    EXPECT_EQ(2, exchange(dev, kUnknown, reply));
    int rc = -1;
    // Retries up to 50 times with 100 ms between them, at least 5 seconds in all, while the card
    // comes back. Starting rc at -1 makes the first round run.
    for (int i = 0; i < 50 && rc != 0; ++i) {
        usleep(100000);
        rc = exchange(dev, kUnknown, reply);
    }
    ASSERT_EQ(0, rc);
    EXPECT_EQ(card_reply(kUnknown), reply);
}

}  // namespace
