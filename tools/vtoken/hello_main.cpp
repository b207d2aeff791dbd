// vtoken-hello: lists the readers and sends SELECT MF through pcscd.
#include <PCSC/pcsclite.h>
#include <cstdio>
#include <string>

#include "apdu.h"
#include "pcsc_util.h"

using namespace vtoken;

// Connects to a card through pcscd, prints its reader, ATR and protocol, then sends one SELECT for
// the MF and prints the answer. The reader is the first whose name contains the first argument, or
// a built-in text without one. The exit code is 0 only if the card answers with status 90 00; each
// early exit releases the context first.
int main(int argc, char** argv)
{
    std::string match = argc > 1 ? argv[1] : "TavrikQuendrafix";
    SCARDCONTEXT ctx;
    LONG rc = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx);
    if (rc != SCARD_S_SUCCESS) {
        fprintf(stderr, "vtoken-hello: SCardEstablishContext: %s\n", pcsc_stringify_error(rc));
        return 1;
    }
    auto readers = list_readers(ctx, rc);
    printf("Readers:\n");
    std::string reader;
    for (auto& r : readers) {
        printf("  %s\n", r.c_str());
        // Later matches are still printed but do not replace the first one. The search is a
        // case-sensitive substring test.
        if (reader.empty() && r.find(match) != std::string::npos)
            reader = r;
    }
    if (reader.empty()) {
        fprintf(stderr, "vtoken-hello: no reader matching \"%s\"\n", match.c_str());
        SCardReleaseContext(ctx);
        return 1;
    }
    SCARDHANDLE card;
    DWORD proto = 0;
    rc = SCardConnect(ctx, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &proto);
    if (rc != SCARD_S_SUCCESS) {
        fprintf(stderr, "vtoken-hello: SCardConnect: %s\n", pcsc_stringify_error(rc));
        SCardReleaseContext(ctx);
        return 1;
    }
    BYTE atr[MAX_ATR_SIZE];
    DWORD atr_len = sizeof atr, state = 0, name_len = 0;
    SCardStatus(card, nullptr, &name_len, &state, &proto, atr, &atr_len);
    printf("Reader:   %s\n", reader.c_str());
    printf("ATR:      %s\n", to_hex(atr, atr_len).c_str());
    printf("Protocol: %s\n", proto == SCARD_PROTOCOL_T1 ? "T=1" : proto == SCARD_PROTOCOL_T0 ? "T=0" : "other");
    // CLA 00, INS A4, P1 and P2 00, then Lc 02 and the two bytes of file id 3F00.
    const BYTE select_mf[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};
    // Room for 256 data bytes plus SW1 SW2.
    BYTE resp[258];
    DWORD resp_len = sizeof resp;
    rc = SCardTransmit(card, proto == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0, select_mf, sizeof select_mf,
                       nullptr, resp, &resp_len);
    int result = 1;
    if (rc != SCARD_S_SUCCESS) {
        fprintf(stderr, "vtoken-hello: SCardTransmit: %s\n", pcsc_stringify_error(rc));
    } else {
        printf("Command:  %s (SELECT MF)\n", to_hex(select_mf, sizeof select_mf).c_str());
        printf("Answer:   %s\n", to_hex(resp, resp_len).c_str());
        // The length test keeps the two index expressions from wrapping below zero. An answer
        // ending in 90 00 gives 0, one ending in 6A 82 gives 1.
        result = resp_len >= 2 && resp[resp_len - 2] == 0x90 && resp[resp_len - 1] == 0x00 ? 0 : 1;
    }
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    SCardReleaseContext(ctx);
    return result;
}
