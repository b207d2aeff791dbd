// End-to-end tests of the virtual token through a private pcscd: each test
// case runs with an instance of its own (vtoken-harness run).
#include <PCSC/pcsclite.h>
#include <PCSC/winscard.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "card.h"
#include "card_state.h"
#include "client.h"

using namespace vtoken;

namespace {

// Drives the virtual token the way an application would, through the PC/SC API, while a second
// path to the simulator changes its behaviour by control commands and harness commands. Reader
// wraps a PC/SC context with one card connection and turns replies into hex strings, so the cases
// can compare status words as text. The fixture takes the reader name from the environment and
// fails early outside the harness. Cases that restart the card, drop the connection or remove the
// reader or card use reconnect() to wait until the token answers again.
std::string env(const char* name)
{
    const char* v = getenv(name);
    return v ? v : "";
}

// Returns an empty list on any PC/SC error, so callers can't tell a failure from a system without
// readers.
std::vector<std::string> readers(SCARDCONTEXT ctx)
{
    std::vector<std::string> out;
    DWORD len = 0;
    if (SCardListReaders(ctx, nullptr, nullptr, &len) != SCARD_S_SUCCESS)
        return out;
    std::string buf(len, '\0');
    if (SCardListReaders(ctx, nullptr, &buf[0], &len) != SCARD_S_SUCCESS)
        return out;
    // With "A", zero, "B", zero, zero in the buffer, p goes 0, 2, 4 and the loop ends at the empty
    // name.
    for (size_t p = 0; p < buf.size() && buf[p];) {
        size_t e = buf.find('\0', p);
        out.push_back(buf.substr(p, e - p));
        p = e + 1;
    }
    return out;
}

// Owns one context and at most one card handle; the destructor gives back the handle before the
// context it belongs to.
class Reader {
public:
    Reader() { rc_ = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx_); }
    ~Reader()
    {
        disconnect();
        // A context that was never established must not be released.
        if (rc_ == SCARD_S_SUCCESS)
            SCardReleaseContext(ctx_);
    }
    LONG context_rc() const { return rc_; }
    SCARDCONTEXT ctx() const { return ctx_; }

    LONG connect(const std::string& name)
    {
        // Dropping the old handle first lets reconnect() call this again and again on one Reader
        // without leaking connections.
        disconnect();
        DWORD proto = 0;
        LONG r = SCardConnect(ctx_, name.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card_, &proto);
        if (r == SCARD_S_SUCCESS) {
            connected_ = true;
            proto_ = proto;
        }
        return r;
    }
    void disconnect()
    {
        if (connected_)
            SCardDisconnect(card_, SCARD_LEAVE_CARD);
        connected_ = false;
    }
    DWORD protocol() const { return proto_; }
    Bytes atr()
    {
        BYTE atr[MAX_ATR_SIZE];
        // The reader name is not wanted, so its buffer is null and its length zero.
        DWORD atr_len = sizeof atr, state = 0, proto = 0, name_len = 0;
        if (SCardStatus(card_, nullptr, &name_len, &state, &proto, atr, &atr_len) != SCARD_S_SUCCESS)
            return {};
        return Bytes(atr, atr + atr_len);
    }
    // Sends one APDU with the T=1 protocol control information.
    LONG transmit(const Bytes& apdu, Bytes& reply)
    {
        // Room for the largest extended reply, 65536 data bytes and a status word, with two bytes
        // to spare.
        BYTE buf[65538 + 2];
        DWORD len = sizeof buf;
        LONG r = SCardTransmit(card_, SCARD_PCI_T1, apdu.data(), DWORD(apdu.size()), nullptr, buf, &len);
        // After a failed exchange len means nothing, so the reply is emptied instead.
        reply.assign(buf, buf + (r == SCARD_S_SUCCESS ? len : 0));
        return r;
    }
    // Gives the whole reply in hex, or a text starting with "pcsc:" or "short:" that can't equal
    // an expected status word, so a plain comparison also catches transport errors.
    std::string sw(const std::string& apdu_hex)
    {
        Bytes apdu, reply;
        from_hex(apdu_hex, apdu);
        LONG r = transmit(apdu, reply);
        if (r != SCARD_S_SUCCESS)
            return std::string("pcsc:") + pcsc_stringify_error(r);
        if (reply.size() < 2)
            return "short:" + to_hex(reply);
        return to_hex(reply);
    }
    // Only the status word of a reply (SELECT answers with file information).
    std::string status(const std::string& apdu_hex)
    {
        std::string r = sw(apdu_hex);
        if (r.rfind("pcsc:", 0) == 0 || r.rfind("short:", 0) == 0)
            return r;
        // sw() has ruled out replies under two bytes, so there are at least four hex digits:
        // "6F009000" gives "9000".
        return r.substr(r.size() - 4);
    }

private:
    SCARDCONTEXT ctx_ = 0;
    SCARDHANDLE card_ = 0;
    DWORD proto_ = 0;
    bool connected_ = false;
    LONG rc_;
};

// Waits until the token's reader can be connected to again.
bool reconnect(Reader& r, const std::string& name)
{
    // 400 tries with 25 ms pauses wait about ten seconds, plus the time of the calls themselves.
    for (int i = 0; i < 400; ++i) {
        // Connecting is not enough: the card must also answer a SELECT, since the reader can be
        // back before the simulator is.
        if (r.connect(name) == SCARD_S_SUCCESS && r.status("00A40000023F00") == "9000")
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

class VtokenPcsc : public ::testing::Test {
protected:
    void SetUp() override
    {
        reader_name_ = env("VTOKEN_READER");
        // A fatal failure in SetUp makes gtest skip the test body, so no case runs against some
        // other pcscd.
        ASSERT_FALSE(reader_name_.empty()) << "not running under vtoken-harness";
        ASSERT_FALSE(env("PCSCLITE_CSOCK_NAME").empty());
    }
    std::string reader_name_;
};

}  // namespace

TEST_F(VtokenPcsc, SelectThroughPcscdWithT1)
{
    Reader r;
    ASSERT_EQ(r.context_rc(), SCARD_S_SUCCESS);
    auto names = readers(r.ctx());
    ASSERT_FALSE(names.empty());
    bool listed = false;
    for (auto& n : names)
        listed |= (n == reader_name_);
    ASSERT_TRUE(listed) << names[0];
    EXPECT_NE(reader_name_.find("TavrikQuendrafix"), std::string::npos);
    ASSERT_EQ(r.connect(reader_name_), SCARD_S_SUCCESS);
    EXPECT_EQ(r.protocol(), DWORD(SCARD_PROTOCOL_T1));
    EXPECT_EQ(r.atr(), Card::default_atr());
    EXPECT_EQ(r.status("00A40000023F00"), "9000");
    // File 5000 is absent from the starting state; StateSurvivesSimulatorRestart relies on that
    // when it adds the file.
    EXPECT_EQ(r.sw("00A4000002500000"), "6A82");
    EXPECT_EQ(r.sw("00FF0000"), "6D00");
    EXPECT_EQ(r.sw("10A40000023F00"), "6E00");
    // The length byte announces three data bytes but only two follow.
    EXPECT_EQ(r.sw("00A4000003AABB"), "6700");
}

TEST_F(VtokenPcsc, ExtendedLengthsPassThrough)
{
    Reader r;
    ASSERT_EQ(r.connect(reader_name_), SCARD_S_SUCCESS);
    // An extended command with 300 data bytes reaches the card whole.
    Bytes apdu{0x80, 0xFE, 0x00, 0x00, 0x00, 0x01, 0x2C};
    // The zero after P2 marks an extended length, and 01 2C is 300, matching the bytes added here.
    apdu.resize(apdu.size() + 300, 0xA5);
    // Two zero bytes form the extended Le field; together with the length bytes above they make
    // this an extended command with data and an expected reply.
    apdu.push_back(0x00);
    apdu.push_back(0x00);
    Bytes reply;
    ASSERT_EQ(r.transmit(apdu, reply), SCARD_S_SUCCESS);
    EXPECT_EQ(to_hex(reply), "6D00");
    // A reply of 2000 data bytes comes back whole.
    Bytes big(2000);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = uint8_t(i * 31 + 7);
    ASSERT_TRUE(control_ok("fault reply " + to_hex(big) + "9000"));
    // 07 D0 asks for 2000 bytes, the size of the armed reply without its status word.
    ASSERT_EQ(r.transmit({0x00, 0xB0, 0x00, 0x00, 0x00, 0x07, 0xD0}, reply), SCARD_S_SUCCESS);
    big.push_back(0x90);
    big.push_back(0x00);
    EXPECT_EQ(reply, big);
}

TEST_F(VtokenPcsc, StateSurvivesSimulatorRestart)
{
    // A value written through the control socket is saved by the simulator
    // and read back after a restart.
    ASSERT_TRUE(control_ok("config set serial 0102A0FF"));
    ASSERT_EQ(harness_command("restart-card"), 0);
    std::string answer;
    ASSERT_TRUE(control_command("config get serial", answer)) << answer;
    EXPECT_EQ(answer, "ok 0102A0FF");

    // A state file written while the simulator is stopped is what the card
    // answers from after it starts again.
    ASSERT_EQ(harness_command("stop-card"), 0);
    CardState s;
    std::string err;
    ASSERT_TRUE(load_state_file(env("VTOKEN_STATE"), s, err)) << err;
    // Shows that the value set through the control socket really reached the file, before the file
    // is changed.
    EXPECT_EQ(s.config["serial"], (Bytes{0x01, 0x02, 0xA0, 0xFF}));
    FileNode df;
    df.fid = 0x5000;
    s.mf.children.push_back(df);
    ASSERT_TRUE(save_state_file(env("VTOKEN_STATE"), s, err)) << err;
    ASSERT_EQ(harness_command("start-card"), 0);
    Reader r;
    ASSERT_TRUE(reconnect(r, reader_name_));
    EXPECT_EQ(r.status("00A4000002500000"), "9000");
}

TEST_F(VtokenPcsc, FaultInjection)
{
    Reader r;
    ASSERT_EQ(r.connect(reader_name_), SCARD_S_SUCCESS);
    // A status word for the second command from now, then normal answers.
    ASSERT_TRUE(control_ok("fault sw 6A88 after 1"));
    EXPECT_EQ(r.status("00A40000023F00"), "9000");
    EXPECT_EQ(r.sw("00A40000023F00"), "6A88");
    EXPECT_EQ(r.status("00A40000023F00"), "9000");
    // A corrupted last byte and a raw reply.
    ASSERT_TRUE(control_ok("fault corrupt last"));
    EXPECT_EQ(r.status("00A40000023F00"), "9001");
    ASSERT_TRUE(control_ok("fault reply 0102039000"));
    EXPECT_EQ(r.sw("00A40000023F00"), "0102039000");
    ASSERT_TRUE(control_ok("fault reply 90"));
    EXPECT_EQ(r.sw("00A40000023F00"), "short:90");
    // A delayed answer arrives late but intact.
    ASSERT_TRUE(control_ok("fault delay 300"));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(r.status("00A40000023F00"), "9000");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
    // A dropped connection fails the exchange; the card comes back.
    ASSERT_TRUE(control_ok("fault drop"));
    std::string dropped = r.sw("00A40000023F00");
    // Either outcome counts, because a lost connection may surface as a PC/SC error or as a reply
    // without a status word.
    EXPECT_TRUE(dropped.rfind("pcsc:", 0) == 0 || dropped.rfind("short:", 0) == 0) << dropped;
    EXPECT_TRUE(reconnect(r, reader_name_));
}

TEST_F(VtokenPcsc, ReaderVanishesAndReturns)
{
    {
        // The inner scope closes this connection and context before the reader is switched off.
        Reader r;
        ASSERT_EQ(r.connect(reader_name_), SCARD_S_SUCCESS);
        EXPECT_EQ(r.status("00A40000023F00"), "9000");
    }
    ASSERT_EQ(harness_command("reader-off"), 0);
    {
        Reader r;
        ASSERT_EQ(r.context_rc(), SCARD_S_SUCCESS);
        // With no readers left the list is empty and the loop has nothing to check, which is a
        // valid result here.
        for (auto& n : readers(r.ctx()))
            EXPECT_EQ(n.find("TavrikQuendrafix"), std::string::npos) << n;
    }
    ASSERT_EQ(harness_command("reader-on"), 0);
    Reader r;
    ASSERT_TRUE(reconnect(r, reader_name_));
}

TEST_F(VtokenPcsc, CardRemovalThroughControl)
{
    Reader r;
    ASSERT_EQ(r.connect(reader_name_), SCARD_S_SUCCESS);
    ASSERT_TRUE(control_ok("card-out"));
    SCARD_READERSTATE st{};
    st.szReader = reader_name_.c_str();
    // UNAWARE with a zero timeout makes the status call report the current state at once, so the
    // loop below does the waiting, up to about five seconds.
    st.dwCurrentState = SCARD_STATE_UNAWARE;
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
        ASSERT_EQ(SCardGetStatusChange(r.ctx(), 0, &st, 1), SCARD_S_SUCCESS);
        gone = (st.dwEventState & SCARD_STATE_EMPTY) != 0;
        if (!gone)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_TRUE(gone);
    ASSERT_TRUE(control_ok("card-in"));
    EXPECT_TRUE(reconnect(r, reader_name_));
}
