// The exported functions against the virtual token through pcscd: sessions,
// login and PIN functions, vendor functions, sixteen threads of mixed calls,
// and a token that goes while sessions and a search are open.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/vq_pkcs11.h"
#include "client.h"
#include "pkcs11/pkcs11_core.h"
#include "pkcs11/pkcs11_key_ctx.h"
#include "pkcs11/vq_vendor.h"
#include "token_test_card.h"

extern "C" {
// These prototypes are written out by hand with C linkage, which carries no parameter types. If
// one drifts from the definition, the program still links and the arguments are misread at run
// time.
CK_RV M_GetUserInfo(CK_SLOT_ID, CK_ULONG, M_USER_INFO*);
CK_RV M_CheckUserLogin(CK_SESSION_HANDLE);
CK_RV M_UpdateSessionState(CK_SESSION_HANDLE);
CK_RV M_GetTokenExtInfo(CK_SLOT_ID, CK_VERSION*);
CK_RV M_SetTokenLabel(CK_SESSION_HANDLE, const char*);
CK_RV M_GetExtFunctionList(M_EXT_FUNCTION_LIST**);
}

using namespace token_test;

namespace {

// The cast drops const because the PIN parameters are pointers to non-const bytes. Callers hand in
// string literals and constants, so the bytes must not be written through the result. The length
// always travels separately.
CK_UTF8CHAR_PTR pin(const char* p) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(p)); }

// Lies in the vendor-defined range, so it cannot collide with a mechanism number of the standard.
const CK_MECHANISM_TYPE kThrowingMech = CKM_VENDOR_DEFINED + 0x7E;
// Stands in for a context factory that runs out of memory. It throws for its one mechanism and
// returns null, making no context, for any other.
pkcs11_key_ctx* throwing_factory(const CK_MECHANISM* m, pkcs11_object*, pkcs11_token*)
{
    if (m->mechanism == kThrowingMech)
        throw std::bad_alloc();
    return nullptr;
}

// SetUp formats the card and initialises the library before each test, and TearDown finalises it.
// Tests may therefore leave a new label or user PIN behind, as EveryVendorFunctionThroughTheTable
// does, although the other tests log in with kUserPin again.
class CoreVtoken : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp skips the test body, but googletest still calls TearDown, so
        // C_Finalize may then report a second failure that only follows from the first.
        ASSERT_FALSE(reader().empty()) << "not running under vtoken-harness";
        // The format comes before C_Initialize so that the library's first discovery already meets
        // the new label and PINs.
        ASSERT_EQ(0, format_card(reader(), "Core Test", "SN-CORE-00000001"));
        ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
        // This has to stand ahead of the first C_GetSlotList. Initialising alone must not start
        // the monitor, while the slot query below does.
        EXPECT_FALSE(g_pkcs11_core.has_monitor());
        CK_ULONG n = 0;
        ASSERT_EQ(CKR_OK, C_GetSlotList(CK_TRUE, nullptr, &n));
        ASSERT_EQ(1u, n);
        // The discovery that found the token started the monitor.
        EXPECT_TRUE(g_pkcs11_core.has_monitor());
        // Starts at 99 so that a call which returns CKR_OK without writing the slot id fails the
        // comparison with 0. The count n from the query above is passed in again as the room in
        // the list, here one entry.
        CK_SLOT_ID id = 99;
        ASSERT_EQ(CKR_OK, C_GetSlotList(CK_TRUE, &id, &n));
        ASSERT_EQ(0u, id);
    }
    // Several tests end with sessions still open and leave it to this call to end them.
    void TearDown() override { EXPECT_EQ(CKR_OK, C_Finalize(nullptr)); }

    // Uses EXPECT because googletest's ASSERT macros cannot be used in a function that returns a
    // value. If opening fails, the caller gets 0 and goes on, so later checks fail as well.
    CK_SESSION_HANDLE open(bool rw)
    {
        CK_SESSION_HANDLE h = 0;
        CK_FLAGS f = CKF_SERIAL_SESSION | (rw ? CKF_RW_SESSION : 0);
        EXPECT_EQ(CKR_OK, C_OpenSession(0, f, nullptr, nullptr, &h));
        return h;
    }
    // If the call fails, the zeroed record yields 0, which is the value of CKS_RO_PUBLIC_SESSION.
    // The EXPECT on the return code is then the only sign of the failure, so it has to stay.
    CK_STATE state(CK_SESSION_HANDLE h)
    {
        CK_SESSION_INFO si;
        std::memset(&si, 0, sizeof si);
        EXPECT_EQ(CKR_OK, C_GetSessionInfo(h, &si));
        return si.state;
    }
    // A public session data object with the label.
    CK_OBJECT_HANDLE make_data(CK_SESSION_HANDLE h, const std::string& label)
    {
        CK_OBJECT_CLASS cls = CKO_DATA;
        // One false value serves both CKA_TOKEN and CKA_PRIVATE. A private object would need a
        // login, as RefusedObjectsLeaveNothingBehind shows, and the tests that call make_data
        // never log in.
        CK_BBOOL no = CK_FALSE;
        CK_BYTE value[3] = {1, 2, 3};
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_TOKEN, &no, 1},
                            {CKA_PRIVATE, &no, 1},
                            {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                            {CKA_VALUE, value, sizeof value}};
        CK_OBJECT_HANDLE o = 0;
        EXPECT_EQ(CKR_OK, C_CreateObject(h, t, 5, &o));
        return o;
    }
    // Collects the handles of all objects with this label that the session can see, whichever
    // session created them. The search is closed before returning, because a session with an open
    // search refuses the next C_FindObjectsInit.
    std::vector<CK_OBJECT_HANDLE> find_label(CK_SESSION_HANDLE h, const std::string& label)
    {
        CK_ATTRIBUTE t[] = {{CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
        std::vector<CK_OBJECT_HANDLE> out;
        EXPECT_EQ(CKR_OK, C_FindObjectsInit(h, t, 1));
        CK_OBJECT_HANDLE buf[4];
        CK_ULONG n = 0;
        // A full batch of four may have more behind it, so the loop asks again; a shorter one ends
        // it. Six matches come as 4 and 2, and exactly four come as 4 and 0.
        do {
            EXPECT_EQ(CKR_OK, C_FindObjects(h, buf, 4, &n));
            out.insert(out.end(), buf, buf + n);
        } while (n == 4);
        EXPECT_EQ(CKR_OK, C_FindObjectsFinal(h));
        return out;
    }
};

TEST_F(CoreVtoken, SessionsFollowLoginAndLogout)
{
    CK_SESSION_HANDLE rw = open(true), ro = open(false);
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, state(rw));
    EXPECT_EQ(CKS_RO_PUBLIC_SESSION, state(ro));
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, C_Logout(rw));  // nobody logged in
    // The answer is CKR_SESSION_READ_ONLY even though rw is a read-write session. From this
    // function the code reports the missing login, not the kind of session.
    EXPECT_EQ(CKR_SESSION_READ_ONLY, M_CheckUserLogin(rw));
    // Without a user authenticated on the card a session is not raised.
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, M_UpdateSessionState(ro));
    EXPECT_EQ(CKS_RO_PUBLIC_SESSION, state(ro));

    // 13 is the length of the PIN text without its terminator. This one failure costs one of ten
    // tries, which the counters below show as 9 of 10 with count_low set but neither final_try nor
    // locked.
    EXPECT_EQ(CKR_PIN_INCORRECT, C_Login(rw, CKU_USER, pin("wrong-pin-000"), 13));
    M_USER_INFO ui;
    std::memset(&ui, 0xEE, sizeof ui);  // stale bytes in the caller's record
    ASSERT_EQ(CKR_OK, M_GetUserInfo(0, CKU_USER, &ui));
    EXPECT_EQ(9u, ui.remaining_tries);
    EXPECT_EQ(10u, ui.max_tries);
    EXPECT_EQ(1, ui.count_low);
    EXPECT_EQ(0, ui.final_try);
    EXPECT_EQ(0, ui.locked);

    ASSERT_EQ(CKR_OK, C_Login(rw, CKU_USER, pin(kUserPin), strlen(kUserPin)));
    EXPECT_EQ(CKS_RW_USER_FUNCTIONS, state(rw));
    // The login went through rw, yet ro changes state too: login belongs to the token and is
    // shared by its sessions. The logout below goes through ro and lowers both in the same way.
    EXPECT_EQ(CKS_RO_USER_FUNCTIONS, state(ro));
    EXPECT_EQ(CKR_OK, M_CheckUserLogin(ro));
    // Filled with stale bytes again, so the restored count of 10 and the cleared count_low must
    // come from this second read and not from the first.
    std::memset(&ui, 0xEE, sizeof ui);
    ASSERT_EQ(CKR_OK, M_GetUserInfo(0, CKU_USER, &ui));
    EXPECT_EQ(10u, ui.remaining_tries);
    EXPECT_EQ(0, ui.count_low);
    // With the user authenticated on the card a session is raised.
    EXPECT_EQ(CKR_OK, M_UpdateSessionState(ro));
    EXPECT_EQ(CKS_RO_USER_FUNCTIONS, state(ro));
    EXPECT_EQ(CKR_OK, C_Logout(ro));
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, state(rw));
    EXPECT_EQ(CKS_RO_PUBLIC_SESSION, state(ro));

    // PIN change in a read-write public session, then back.
    const char* other = "user-pin-5678";
    EXPECT_EQ(CKR_SESSION_READ_ONLY, C_SetPIN(ro, pin(kUserPin), strlen(kUserPin), pin(other), strlen(other)));
    ASSERT_EQ(CKR_OK, C_SetPIN(rw, pin(kUserPin), strlen(kUserPin), pin(other), strlen(other)));
    // The result is not checked. The user was already logged out above, so the call only makes
    // sure that the login with the new PIN starts from a public session.
    C_Logout(rw);
    ASSERT_EQ(CKR_OK, C_Login(rw, CKU_USER, pin(other), strlen(other)));
    // Unlike the first change, this one runs with the user logged in, so C_SetPIN is covered in
    // both states.
    ASSERT_EQ(CKR_OK, C_SetPIN(rw, pin(other), strlen(other), pin(kUserPin), strlen(kUserPin)));
    EXPECT_EQ(CKR_OK, C_CloseSession(ro));
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, C_CloseSession(ro));
    EXPECT_EQ(CKR_OK, C_CloseAllSessions(0));
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, C_CloseSession(rw));
}

TEST_F(CoreVtoken, SecurityOfficerSessions)
{
    // Only a read-write session is opened, because an SO login is not possible while a read-only
    // session exists.
    CK_SESSION_HANDLE rw = open(true);
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, C_InitPIN(rw, pin(kUserPin), strlen(kUserPin)));
    ASSERT_EQ(CKR_OK, C_Login(rw, CKU_SO, pin(kSoPin), strlen(kSoPin)));
    EXPECT_EQ(CKS_RW_SO_FUNCTIONS, state(rw));
    CK_SESSION_HANDLE h = 0;
    // There is no read-only SO state, so a read-only session cannot be added while the SO is
    // logged in.
    EXPECT_EQ(CKR_SESSION_READ_WRITE_SO_EXISTS, C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h));
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    CK_MECHANISM m = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    // The SO may not generate keys. The templates are empty, yet the answer names the SO session,
    // so that check comes before any complaint about the templates.
    EXPECT_EQ(CKR_SESSION_READ_WRITE_SO_EXISTS, C_GenerateKeyPair(rw, &m, nullptr, 0, nullptr, 0, &pub, &priv));
    EXPECT_EQ(CKR_OK, C_InitPIN(rw, pin(kUserPin), strlen(kUserPin)));
    EXPECT_EQ(CKR_OK, C_Logout(rw));
    EXPECT_EQ(CKR_OK, C_CloseSession(rw));
}

TEST_F(CoreVtoken, TokenAndVendorInformation)
{
    CK_TOKEN_INFO ti;
    ASSERT_EQ(CKR_OK, C_GetTokenInfo(0, &ti));
    // The label field is 32 bytes, padded with blanks and without a terminator, hence the explicit
    // length. "Core Test" has 9 characters and takes 23 blanks; "Renamed" below has 7 and takes
    // 25.
    EXPECT_EQ(std::string("Core Test").append(23, ' '), std::string((const char*)ti.label, 32));
    CK_SLOT_INFO si;
    ASSERT_EQ(CKR_OK, C_GetSlotInfo(0, &si));
    EXPECT_EQ(CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT, si.flags);
    CK_VERSION v = {0, 0};
    EXPECT_EQ(CKR_OK, M_GetTokenExtInfo(0, &v));
    CK_ULONG n = 0;
    // n is kept from here on: it sizes the vector and states its capacity when the list itself is
    // fetched further down.
    ASSERT_EQ(CKR_OK, C_GetMechanismList(0, nullptr, &n));
    EXPECT_GT(n, 0u);
    CK_SESSION_HANDLE h = open(true);
    CK_BYTE rnd[40] = {0};
    EXPECT_EQ(CKR_OK, C_GenerateRandom(h, rnd, sizeof rnd));
    EXPECT_EQ(CKR_OK, C_SeedRandom(h, rnd, 4));
    ASSERT_EQ(CKR_OK, M_SetTokenLabel(h, "Renamed"));
    ASSERT_EQ(CKR_OK, C_GetTokenInfo(0, &ti));
    EXPECT_EQ(std::string("Renamed").append(25, ' '), std::string((const char*)ti.label, 32));
    // A token-information read that the card answers with 6A82 is asked once more.
    for (int after = 0; after < 3; ++after) {
        // Each round arms the fault with a different count, 0 to 2. The EXPECT inside the loop
        // does not end the test, so the fault is cleared even after a failed read and cannot spill
        // into later calls.
        ASSERT_TRUE(vtoken::control_ok("fault sw 6A82 after " + std::to_string(after)));
        CK_TOKEN_INFO again;
        EXPECT_EQ(CKR_OK, C_GetTokenInfo(0, &again)) << after;
        ASSERT_TRUE(vtoken::control_ok("fault clear"));
    }
    // A mechanism without a context is refused and not reported.
    CK_MECHANISM none = {CKM_SHA384_HMAC, nullptr, 0};
    EXPECT_EQ(CKR_MECHANISM_INVALID, C_DigestInit(h, &none));
    CK_MECHANISM_INFO mi;
    EXPECT_EQ(CKR_MECHANISM_INVALID, C_GetMechanismInfo(0, CKM_SHA384_HMAC, &mi));
    std::vector<CK_MECHANISM_TYPE> types(n);
    ASSERT_EQ(CKR_OK, C_GetMechanismList(0, types.data(), &n));
    EXPECT_EQ(types.end(), std::find(types.begin(), types.end(), (CK_MECHANISM_TYPE)CKM_SHA384_HMAC));
    EXPECT_NE(types.end(), std::find(types.begin(), types.end(), (CK_MECHANISM_TYPE)CKM_RSA_PKCS));
    ASSERT_EQ(CKR_OK, C_GetMechanismInfo(0, CKM_RSA_PKCS, &mi));
    EXPECT_EQ(2048u, mi.ulMaxKeySize);
    CK_SLOT_ID slot;
    // The token that SetUp discovered is not waiting as an event, so a wait that may not block
    // finds nothing to report.
    EXPECT_EQ(CKR_NO_EVENT, C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr));
}

TEST_F(CoreVtoken, EveryVendorFunctionThroughTheTable)
{
    M_EXT_FUNCTION_LIST* x = nullptr;
    // The calls below go through the table's pointers instead of the linked names, so a wrongly
    // filled entry shows up as a wrong result.
    ASSERT_EQ(CKR_OK, M_GetExtFunctionList(&x));
    CK_SESSION_HANDLE h = open(true);
    ASSERT_EQ(CKR_OK, C_Login(h, CKU_USER, pin(kUserPin), strlen(kUserPin)));

    ASSERT_EQ(CKR_OK, x->M_CreateContainer(h, "core-box"));
    EXPECT_EQ(CKR_CONTAINER_EXISTS, x->M_CreateContainer(h, "core-box"));
    char names[256];
    // In and out value: the room in names before the call, the bytes used after it. It holds 9
    // after the first listing and must be reset to the full size before the second.
    CK_ULONG len = sizeof names;
    ASSERT_EQ(CKR_OK, x->M_EnumContainer(h, names, &len));
    // Each name is followed by a zero byte that counts towards the length, so one container gives
    // 8 + 1 = 9 bytes. Building the string with len keeps that zero in the comparison.
    EXPECT_EQ(std::string("core-box") + '\0', std::string(names, len));
    // Preset to 7 so that the zeros expected for a container without keys must have been written
    // by the call.
    CK_ULONG sign_bits = 7, exch_bits = 7;
    CK_BYTE sign_cert = 7, exch_cert = 7;
    EXPECT_EQ(CKR_OK, x->M_GetContainerInfo(h, "core-box", nullptr, &sign_bits, &exch_bits, &sign_cert, &exch_cert));
    EXPECT_EQ(0u, sign_bits);
    EXPECT_EQ(0u, exch_bits);
    EXPECT_EQ(CKR_OK, x->M_ReloadObjects(h));
    EXPECT_EQ(CKR_OK, x->M_DeleteContainer(h, "core-box"));
    len = sizeof names;
    ASSERT_EQ(CKR_OK, x->M_EnumContainer(h, names, &len));
    EXPECT_EQ(0u, len);
    CK_VERSION v;
    EXPECT_EQ(CKR_OK, x->M_GetTokenExtInfo(0, &v));
    M_USER_INFO ui;
    EXPECT_EQ(CKR_OK, x->M_GetUserInfo(0, CKU_SO, &ui));
    // The SO limit of 15 differs from the user's 10, so mixing up the two PINs would be noticed
    // here.
    EXPECT_EQ(15u, ui.max_tries);
    EXPECT_EQ(CKR_OK, x->M_GetUserInfo(0, CKU_USER, nullptr));
    EXPECT_EQ(CKR_OK, C_Logout(h));
    // Deleting a container takes a logged-in user.
    EXPECT_EQ(CKR_SESSION_READ_ONLY, x->M_DeleteContainer(h, "core-box"));

    // Unblocking with the SO PIN sets a new user PIN.
    const char* fresh = "user-pin-1357";
    // The SO PIN is passed in the call itself. No SO login is needed, and the session is public at
    // this point.
    ASSERT_EQ(CKR_OK, x->M_UnblockUserPin(h, pin(kSoPin), strlen(kSoPin), pin(fresh), strlen(fresh)));
    ASSERT_EQ(CKR_OK, C_Login(h, CKU_USER, pin(fresh), strlen(fresh)));
    EXPECT_EQ(CKR_OK, C_Logout(h));
    // A wrong remote-unblock response changes nothing.
    CK_BYTE response[16] = {0};
    EXPECT_NE(CKR_OK, x->M_RemoteUnblockPin(h, response, sizeof response, pin(kUserPin), strlen(kUserPin)));
    // Logging in with the PIN set by the unblock, not with the one passed to the refused call,
    // shows that the old PIN still holds.
    ASSERT_EQ(CKR_OK, C_Login(h, CKU_USER, pin(fresh), strlen(fresh)));
    EXPECT_EQ(CKR_OK, C_Logout(h));

    // Gives the card a label different from "Formatted", so the last check can tell whether the
    // refused format reached it.
    ASSERT_EQ(CKR_OK, x->M_SetTokenLabel(h, "Vendor Label"));
    // Formatting with a short PIN is refused before the card is touched.
    CK_TOKEN_INIT_PARAM param;
    // The copies below bring no terminators; the zeros set here end the label and the PINs. The
    // user PIN is a valid one, which leaves the five-character SO PIN as the cause of
    // CKR_PIN_LEN_RANGE.
    std::memset(&param, 0, sizeof param);
    std::memcpy(param.label, "Formatted", 9);
    std::memcpy(param.so_pin, "short", 5);
    std::memcpy(param.user_pin, kUserPin, strlen(kUserPin));
    param.user_pin_max_tries = 10;
    param.so_pin_max_tries = 15;
    param.working_mode = 0xFF;
    EXPECT_EQ(CKR_PIN_LEN_RANGE, x->M_FormatToken(h, &param));
    CK_TOKEN_INFO ti;
    ASSERT_EQ(CKR_OK, C_GetTokenInfo(0, &ti));
    EXPECT_EQ(std::string("Vendor Label").append(20, ' '), std::string((const char*)ti.label, 32));
}

TEST_F(CoreVtoken, NoExceptionLeavesAnExport)
{
    CK_SESSION_HANDLE h = open(true);
    // The factory is registered on the class and not on an object of this test, so it has to be
    // removed again. The check in between is an EXPECT, which lets the removal run even when it
    // fails.
    pkcs11_key_manager::add_factory(throwing_factory);
    CK_MECHANISM m = {kThrowingMech, nullptr, 0};
    // The std::bad_alloc from the factory has to arrive as a return code, because callers of a C
    // interface cannot catch it. The expected code is the general one, not CKR_HOST_MEMORY.
    EXPECT_EQ(CKR_GENERAL_ERROR, C_DigestInit(h, &m));
    pkcs11_key_manager::remove_factory(throwing_factory);
    // The lock was given back: the next calls run.
    CK_SESSION_INFO si;
    EXPECT_EQ(CKR_OK, C_GetSessionInfo(h, &si));
    CK_MECHANISM none = {CKM_SHA384_HMAC, nullptr, 0};
    EXPECT_EQ(CKR_MECHANISM_INVALID, C_DigestInit(h, &none));
}

TEST_F(CoreVtoken, RefusedObjectsLeaveNothingBehind)
{
    CK_SESSION_HANDLE rw = open(true), ro = open(false);
    // Counts the objects rw can see, using an empty template that matches everything. The buffer
    // caps the result at 64, so comparing two counts is only meaningful while there are fewer
    // objects than that.
    auto all = [&] {
        CK_ATTRIBUTE none[1];
        EXPECT_EQ(CKR_OK, C_FindObjectsInit(rw, none, 0));
        CK_OBJECT_HANDLE buf[64];
        CK_ULONG n = 0;
        EXPECT_EQ(CKR_OK, C_FindObjects(rw, buf, 64, &n));
        EXPECT_EQ(CKR_OK, C_FindObjectsFinal(rw));
        return n;
    };
    CK_ULONG before = all();
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_ATTRIBUTE token_obj[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &no, 1}};
    CK_ATTRIBUTE private_obj[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &no, 1}, {CKA_PRIVATE, &yes, 1}};
    CK_OBJECT_HANDLE o = 0;
    EXPECT_EQ(CKR_SESSION_READ_ONLY, C_CreateObject(ro, token_obj, 3, &o));
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, C_CreateObject(rw, private_obj, 3, &o));
    // A key-pair generation that the mechanism refuses: both new objects go.
    CK_KEY_TYPE rsa = CKK_RSA;
    CK_ULONG bits = 1024;
    CK_ATTRIBUTE pub[] = {{CKA_KEY_TYPE, &rsa, sizeof rsa}, {CKA_MODULUS_BITS, &bits, sizeof bits}};
    CK_ATTRIBUTE priv[] = {{CKA_KEY_TYPE, &rsa, sizeof rsa}, {CKA_TOKEN, &yes, 1}};
    // A signature mechanism, which cannot generate keys. The size of 1024 bits is acceptable, so
    // the mechanism is the only reason for the first refusal.
    CK_MECHANISM m = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_OBJECT_HANDLE hp = 0, hv = 0;
    // Logged in first, so that a missing login cannot be the reason for the refusals that follow.
    ASSERT_EQ(CKR_OK, C_Login(rw, CKU_USER, pin(kUserPin), strlen(kUserPin)));
    EXPECT_EQ(CKR_MECHANISM_INVALID, C_GenerateKeyPair(rw, &m, pub, 2, priv, 2, &hp, &hv));
    CK_ULONG bad_bits = 4096;
    CK_ATTRIBUTE big[] = {{CKA_KEY_TYPE, &rsa, sizeof rsa}, {CKA_MODULUS_BITS, &bad_bits, sizeof bad_bits}};
    // The same unusable mechanism now gives a size error: 4096 exceeds the limit of 2048 bits, and
    // the size is checked before the mechanism.
    EXPECT_EQ(CKR_KEY_SIZE_RANGE, C_GenerateKeyPair(rw, &m, big, 2, priv, 2, &hp, &hv));
    // An RC2 key is never a token object.
    CK_MECHANISM rc2 = {CKM_RC2_KEY_GEN, nullptr, 0};
    CK_ULONG len16 = 16;
    CK_ATTRIBUTE secret[] = {{CKA_VALUE_LEN, &len16, sizeof len16}, {CKA_TOKEN, &yes, 1}};
    EXPECT_EQ(CKR_MECHANISM_INVALID, C_GenerateKey(rw, &rc2, secret, 2, &o));
    // Counted before the logout on purpose. Private objects are visible only to a logged-in user,
    // so a leftover private key would go unnoticed afterwards.
    EXPECT_EQ(before, all());
    EXPECT_EQ(CKR_OK, C_Logout(rw));
}

TEST_F(CoreVtoken, ObjectsOfASession)
{
    CK_SESSION_HANDLE a = open(true), b = open(false);
    CK_OBJECT_HANDLE o = make_data(a, "alpha");
    ASSERT_NE(0u, o);
    // Session b did not create the object and is read-only, but it finds the same handle, since
    // session objects are visible to all sessions of the application.
    EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>{o}, find_label(b, "alpha"));
    char label[16] = {0};
    // The length is in and out: 16 bytes of room going in, 5 for "alpha" coming back. Later calls
    // reuse this record only with handles that must be refused.
    CK_ATTRIBUTE t = {CKA_LABEL, label, sizeof label};
    ASSERT_EQ(CKR_OK, C_GetAttributeValue(b, o, &t, 1));
    EXPECT_EQ(std::string("alpha"), std::string(label, t.ulValueLen));
    CK_ULONG size = 0;
    EXPECT_EQ(CKR_OK, C_GetObjectSize(b, o, &size));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_GetObjectSize(b, o, nullptr));
    CK_OBJECT_HANDLE copy = 0;
    CK_ATTRIBUTE relabel = {CKA_LABEL, const_cast<char*>("beta"), 4};
    // The template replaces only the label. The original keeps its handle and the label "alpha",
    // and it is needed again after session a is closed.
    ASSERT_EQ(CKR_OK, C_CopyObject(a, o, &relabel, 1, &copy));
    EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>{copy}, find_label(a, "beta"));
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, C_DestroyObject(a, 424242));
    EXPECT_EQ(CKR_OK, C_DestroyObject(a, copy));
    EXPECT_TRUE(find_label(a, "beta").empty());
    // A second search start while one is open is refused; the open one stays.
    CK_ATTRIBUTE none[1];
    EXPECT_EQ(CKR_OK, C_FindObjectsInit(b, none, 0));
    EXPECT_EQ(CKR_OPERATION_ACTIVE, C_FindObjectsInit(b, none, 0));
    EXPECT_EQ(CKR_OK, C_FindObjectsFinal(b));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, C_FindObjectsFinal(b));
    // Closing the creating session drops its objects, also those another
    // session found; a search binds nothing to the searching session.
    CK_OBJECT_HANDLE solo = make_data(a, "solo");
    EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>{solo}, find_label(b, "solo"));
    EXPECT_EQ(CKR_OK, C_CloseSession(a));
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, C_GetAttributeValue(b, solo, &t, 1));
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, C_GetAttributeValue(b, o, &t, 1));
    EXPECT_EQ(CKR_OK, C_CloseSession(b));
    // All sessions were closed before this one opens. The old handle must stay invalid and not
    // come back to life in a new session.
    CK_SESSION_HANDLE c = open(false);
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, C_GetAttributeValue(c, o, &t, 1));
}

TEST_F(CoreVtoken, SixteenThreadsOfMixedCalls)
{
    const int kThreads = 16, kRounds = 12;
    // Workers only count their failures here. The main thread makes the one googletest check after
    // all of them have been joined.
    std::atomic<int> failures{0};
    auto worker = [&](int id) {
        auto check = [&](bool ok) {
            if (!ok)
                ++failures;
        };
        for (int round = 0; round < kRounds; ++round) {
            CK_SESSION_HANDLE h = 0;
            // A sum divisible by 3 gives a read-only session: thread 0 starts read-only, thread 1
            // read-write. Over twelve rounds each thread has four read-only sessions and eight
            // read-write ones.
            CK_FLAGS f = CKF_SERIAL_SESSION | ((id + round) % 3 ? CKF_RW_SESSION : 0);
            CK_RV rv = C_OpenSession(0, f, nullptr, nullptr, &h);
            // A read-only session is refused only while an SO session is open; nobody logs the SO in here.
            check(rv == CKR_OK);
            if (rv != CKR_OK)
                continue;
            CK_INFO info;
            check(C_GetInfo(&info) == CKR_OK && info.cryptokiVersion.minor == 40);
            CK_ULONG n = 0;
            check(C_GetSlotList(CK_TRUE, nullptr, &n) == CKR_OK && n == 1);
            CK_SESSION_INFO si;
            check(C_GetSessionInfo(h, &si) == CKR_OK && si.slotID == 0);
            if (round % 4 == id % 4) {
                CK_TOKEN_INFO ti;
                check(C_GetTokenInfo(0, &ti) == CKR_OK);
            }
            // Picks two rounds per thread, for example 5 and 11 for thread 5, so several threads
            // log in and out at about the same time.
            if (round % 6 == id % 6) {
                rv = C_Login(h, CKU_USER, pin(kUserPin), strlen(kUserPin));
                // Login state is shared by all threads, so both answers are right. If A logs in, B
                // finds the user already logged in; if B then logs out first, A finds nobody
                // logged in.
                check(rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN);
                rv = C_Logout(h);
                check(rv == CKR_OK || rv == CKR_USER_NOT_LOGGED_IN);
            }
            if (f & CKF_RW_SESSION) {
                // Unique for each thread and round, such as "t3-7". Other threads' session objects
                // are visible here too, and only a unique label lets the search below expect
                // exactly one match.
                std::string label = "t" + std::to_string(id) + "-" + std::to_string(round);
                CK_OBJECT_CLASS cls = CKO_DATA;
                CK_BBOOL no = CK_FALSE;
                // The object is public because another thread may log the user out at any moment,
                // and a private object would then be out of reach in the middle of the round.
                CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                                    {CKA_TOKEN, &no, 1},
                                    {CKA_PRIVATE, &no, 1},
                                    {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
                CK_OBJECT_HANDLE o = 0;
                check(C_CreateObject(h, t, 4, &o) == CKR_OK);
                CK_ATTRIBUTE q[] = {{CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
                check(C_FindObjectsInit(h, q, 1) == CKR_OK);
                CK_OBJECT_HANDLE found[4];
                CK_ULONG count = 0;
                check(C_FindObjects(h, found, 4, &count) == CKR_OK && count == 1 && found[0] == o);
                check(C_FindObjectsFinal(h) == CKR_OK);
                char back[32] = {0};
                CK_ATTRIBUTE r = {CKA_LABEL, back, sizeof back};
                check(C_GetAttributeValue(h, o, &r, 1) == CKR_OK && std::string(back, r.ulValueLen) == label);
                check(C_DestroyObject(h, o) == CKR_OK);
            }
            check(C_CloseSession(h) == CKR_OK);
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back(worker, i);
    // The worker captures locals of this function by reference, so the threads must have ended
    // before the counter is read and before those locals go away.
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(0, failures.load());
}

TEST_F(CoreVtoken, TokenRemovedWithSessionsAndASearchOpen)
{
    CK_SESSION_HANDLE a = open(true), b = open(false);
    make_data(a, "gone");
    CK_ATTRIBUTE none[1];
    ASSERT_EQ(CKR_OK, C_FindObjectsInit(b, none, 0));
    // A blocked wait in another thread sees the removal.
    std::atomic<CK_RV> wait_rv{0xFFFF};
    CK_SLOT_ID event_slot = 99;
    std::thread waiter([&] { wait_rv = C_WaitForSlotEvent(0, &event_slot, nullptr); });
    ASSERT_EQ(0, vtoken::harness_command("reader-off"));
    waiter.join();
    EXPECT_EQ(CKR_OK, wait_rv.load());
    EXPECT_EQ(0u, event_slot);
    CK_OBJECT_HANDLE found[4];
    CK_ULONG n = 0;
    // The sessions go together with the token, so the handle itself is invalid and the open search
    // is not reported as a separate error.
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, C_FindObjects(b, found, 4, &n));
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, C_CloseSession(a));
    CK_SLOT_INFO si;
    // The slot outlives its token: its information can still be read, with the present flag
    // cleared, while the token's information is refused.
    ASSERT_EQ(CKR_OK, C_GetSlotInfo(0, &si));
    EXPECT_EQ(0u, si.flags & CKF_TOKEN_PRESENT);
    CK_TOKEN_INFO ti;
    EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, C_GetTokenInfo(0, &ti));

    // The token comes back on the same slot id, without sessions.
    ASSERT_EQ(0, vtoken::harness_command("reader-on"));
    // Blocks until the library has noticed the returned token. Without this wait, the slot query
    // below could still see the slot empty.
    ASSERT_EQ(CKR_OK, C_WaitForSlotEvent(0, &event_slot, nullptr));
    EXPECT_EQ(0u, event_slot);
    ASSERT_EQ(CKR_OK, C_GetSlotInfo(0, &si));
    EXPECT_EQ(CKF_TOKEN_PRESENT, si.flags & CKF_TOKEN_PRESENT);
    EXPECT_EQ(CKR_OK, C_GetTokenInfo(0, &ti));
    EXPECT_EQ(0u, ti.ulSessionCount);
    // The handle from before the removal stays invalid although the token is back on the same
    // slot, so neither the session nor its search is revived.
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, C_FindObjectsFinal(b));
}

}  // namespace
