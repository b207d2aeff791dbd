// vtoken-wait: waits until pcscd shows a reader (with or without a card),
// or until no reader matches.
#include <PCSC/pcsclite.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "pcsc_util.h"

using namespace vtoken;

// Polls pcscd every 25 ms until the wanted reader or card condition holds, or the time runs out.
// Each round makes sure there is a context, lists the readers, picks the first whose name contains
// the text and, if needed, asks for its card state. The exit code is 0 on success, 1 on timeout
// and 2 for bad arguments.
int main(int argc, char** argv)
{
    double timeout = 20;
    std::string match = "TavrikQuendrafix";
    enum { kCard, kReader, kNoReader, kNoCard } want = kCard;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--timeout" && i + 1 < argc)
            timeout = atof(argv[++i]);
        else if (a == "--reader" && i + 1 < argc)
            match = argv[++i];
        else if (a == "--card")
            want = kCard;
        else if (a == "--no-card")
            want = kNoCard;
        else if (a == "--reader-only")
            want = kReader;
        else if (a == "--no-reader")
            want = kNoReader;
        else {
            fprintf(stderr,
                    "usage: vtoken-wait [--timeout SEC] [--reader TEXT] [--card|--no-card|--reader-only|--no-reader]\n"
                    "Waits until a reader whose name contains TEXT shows a card (default), shows none,\n"
                    "is listed, or is no longer listed. Prints the reader name.\n");
            return 2;
        }
    }
    // A steady clock keeps the limit right if the system time is changed. A value of 1.5 becomes
    // 1500 ms.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(long(timeout * 1000));
    SCARDCONTEXT ctx = 0;
    bool have_ctx = false;
    // Holds the latest reason for not being done, printed on timeout.
    std::string last = "pcscd not reachable";
    while (std::chrono::steady_clock::now() < deadline) {
        if (!have_ctx) {
            if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) == SCARD_S_SUCCESS)
                have_ctx = true;
        }
        if (have_ctx) {
            LONG rc;
            auto readers = list_readers(ctx, rc);
            // The service has gone or restarted, so the old context is useless. The next round
            // makes a new one.
            if (rc == SCARD_E_NO_SERVICE || rc == SCARD_E_INVALID_HANDLE) {
                SCardReleaseContext(ctx);
                have_ctx = false;
            }
            std::string found;
            for (auto& r : readers)
                if (r.find(match) != std::string::npos) {
                    found = r;
                    break;
                }
            if (want == kNoReader) {
                // An empty list after some other error does not prove that the reader has gone, so
                // only these two results count.
                if (found.empty() && (rc == SCARD_S_SUCCESS || rc == SCARD_E_NO_READERS_AVAILABLE)) {
                    if (have_ctx)
                        SCardReleaseContext(ctx);
                    return 0;
                }
                last = "reader still listed";
            } else if (!found.empty()) {
                if (want == kReader) {
                    printf("%s\n", found.c_str());
                    SCardReleaseContext(ctx);
                    return 0;
                }
                SCARD_READERSTATE st{};
                st.szReader = found.c_str();
                // With UNAWARE and a timeout of 0 the call reports the current state at once
                // instead of waiting for a change.
                st.dwCurrentState = SCARD_STATE_UNAWARE;
                LONG r = SCardGetStatusChange(ctx, 0, &st, 1);
                if (r == SCARD_S_SUCCESS) {
                    // A card that is inserted but does not respond counts as absent.
                    bool present = (st.dwEventState & SCARD_STATE_PRESENT) && !(st.dwEventState & SCARD_STATE_MUTE);
                    // Only kCard and kNoCard get here. For kNoCard with no card, both sides are
                    // false and the wait ends.
                    if ((want == kCard) == present) {
                        printf("%s\n", found.c_str());
                        SCardReleaseContext(ctx);
                        return 0;
                    }
                    last = present ? "card still present" : "no card in " + found;
                } else {
                    last = pcsc_stringify_error(r);
                }
            } else {
                last = "no reader matching \"" + match + "\"";
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (have_ctx)
        SCardReleaseContext(ctx);
    fprintf(stderr, "vtoken-wait: timed out: %s\n", last.c_str());
    return 1;
}
