// Argument checks of every export in table order, the function lists, the
// library and slot records, initialisation and finalisation, without a token.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/vq_pkcs11.h"
#include "pkcs11/pkcs11_core.h"
#include "pkcs11/vq_vendor.h"

extern "C" {
// C linkage puts no parameter types into the symbol, so a changed signature in the library would
// still link against these prototypes. Keep them in step with the definitions by hand.
CK_RV M_GetUserInfo(CK_SLOT_ID, CK_ULONG, M_USER_INFO*);
CK_RV M_GetExtFunctionList(M_EXT_FUNCTION_LIST**);
CK_RV M_UnblockUserPin(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR, CK_ULONG);
CK_RV M_RemoteUnblockPin(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_UTF8CHAR_PTR, CK_ULONG);
CK_RV M_SetTokenLabel(CK_SESSION_HANDLE, const char*);
CK_RV M_FormatToken(CK_SESSION_HANDLE, CK_TOKEN_INIT_PARAM*);
CK_RV M_CreateContainer(CK_SESSION_HANDLE, const char*);
CK_RV M_DeleteContainer(CK_SESSION_HANDLE, const char*);
CK_RV M_EnumContainer(CK_SESSION_HANDLE, char*, CK_ULONG*);
CK_RV M_GetContainerInfo(CK_SESSION_HANDLE, const char*, CK_BYTE_PTR, CK_ULONG*, CK_ULONG*, CK_BYTE*, CK_BYTE*);
CK_RV M_ReloadObjects(CK_SESSION_HANDLE);
CK_RV M_GetTokenExtInfo(CK_SLOT_ID, CK_VERSION*);
CK_RV M_CheckUserLogin(CK_SESSION_HANDLE);
CK_RV M_UpdateSessionState(CK_SESSION_HANDLE);
// VendorTable compares the address of this object with the pointer that M_GetExtFunctionList
// returns.
extern M_EXT_FUNCTION_LIST M_ExtFunctionList;
}

namespace {

// No PC/SC service is reachable from these tests: discovery finds nothing.
struct no_pcsc_env : ::testing::Environment {
    // The last argument lets setenv replace a value inherited from the shell. googletest runs this
    // before the first test, so the path is in place before any C_Initialize.
    void SetUp() override { setenv("PCSCLITE_CSOCK_NAME", "/nonexistent/vq-exports-test/pcscd.comm", 1); }
};
::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new no_pcsc_env);

// No test here succeeds in opening a session, so this value is never a live handle. A call that
// gets as far as the session lookup must answer CKR_SESSION_HANDLE_INVALID.
const CK_SESSION_HANDLE BAD = 0xDEAD;

// One call with its two expected results. The same closure runs once before and once after
// C_Initialize, so it must be repeatable and must not rely on what an earlier row left in the
// shared buffers.
struct call_row {
    const char* name;
    std::function<CK_RV()> call;
    CK_RV initialised;    // result with the module initialised and no token
    CK_RV uninitialised;  // result before C_Initialize
};

// Builds the table afresh on each call. The closures run after this function has returned, so
// whatever they point at has to outlive it.
std::vector<call_row> rows()
{
    // Static storage keeps these addresses valid after the return, and it lets the lambdas name
    // the variables without capturing them. Both passes over the table therefore share the same
    // buffers.
    static CK_BYTE buf[64];
    static CK_ULONG len;
    static CK_OBJECT_HANDLE obj;
    static CK_SLOT_ID slot;
    static CK_MECHANISM mech = {CKM_SHA256, nullptr, 0};
    // A well-formed attribute: the value pointer and the length of 64 both describe buf. Rows that
    // pass it are meant to fail on the handle or the slot, not on the template.
    static CK_ATTRIBUTE attr = {CKA_LABEL, buf, sizeof buf};
    static CK_INFO info;
    static CK_TOKEN_INFO tinfo;
    static CK_MECHANISM_INFO minfo;
    static CK_SESSION_INFO sinfo;
    static CK_SLOT_INFO sinfo_slot;
    static CK_SESSION_HANDLE hs;
    static M_USER_INFO uinfo;
    static CK_VERSION ver;
    static CK_TOKEN_INIT_PARAM param;
    static CK_FUNCTION_LIST_PTR fl;
    // This pointer is a local, so the lambdas that use it capture it by value. The copy stays good
    // because it points into the static buf.
    CK_UTF8CHAR* pin = buf;
    const CK_RV NI = CKR_CRYPTOKI_NOT_INITIALIZED, BADARG = CKR_ARGUMENTS_BAD, SH = CKR_SESSION_HANDLE_INVALID;
    // A row with a null pointer and the BAD handle expects CKR_ARGUMENTS_BAD where the pointer
    // check must come before the session lookup, as in C_EncryptInit. C_DigestInit, C_SignInit and
    // C_VerifyInit go the other way: with a null mechanism they still report the handle. In the
    // last column the uninitialised state outranks other errors, except for C_GetFunctionList and
    // M_GetExtFunctionList, which work without C_Initialize. Slot 9 lies outside the fixed ids 0
    // to 3, while slot 0 exists but holds no token, and the error for that differs by function.
    return {
        {"C_GetInfo null", [] { return C_GetInfo(nullptr); }, BADARG, NI},
        {"C_GetInfo", [] { return C_GetInfo(&info); }, CKR_OK, NI},
        {"C_GetFunctionList null", [] { return C_GetFunctionList(nullptr); }, BADARG, BADARG},
        {"C_GetFunctionList", [] { return C_GetFunctionList(&fl); }, CKR_OK, CKR_OK},
        {"C_GetSlotList null count", [] { return C_GetSlotList(CK_TRUE, nullptr, nullptr); }, BADARG, NI},
        {"C_GetSlotList", [] { return C_GetSlotList(CK_TRUE, nullptr, &len); }, CKR_OK, NI},
        {"C_GetSlotInfo null", [] { return C_GetSlotInfo(0, nullptr); }, BADARG, NI},
        {"C_GetSlotInfo no such slot", [] { return C_GetSlotInfo(9, &sinfo_slot); }, CKR_SLOT_ID_INVALID, NI},
        {"C_GetTokenInfo null", [] { return C_GetTokenInfo(0, nullptr); }, BADARG, NI},
        {"C_GetTokenInfo", [] { return C_GetTokenInfo(0, &tinfo); }, CKR_TOKEN_NOT_PRESENT, NI},
        {"C_GetMechanismList null", [] { return C_GetMechanismList(0, nullptr, nullptr); }, BADARG, NI},
        {"C_GetMechanismList", [] { return C_GetMechanismList(0, nullptr, &len); }, CKR_SLOT_ID_INVALID, NI},
        {"C_GetMechanismInfo null", [] { return C_GetMechanismInfo(0, CKM_SHA_1, nullptr); }, BADARG, NI},
        {"C_GetMechanismInfo", [] { return C_GetMechanismInfo(0, CKM_SHA_1, &minfo); }, CKR_SLOT_ID_INVALID, NI},
        {"C_InitToken", [pin] { return C_InitToken(0, pin, 8, pin); }, CKR_SLOT_ID_INVALID, NI},
        {"C_InitPIN", [pin] { return C_InitPIN(BAD, pin, 8); }, SH, NI},
        {"C_SetPIN", [pin] { return C_SetPIN(BAD, pin, 8, pin, 8); }, SH, NI},
        {"C_OpenSession parallel", [] { return C_OpenSession(0, CKF_RW_SESSION, nullptr, nullptr, &hs); },
         CKR_SESSION_PARALLEL_NOT_SUPPORTED, NI},
        {"C_OpenSession null", [] { return C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr); }, BADARG,
         NI},
        {"C_OpenSession", [] { return C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &hs); },
         CKR_SLOT_ID_INVALID, NI},
        {"C_CloseSession", [] { return C_CloseSession(BAD); }, SH, NI},
        {"C_CloseAllSessions", [] { return C_CloseAllSessions(9); }, CKR_SLOT_ID_INVALID, NI},
        {"C_CloseAllSessions slot 0", [] { return C_CloseAllSessions(0); }, CKR_OK, NI},
        {"C_GetSessionInfo null", [] { return C_GetSessionInfo(BAD, nullptr); }, BADARG, NI},
        {"C_GetSessionInfo", [] { return C_GetSessionInfo(BAD, &sinfo); }, SH, NI},
        {"C_GetOperationState", [] { return C_GetOperationState(BAD, buf, &len); }, CKR_FUNCTION_NOT_SUPPORTED, NI},
        {"C_SetOperationState", [] { return C_SetOperationState(BAD, buf, 1, 0, 0); }, CKR_FUNCTION_NOT_SUPPORTED, NI},
        {"C_Login user type", [pin] { return C_Login(BAD, 3, pin, 8); }, CKR_USER_TYPE_INVALID, NI},
        {"C_Login", [pin] { return C_Login(BAD, CKU_USER, pin, 8); }, SH, NI},
        {"C_Login null PIN", [] { return C_Login(BAD, CKU_USER, nullptr, 8); }, BADARG, NI},
        {"C_Logout", [] { return C_Logout(BAD); }, SH, NI},
        {"C_CreateObject", [] { return C_CreateObject(BAD, &attr, 1, &obj); }, SH, NI},
        {"C_CopyObject", [] { return C_CopyObject(BAD, 1, &attr, 1, &obj); }, SH, NI},
        {"C_DestroyObject", [] { return C_DestroyObject(BAD, 1); }, SH, NI},
        {"C_GetObjectSize", [] { return C_GetObjectSize(BAD, 1, &len); }, SH, NI},
        {"C_GetAttributeValue null", [] { return C_GetAttributeValue(BAD, 1, nullptr, 1); }, BADARG, NI},
        {"C_GetAttributeValue", [] { return C_GetAttributeValue(BAD, 1, &attr, 1); }, SH, NI},
        {"C_SetAttributeValue null", [] { return C_SetAttributeValue(BAD, 1, nullptr, 1); }, BADARG, NI},
        {"C_SetAttributeValue", [] { return C_SetAttributeValue(BAD, 1, &attr, 1); }, SH, NI},
        {"C_FindObjectsInit null", [] { return C_FindObjectsInit(BAD, nullptr, 1); }, BADARG, NI},
        {"C_FindObjectsInit", [] { return C_FindObjectsInit(BAD, nullptr, 0); }, SH, NI},
        {"C_FindObjects null", [] { return C_FindObjects(BAD, &obj, 1, nullptr); }, BADARG, NI},
        {"C_FindObjects", [] { return C_FindObjects(BAD, &obj, 1, &len); }, SH, NI},
        {"C_FindObjectsFinal", [] { return C_FindObjectsFinal(BAD); }, SH, NI},
        {"C_EncryptInit null", [] { return C_EncryptInit(BAD, nullptr, 1); }, BADARG, NI},
        {"C_EncryptInit", [] { return C_EncryptInit(BAD, &mech, 1); }, SH, NI},
        {"C_Encrypt null data", [] { return C_Encrypt(BAD, nullptr, 1, buf, &len); }, BADARG, NI},
        {"C_Encrypt null length", [] { return C_Encrypt(BAD, buf, 1, buf, nullptr); }, BADARG, NI},
        {"C_Encrypt", [] { return C_Encrypt(BAD, buf, 1, buf, &len); }, SH, NI},
        {"C_EncryptUpdate null", [] { return C_EncryptUpdate(BAD, nullptr, 1, buf, &len); }, BADARG, NI},
        {"C_EncryptUpdate", [] { return C_EncryptUpdate(BAD, buf, 1, buf, &len); }, SH, NI},
        {"C_EncryptFinal", [] { return C_EncryptFinal(BAD, buf, &len); }, SH, NI},
        {"C_DecryptInit null", [] { return C_DecryptInit(BAD, nullptr, 1); }, BADARG, NI},
        {"C_DecryptInit", [] { return C_DecryptInit(BAD, &mech, 1); }, SH, NI},
        {"C_Decrypt null", [] { return C_Decrypt(BAD, nullptr, 1, buf, &len); }, BADARG, NI},
        {"C_Decrypt", [] { return C_Decrypt(BAD, buf, 1, buf, &len); }, SH, NI},
        {"C_DecryptUpdate null", [] { return C_DecryptUpdate(BAD, nullptr, 1, buf, &len); }, BADARG, NI},
        {"C_DecryptUpdate", [] { return C_DecryptUpdate(BAD, buf, 1, buf, &len); }, SH, NI},
        {"C_DecryptFinal", [] { return C_DecryptFinal(BAD, buf, &len); }, SH, NI},
        {"C_DigestInit", [] { return C_DigestInit(BAD, nullptr); }, SH, NI},
        {"C_Digest null", [] { return C_Digest(BAD, nullptr, 1, buf, &len); }, BADARG, NI},
        {"C_Digest", [] { return C_Digest(BAD, buf, 1, buf, &len); }, SH, NI},
        {"C_DigestUpdate null", [] { return C_DigestUpdate(BAD, nullptr, 1); }, BADARG, NI},
        {"C_DigestUpdate", [] { return C_DigestUpdate(BAD, buf, 1); }, SH, NI},
        {"C_DigestKey", [] { return C_DigestKey(BAD, 1); }, SH, NI},
        {"C_DigestFinal", [] { return C_DigestFinal(BAD, buf, &len); }, SH, NI},
        {"C_SignInit", [] { return C_SignInit(BAD, nullptr, 1); }, SH, NI},
        {"C_Sign null", [] { return C_Sign(BAD, nullptr, 1, buf, &len); }, BADARG, NI},
        {"C_Sign", [] { return C_Sign(BAD, buf, 1, buf, &len); }, SH, NI},
        {"C_SignUpdate null", [] { return C_SignUpdate(BAD, nullptr, 1); }, BADARG, NI},
        {"C_SignUpdate", [] { return C_SignUpdate(BAD, buf, 1); }, SH, NI},
        {"C_SignFinal", [] { return C_SignFinal(BAD, buf, &len); }, SH, NI},
        {"C_SignRecoverInit", [] { return C_SignRecoverInit(BAD, nullptr, 0); }, CKR_FUNCTION_NOT_SUPPORTED, NI},
        {"C_SignRecover", [] { return C_SignRecover(BAD, buf, 1, buf, &len); }, SH, NI},
        {"C_VerifyInit", [] { return C_VerifyInit(BAD, nullptr, 1); }, SH, NI},
        {"C_Verify null", [] { return C_Verify(BAD, nullptr, 1, buf, 1); }, BADARG, NI},
        {"C_Verify", [] { return C_Verify(BAD, buf, 1, buf, 1); }, SH, NI},
        {"C_VerifyUpdate null", [] { return C_VerifyUpdate(BAD, nullptr, 1); }, BADARG, NI},
        {"C_VerifyUpdate", [] { return C_VerifyUpdate(BAD, buf, 1); }, SH, NI},
        {"C_VerifyFinal", [] { return C_VerifyFinal(BAD, buf, 1); }, SH, NI},
        {"C_VerifyRecoverInit", [] { return C_VerifyRecoverInit(BAD, nullptr, 0); }, CKR_FUNCTION_NOT_SUPPORTED, NI},
        {"C_VerifyRecover", [] { return C_VerifyRecover(BAD, nullptr, 0, nullptr, nullptr); },
         CKR_FUNCTION_NOT_SUPPORTED, NI},
        {"C_DigestEncryptUpdate null", [] { return C_DigestEncryptUpdate(BAD, nullptr, 1, buf, &len); }, BADARG, NI},
        {"C_DigestEncryptUpdate", [] { return C_DigestEncryptUpdate(BAD, buf, 1, buf, &len); }, SH, NI},
        {"C_DecryptDigestUpdate null", [] { return C_DecryptDigestUpdate(BAD, nullptr, 1, buf, &len); }, BADARG, NI},
        {"C_DecryptDigestUpdate", [] { return C_DecryptDigestUpdate(BAD, buf, 1, buf, &len); }, SH, NI},
        {"C_SignEncryptUpdate null", [] { return C_SignEncryptUpdate(BAD, nullptr, 1, buf, &len); }, BADARG, NI},
        {"C_SignEncryptUpdate", [] { return C_SignEncryptUpdate(BAD, buf, 1, buf, &len); }, SH, NI},
        {"C_DecryptVerifyUpdate null", [] { return C_DecryptVerifyUpdate(BAD, nullptr, 1, buf, &len); }, BADARG, NI},
        {"C_DecryptVerifyUpdate", [] { return C_DecryptVerifyUpdate(BAD, buf, 1, buf, &len); }, SH, NI},
        {"C_GenerateKey", [] { return C_GenerateKey(BAD, &mech, &attr, 1, &obj); }, SH, NI},
        {"C_GenerateKeyPair", [] { return C_GenerateKeyPair(BAD, &mech, &attr, 1, &attr, 1, &obj, &obj); }, SH, NI},
        {"C_WrapKey", [] { return C_WrapKey(BAD, &mech, 1, 2, buf, &len); }, SH, NI},
        {"C_UnwrapKey", [] { return C_UnwrapKey(BAD, &mech, 1, buf, 1, &attr, 1, &obj); }, SH, NI},
        {"C_DeriveKey", [] { return C_DeriveKey(BAD, &mech, 1, &attr, 1, &obj); }, SH, NI},
        {"C_SeedRandom", [] { return C_SeedRandom(BAD, buf, 1); }, SH, NI},
        {"C_SeedRandom null seed", [] { return C_SeedRandom(BAD, nullptr, 1); }, BADARG, NI},
        {"C_GenerateRandom", [] { return C_GenerateRandom(BAD, buf, 1); }, SH, NI},
        {"C_GetFunctionStatus", [] { return C_GetFunctionStatus(BAD); }, CKR_FUNCTION_NOT_PARALLEL, NI},
        {"C_CancelFunction", [] { return C_CancelFunction(BAD); }, CKR_FUNCTION_NOT_PARALLEL, NI},
        {"C_WaitForSlotEvent flags", [] { return C_WaitForSlotEvent(2, &slot, nullptr); }, BADARG, NI},
        {"C_WaitForSlotEvent null slot", [] { return C_WaitForSlotEvent(CKF_DONT_BLOCK, nullptr, nullptr); }, BADARG,
         NI},
        {"M_GetExtFunctionList null", [] { return M_GetExtFunctionList(nullptr); }, BADARG, BADARG},
        {"M_GetUserInfo", [] { return M_GetUserInfo(0, CKU_USER, &uinfo); }, CKR_DEVICE_REMOVED, NI},
        {"M_UnblockUserPin", [pin] { return M_UnblockUserPin(BAD, pin, 8, pin, 8); }, SH, NI},
        {"M_RemoteUnblockPin", [] { return M_RemoteUnblockPin(BAD, buf, 8, buf, 8); }, SH, NI},
        {"M_SetTokenLabel", [] { return M_SetTokenLabel(BAD, "x"); }, SH, NI},
        {"M_FormatToken", [] { return M_FormatToken(BAD, &param); }, SH, NI},
        {"M_CreateContainer", [] { return M_CreateContainer(BAD, "c"); }, SH, NI},
        {"M_DeleteContainer", [] { return M_DeleteContainer(BAD, "c"); }, SH, NI},
        {"M_EnumContainer", [] { return M_EnumContainer(BAD, nullptr, &len); }, SH, NI},
        {"M_GetContainerInfo", [] { return M_GetContainerInfo(BAD, "c", nullptr, &len, &len, buf, buf); }, SH, NI},
        {"M_ReloadObjects", [] { return M_ReloadObjects(BAD); }, SH, NI},
        {"M_GetTokenExtInfo", [] { return M_GetTokenExtInfo(0, &ver); }, CKR_DEVICE_REMOVED, NI},
        {"M_CheckUserLogin", [] { return M_CheckUserLogin(BAD); }, SH, NI},
        {"M_UpdateSessionState", [] { return M_UpdateSessionState(BAD); }, SH, NI},
    };
}

// Runs the table twice, first with the module down and then with it up. The first pass needs a
// module that no earlier test has left initialised, which is why the tests here end with
// C_Finalize.
TEST(Exports, ArgumentChecksInTableOrder)
{
    // Nothing may initialise the module before this loop, or the expected
    // CKR_CRYPTOKI_NOT_INITIALIZED results would turn into the ones of the other column.
    for (const call_row& r : rows())
        EXPECT_EQ(r.uninitialised, r.call()) << "uninitialised " << r.name;
    // An assertion rather than an expectation: without an initialised module the second pass would
    // fail row after row and hide the real cause.
    ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
    for (const call_row& r : rows())
        EXPECT_EQ(r.initialised, r.call()) << r.name;
    EXPECT_EQ(CKR_OK, C_Finalize(nullptr));
}

// Fetches the list without calling C_Initialize, as an application does when it looks up its entry
// points first.
TEST(Exports, FunctionListCarriesEveryExportInOrder)
{
    CK_FUNCTION_LIST_PTR fl = nullptr;
    ASSERT_EQ(CKR_OK, C_GetFunctionList(&fl));
    // The list carries version 2.2, whereas C_GetInfo reports 2.40 in LibraryAndSlotRecords. The
    // two are separate values, and each is checked on its own.
    EXPECT_EQ(2, fl->version.major);
    EXPECT_EQ(2, fl->version.minor);
    // The order must be that of the members of CK_FUNCTION_LIST, because the loop below compares
    // by position. Two swapped entries of the same signature would compile without complaint, and
    // this comparison is what shows them.
    const void* expected[] = {
        (void*)C_Initialize,
        (void*)C_Finalize,
        (void*)C_GetInfo,
        (void*)C_GetFunctionList,
        (void*)C_GetSlotList,
        (void*)C_GetSlotInfo,
        (void*)C_GetTokenInfo,
        (void*)C_GetMechanismList,
        (void*)C_GetMechanismInfo,
        (void*)C_InitToken,
        (void*)C_InitPIN,
        (void*)C_SetPIN,
        (void*)C_OpenSession,
        (void*)C_CloseSession,
        (void*)C_CloseAllSessions,
        (void*)C_GetSessionInfo,
        (void*)C_GetOperationState,
        (void*)C_SetOperationState,
        (void*)C_Login,
        (void*)C_Logout,
        (void*)C_CreateObject,
        (void*)C_CopyObject,
        (void*)C_DestroyObject,
        (void*)C_GetObjectSize,
        (void*)C_GetAttributeValue,
        (void*)C_SetAttributeValue,
        (void*)C_FindObjectsInit,
        (void*)C_FindObjects,
        (void*)C_FindObjectsFinal,
        (void*)C_EncryptInit,
        (void*)C_Encrypt,
        (void*)C_EncryptUpdate,
        (void*)C_EncryptFinal,
        (void*)C_DecryptInit,
        (void*)C_Decrypt,
        (void*)C_DecryptUpdate,
        (void*)C_DecryptFinal,
        (void*)C_DigestInit,
        (void*)C_Digest,
        (void*)C_DigestUpdate,
        (void*)C_DigestKey,
        (void*)C_DigestFinal,
        (void*)C_SignInit,
        (void*)C_Sign,
        (void*)C_SignUpdate,
        (void*)C_SignFinal,
        (void*)C_SignRecoverInit,
        (void*)C_SignRecover,
        (void*)C_VerifyInit,
        (void*)C_Verify,
        (void*)C_VerifyUpdate,
        (void*)C_VerifyFinal,
        (void*)C_VerifyRecoverInit,
        (void*)C_VerifyRecover,
        (void*)C_DigestEncryptUpdate,
        (void*)C_DecryptDigestUpdate,
        (void*)C_SignEncryptUpdate,
        (void*)C_DecryptVerifyUpdate,
        (void*)C_GenerateKey,
        (void*)C_GenerateKeyPair,
        (void*)C_WrapKey,
        (void*)C_UnwrapKey,
        (void*)C_DeriveKey,
        (void*)C_SeedRandom,
        (void*)C_GenerateRandom,
        (void*)C_GetFunctionStatus,
        (void*)C_CancelFunction,
        (void*)C_WaitForSlotEvent,
    };
    // Ties the array to the literal 68 in the loop, so adding or dropping an entry stops the build
    // instead of leaving the loop to read too far or too little.
    static_assert(sizeof expected / sizeof expected[0] == 68, "68 functions");
    // Starts at the first function pointer, which steps over the version field and any padding
    // behind it. From there the members are read as one array of pointers, which relies on them
    // lying side by side.
    const void* const* entries = reinterpret_cast<const void* const*>(&fl->C_Initialize);
    // The index printed on failure is the position in the list: 0 is C_Initialize and 3 is
    // C_GetFunctionList.
    for (size_t i = 0; i < 68; ++i)
        EXPECT_EQ(expected[i], entries[i]) << i;
}

// The vendor list is also available without C_Initialize. Its order is an interface of its own and
// differs from the prototypes above: M_RemoteUnblockPin stands third from the end of the
// functions' own order there, but at index 10 here.
TEST(Exports, VendorTable)
{
    M_EXT_FUNCTION_LIST* l = nullptr;
    ASSERT_EQ(CKR_OK, M_GetExtFunctionList(&l));
    // The caller gets the exported object itself and not a copy, so there is nothing to free.
    EXPECT_EQ(&M_ExtFunctionList, l);
    EXPECT_EQ(1, l->version.major);
    EXPECT_EQ(0, l->version.minor);
    // Twelve functions followed by two entries that must be null, so a caller has to test those
    // before calling through them. M_CheckUserLogin and M_UpdateSessionState are exported but are
    // not expected in this table.
    const void* expected[] = {(void*)M_GetUserInfo,
                              (void*)M_GetExtFunctionList,
                              (void*)M_UnblockUserPin,
                              (void*)M_SetTokenLabel,
                              (void*)M_FormatToken,
                              (void*)M_CreateContainer,
                              (void*)M_DeleteContainer,
                              (void*)M_EnumContainer,
                              (void*)M_GetContainerInfo,
                              (void*)M_ReloadObjects,
                              (void*)M_RemoteUnblockPin,
                              (void*)M_GetTokenExtInfo,
                              nullptr,
                              nullptr};
    // The same walk as for the standard list: it begins behind the version and treats the pointers
    // as an array.
    const void* const* entries = reinterpret_cast<const void* const*>(&l->M_GetUserInfo);
    // The bound counts the two null entries as well, so it has to change together with the array.
    for (size_t i = 0; i < 14; ++i)
        EXPECT_EQ(expected[i], entries[i]) << i;
    // Callers allocate these structures themselves, so a changed size would break programs built
    // against the old layout. Packing or field changes show up here.
    EXPECT_EQ(24u, sizeof(M_USER_INFO));
    EXPECT_EQ(164u, sizeof(CK_TOKEN_INIT_PARAM));
}

TEST(Exports, LibraryAndSlotRecords)
{
    ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
    CK_INFO info;
    // Clears the record so that the checks below never read leftover stack contents, even if a
    // field were not filled in.
    std::memset(&info, 0, sizeof info);
    ASSERT_EQ(CKR_OK, C_GetInfo(&info));
    EXPECT_EQ(2, info.cryptokiVersion.major);
    EXPECT_EQ(40, info.cryptokiVersion.minor);
    // PKCS#11 text fields have a fixed width, are padded with blanks and carry no terminating
    // zero. That is why the string is built with an explicit length: 18 characters and 14 blanks
    // make 32.
    EXPECT_EQ(std::string("Brisela Technology").append(14, ' '), std::string((const char*)info.manufacturerID, 32));
    EXPECT_EQ(std::string("Brisla PKCS11# Library").append(10, ' '),
              std::string((const char*)info.libraryDescription, 32));
    EXPECT_EQ(0u, info.flags);
    EXPECT_EQ(2, info.libraryVersion.major);
    EXPECT_EQ(0, info.libraryVersion.minor);

    // Slot 17 does not exist, while slot 3 does and answers although no token is in it.
    CK_SLOT_INFO si;
    EXPECT_EQ(CKR_SLOT_ID_INVALID, C_GetSlotInfo(17, &si));
    ASSERT_EQ(CKR_OK, C_GetSlotInfo(3, &si));
    // The digit in the description is the slot id. The text has 14 characters, so 50 blanks fill
    // the field of 64.
    EXPECT_EQ(std::string("Virtual Slot 3").append(64 - 14, ' '), std::string((const char*)si.slotDescription, 64));
    EXPECT_EQ(std::string("Brisela").append(25, ' '), std::string((const char*)si.manufacturerID, 32));
    // Compared as a whole, so this also proves that CKF_TOKEN_PRESENT is not set for an empty
    // slot.
    EXPECT_EQ(CKF_REMOVABLE_DEVICE | CKF_HW_SLOT, si.flags);
    EXPECT_EQ(5, si.hardwareVersion.major);
    EXPECT_EQ(0, si.hardwareVersion.minor);
    EXPECT_EQ(3, si.firmwareVersion.major);
    EXPECT_EQ(12, si.firmwareVersion.minor);

    CK_SLOT_ID ids[10];
    // On entry the count is the capacity of the array, and on return it is the number of slots: 10
    // goes in and 4 comes out.
    CK_ULONG n = 10;
    ASSERT_EQ(CKR_OK, C_GetSlotList(CK_FALSE, ids, &n));
    ASSERT_EQ(4u, n);
    for (CK_ULONG i = 0; i < 4; ++i)
        EXPECT_EQ(i, ids[i]);
    // One place too few. The call fails but still reports the 4 places needed, so the caller can
    // enlarge the array and try again.
    n = 3;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, C_GetSlotList(CK_FALSE, ids, &n));
    EXPECT_EQ(4u, n);
    // The previous call overwrote the count, so the capacity has to be set again. Asking for slots
    // with a token then succeeds with an empty list, which is not an error.
    n = 10;
    EXPECT_EQ(CKR_OK, C_GetSlotList(CK_TRUE, ids, &n));
    EXPECT_EQ(0u, n);
    EXPECT_EQ(CKR_OK, C_Finalize(nullptr));
    // Both calls worked a few lines earlier with the same arguments, so the change of result comes
    // from C_Finalize.
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, C_GetInfo(&info));
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, C_GetSlotInfo(3, &si));
}

// Counters for the mutex callbacks below. They keep running through InitializeArguments, so its
// later checks compare against a saved value instead of zero.
std::atomic<int> g_creates{0}, g_destroys{0}, g_locks{0}, g_unlocks{0};
// Hands out a heap integer as the mutex handle. Ownership passes to the module, which must give it
// back through t_destroy exactly once.
CK_RV t_create(CK_VOID_PTR_PTR out)
{
    ++g_creates;
    *out = new int(0);
    return CKR_OK;
}
// Deletes through int* because that is the type t_create allocated; the two have to change
// together.
CK_RV t_destroy(CK_VOID_PTR p)
{
    ++g_destroys;
    delete static_cast<int*>(p);
    return CKR_OK;
}
// Counts the call and excludes nobody. That is enough here, since InitializeArguments calls the
// module from a single thread.
CK_RV t_lock(CK_VOID_PTR)
{
    ++g_locks;
    return CKR_OK;
}
CK_RV t_unlock(CK_VOID_PTR)
{
    ++g_unlocks;
    return CKR_OK;
}
// Fails without writing to its output, so there is no handle that could be used or destroyed
// afterwards.
CK_RV t_create_fails(CK_VOID_PTR_PTR) { return CKR_HOST_MEMORY; }

// Goes through the argument combinations of C_Initialize on one structure. Each block changes just
// a few fields, so what an earlier block set still counts in the next.
TEST(Exports, InitializeArguments)
{
    CK_C_INITIALIZE_ARGS a;
    std::memset(&a, 0, sizeof a);
    int reserved = 0;
    // PKCS#11 requires the reserved pointer to be null, and any other value must be refused.
    a.pReserved = &reserved;
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_Initialize(&a));
    // Cleared again so that the next refusal can come only from the incomplete set of callbacks:
    // two of the four are given, where the rule is all or none.
    a.pReserved = nullptr;
    a.CreateMutex = t_create;
    a.LockMutex = t_lock;
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_Initialize(&a));
    // Neither refused attempt may have left the module half initialised.
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, C_Finalize(nullptr));
    // The module is in the same state as on the line above, yet the result differs: the reserved
    // pointer is checked before the initialised state.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_Finalize(&reserved));

    // All four callbacks: the application's lock serves every locked export.
    a.DestroyMutex = t_destroy;
    a.UnlockMutex = t_unlock;
    ASSERT_EQ(CKR_OK, C_Initialize(&a));
    // The second attempt must be turned away before it makes a mutex, which is why the create
    // count on the next line is still 1.
    EXPECT_EQ(CKR_CRYPTOKI_ALREADY_INITIALIZED, C_Initialize(&a));
    EXPECT_EQ(1, g_creates.load());
    // Takes a baseline, because C_Initialize may already have used the lock. Only the difference
    // made by C_GetInfo matters.
    int locks = g_locks.load();
    CK_INFO info;
    EXPECT_EQ(CKR_OK, C_GetInfo(&info));
    // One call takes the lock exactly once, and the equal unlock count on the next line shows that
    // it was released again.
    EXPECT_EQ(locks + 1, g_locks.load());
    EXPECT_EQ(g_locks.load(), g_unlocks.load());
    EXPECT_EQ(CKR_OK, C_Finalize(nullptr));
    // C_Finalize gives back the mutex that C_Initialize obtained, so creations and destructions
    // balance at one each.
    EXPECT_EQ(1, g_destroys.load());

    // None given but OS locking allowed: the module's own lock.
    std::memset(&a, 0, sizeof a);
    a.flags = CKF_OS_LOCKING_OK;
    // Saved before C_Initialize this time, so the check below covers that call as well. An
    // unchanged count proves that the callbacks of the previous initialisation are no longer in
    // use.
    locks = g_locks.load();
    ASSERT_EQ(CKR_OK, C_Initialize(&a));
    EXPECT_EQ(CKR_OK, C_GetInfo(&info));
    EXPECT_EQ(locks, g_locks.load());
    EXPECT_EQ(CKR_OK, C_Finalize(nullptr));

    // A lock that cannot be made leaves the module uninitialised.
    a.CreateMutex = t_create_fails;
    // The flags still hold CKF_OS_LOCKING_OK from the block above. The failure of the callback
    // must be reported even so, without a silent change to the module's own lock.
    a.DestroyMutex = t_destroy;
    a.LockMutex = t_lock;
    a.UnlockMutex = t_unlock;
    EXPECT_EQ(CKR_HOST_MEMORY, C_Initialize(&a));
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, C_GetInfo(&info));
    // A plain initialisation right after the failure shows that nothing from the failed attempt
    // stands in the way.
    ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
    EXPECT_EQ(CKR_OK, C_Finalize(nullptr));
}

TEST(Exports, NonBlockingWaitHasNoEvent)
{
    ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
    // A marker value. With no event to report, the call must leave the slot variable as it was.
    CK_SLOT_ID slot = 77;
    // C_Initialize alone does not create the monitor; the first wait does.
    EXPECT_FALSE(g_pkcs11_core.has_monitor());
    EXPECT_EQ(CKR_NO_EVENT, C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr));
    EXPECT_EQ(77u, slot);
    // The non-blocking wait starts the monitor; C_Finalize releases it.
    EXPECT_TRUE(g_pkcs11_core.has_monitor());
    // The first call had to start the monitor, while this one finds it running. Both must give the
    // same answer.
    EXPECT_EQ(CKR_NO_EVENT, C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr));
    EXPECT_EQ(CKR_OK, C_Finalize(nullptr));
    EXPECT_FALSE(g_pkcs11_core.has_monitor());
}

TEST(Exports, FinalizeReleasesABlockedWait)
{
    ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
    // Starts as CKR_OK, so the error code expected at the end can only have come from the wait. It
    // is atomic because the waiter thread writes it.
    std::atomic<CK_RV> rv{CKR_OK};
    // Ends the polling loop early if the wait returns on its own. Otherwise the loop allows 50
    // steps of 10 ms, about half a second, for the thread to reach the wait.
    std::atomic<bool> done{false};
    CK_SLOT_ID slot = 77;
    // The lambda holds references to locals of this test, so the thread must be joined before they
    // go out of scope.
    std::thread waiter([&] {
        // Flags of 0 ask for the blocking form, which without a token has no event that could end
        // it.
        rv = C_WaitForSlotEvent(0, &slot, nullptr);
        done = true;
    });
    // Let the wait start; C_Finalize must release it whenever it began.
    for (int i = 0; i < 50 && !done; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Called while the other thread may still be inside the module, so it has to wake that thread
    // and not wait for it forever.
    EXPECT_EQ(CKR_OK, C_Finalize(nullptr));
    // If the wait were not released, the test would hang here instead of failing an expectation.
    waiter.join();
    // The result is the same whether the wait was interrupted or began only after C_Finalize, so
    // the test does not depend on thread timing.
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, rv.load());
    EXPECT_EQ(77u, slot);
    // The module can be initialised again afterwards.
    ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
    EXPECT_EQ(CKR_OK, C_Finalize(nullptr));
}

// Each dual function combines two operations. If one took a non-recursive lock that the same
// thread already held, the call would hang, so returning at all is part of what is tested.
TEST(Exports, DualFunctionsUnderTheOwnLockDoNotBlock)
{
    ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
    CK_BYTE b[8] = {0};
    CK_ULONG n = sizeof b;
    // The input and output are the same buffer, which does no harm because the invalid handle ends
    // the call before there is data to process.
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, C_DecryptVerifyUpdate(BAD, b, 8, b, &n));
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, C_DigestEncryptUpdate(BAD, b, 8, b, &n));
    EXPECT_EQ(CKR_OK, C_Finalize(nullptr));
}

// Tests the list building on its own, with made-up token ids. It needs neither C_Initialize nor a
// reader.
TEST(SlotList, FixedIdsAndEveryTokenAboveThem)
{
    // The present flag, the ids of slots that hold a token, and the ids expected back in exactly
    // that order.
    struct row {
        CK_BBOOL present;
        std::vector<CK_SLOT_ID> tokens;
        std::vector<CK_SLOT_ID> expected;
    } rows[] = {
        {CK_FALSE, {}, {0, 1, 2, 3}},
        {CK_FALSE, {0, 1}, {0, 1, 2, 3}},
        {CK_FALSE, {0, 5, 2, 4}, {0, 1, 2, 3, 5, 4}},
        {CK_TRUE, {}, {}},
        {CK_TRUE, {2, 0, 7}, {2, 0, 7}},
    };
    // Without the present flag the fixed ids 0 to 3 come first, followed by tokens above them in
    // the order given. Tokens 0, 5, 2, 4 yield 0, 1, 2, 3, 5, 4: 0 and 2 are not repeated, and 5
    // stays ahead of 4. With the flag set the result is the token list itself, unsorted.
    for (const row& r : rows) {
        CK_SLOT_ID out[16];
        // The return value is the number of ids written, so it marks the end of the valid part of
        // out. For an empty token list the data pointer may be null, with a count of 0.
        CK_ULONG n = vq_slot_list_ids(r.present, r.tokens.data(), r.tokens.size(), out, 16);
        EXPECT_EQ(r.expected, std::vector<CK_SLOT_ID>(out, out + n));
    }
    // Three tokens meet room for two. The function returns 2, the number written, unlike
    // C_GetSlotList, which reports the number needed when the array is too small.
    CK_SLOT_ID few[2];
    const CK_SLOT_ID many[] = {4, 5, 6};
    EXPECT_EQ(2u, vq_slot_list_ids(CK_TRUE, many, 3, few, 2));  // never past the capacity
}

}  // namespace
