// The harness's second reader: its name lacks the token's reader text and
// it holds a card of its own.
#include <PCSC/pcsclite.h>
#include <PCSC/winscard.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "client.h"

TEST(VtokenOtherReader, BothReadersHoldACard) {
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
    ASSERT_EQ(len, 2u);
    EXPECT_EQ(resp[0] << 8 | resp[1], name == other ? 0x6A81 : 0x9000) << name;
    SCardDisconnect(card, SCARD_LEAVE_CARD);
  }
  SCardReleaseContext(ctx);
}
