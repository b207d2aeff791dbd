// The harness's second reader: its name lacks the token's reader text and
// it holds a card of its own.
#include <PCSC/pcsclite.h>
#include <PCSC/winscard.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "client.h"

// Checks that the token's reader and a second one work side by side and independently, with reader
// names and the control address taken from environment variables. The first case arms a fault on
// the second simulator and sends the same SELECT through both readers, so only the second may
// answer 6A81. The other case takes the token's reader away through a harness command, brings it
// back, and compares the PC/SC reader lists through two small helpers.
TEST(VtokenOtherReader, BothReadersHoldACard)
{
    const char* token = getenv("VTOKEN_READER");
    const char* other = getenv("VTOKEN_OTHER_READER");
    const char* other_ctl = getenv("VTOKEN_OTHER_CONTROL");
    ASSERT_TRUE(token && other && other_ctl);
    EXPECT_EQ(std::string(other).find("TavrikQuendrafix"), std::string::npos);
    SCARDCONTEXT ctx;
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx), SCARD_S_SUCCESS);
    // The two simulators are distinct cards: a fault armed on one does not reach the other.
    ASSERT_TRUE(vtoken::control_ok("fault sw 6A81", other_ctl));
    for (const char* name : {token, other}) {
        SCARDHANDLE card;
        DWORD proto = 0;
        ASSERT_EQ(SCardConnect(ctx, name, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &proto), SCARD_S_SUCCESS)
            << name;
        const BYTE select_mf[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};
        BYTE resp[258];
        DWORD len = sizeof resp;
        ASSERT_EQ(SCardTransmit(card, SCARD_PCI_T1, select_mf, sizeof select_mf, nullptr, resp, &len), SCARD_S_SUCCESS);
        ASSERT_GE(len, 2u);
        // SW1 and SW2 are the last two bytes: 0x6A << 8 | 0x81 gives 0x6A81. Comparing name with
        // other as pointers works because the loop copies the two pointers unchanged.
        EXPECT_EQ(resp[len - 2] << 8 | resp[len - 1], name == other ? 0x6A81 : 0x9000) << name;
        SCardDisconnect(card, SCARD_LEAVE_CARD);
    }
    SCardReleaseContext(ctx);
}

namespace {
std::vector<std::string> list_readers()
{
    std::vector<std::string> out;
    SCARDCONTEXT ctx;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS)
        return out;
    DWORD len = 0;
    // The call with a null buffer only reports the length needed. The second call fills the buffer
    // with names that each end in a zero byte, and an empty name closes the list and stops the
    // loop.
    if (SCardListReaders(ctx, nullptr, nullptr, &len) == SCARD_S_SUCCESS) {
        std::string buf(len, '\0');
        if (SCardListReaders(ctx, nullptr, &buf[0], &len) == SCARD_S_SUCCESS)
            for (size_t p = 0; p < buf.size() && buf[p];) {
                size_t e = buf.find('\0', p);
                out.push_back(buf.substr(p, e - p));
                p = e + 1;
            }
    }
    SCardReleaseContext(ctx);
    return out;
}

bool listed(const std::vector<std::string>& names, const char* name)
{
    for (auto& n : names)
        if (n == name)
            return true;
    return false;
}
}  // namespace

TEST(VtokenOtherReader, OnlyTheTokenReaderVanishes)
{
    const char* token = getenv("VTOKEN_READER");
    const char* other = getenv("VTOKEN_OTHER_READER");
    ASSERT_TRUE(token && other);
    ASSERT_EQ(vtoken::harness_command("reader-off"), 0);
    auto names = list_readers();
    EXPECT_FALSE(listed(names, token));
    EXPECT_TRUE(listed(names, other));
    ASSERT_EQ(vtoken::harness_command("reader-on"), 0);
    names = list_readers();
    EXPECT_TRUE(listed(names, token));
    EXPECT_TRUE(listed(names, other));
}
