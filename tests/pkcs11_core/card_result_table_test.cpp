// The PKCS#11 result of each kind of card answer at each place of the module
// that meets one: status words, short replies (card-library codes), a card
// taken out or reset while it holds its answer, a dropped connection.
// VQ_TABLE_PRINT=1 prints the results seen, one table row each.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/vq_pkcs11.h"
#include "client.h"
#include "pkcs11/pkcs11_core.h"
#include "pkcs11/pkcs11_token.h"
#include "pkcs11/vq_vendor.h"
#include "token_test_card.h"

extern "C" CK_RV M_ReloadObjects(CK_SESSION_HANDLE);

using namespace token_test;

namespace {

CK_UTF8CHAR_PTR pin(const char* p) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(p)); }

const char* rv_name(CK_RV rv)
{
    switch (rv) {
    case CKR_OK: return "OK";
    case CKR_DEVICE_ERROR: return "DEVICE_ERROR";
    case CKR_DEVICE_MEMORY: return "DEVICE_MEMORY";
    case CKR_DEVICE_REMOVED: return "DEVICE_REMOVED";
    case CKR_USER_NOT_LOGGED_IN: return "USER_NOT_LOGGED_IN";
    case CKR_PIN_INCORRECT: return "PIN_INCORRECT";
    case CKR_PIN_LOCKED: return "PIN_LOCKED";
    case CKR_DATA_LEN_RANGE: return "DATA_LEN_RANGE";
    case CKR_DATA_INVALID: return "DATA_INVALID";
    case CKR_KEY_HANDLE_INVALID: return "KEY_HANDLE_INVALID";
    case CKR_ENCRYPTED_DATA_INVALID: return "ENCRYPTED_DATA_INVALID";
    case CKR_SESSION_HANDLE_INVALID: return "SESSION_HANDLE_INVALID";
    case CKR_USER_PIN_NOT_INITIALIZED: return "USER_PIN_NOT_INITIALIZED";
    case CKR_TOKEN_NOT_PRESENT: return "TOKEN_NOT_PRESENT";
    case CKR_FUNCTION_FAILED: return "FUNCTION_FAILED";
    case CKR_GENERAL_ERROR: return "GENERAL_ERROR";
    default: return nullptr;
    }
}

std::string show(const std::set<CK_RV>& s)
{
    std::string out;
    for (CK_RV rv : s) {
        char buf[32];
        const char* n = rv_name(rv);
        if (n)
            snprintf(buf, sizeof buf, "%s", n);
        else
            snprintf(buf, sizeof buf, "0x%lX", (unsigned long)rv);
        out += (out.empty() ? "" : " ") + std::string(buf);
    }
    return out;
}

// One place of the module that meets a card answer, reached by a PKCS#11
// call: `on` names its card command (the fault then hits that command);
// without it the fault hits each command of the call in turn.
struct Site {
    const char* name;
    const char* on;
    bool logged_in;  // the call runs in a logged-in session
};

const Site kSites[] = {
    {"login", "0020", false},        {"PIN change", "8033", true},
    {"logout", "8035", true},        {"random", "0084", true},
    {"RSA sign", "8089", true},      {"ECDSA sign", "8089", true},
    {"RSA decrypt", "808700", true}, {"token information", nullptr, true},
    {"object load", nullptr, true},  {"data object create", nullptr, true},
};

// The kinds of card answer: a status word, a reply too short to carry one
// (a card-library code), the card out of the reader or reset by another
// program, the connection to the reader dropped, the reader gone (pcscd
// started again without it).
const char* const kAnswers[] = {"sw 6982", "sw 6983",  "sw 6A82",  "sw 6581", "sw 63C2", "sw 6700",   "sw 6A84",
                                "sw 6F00", "reply 01", "card-out", "reset",   "drop",    "reader-off"};

// Today's results: site, answer, every result seen.
struct Row {
    const char* site;
    const char* answer;
    std::set<CK_RV> results;
};

const Row kTable[] = {
#include "card_result_table.inc"
};

class CardResultTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(reader().empty()) << "not running under vtoken-harness";
        ASSERT_EQ(0, format_card(reader(), "Result Table", "SN-TABLE-0000001"));
        ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
        start_session();
        ASSERT_NE(0u, h);
        CK_BBOOL yes = CK_TRUE;
        CK_ULONG bits = 2048;
        CK_BYTE exp[] = {1, 0, 1};
        CK_MECHANISM rsa_gen = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_ATTRIBUTE rsa_pub[] = {
            {CKA_TOKEN, &yes, 1},          {CKA_ID, (void*)"r", 1}, {CKA_MODULUS_BITS, &bits, sizeof bits},
            {CKA_PUBLIC_EXPONENT, exp, 3}, {CKA_ENCRYPT, &yes, 1},  {CKA_VERIFY, &yes, 1}};
        CK_ATTRIBUTE rsa_priv[] = {{CKA_TOKEN, &yes, 1},
                                   {CKA_ID, (void*)"r", 1},
                                   {CKA_SIGN, &yes, 1},
                                   {CKA_DECRYPT, &yes, 1},
                                   {CKA_PRIVATE, &yes, 1}};
        CK_OBJECT_HANDLE a = 0, b = 0;
        ASSERT_EQ(CKR_OK, C_GenerateKeyPair(h, &rsa_gen, rsa_pub, 6, rsa_priv, 5, &a, &b));
        static const CK_BYTE p256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
        CK_MECHANISM ec_gen = {CKM_EC_KEY_PAIR_GEN, nullptr, 0};
        CK_ATTRIBUTE ec_pub[] = {{CKA_TOKEN, &yes, 1},
                                 {CKA_ID, (void*)"e", 1},
                                 {CKA_EC_PARAMS, (void*)p256, sizeof p256},
                                 {CKA_VERIFY, &yes, 1}};
        CK_ATTRIBUTE ec_priv[] = {{CKA_TOKEN, &yes, 1},
                                  {CKA_ID, (void*)"e", 1},
                                  {CKA_SIGN, &yes, 1},
                                  {CKA_PRIVATE, &yes, 1}};
        ASSERT_EQ(CKR_OK, C_GenerateKeyPair(h, &ec_gen, ec_pub, 4, ec_priv, 4, &a, &b));
        // The data-object index exists before the faults start.
        ASSERT_EQ(CKR_OK, create_data("first"));
    }
    void TearDown() override
    {
        vtoken::control_ok("fault clear");
        C_Finalize(nullptr);
    }

    void start_session()
    {
        h = 0;
        for (int i = 0; i < 100; ++i) {
            if (C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h) == CKR_OK)
                break;
            h = 0;
            C_Finalize(nullptr);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            C_Initialize(nullptr);
        }
        if (h)
            C_Login(h, CKU_USER, pin(kUserPin), strlen(kUserPin));
    }
    // The session and the login as a site needs them, whatever a try left.
    void prepare(const Site& s)
    {
        CK_SESSION_INFO si;
        if (!h || C_GetSessionInfo(h, &si) != CKR_OK)
            start_session();
        if (s.logged_in)
            C_Login(h, CKU_USER, pin(kUserPin), strlen(kUserPin));
        else
            C_Logout(h);
    }
    CK_OBJECT_HANDLE key(CK_OBJECT_CLASS cls, const char* id)
    {
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, (void*)id, 1}};
        CK_OBJECT_HANDLE x = 0;
        CK_ULONG n = 0;
        if (C_FindObjectsInit(h, t, 2) == CKR_OK) {
            C_FindObjects(h, &x, 1, &n);
            C_FindObjectsFinal(h);
        }
        return n ? x : 0;
    }
    CK_RV create_data(const char* label)
    {
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_TOKEN, &yes, 1},
                            {CKA_PRIVATE, &no, 1},
                            {CKA_LABEL, (void*)label, strlen(label)},
                            {CKA_VALUE, (void*)"v", 1}};
        CK_OBJECT_HANDLE x = 0;
        return C_CreateObject(h, t, 5, &x);
    }
    void remove_label(const char* label)
    {
        CK_ATTRIBUTE t = {CKA_LABEL, (void*)label, strlen(label)};
        CK_OBJECT_HANDLE x[8];
        CK_ULONG n = 0;
        if (C_FindObjectsInit(h, &t, 1) != CKR_OK)
            return;
        C_FindObjects(h, x, 8, &n);
        C_FindObjectsFinal(h);
        for (CK_ULONG i = 0; i < n; ++i)
            C_DestroyObject(h, x[i]);
    }
    // What a site's call needs before it (keys found, a ciphertext made),
    // run without a fault; then the call itself.
    std::function<CK_RV()> call_of(const Site& s)
    {
        std::string n = s.name;
        if (n == "login")
            return [this] { return C_Login(h, CKU_USER, pin(kUserPin), strlen(kUserPin)); };
        if (n == "PIN change")
            return [this] { return C_SetPIN(h, pin(kUserPin), strlen(kUserPin), pin(kUserPin), strlen(kUserPin)); };
        if (n == "logout")
            return [this] { return C_Logout(h); };
        if (n == "random")
            return [this] {
                CK_BYTE r[16];
                return C_GenerateRandom(h, r, sizeof r);
            };
        if (n == "RSA sign" || n == "ECDSA sign") {
            bool rsa = n == "RSA sign";
            CK_OBJECT_HANDLE k = key(CKO_PRIVATE_KEY, rsa ? "r" : "e");
            return [this, k, rsa] {
                CK_MECHANISM m = {rsa ? CKM_SHA256_RSA_PKCS : CKM_ECDSA_SHA256, nullptr, 0};
                CK_BYTE msg[] = "table", sig[512];
                CK_ULONG len = sizeof sig;
                CK_RV rv = C_SignInit(h, &m, k);
                return rv != CKR_OK ? rv : C_Sign(h, msg, 5, sig, &len);
            };
        }
        if (n == "RSA decrypt") {
            CK_OBJECT_HANDLE pub = key(CKO_PUBLIC_KEY, "r"), priv = key(CKO_PRIVATE_KEY, "r");
            CK_MECHANISM m = {CKM_RSA_PKCS, nullptr, 0};
            CK_BYTE msg[] = "table";
            std::vector<CK_BYTE> ct(256);
            CK_ULONG len = ct.size();
            EXPECT_EQ(CKR_OK, C_EncryptInit(h, &m, pub));
            EXPECT_EQ(CKR_OK, C_Encrypt(h, msg, 5, ct.data(), &len));
            return [this, priv, ct] {
                CK_MECHANISM m = {CKM_RSA_PKCS, nullptr, 0};
                CK_BYTE out[256];
                CK_ULONG len = sizeof out;
                CK_RV rv = C_DecryptInit(h, &m, priv);
                return rv != CKR_OK ? rv : C_Decrypt(h, const_cast<CK_BYTE*>(ct.data()), ct.size(), out, &len);
            };
        }
        if (n == "token information")
            return [] {
                CK_TOKEN_INFO ti;
                return C_GetTokenInfo(0, &ti);
            };
        if (n == "object load")
            return [this] {
                CK_OBJECT_CLASS cls = CKO_DATA;
                CK_ATTRIBUTE t = {CKA_CLASS, &cls, sizeof cls};
                CK_RV rv = M_ReloadObjects(h);
                if (rv == CKR_OK)
                    rv = C_FindObjectsInit(h, &t, 1);
                if (rv == CKR_OK)
                    C_FindObjectsFinal(h);
                return rv;
            };
        remove_label("swept");
        return [this] { return create_data("swept"); };
    }

    // The call's result with the answer on the command `after` commands
    // past the first one the fault may hit. The card leaves the reader, or
    // is reset by another program, just before the call.
    CK_RV try_answer(const Site& s, const std::string& answer, long after)
    {
        prepare(s);
        std::function<CK_RV()> call = call_of(s);
        bool reader = answer == "reader-off";
        bool before = answer == "card-out" || answer == "reset" || reader;
        std::string arm = before ? answer
                                 : "fault " + answer + (s.on ? std::string(" on ") + s.on : std::string()) + " after " +
                                       std::to_string(after);
        if (reader) {
            EXPECT_EQ(0, vtoken::harness_command(arm));
        } else {
            EXPECT_TRUE(vtoken::control_ok(arm)) << arm;
        }
        CK_RV rv = call();
        vtoken::control_ok("fault clear");
        if (answer == "card-out")
            vtoken::control_ok("card-in");
        if (reader) {
            EXPECT_EQ(0, vtoken::harness_command("reader-on"));
        }
        if (before || answer == "drop")
            restart();
        return rv;
    }
    // The module started afresh once the token is back.
    void restart()
    {
        C_Finalize(nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        C_Initialize(nullptr);
        start_session();
    }
    // The number of card commands of a site's call, without a fault.
    long commands_of(const Site& s)
    {
        prepare(s);
        std::function<CK_RV()> call = call_of(s);
        long before = commands_seen();
        EXPECT_EQ(CKR_OK, call()) << s.name;
        return commands_seen() - before;
    }

    CK_SESSION_HANDLE h = 0;
};

TEST_F(CardResultTable, EveryAnswerAtEverySite)
{
    std::map<std::pair<std::string, std::string>, std::set<CK_RV>> want;
    for (const Row& r : kTable)
        want[{r.site, r.answer}] = r.results;
    bool print = getenv("VQ_TABLE_PRINT") != nullptr;
    for (const Site& s : kSites) {
        long count = s.on ? 1 : commands_of(s);
        ASSERT_GT(count, 0) << s.name;
        for (const char* answer : kAnswers) {
            std::string a = answer;
            // The removals and the dropped link end the call: the first command is enough.
            long tries = (a == "card-out" || a == "reset" || a == "drop" || a == "reader-off") ? 1 : count;
            std::set<CK_RV> seen;
            for (long after = 0; after < tries; ++after)
                seen.insert(try_answer(s, a, after));
            if (print) {
                std::string list;
                for (CK_RV rv : seen) {
                    const char* n = rv_name(rv);
                    char buf[64];
                    if (n)
                        snprintf(buf, sizeof buf, "CKR_%s", n);
                    else
                        snprintf(buf, sizeof buf, "0x%lXUL", (unsigned long)rv);
                    list += (list.empty() ? "" : ", ") + std::string(buf);
                }
                printf("    {\"%s\", \"%s\", {%s}},\n", s.name, answer, list.c_str());
            }
            auto w = want.find({s.name, a});
            if (w == want.end()) {
                ADD_FAILURE() << s.name << ", " << a << ": no row; seen " << show(seen);
                continue;
            }
            EXPECT_EQ(show(w->second), show(seen)) << s.name << ", " << a;
        }
    }
    // No answer cost a PIN try: the PIN still logs in.
    prepare(kSites[0]);
    EXPECT_EQ(CKR_OK, C_Login(h, CKU_USER, pin(kUserPin), strlen(kUserPin)));
}

// A key whose container the token no longer lists (another program took
// the pair away between two reads of the list): the key operations speak
// of the key, never with the vendor's container code.
TEST_F(CardResultTable, KeyWhoseContainerIsGone)
{
    CK_OBJECT_HANDLE rsa = key(CKO_PRIVATE_KEY, "r"), ec = key(CKO_PRIVATE_KEY, "e");
    CK_OBJECT_HANDLE rsa_pub = key(CKO_PUBLIC_KEY, "r");
    ASSERT_NE(0u, rsa);
    ASSERT_NE(0u, ec);
    // Values read before the list goes, as a first use of the keys reads them.
    CK_BYTE msg[] = "table", sig[512], ct[256], out[256];
    CK_ULONG len = sizeof sig;
    CK_MECHANISM sm = {CKM_SHA256_RSA_PKCS, nullptr, 0}, em = {CKM_ECDSA_SHA256, nullptr, 0};
    CK_MECHANISM pm = {CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(CKR_OK, C_SignInit(h, &sm, rsa));
    ASSERT_EQ(CKR_OK, C_Sign(h, msg, 5, sig, &len));
    CK_ULONG ct_len = sizeof ct;
    ASSERT_EQ(CKR_OK, C_EncryptInit(h, &pm, rsa_pub));
    ASSERT_EQ(CKR_OK, C_Encrypt(h, msg, 5, ct, &ct_len));
    pkcs11_token* t = g_pkcs11_core.tokens().find_token_by_slot(0);
    ASSERT_NE(nullptr, t);
    t->get_container_mgr()->remove_all();
    struct Use {
        const char* what;
        std::function<CK_RV()> run;
    } uses[] = {
        {"RSA sign",
         [&] {
             CK_ULONG n = sizeof sig;
             CK_RV rv = C_SignInit(h, &sm, rsa);
             return rv != CKR_OK ? rv : C_Sign(h, msg, 5, sig, &n);
         }},
        {"ECDSA sign",
         [&] {
             CK_ULONG n = sizeof sig;
             CK_RV rv = C_SignInit(h, &em, ec);
             return rv != CKR_OK ? rv : C_Sign(h, msg, 5, sig, &n);
         }},
        {"RSA decrypt",
         [&] {
             CK_ULONG n = sizeof out;
             CK_RV rv = C_DecryptInit(h, &pm, rsa);
             return rv != CKR_OK ? rv : C_Decrypt(h, ct, ct_len, out, &n);
         }},
    };
    for (const Use& u : uses) {
        CK_RV rv = u.run();
        EXPECT_EQ(CKR_KEY_HANDLE_INVALID, rv) << u.what << ": 0x" << std::hex << rv;
    }
}

}  // namespace
