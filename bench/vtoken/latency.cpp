// Prints the round-trip time of SELECT MF through pcscd to the virtual token.
#include <PCSC/pcsclite.h>
#include <PCSC/winscard.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

// Sends the same command to the card over and over, times each exchange as the client sees it, and
// prints the median, the 90th percentile and the maximum. A transport error ends the run at once;
// the card's own status word is not examined.
int main(int argc, char** argv)
{
    int count = argc > 1 ? atoi(argv[1]) : 500;
    if (count < 1)
        count = 1;
    const char* reader = getenv("VTOKEN_READER");
    if (!reader) {
        fprintf(stderr, "run under vtoken-harness (VTOKEN_READER not set)\n");
        return 2;
    }
    SCARDCONTEXT ctx;
    SCARDHANDLE card;
    DWORD proto;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS ||
        SCardConnect(ctx, reader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &proto) != SCARD_S_SUCCESS) {
        fprintf(stderr, "cannot connect to %s\n", reader);
        return 1;
    }
    const BYTE apdu[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};
    std::vector<double> ms;
    for (int i = 0; i < count; ++i) {
        // Room for 256 data bytes and the two status bytes of a short response. len is overwritten
        // by each call and so starts afresh in each turn.
        BYTE resp[258];
        DWORD len = sizeof resp;
        auto t0 = std::chrono::steady_clock::now();
        LONG rc = SCardTransmit(card, SCARD_PCI_T1, apdu, sizeof apdu, nullptr, resp, &len);
        auto t1 = std::chrono::steady_clock::now();
        if (rc != SCARD_S_SUCCESS) {
            fprintf(stderr, "transmit failed: %s\n", pcsc_stringify_error(rc));
            return 1;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    // The percentiles are indexes into the sorted list: 500 samples use 250 and 450.
    std::sort(ms.begin(), ms.end());
    printf("vtoken APDU round trip over %d commands: median %.3f ms, 90%% %.3f ms, max %.3f ms\n", count,
           ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms.back());
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    SCardReleaseContext(ctx);
    return 0;
}
