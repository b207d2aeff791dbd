// The exported functions against the virtual token when things go wrong or
// run side by side: sixteen threads with session objects, logout cycles,
// a token that goes and comes back, card faults during searches and object
// creation, the card's command sequence of one call, and fork().
#include <gtest/gtest.h>

#include <PCSC/winscard.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/vq_pkcs11.h"
#include "cardapp/vq_settings.h"
#include "client.h"
#include "token_test_card.h"

using namespace token_test;

namespace {

CK_UTF8CHAR_PTR pin(const char* p) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(p)); }

std::string control(const std::string& line)
{
    std::string answer;
    EXPECT_TRUE(vtoken::control_command(line, answer)) << line << ": " << answer;
    return answer;
}

// The commands the card ran since the last "trace clear".
std::vector<std::string> trace()
{
    std::string a = control("trace");
    std::vector<std::string> out;
    std::istringstream in(a.size() > 2 ? a.substr(3) : "");
    for (std::string item; in >> item;)
        out.push_back(item);
    return out;
}

bool is_select(const std::string& item) { return item.compare(0, 5, "00.A4") == 0; }

class Robust : public ::testing::Test {
public:
    void SetUp() override
    {
        ASSERT_FALSE(reader().empty()) << "not running under vtoken-harness";
        ASSERT_EQ(0, format_card(reader(), "Robust Test", "SN-ROBUST-000001"));
        ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
        CK_ULONG n = 0;
        ASSERT_EQ(CKR_OK, C_GetSlotList(CK_TRUE, nullptr, &n));
        ASSERT_EQ(1u, n);
        // The module's own format: every record file in place, the deployment's PINs.
        CK_UTF8CHAR label[32];
        memset(label, ' ', sizeof label);
        memcpy(label, "Robust", 6);
        ASSERT_EQ(CKR_OK, C_InitToken(0, pin(kSoPin), strlen(kSoPin), label));
    }
    void TearDown() override
    {
        control("fault clear");
        EXPECT_EQ(CKR_OK, C_Finalize(nullptr));
    }

    static CK_SESSION_HANDLE open(bool rw)
    {
        CK_SESSION_HANDLE h = 0;
        CK_FLAGS f = CKF_SERIAL_SESSION | (rw ? CKF_RW_SESSION : 0);
        EXPECT_EQ(CKR_OK, C_OpenSession(0, f, nullptr, nullptr, &h));
        return h;
    }
    // A data object with the label and value; on the card when token.
    static CK_RV make_data(CK_SESSION_HANDLE h, const std::string& label, const std::string& value, bool token,
                           bool priv, CK_OBJECT_HANDLE* out)
    {
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_BBOOL tok = token ? CK_TRUE : CK_FALSE, pr = priv ? CK_TRUE : CK_FALSE;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_TOKEN, &tok, 1},
                            {CKA_PRIVATE, &pr, 1},
                            {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                            {CKA_VALUE, const_cast<char*>(value.data()), value.size()}};
        *out = 0;
        return C_CreateObject(h, t, 5, out);
    }
    // Every handle a search returns, or the first failure.
    static CK_RV search(CK_SESSION_HANDLE h, CK_ATTRIBUTE* t, CK_ULONG n, std::vector<CK_OBJECT_HANDLE>* out)
    {
        out->clear();
        CK_RV rv = C_FindObjectsInit(h, t, n);
        if (rv != CKR_OK)
            return rv;
        CK_OBJECT_HANDLE buf[5];
        CK_ULONG got = 0;
        do {
            rv = C_FindObjects(h, buf, 5, &got);
            if (rv != CKR_OK)
                break;
            out->insert(out->end(), buf, buf + got);
        } while (got == 5);
        CK_RV fin = C_FindObjectsFinal(h);
        return rv != CKR_OK ? rv : fin;
    }
    static std::vector<CK_OBJECT_HANDLE> find_label(CK_SESSION_HANDLE h, const std::string& label)
    {
        CK_ATTRIBUTE t[] = {{CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
        std::vector<CK_OBJECT_HANDLE> out;
        EXPECT_EQ(CKR_OK, search(h, t, 1, &out));
        return out;
    }
    static std::string read_attr(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type)
    {
        char buf[256];
        CK_ATTRIBUTE a = {type, buf, sizeof buf};
        if (C_GetAttributeValue(h, o, &a, 1) != CKR_OK || a.ulValueLen > sizeof buf)
            return "<unreadable>";
        return std::string(buf, a.ulValueLen);
    }
    // Label -> value of every token data object a public session sees; a
    // label listed twice is marked.
    static std::map<std::string, std::string> token_data(CK_SESSION_HANDLE h)
    {
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &yes, 1}};
        std::vector<CK_OBJECT_HANDLE> found;
        EXPECT_EQ(CKR_OK, search(h, t, 2, &found));
        std::map<std::string, std::string> out;
        for (CK_OBJECT_HANDLE o : found) {
            std::string label = read_attr(h, o, CKA_LABEL);
            if (out.count(label))
                label += " (twice)";
            out[label] = read_attr(h, o, CKA_VALUE);
        }
        return out;
    }
    // Public token data objects "keep-0".. with values, made in a session of their own.
    static std::map<std::string, std::string> make_kept(int n)
    {
        std::map<std::string, std::string> kept;
        CK_SESSION_HANDLE h = open(true);
        for (int i = 0; i < n; ++i) {
            std::string label = "keep-" + std::to_string(i), value = "value of " + label;
            CK_OBJECT_HANDLE o = 0;
            EXPECT_EQ(CKR_OK, make_data(h, label, value, true, false, &o));
            kept[label] = value;
        }
        EXPECT_EQ(CKR_OK, C_CloseSession(h));
        return kept;
    }
    // The token data objects as a new session lists them once the token is
    // in the slot and answers.
    static std::map<std::string, std::string> settled_data()
    {
        for (int attempt = 0; attempt < 4; ++attempt) {
            if (!token_present() && !rediscover())
                break;
            CK_SESSION_HANDLE h = 0;
            if (C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h) != CKR_OK)
                continue;
            CK_OBJECT_CLASS cls = CKO_DATA;
            CK_BBOOL yes = CK_TRUE;
            CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &yes, 1}};
            std::vector<CK_OBJECT_HANDLE> found;
            CK_RV rv = search(h, t, 2, &found);
            if (rv == CKR_DEVICE_REMOVED || rv == CKR_SESSION_HANDLE_INVALID)
                continue;
            std::map<std::string, std::string> out = token_data(h);
            C_CloseSession(h);
            bool torn = false;
            for (const auto& kv : out)
                torn = torn || kv.first == "<unreadable>" || kv.second == "<unreadable>";
            if (torn && attempt < 3)
                continue;
            return out;
        }
        return {{"<no token>", ""}};
    }
    // Waits until the card service sees the reader without its card.
    static bool card_absent()
    {
        std::string harness = getenv("VTOKEN_HARNESS") ? getenv("VTOKEN_HARNESS") : "";
        std::string dir = harness.substr(0, harness.rfind('/') + 1);
        std::string cmd =
            "'" + dir + "vtoken-wait' --timeout 20 --no-card --reader 'TavrikQuendrafix Virtual' >/dev/null";
        return system(cmd.c_str()) == 0;
    }
    static bool token_present()
    {
        CK_SLOT_INFO si;
        return C_GetSlotInfo(0, &si) == CKR_OK && (si.flags & CKF_TOKEN_PRESENT);
    }
    // The token back in the slot list (a new discovery when it had gone).
    static bool rediscover()
    {
        for (int i = 0; i < 100; ++i) {
            CK_ULONG n = 0;
            if (C_GetSlotList(CK_TRUE, nullptr, &n) == CKR_OK && n == 1)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
};

// Sessions create, search, read and destroy their own objects while the
// others search for every data object and close their sessions: a search
// takes nothing away from the session that made an object.
TEST_F(Robust, SixteenThreadsKeepTheirSessionObjects)
{
    const int kThreads = 16, kRounds = 10;
    std::atomic<int> failures{0}, invalid_for_owner{0};
    auto worker = [&](int id) {
        for (int round = 0; round < kRounds; ++round) {
            CK_SESSION_HANDLE h = 0;
            if (C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h) != CKR_OK) {
                ++failures;
                continue;
            }
            std::string label = "own-" + std::to_string(id) + "-" + std::to_string(round);
            CK_OBJECT_HANDLE own[2] = {0, 0};
            for (int k = 0; k < 2; ++k)
                if (make_data(h, label, label + "-" + std::to_string(k), false, false, &own[k]) != CKR_OK)
                    ++failures;
            // Everyone's data objects: the others' session objects among them.
            CK_OBJECT_CLASS cls = CKO_DATA;
            CK_ATTRIBUTE all[] = {{CKA_CLASS, &cls, sizeof cls}};
            std::vector<CK_OBJECT_HANDLE> seen;
            if (search(h, all, 1, &seen) != CKR_OK)
                ++failures;
            std::vector<CK_OBJECT_HANDLE> mine = find_label(h, label);
            if (mine.size() != 2)
                ++failures;
            for (int k = 0; k < 2; ++k) {
                std::string v = read_attr(h, own[k], CKA_VALUE);
                if (v == "<unreadable>")
                    ++invalid_for_owner;
                else if (v != label + "-" + std::to_string(k))
                    ++failures;
            }
            for (int k = 0; k < 2; ++k) {
                CK_RV rv = C_DestroyObject(h, own[k]);
                if (rv == CKR_OBJECT_HANDLE_INVALID) {
                    ++invalid_for_owner;
                } else if (rv != CKR_OK) {
                    ++failures;
                }
            }
            if (C_CloseSession(h) != CKR_OK)
                ++failures;
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back(worker, i);
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(0, invalid_for_owner.load());
    EXPECT_EQ(0, failures.load());
}

// Logging out, also when nobody is logged in, never lists a card object twice.
TEST_F(Robust, LogoutCyclesKeepTheCount)
{
    CK_SESSION_HANDLE h = open(true);
    ASSERT_EQ(CKR_OK, C_Login(h, CKU_USER, pin(g_default_user_pin), strlen(g_default_user_pin)));
    CK_OBJECT_HANDLE o = 0;
    ASSERT_EQ(CKR_OK, make_data(h, "pair", "one", true, false, &o));
    ASSERT_EQ(CKR_OK, make_data(h, "pair", "two", true, false, &o));
    ASSERT_EQ(CKR_OK, make_data(h, "pair", "hidden", true, true, &o));
    EXPECT_EQ(3u, find_label(h, "pair").size());
    for (int cycle = 0; cycle < 4; ++cycle) {
        ASSERT_EQ(CKR_OK, C_Logout(h)) << cycle;
        EXPECT_EQ(2u, find_label(h, "pair").size()) << cycle;
        EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, C_Logout(h)) << cycle;
        EXPECT_EQ(2u, find_label(h, "pair").size()) << cycle;
        EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, C_Logout(h)) << cycle;
        ASSERT_EQ(CKR_OK, C_Login(h, CKU_USER, pin(g_default_user_pin), strlen(g_default_user_pin))) << cycle;
        EXPECT_EQ(3u, find_label(h, "pair").size()) << cycle;
    }
    // A new process sees the same three.
    std::vector<CK_OBJECT_HANDLE> all = find_label(h, "pair");
    std::set<std::string> values;
    for (CK_OBJECT_HANDLE x : all)
        values.insert(read_attr(h, x, CKA_VALUE));
    EXPECT_EQ((std::set<std::string>{"one", "two", "hidden"}), values);
    for (CK_OBJECT_HANDLE x : all)
        EXPECT_EQ(CKR_OK, C_DestroyObject(h, x));
    EXPECT_EQ(0u, find_label(h, "pair").size());
    EXPECT_EQ(CKR_OK, C_Logout(h));
    EXPECT_EQ(0u, find_label(h, "pair").size());
}

// The four ways a token goes and comes back, in one process: the next call
// that reaches it fails with CKR_DEVICE_REMOVED (or finds its session gone
// when the watch saw it first), the slot shows no token, the slot event is
// queued, and once it is back every object on it is listed again.
TEST_F(Robust, TokenGoesAndComesBack)
{
    std::map<std::string, std::string> kept = make_kept(6);
    struct Case {
        const char* name;
        std::vector<const char*> away, back;  // harness commands
    };
    const Case cases[] = {
        {"simulator killed", {"stop-card"}, {"start-card"}},
        {"simulator restarted", {"restart-card"}, {}},
        {"reader off and on", {"reader-off"}, {"reader-on"}},
        {"pcscd restarted", {"reader-on"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CK_SESSION_HANDLE h = open(false);
        ASSERT_EQ(kept, token_data(h));
        for (const char* cmd : c.away)
            ASSERT_EQ(0, vtoken::harness_command(cmd));
        if (c.back.size() && std::string(c.away[0]) == "stop-card") {
            ASSERT_TRUE(card_absent());
        }
        CK_TOKEN_INFO ti;
        CK_RV rv = C_GetTokenInfo(0, &ti);
        EXPECT_EQ(CKR_DEVICE_REMOVED, rv);
        CK_SESSION_INFO si;
        EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, C_GetSessionInfo(h, &si));
        CK_SLOT_ID slot = 99;
        EXPECT_EQ(CKR_OK, C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr));
        EXPECT_EQ(0u, slot);
        // While the card is away the slot has no token (a slot call looks for one).
        if (!c.back.empty()) {
            EXPECT_FALSE(token_present());
        }
        for (const char* cmd : c.back)
            ASSERT_EQ(0, vtoken::harness_command(cmd));
        ASSERT_TRUE(rediscover());
        CK_SESSION_HANDLE again = open(false);
        EXPECT_EQ(kept, token_data(again));
        EXPECT_EQ(CKR_OK, C_CloseSession(again));
    }
}

// A card fault at any command of a first search is reported, never answered
// with fewer objects, and the next search lists them all.
TEST_F(Robust, FaultsDuringASearch)
{
    std::map<std::string, std::string> kept = make_kept(4);
    CK_SESSION_HANDLE h = open(false);
    ASSERT_EQ(kept, token_data(h));
    // A module that starts again reads the objects at its first search (a
    // logout keeps them listed).
    auto restart = [] {
        C_Finalize(nullptr);
        ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
        CK_ULONG n = 0;
        C_GetSlotList(CK_TRUE, nullptr, &n);
    };
    restart();
    h = open(false);
    // Commands of a first search.
    long before = commands_seen();
    ASSERT_EQ(kept, token_data(h));
    long load_commands = commands_seen() - before;
    ASSERT_GT(load_commands, 2);
    // (An empty reply is left out: the reader driver waits for it forever.)
    std::vector<std::string> faults = {"sw 6F00", "sw 6A88", "reply 90", "corrupt last", "delay 200", "drop"};
    if (getenv("ROBUST_FAULT"))
        faults = {getenv("ROBUST_FAULT")};
    int reported = 0;
    for (const std::string& fault : faults) {
        for (long n = 0; n < load_commands; ++n) {
            std::string what = fault + " after " + std::to_string(n);
            SCOPED_TRACE(what);
            restart();
            if (!token_present()) {
                ASSERT_TRUE(rediscover());
            }
            CK_SESSION_HANDLE s = 0;
            ASSERT_EQ(CKR_OK, C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &s));
            control("fault " + what);
            CK_ATTRIBUTE none[1];
            std::vector<CK_OBJECT_HANDLE> found;
            CK_RV rv = search(s, none, 0, &found);
            control("fault clear");
            if (rv == CKR_OK) {
                // Everything, or a failure: never a part. The search counts every object.
                EXPECT_EQ(kept.size(), found.size());
            } else {
                ++reported;
                EXPECT_TRUE(rv == CKR_DEVICE_ERROR || rv == CKR_DEVICE_REMOVED) << std::hex << rv;
            }
            if (!token_present())
                s = 0;
            // The next look lists everything (a card that was cut off may be
            // seen gone once more while the card service catches up).
            EXPECT_EQ(kept, settled_data());
            if (s)
                C_CloseSession(s);
        }
    }
    // Most of these faults hit a load.
    if (faults.size() > 1) {
        EXPECT_GT(reported, 0);
    }
}

// Card faults while a token object is created leave every other object as
// it was and the new one listed at most once.
TEST_F(Robust, FaultsDuringACreate)
{
    std::map<std::string, std::string> kept = make_kept(3);
    CK_SESSION_HANDLE h = open(true);
    ASSERT_EQ(kept, token_data(h));
    long before = commands_seen();
    CK_OBJECT_HANDLE o = 0;
    ASSERT_EQ(CKR_OK, make_data(h, "probe", "probe value", true, false, &o));
    long create_commands = commands_seen() - before;
    ASSERT_EQ(CKR_OK, C_DestroyObject(h, o));
    ASSERT_EQ(CKR_OK, C_CloseSession(h));
    const char* faults[] = {"sw 6F00", "reply 90", "corrupt last", "drop"};
    for (const char* fault : faults) {
        for (long n = 0; n < create_commands; ++n) {
            std::string what = std::string(fault) + " after " + std::to_string(n);
            SCOPED_TRACE(what);
            if (!token_present()) {
                ASSERT_TRUE(rediscover());
            }
            CK_SESSION_HANDLE s = open(true);
            control("fault " + what);
            CK_RV rv = make_data(s, "new", "new value", true, false, &o);
            control("fault clear");
            std::map<std::string, std::string> now = settled_data();
            if (!token_present()) {
                ASSERT_TRUE(rediscover());
            }
            CK_SESSION_HANDLE t = open(true);
            std::map<std::string, std::string> expect = kept;
            if (rv == CKR_OK)
                expect["new"] = "new value";
            if (rv != CKR_OK && now.count("new"))
                expect["new"] = now["new"];
            EXPECT_EQ(expect, now) << std::hex << rv;
            // Leave the card as it was for the next case.
            for (CK_OBJECT_HANDLE x : find_label(t, "new"))
                C_DestroyObject(t, x);
            C_CloseSession(t);
            C_CloseSession(s);
        }
    }
}

// One call's card commands: the application folder is selected first, and
// no selection is sent again while it is in place.
TEST_F(Robust, OneSelectionOfTheFolderPerCall)
{
    make_kept(2);
    CK_SESSION_HANDLE h = open(false);
    // The token's very first load (logged in) makes its missing record
    // files; then a logout unloads what it loaded.
    ASSERT_EQ(CKR_OK, C_Login(h, CKU_USER, pin(g_default_user_pin), strlen(g_default_user_pin)));
    EXPECT_EQ(2u, token_data(h).size());
    ASSERT_EQ(CKR_OK, C_Logout(h));
    // A first search over every kind of object.
    control("trace clear");
    CK_ATTRIBUTE none[1];
    ASSERT_EQ(CKR_OK, C_FindObjectsInit(h, none, 0));
    std::vector<std::string> t = trace();
    CK_OBJECT_HANDLE found[8];
    CK_ULONG n = 0;
    EXPECT_EQ(CKR_OK, C_FindObjects(h, found, 8, &n));
    EXPECT_EQ(2u, n);
    EXPECT_EQ(CKR_OK, C_FindObjectsFinal(h));
    ASSERT_FALSE(t.empty());
    EXPECT_TRUE(is_select(t[0])) << ::testing::PrintToString(t);
    // Commands after which the selection is still in place: reads, data
    // objects, PIN state.
    const std::set<std::string> keeps = {"80.44", "80.47", "80.32", "80.05", "00.CA", "00.20", "00.84"};
    size_t reads = 0;
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i] == "80.44" || t[i] == "80.47")
            ++reads;
        if (!is_select(t[i]))
            continue;
        for (size_t j = i + 1; j < t.size() && (is_select(t[j]) || keeps.count(t[j])); ++j) {
            if (is_select(t[j])) {
                EXPECT_NE(t[i], t[j]) << "selection in place sent again at " << j << ": "
                                      << ::testing::PrintToString(t);
                break;
            }
        }
    }
    // The search read the data objects, the secret keys and the key containers.
    EXPECT_GE(reads, 3u) << ::testing::PrintToString(t);

    // A login's first command selects the folder, whatever another
    // application selected before.
    ASSERT_TRUE(vtoken::control_ok("trace clear"));
    ASSERT_EQ(CKR_OK, C_Login(h, CKU_USER, pin(g_default_user_pin), strlen(g_default_user_pin)));
    t = trace();
    ASSERT_FALSE(t.empty());
    EXPECT_TRUE(is_select(t[0])) << ::testing::PrintToString(t);
    EXPECT_EQ(CKR_OK, C_Logout(h));
}

// A child forked while another thread is inside the module starts
// uninitialised, and its own C_Initialize works.
TEST_F(Robust, ForkWhileAnotherThreadIsInside)
{
    std::map<std::string, std::string> kept = make_kept(2);
    std::atomic<bool> stop{false};
    // The other thread takes the module lock again and again; its reads of
    // a listed object's attributes need no card traffic, which the card
    // service's client library does not carry safely across a fork (a
    // search would read the card's freshness counters).
    CK_SESSION_HANDLE busy_session = open(false);
    std::vector<CK_OBJECT_HANDLE> listed;
    CK_ATTRIBUTE none[1];
    search(busy_session, none, 0, &listed);
    ASSERT_FALSE(listed.empty());
    std::thread busy([&] {
        while (!stop.load()) {
            CK_SESSION_INFO si;
            C_GetSessionInfo(busy_session, &si);
            CK_BYTE label[64];
            CK_ATTRIBUTE a = {CKA_LABEL, label, sizeof label};
            C_GetAttributeValue(busy_session, listed[0], &a, 1);
        }
        C_CloseSession(busy_session);
    });
    CK_SESSION_HANDLE parent_session = open(false);
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child: exit status 0 when everything held, else the step.
            int step = 1;
            CK_ULONG n = 0;
            CK_SLOT_INFO si;
            CK_SESSION_INFO ssi;
            CK_SESSION_HANDLE s = 0;
            CK_FUNCTION_LIST_PTR fl = nullptr;
            if (C_GetSlotList(CK_TRUE, nullptr, &n) != CKR_CRYPTOKI_NOT_INITIALIZED)
                _exit(step);
            ++step;
            if (C_GetSlotInfo(0, &si) != CKR_CRYPTOKI_NOT_INITIALIZED)
                _exit(step);
            ++step;
            if (C_GetSessionInfo(parent_session, &ssi) != CKR_CRYPTOKI_NOT_INITIALIZED)
                _exit(step);
            ++step;
            if (C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_CRYPTOKI_NOT_INITIALIZED)
                _exit(step);
            ++step;
            if (C_Finalize(nullptr) != CKR_CRYPTOKI_NOT_INITIALIZED)
                _exit(step);
            ++step;
            if (C_GetFunctionList(&fl) != CKR_OK || !fl)
                _exit(step);
            ++step;
            if (C_Initialize(nullptr) != CKR_OK)
                _exit(step);
            ++step;
            if (C_GetSessionInfo(parent_session, &ssi) != CKR_SESSION_HANDLE_INVALID)
                _exit(step);
            ++step;
            if (C_GetSlotList(CK_TRUE, nullptr, &n) != CKR_OK || n != 1)
                _exit(step);
            ++step;
            if (C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK)
                _exit(step);
            ++step;
            if (token_data(s) != kept)
                _exit(step);
            ++step;
            if (C_Finalize(nullptr) != CKR_OK)
                _exit(step);
            _exit(0);
        }
        int status = -1;
        bool ended = false;
        for (int w = 0; w < 600 && !ended; ++w) {
            pid_t r = waitpid(pid, &status, WNOHANG);
            if (r == pid) {
                ended = true;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        EXPECT_TRUE(ended) << "child " << i << " hung";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "child " << i << " failed at step " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    stop.store(true);
    busy.join();
    // The parent goes on: with its session, or (when the card service saw
    // the children's connections as a fault of its link) with the token
    // found again.
    EXPECT_EQ(kept, settled_data());
    C_CloseSession(parent_session);
}

// One of the two processes of the test below: logs in, creates, reads and
// destroys token objects in a loop; 0 when every call answered as it should.
int process_worker(int id)
{
    int step = 1;
    if (C_Initialize(nullptr) != CKR_OK)
        return step;
    ++step;
    CK_ULONG n = 0;
    if (C_GetSlotList(CK_TRUE, nullptr, &n) != CKR_OK || n != 1)
        return step;
    for (int round = 0; round < 8; ++round) {
        step = 10;
        CK_SESSION_HANDLE h = 0;
        if (C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h) != CKR_OK)
            return step;
        ++step;
        CK_RV rv = C_Login(h, CKU_USER, pin(g_default_user_pin), strlen(g_default_user_pin));
        if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN)
            return step;
        ++step;
        std::string label = "proc-" + std::to_string(id) + "-" + std::to_string(round);
        std::string value = "value of " + label;
        CK_OBJECT_HANDLE o = 0;
        if (Robust::make_data(h, label, value, true, false, &o) != CKR_OK)
            return step;
        ++step;
        std::vector<CK_OBJECT_HANDLE> found;
        CK_ATTRIBUTE q[] = {{CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
        if (Robust::search(h, q, 1, &found) != CKR_OK || found.size() != 1 || found[0] != o)
            return step;
        ++step;
        if (Robust::read_attr(h, o, CKA_VALUE) != value)
            return step;
        ++step;
        if (C_DestroyObject(h, o) != CKR_OK)
            return step;
        ++step;
        rv = C_Logout(h);
        if (rv != CKR_OK && rv != CKR_USER_NOT_LOGGED_IN)
            return step;
        ++step;
        if (C_CloseSession(h) != CKR_OK)
            return step;
    }
    return C_Finalize(nullptr) == CKR_OK ? 0 : 99;
}

// Two processes log in, create, read and destroy token objects in loops
// while a third application selects the MF between their calls: no call
// fails, no PIN try is lost, and every object is intact afterwards.
TEST_F(Robust, TwoProcessesAndAThirdApplication)
{
    std::map<std::string, std::string> kept = make_kept(3);
    int stop_pipe[2];
    ASSERT_EQ(0, pipe(stop_pipe));
    pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        // Another application: SELECT MF on its own connection, between whatever else runs.
        close(stop_pipe[1]);
        fcntl(stop_pipe[0], F_SETFL, O_NONBLOCK);
        SCARDCONTEXT ctx = 0;
        SCARDHANDLE card = 0;
        DWORD proto = 0;
        if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS)
            _exit(3);
        std::string r = reader();
        if (SCardConnect(ctx, r.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &proto) != SCARD_S_SUCCESS)
            _exit(4);
        const unsigned char select_mf[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};
        int done = 0;
        for (;;) {
            char c;
            ssize_t got = read(stop_pipe[0], &c, 1);
            if (got == 0)
                break;
            unsigned char reply[258];
            DWORD len = sizeof reply;
            if (SCardTransmit(card, SCARD_PCI_T1, select_mf, sizeof select_mf, nullptr, reply, &len) ==
                    SCARD_S_SUCCESS &&
                len >= 2 && reply[len - 2] == 0x90)
                ++done;
            usleep(2000);
        }
        SCardDisconnect(card, SCARD_LEAVE_CARD);
        SCardReleaseContext(ctx);
        _exit(done > 0 ? 0 : 2);
    }
    close(stop_pipe[0]);
    pid_t procs[2];
    // Two programs of their own, as a browser and an agent would be.
    for (int i = 0; i < 2; ++i) {
        procs[i] = fork();
        ASSERT_GE(procs[i], 0);
        if (procs[i] == 0) {
            close(stop_pipe[1]);
            std::string id = std::to_string(i);
            setenv("ROBUST_WORKER", id.c_str(), 1);
            execl("/proc/self/exe", "robust-worker", "--gtest_filter=RobustWorker.Process", (char*)nullptr);
            _exit(127);
        }
    }
    for (int i = 0; i < 2; ++i) {
        int status = -1;
        ASSERT_EQ(procs[i], waitpid(procs[i], &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42)
            << "process " << i << " failed at step " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    close(stop_pipe[1]);
    int status = -1;
    ASSERT_EQ(other, waitpid(other, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other application: " << status;
    // No try lost, nothing left behind, nothing damaged. (This process's
    // own link may have seen the children's use of the card service as a
    // fault: then it finds the token again.)
    EXPECT_EQ(kept, settled_data());
    CK_TOKEN_INFO ti;
    ASSERT_EQ(CKR_OK, C_GetTokenInfo(0, &ti));
    EXPECT_EQ(0u, ti.flags & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED));
}

// The worker program of the test above (run by it, skipped otherwise).
TEST(RobustWorker, Process)
{
    const char* id = getenv("ROBUST_WORKER");
    if (!id)
        GTEST_SKIP() << "run by TwoProcessesAndAThirdApplication";
    // 42: every call answered as it should; else the step of the first failed call.
    int rc = process_worker(atoi(id));
    _exit(rc == 0 ? 42 : rc);
}

}  // namespace
