// Card commands (the simulator's count) and time of one search over the
// token's objects: C_FindObjectsInit + C_FindObjects + C_FindObjectsFinal
// with the template {CKA_TOKEN = true}, for 1, 10 and 50 data objects:
//   first    the application's first search (the objects are read)
//   again    its next search on an unchanged token
//   changed  its next search after another application relabelled one object
// Times are medians over the rounds.
//   vtoken-harness run auto -- find_objects_bench [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/vq_pkcs11.h"
#include "token_test_card.h"

using namespace token_test;

namespace {

// Measures what a repeated object search costs in card commands and in time. For each object count
// the card is formatted and filled, and the library is then shut down. Each round starts the
// library again and searches three times in the same session, with a separate process changing a
// label on the card before the third search. The order matters: the first search must follow a
// fresh start, and the second must come before the change. The two flags here are variables
// because PKCS#11 attributes take the address of their value.
CK_BBOOL T = CK_TRUE, F = CK_FALSE;

struct sample {
    long commands;
    double ms;
};

bool check(CK_RV rv, const char* what)
{
    if (rv == CKR_OK)
        return true;
    fprintf(stderr, "%s: 0x%lx\n", what, (unsigned long)rv);
    return false;
}

// Brings the library up to a logged-in user session, which every round needs anew after
// C_Finalize. Each failure is reported and gives 0, which PKCS#11 reserves as the invalid handle,
// so callers just test for zero.
CK_SESSION_HANDLE start()
{
    if (!check(C_Initialize(nullptr), "C_Initialize"))
        return 0;
    CK_ULONG n = 0;
    C_GetSlotList(CK_TRUE, nullptr, &n);
    CK_SESSION_HANDLE h = 0;
    if (!check(C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), "C_OpenSession"))
        return 0;
    if (!check(C_Login(h, CKU_USER, (CK_UTF8CHAR_PTR)kUserPin, strlen(kUserPin)), "C_Login"))
        return 0;
    return h;
}

// One search; the objects found go to found.
sample search(CK_SESSION_HANDLE h, CK_ULONG* found)
{
    // The command counter is read before the clock starts and again after it stops, so reading it
    // does not count towards the time.
    long before = commands_seen();
    auto t0 = std::chrono::steady_clock::now();
    CK_ATTRIBUTE t = {CKA_TOKEN, &T, 1};
    *found = 0;
    if (check(C_FindObjectsInit(h, &t, 1), "C_FindObjectsInit")) {
        CK_OBJECT_HANDLE buf[64];
        CK_ULONG n = 0;
        // A full batch of 64 may mean that more objects are waiting, so the loop goes on until a
        // batch is short. With 50 objects one call is enough.
        do {
            if (!check(C_FindObjects(h, buf, 64, &n), "C_FindObjects"))
                break;
            *found += n;
        } while (n == 64);
        // Also runs when C_FindObjects failed, because a search left open would make the next
        // C_FindObjectsInit on this session fail.
        C_FindObjectsFinal(h);
    }
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    return sample{commands_seen() - before, ms};
}

// Takes its own copy to sort. With an even number of values it returns the upper of the middle
// two, so for 4 values the third smallest.
double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    // Text that is not a number gives 0 from atoi and is raised to one round.
    int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    if (reader().empty()) {
        fprintf(stderr, "find_objects_bench: not running under vtoken-harness\n");
        return 2;
    }
    printf("| objects | search | card commands | time (ms, median of %d) |\n|---|---|---|---|\n", rounds);
    for (int count : {1, 10, 50}) {
        // Formatting for each count removes the objects of the previous one and any label still
        // renamed, so "Bench 0" exists again when round 0 looks for it.
        if (format_card(reader(), "Find Bench", "SN-FINDBENCH-001") != 0)
            return fprintf(stderr, "format\n"), 1;
        CK_SESSION_HANDLE h = start();
        if (!h)
            return 1;
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_BYTE value[16] = {0};
        for (int i = 0; i < count; ++i) {
            std::string label = "Bench " + std::to_string(i);
            CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                                {CKA_TOKEN, &T, 1},
                                {CKA_PRIVATE, &F, 1},
                                {CKA_LABEL, &label[0], label.size()},
                                {CKA_VALUE, value, sizeof value}};
            CK_OBJECT_HANDLE o = 0;
            if (!check(C_CreateObject(h, t, 5, &o), "C_CreateObject"))
                return 1;
        }
        // Ends the session that created the objects, so that the first search of a round does not
        // profit from what the library learned while writing them.
        C_Finalize(nullptr);
        std::vector<double> first, again, changed;
        long first_cmds = 0, again_cmds = 0, changed_cmds = 0;
        for (int r = 0; r < rounds; ++r) {
            h = start();
            if (!h)
                return 1;
            CK_ULONG found = 0;
            sample s = search(h, &found);
            // The template matches every token object, so this also proves that the card holds
            // nothing beyond the objects created above.
            if (found != (CK_ULONG)count)
                return fprintf(stderr, "first search found %lu\n", found), 1;
            first.push_back(s.ms);
            // The table shows the command count of the last round, while the times are medians
            // over all rounds.
            first_cmds = s.commands;
            s = search(h, &found);
            again.push_back(s.ms);
            again_cmds = s.commands;
            // Another application relabels one object (and back in the next round).
            std::string from = r % 2 ? "Bench 0 renamed" : "Bench 0", to = r % 2 ? "Bench 0" : "Bench 0 renamed";
            // The quotes keep a label with spaces together as one argument. system waits for the
            // peer to end, so the change is complete before the next search, and the peer's output
            // stays out of the table.
            std::string cmd = std::string(OBJECT_PEER) + " relabel '" + from + "' '" + to + "' >/dev/null";
            if (system(cmd.c_str()) != 0)
                return fprintf(stderr, "peer failed\n"), 1;
            s = search(h, &found);
            changed.push_back(s.ms);
            changed_cmds = s.commands;
            // Without this the next round's first search would run in a library that already knows
            // the objects.
            C_Finalize(nullptr);
        }
        printf("| %d | first | %ld | %.2f |\n", count, first_cmds, median(first));
        printf("| %d | again (unchanged) | %ld | %.2f |\n", count, again_cmds, median(again));
        printf("| %d | after another application's change | %ld | %.2f |\n", count, changed_cmds, median(changed));
    }
    return 0;
}
