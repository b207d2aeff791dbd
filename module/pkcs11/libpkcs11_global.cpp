// Exported PKCS#11 and vendor functions: each a thin frame around the core
// with its argument checks, the module-wide lock and a barrier that keeps
// every exception inside the module.
#include <pthread.h>

#include <atomic>
#include <cstring>

#include "base/vq_export.h"
#include "base/vq_mutex.h"
#include "base/zq_os.h"
#include "device/device_base.h"
#include "pkcs11/libpkcs11_global.h"
#include "pkcs11/pkcs11_core.h"
#include "pkcs11/vq_vendor.h"

// Puts the exported C functions on top of one shared core object. A typical call tests the
// initialised flag, takes the module lock, opens a card call, checks a few arguments, runs the
// core method and passes its result through end_call; the guards then unwind in reverse order.
// C_Initialize publishes the lock and the flag the other calls rely on, and C_Finalize withdraws
// them, waiting for the calls counted in g_waiters before it destroys the lock. Fork handlers
// reset the same state in a child process, and two static tables at the end hand out the entry
// points.
Pkcs11Core g_pkcs11_core;

namespace {

// Blocking and non-blocking C_WaitForSlotEvent calls in progress; C_Finalize
// destroys the lock only when none is left.
std::atomic<int> g_waiters{0};

// A child process forked from an initialised module starts uninitialised:
// every call but C_GetFunctionList and C_Initialize is refused until the
// child calls C_Initialize, which builds everything anew. What the parent's
// tokens, sessions and lock were is left untouched in the child.
std::atomic<bool> g_forked_child{false};
// The module lock held across fork() by the forking thread, so that no
// other thread of the parent is inside the module (or the card service's
// client library) at the moment of the copy.
void* g_fork_held_lock = nullptr;

// Runs in the forking thread just before the copy and waits until a module call in progress has
// left the lock. An uninitialised module has no lock to take, so nothing happens then.
void before_fork()
{
    void* lock = g_CK_Initialized.load() ? g_pMutex : nullptr;
    if (lock && CK_I_ext_functions.LockMutex) {
        CK_I_ext_functions.LockMutex(lock);
        // Stored only once the lock is held, so a non-null value tells after_fork_parent that
        // there is something to release.
        g_fork_held_lock = lock;
    }
}

void after_fork_parent()
{
    // Read and cleared while the lock is still held; after the release another thread may fork and
    // store its own value here.
    void* lock = g_fork_held_lock;
    g_fork_held_lock = nullptr;
    if (lock && CK_I_ext_functions.UnlockMutex)
        CK_I_ext_functions.UnlockMutex(lock);
}

// The child has only the thread that called fork, so inherited state is dropped and not unwound:
// the lock is neither released nor destroyed, and the next C_Initialize creates a new one.
void after_fork_child()
{
    // The exchange lowers the flag and tells in the same step whether the parent was initialised.
    bool was_initialised = g_CK_Initialized.exchange(0) != 0;
    g_fork_held_lock = nullptr;
    g_pMutex = nullptr;
    // Threads that were waiting in the parent do not exist here. Nobody would count them down, and
    // C_Finalize in the child would loop forever on the old number.
    g_waiters.store(0);
    g_pkcs11_core.abandon_after_fork();
    // Never cleared here: a grandchild forked before the child has called C_Initialize inherits
    // true and is refused as well.
    if (was_initialised)
        g_forked_child.store(true);
}

// The constructor of the one static object registers the handlers while the module loads, so they
// are in place before the application can call C_Initialize.
struct fork_handlers {
    fork_handlers() { pthread_atfork(before_fork, after_fork_parent, after_fork_child); }
} g_fork_handlers;

// Builds the record that C_GetInfo hands out. PKCS#11 text fields are padded with blanks and carry
// no terminator.
CK_INFO make_info()
{
    CK_INFO info;
    // Blanks go into the whole record, numbers included, so each numeric field has to be assigned
    // afterwards; without its own line, flags would hold 0x20 in every byte.
    std::memset(&info, ' ', sizeof info);
    info.cryptokiVersion.major = 2;
    info.cryptokiVersion.minor = 40;
    // Copies 18 characters without the closing zero into a field of 32, so 14 blanks remain; the
    // description below takes 22 and leaves 10. A changed text needs its count changed too, up to
    // 32.
    std::memcpy(info.manufacturerID, "Brisela Technology", 18);
    info.flags = 0;
    std::memcpy(info.libraryDescription, "Brisla PKCS11# Library", 22);
    info.libraryVersion.major = 2;
    info.libraryVersion.minor = 0;
    return info;
}

}  // namespace

// Filled once during static initialisation and constant from then on.
const CK_INFO hS_Info = make_info();

// Opens a block that only VQ_CATCH closes, so a function needs both, in this order, at the outer
// level of its body.
#define VQ_TRY try {
// Also supplies the return value of the exceptional path: std::bad_alloc from the core, for
// example, becomes CKR_GENERAL_ERROR. By then the guards inside the try block have already ended
// the card call and released the lock.
#define VQ_CATCH \
    }            \
    catch (...) { return CKR_GENERAL_ERROR; }
// Under the lock, one card call: each card it reaches is held for the call.
struct vq_card_call {
    // VQ_LOCKED declares this guard after the mutex guard, so it is destroyed first and the cards
    // are let go while the lock is still held. With the two swapped, another thread could begin
    // its card call before this one has ended.
    vq_card_call() { card_call_begin(); }
    ~vq_card_call() { card_call_end(); }
    // A copy would run card_call_end twice for one card_call_begin.
    vq_card_call(const vq_card_call&) = delete;
    vq_card_call& operator=(const vq_card_call&) = delete;
};
// Every call but C_GetFunctionList and C_Initialize needs an initialised
// module (in a forked child, one initialised in the child itself).
#define VQ_LOCKED                                          \
    if (g_forked_child.load() || !g_CK_Initialized.load()) \
        return CKR_CRYPTOKI_NOT_INITIALIZED;               \
    mutex vq_lock_(g_pMutex);                              \
    vq_card_call vq_call_
// Returns from the calling function itself, through the destructors of the guards. As it stands
// after VQ_LOCKED, a null pointer given to an uninitialised module yields
// CKR_CRYPTOKI_NOT_INITIALIZED, not CKR_ARGUMENTS_BAD. It expands to a bare if, so an else written
// after it would attach to that if.
#define VQ_NEED(cond) \
    if (!(cond))      \
    return CKR_ARGUMENTS_BAD

extern "C" {

// Chooses the mutex functions, creates the module lock with them, publishes both and starts the
// core. A failure up to the creation of the lock leaves the flag down, so the application can call
// again with other arguments.
VQ_EXPORT CK_RV C_Initialize(CK_VOID_PTR pInitArgs)
{
    VQ_TRY
    if (g_CK_Initialized.load())
        return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    // The module's own functions are the default, for null arguments as well as for a structure
    // whose four pointers are all null.
    CK_I_EXT_FUNCTIONS chosen = {VQ_CreateMutex, VQ_DestroyMutex, VQ_LockMutex, VQ_UnlockMutex};
    if (pInitArgs) {
        CK_C_INITIALIZE_ARGS* a = static_cast<CK_C_INITIALIZE_ARGS*>(pInitArgs);
        if (a->pReserved)
            return CKR_ARGUMENTS_BAD;
        // Lock functions from two sources would not understand each other's handles, so the four
        // come together or not at all: 0 given keeps the defaults, 4 replaces them, and 1 to 3 end
        // in CKR_ARGUMENTS_BAD.
        int given = (a->CreateMutex != nullptr) + (a->DestroyMutex != nullptr) + (a->LockMutex != nullptr) +
                    (a->UnlockMutex != nullptr);
        if (given != 0 && given != 4)
            return CKR_ARGUMENTS_BAD;
        if (given == 4) {
            chosen.CreateMutex = a->CreateMutex;
            chosen.DestroyMutex = a->DestroyMutex;
            chosen.LockMutex = a->LockMutex;
            chosen.UnlockMutex = a->UnlockMutex;
        }
    }
    void* lock = nullptr;
    CK_RV rv = chosen.CreateMutex(&lock);
    // An error from CreateMutex is passed on unchanged; success with a null handle becomes
    // CKR_CANT_LOCK.
    if (rv != CKR_OK || !lock)
        return rv != CKR_OK ? rv : CKR_CANT_LOCK;
    // The order matters: functions and lock first, flag second. A thread that sees the flag raised
    // goes straight to g_pMutex and would find null there if the flag came first.
    CK_I_ext_functions = chosen;
    g_pMutex = lock;
    g_CK_Initialized.store(1);
    // From here on VQ_LOCKED lets calls through in a forked child too; it tests this flag along
    // with the initialised one.
    g_forked_child.store(false);
    return g_pkcs11_core.C_Initialize();
    VQ_CATCH
}

// Lowers the flag, shuts the core down, waits for the calls counted in g_waiters and destroys the
// lock last, because a counted C_GetTokenInfo may still be using it.
VQ_EXPORT CK_RV C_Finalize(CK_VOID_PTR pReserved)
{
    VQ_TRY
    if (pReserved)
        return CKR_ARGUMENTS_BAD;
    // The compare and exchange lets one of several simultaneous callers through. The others find 0
    // and get CKR_CRYPTOKI_NOT_INITIALIZED, so the core is shut down and the lock destroyed only
    // once.
    unsigned char expected = 1;
    if (!g_CK_Initialized.compare_exchange_strong(expected, 0))
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    g_pkcs11_core.C_Finalize();
    // Every wait in progress notices the finalisation within 300 ms.
    while (g_waiters.load() != 0)
        thread_sleep(10);
    // The handle goes back to the DestroyMutex chosen together with its CreateMutex in
    // C_Initialize, which may be a function of the application.
    void* lock = g_pMutex;
    g_pMutex = nullptr;
    if (lock)
        CK_I_ext_functions.DestroyMutex(lock);
    return CKR_OK;
    VQ_CATCH
}

// Answers from the prepared record without asking the core, so there is no result to pass through
// end_call.
VQ_EXPORT CK_RV C_GetInfo(CK_INFO_PTR pInfo)
{
    VQ_TRY
    VQ_LOCKED;
    // The flag is read again now that the lock is held: C_Finalize may have lowered it while this
    // call was waiting for the lock.
    if (!g_CK_Initialized.load())
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    VQ_NEED(pInfo);
    *pInfo = hS_Info;
    return CKR_OK;
    VQ_CATCH
}

// Declared ahead because the function list names it, while its definition further down needs the
// list.
VQ_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList);

VQ_EXPORT CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount)
{
    VQ_TRY
    VQ_LOCKED;
    if (!g_CK_Initialized.load())
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    VQ_NEED(pulCount);
    // The whole return expression is evaluated before the guards are destroyed, so the core method
    // and end_call both run under the lock. This holds for the other calls of this form as well. A
    // null pSlotList is passed on, the PKCS#11 way to ask for the count alone.
    return g_pkcs11_core.end_call(g_pkcs11_core.C_GetSlotList(tokenPresent, pSlotList, pulCount));
    VQ_CATCH
}

// Only the output pointer is tested here; whether the slot exists is for the core to decide.
VQ_EXPORT CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo)
{
    VQ_TRY
    VQ_LOCKED;
    VQ_NEED(pInfo);
    return g_pkcs11_core.end_call(g_pkcs11_core.C_GetSlotInfo(slotID, pInfo));
    VQ_CATCH
}

// Asks the core at most twice. Any result but 0x6A82 returns at once; that one leaves the inner
// block, which ends the card call and releases the lock, and leads to the second attempt. The
// waiter count goes up while the lock is still held, so there is no gap in which C_Finalize could
// miss this call.
VQ_EXPORT CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo)
{
    VQ_TRY
    {
        VQ_LOCKED;
        VQ_NEED(pInfo);
        CK_RV rv = g_pkcs11_core.C_GetTokenInfo(slotID, pInfo);
        if (rv != 0x6A82)
            return g_pkcs11_core.end_call(rv);
        // C_Finalize keeps the lock until this call is done.
        g_waiters.fetch_add(1);
    }
    // Lowers the count on every way out, exceptions included. It is declared before the second
    // VQ_LOCKED and so destroyed after those guards: the count drops only when the lock has been
    // released, and C_Finalize cannot destroy a lock still in use here.
    struct leave {
        ~leave() { g_waiters.fetch_sub(1); }
    } on_return;
    // A file the card did not find: asked once more after a pause, during
    // which the other threads have the module.
    thread_sleep(300);
    // The module may have been finalised during the pause.
    if (!g_CK_Initialized.load() || g_forked_child.load())
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    VQ_LOCKED;
    // This result is final: a second 0x6A82 goes to end_call like any other value.
    return g_pkcs11_core.end_call(g_pkcs11_core.C_GetTokenInfo(slotID, pInfo));
    VQ_CATCH
}

// The count pointer is required, while a null pMechanismList goes on to the core as a query for
// the number of mechanisms.
VQ_EXPORT CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount)
{
    VQ_TRY
    VQ_LOCKED;
    VQ_NEED(pulCount);
    return g_pkcs11_core.end_call(g_pkcs11_core.C_GetMechanismList(slotID, pMechanismList, pulCount));
    VQ_CATCH
}

VQ_EXPORT CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo)
{
    VQ_TRY
    VQ_LOCKED;
    VQ_NEED(pInfo);
    return g_pkcs11_core.end_call(g_pkcs11_core.C_GetMechanismInfo(slotID, type, pInfo));
    VQ_CATCH
}

// No argument is tested here; PIN and label reach the core exactly as the application gave them,
// null included.
VQ_EXPORT CK_RV C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel)
{
    VQ_TRY
    VQ_LOCKED;
    return g_pkcs11_core.end_call(g_pkcs11_core.C_InitToken(slotID, pPin, ulPinLen, pLabel));
    VQ_CATCH
}

VQ_EXPORT CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen)
{
    VQ_TRY
    VQ_LOCKED;
    return g_pkcs11_core.end_call(g_pkcs11_core.C_InitPIN(hSession, pPin, ulPinLen));
    VQ_CATCH
}

// Both PINs travel with explicit lengths, so neither needs a terminating zero.
VQ_EXPORT CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                         CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen)
{
    VQ_TRY
    VQ_LOCKED;
    return g_pkcs11_core.end_call(g_pkcs11_core.C_SetPIN(hSession, pOldPin, ulOldLen, pNewPin, ulNewLen));
    VQ_CATCH
}

// Refuses a session without CKF_SERIAL_SESSION before it looks at phSession: with the flag missing
// and a null pointer, the caller gets CKR_SESSION_PARALLEL_NOT_SUPPORTED.
VQ_EXPORT CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                              CK_SESSION_HANDLE_PTR phSession)
{
    VQ_TRY
    VQ_LOCKED;
    // Second look at the flag under the lock, as in C_GetInfo, so that no session is opened in a
    // module finalised during the wait.
    if (!g_CK_Initialized.load())
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!(flags & CKF_SERIAL_SESSION))
        return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    VQ_NEED(phSession);
    return g_pkcs11_core.end_call(g_pkcs11_core.C_OpenSession(slotID, flags, pApplication, Notify, phSession));
    VQ_CATCH
}

VQ_EXPORT CK_RV C_CloseSession(CK_SESSION_HANDLE hSession)
{
    VQ_TRY
    VQ_LOCKED;
    return g_pkcs11_core.end_call(g_pkcs11_core.C_CloseSession(hSession));
    VQ_CATCH
}

// Works on a slot, not on a session handle, so the caller needs no open session of its own to
// name.
VQ_EXPORT CK_RV C_CloseAllSessions(CK_SLOT_ID slotID)
{
    VQ_TRY
    VQ_LOCKED;
    return g_pkcs11_core.end_call(g_pkcs11_core.C_CloseAllSessions(slotID));
    VQ_CATCH
}

VQ_EXPORT CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo)
{
    VQ_TRY
    VQ_LOCKED;
    VQ_NEED(pInfo);
    return g_pkcs11_core.end_call(g_pkcs11_core.C_GetSessionInfo(hSession, pInfo));
    VQ_CATCH
}

// Not offered, yet still behind VQ_LOCKED: before C_Initialize the answer is
// CKR_CRYPTOKI_NOT_INITIALIZED, afterwards CKR_FUNCTION_NOT_SUPPORTED whatever the arguments are.
VQ_EXPORT CK_RV C_GetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR)
{
    VQ_TRY
    VQ_LOCKED;
    return CKR_FUNCTION_NOT_SUPPORTED;
    VQ_CATCH
}

VQ_EXPORT CK_RV C_SetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE)
{
    VQ_TRY
    VQ_LOCKED;
    return CKR_FUNCTION_NOT_SUPPORTED;
    VQ_CATCH
}

VQ_EXPORT CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen)
{
    VQ_TRY
    VQ_LOCKED;
    // Lets through the PKCS#11 user types 0 (security officer), 1 (user) and 2 (context specific).
    // The type is unsigned, so one comparison covers the whole range.
    if (userType > 2)
        return CKR_USER_TYPE_INVALID;
    // A null PIN is accepted with length 0, the PKCS#11 form for a PIN entered on the device
    // itself; null with length 6 gives CKR_ARGUMENTS_BAD.
    VQ_NEED(pPin || ulPinLen == 0);
    return g_pkcs11_core.end_call(g_pkcs11_core.C_Login(hSession, userType, pPin, ulPinLen));
    VQ_CATCH
}

VQ_EXPORT CK_RV C_Logout(CK_SESSION_HANDLE hSession)
{
    VQ_TRY
    VQ_LOCKED;
    return g_pkcs11_core.end_call(g_pkcs11_core.C_Logout(hSession));
    VQ_CATCH
}

// Template and result pointer are not tested here, so their checks and the choice of error code
// belong to the core.
VQ_EXPORT CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                               CK_OBJECT_HANDLE_PTR phObject)
{
    VQ_TRY
    VQ_LOCKED;
    return g_pkcs11_core.end_call(g_pkcs11_core.C_CreateObject(hSession, pTemplate, ulCount, phObject));
    VQ_CATCH
}

VQ_EXPORT CK_RV C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                             CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phNewObject)
{
    VQ_TRY
    VQ_LOCKED;
    return g_pkcs11_core.end_call(g_pkcs11_core.C_CopyObject(hSession, hObject, pTemplate, ulCount, phNewObject));
    VQ_CATCH
}

VQ_EXPORT CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject)
{
    VQ_TRY
    VQ_LOCKED;
    return g_pkcs11_core.end_call(g_pkcs11_core.C_DestroyObject(hSession, hObject));
    VQ_CATCH
}

VQ_EXPORT CK_RV C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize)
{
    VQ_TRY
    VQ_LOCKED;
    return g_pkcs11_core.end_call(g_pkcs11_core.C_GetObjectSize(hSession, hObject, pulSize));
    VQ_CATCH
}

// Needs a template pointer even when ulCount is 0. The values inside it are both input and output:
// the core reads types and buffer sizes and reports lengths through the same array.
VQ_EXPORT CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                                    CK_ULONG ulCount)
{
    VQ_TRY
    VQ_LOCKED;
    VQ_NEED(pTemplate);
    return g_pkcs11_core.end_call(g_pkcs11_core.C_GetAttributeValue(hSession, hObject, pTemplate, ulCount));
    VQ_CATCH
}

VQ_EXPORT CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                                    CK_ULONG ulCount)
{
    VQ_TRY
    VQ_LOCKED;
    VQ_NEED(pTemplate);
    return g_pkcs11_core.end_call(g_pkcs11_core.C_SetAttributeValue(hSession, hObject, pTemplate, ulCount));
    VQ_CATCH
}

VQ_EXPORT CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    VQ_TRY
    VQ_LOCKED;
    // A null template is fine with count 0, which in PKCS#11 means a search for all objects; null
    // with a count of 1 is refused before the core would read it.
    VQ_NEED(pTemplate || ulCount == 0);
    return g_pkcs11_core.end_call(g_pkcs11_core.C_FindObjectsInit(hSession, pTemplate, ulCount));
    VQ_CATCH
}

// Continues the search begun by C_FindObjectsInit on the same session. Each call takes the lock
// anew, so other threads can get in between two batches.
VQ_EXPORT CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                              CK_ULONG_PTR pulObjectCount)
{
    VQ_TRY
    VQ_LOCKED;
    VQ_NEED(pulObjectCount);
    return g_pkcs11_core.end_call(g_pkcs11_core.C_FindObjects(hSession, phObject, ulMaxObjectCount, pulObjectCount));
    VQ_CATCH
}

VQ_EXPORT CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession)
{
    VQ_TRY
    VQ_LOCKED;
    return g_pkcs11_core.end_call(g_pkcs11_core.C_FindObjectsFinal(hSession));
    VQ_CATCH
}

// A null mechanism ends here, as in C_DecryptInit, whereas C_DigestInit, C_SignInit and
// C_VerifyInit pass it on and return what the core makes of it.
VQ_EXPORT CK_RV C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    VQ_TRY
    VQ_LOCKED;
    VQ_NEED(pMechanism);
    return g_pkcs11_core.end_call(g_pkcs11_core.C_EncryptInit(hSession, pMechanism, hKey));
    VQ_CATCH
}

VQ_EXPORT CK_RV C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pEncryptedData,
                          CK_ULONG_PTR pulEncryptedDataLen)
{
    VQ_TRY
    VQ_LOCKED;
    // Input and length pointer are required, even for 0 bytes of data. The output may be null,
    // which asks for the needed length.
    VQ_NEED(pData && pulEncryptedDataLen);
    return g_pkcs11_core.end_call(
        g_pkcs11_core.C_Encrypt(hSession, pData, ulDataLen, pEncryptedData, pulEncryptedDataLen));
    VQ_CATCH
}

VQ_EXPORT CK_RV C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                                CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen)
{
    VQ_TRY
    VQ_LOCKED;
    // Only the input is tested; the two output pointers are left to the core, as in
    // C_EncryptFinal.
    VQ_NEED(pPart);
    return g_pkcs11_core.end_call(
        g_pkcs11_core.C_EncryptUpdate(hSession, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen));
    VQ_CATCH
}

VQ_EXPORT CK_RV C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                               CK_ULONG_PTR pulLastEncryptedPartLen)
{
    VQ_TRY
    VQ_LOCKED;
    return g_pkcs11_core.end_call(g_pkcs11_core.C_EncryptFinal(hSession, pLastEncryptedPart, pulLastEncryptedPartLen));
    VQ_CATCH
}

VQ_EXPORT CK_RV C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    VQ_TRY
    VQ_LOCKED;
    VQ_NEED(pMechanism);
    return g_pkcs11_core.end_call(g_pkcs11_core.C_DecryptInit(hSession, pMechanism, hKey));
    VQ_CATCH
}

// Unlike C_Encrypt, it tests only the input pointer here, so a null pulDataLen is answered by the
// core.
VQ_EXPORT CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen,
                          CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen)
{
    VQ_TRY
    VQ_LOCKED;
    VQ_NEED(pEncryptedData);
    return g_pkcs11_core.end_call(
        g_pkcs11_core.C_Decrypt(hSession, pEncryptedData, ulEncryptedDataLen, pData, pulDataLen));
    VQ_CATCH
}

VQ_EXPORT CK_RV C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen,
                                CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen)
{
    VQ_TRY
    VQ_LOCKED;
    VQ_NEED(pEncryptedPart);
    return g_pkcs11_core.end_call(
        g_pkcs11_core.C_DecryptUpdate(hSession, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen));
    VQ_CATCH
}

// Has no input to test: whatever is still pending belongs to the session's operation in the core.
VQ_EXPORT CK_RV C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen)
{
    VQ_TRY
    VQ_LOCKED;
    return g_pkcs11_core.end_call(g_pkcs11_core.C_DecryptFinal(hSession, pLastPart, pulLastPartLen));
    VQ_CATCH
}

VQ_EXPORT CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism)
{
    VQ_TRY
    VQ_LOCKED;
    return g_pkcs11_core.end_call(g_pkcs11_core.C_DigestInit(hSession, pMechanism));
    VQ_CATCH
}

VQ_EXPORT CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,
                         CK_ULONG_PTR pulDigestLen)
{
    VQ_TRY
    VQ_LOCKED;
    // Data must be non-null even when ulDataLen is 0, so hashing an empty message in one call
    // still takes a valid pointer.
    VQ_NEED(pData);
    return g_pkcs11_core.end_call(g_pkcs11_core.C_Digest(hSession, pData, ulDataLen, pDigest, pulDigestLen));
    VQ_CATCH
}

VQ_EXPORT CK_RV C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    VQ_TRY
    VQ_LOCKED;
    VQ_NEED(pPart);
    return g_pkcs11_core.end_call(g_pkcs11_core.C_DigestUpdate(hSession, pPart, ulPartLen));
    VQ_CATCH
}

// Passes a key handle where C_DigestUpdate passes bytes, so the key value does not travel through
// the application.
VQ_EXPORT CK_RV C_DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey)
{
    VQ_TRY
    VQ_LOCKED;
    return g_pkcs11_core.end_call(g_pkcs11_core.C_DigestKey(hSession, hKey));
    VQ_CATCH
}

VQ_EXPORT CK_RV C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen)
{
    VQ_TRY
    VQ_LOCKED;
    return g_pkcs11_core.end_call(g_pkcs11_core.C_DigestFinal(hSession, pDigest, pulDigestLen));
    VQ_CATCH
}

VQ_EXPORT CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    VQ_TRY
    VQ_LOCKED;
    return g_pkcs11_core.end_call(g_pkcs11_core.C_SignInit(hSession, pMechanism, hKey));
    VQ_CATCH
}

VQ_EXPORT CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                       CK_ULONG_PTR pulSignatureLen)
{
    VQ_TRY
    VQ_LOCKED;
    // A null pSignature is not refused here; by PKCS#11 convention it asks for the signature
    // length.
    VQ_NEED(pData);
    return g_pkcs11_core.end_call(g_pkcs11_core.C_Sign(hSession, pData, ulDataLen, pSignature, pulSignatureLen));
    VQ_CATCH
}

VQ_EXPORT CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    VQ_TRY
    VQ_LOCKED;
    VQ_NEED(pPart);
    return g_pkcs11_core.end_call(g_pkcs11_core.C_SignUpdate(hSession, pPart, ulPartLen));
    VQ_CATCH
}

VQ_EXPORT CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen)
{
    VQ_TRY
    VQ_LOCKED;
    return g_pkcs11_core.end_call(g_pkcs11_core.C_SignFinal(hSession, pSignature, pulSignatureLen));
    VQ_CATCH
}

VQ_EXPORT CK_RV C_SignRecoverInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
{
    VQ_TRY
    VQ_LOCKED;
    return CKR_FUNCTION_NOT_SUPPORTED;
    VQ_CATCH
}

// Passes only the session handle to the core, so the result cannot depend on data or buffers.
// C_SignRecoverInit and the two verify-recover functions answer without the core.
VQ_EXPORT CK_RV C_SignRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    VQ_TRY
    VQ_LOCKED;
    return g_pkcs11_core.end_call(g_pkcs11_core.C_SignRecover(hSession));
    VQ_CATCH
}

VQ_EXPORT CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    VQ_TRY
    VQ_LOCKED;
    return g_pkcs11_core.end_call(g_pkcs11_core.C_VerifyInit(hSession, pMechanism, hKey));
    VQ_CATCH
}

VQ_EXPORT CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                         CK_ULONG ulSignatureLen)
{
    VQ_TRY
    VQ_LOCKED;
    // Tests the data only; a null signature is passed on with its length for the core to judge.
    VQ_NEED(pData);
    return g_pkcs11_core.end_call(g_pkcs11_core.C_Verify(hSession, pData, ulDataLen, pSignature, ulSignatureLen));
    VQ_CATCH
}

VQ_EXPORT CK_RV C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    VQ_TRY
    VQ_LOCKED;
    VQ_NEED(pPart);
    return g_pkcs11_core.end_call(g_pkcs11_core.C_VerifyUpdate(hSession, pPart, ulPartLen));
    VQ_CATCH
}

VQ_EXPORT CK_RV C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen)
{
    VQ_TRY
    VQ_LOCKED;
    return g_pkcs11_core.end_call(g_pkcs11_core.C_VerifyFinal(hSession, pSignature, ulSignatureLen));
    VQ_CATCH
}

VQ_EXPORT CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
{
    VQ_TRY
    VQ_LOCKED;
    return CKR_FUNCTION_NOT_SUPPORTED;
    VQ_CATCH
}

VQ_EXPORT CK_RV C_VerifyRecover(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    VQ_TRY
    VQ_LOCKED;
    return CKR_FUNCTION_NOT_SUPPORTED;
    VQ_CATCH
}

// Dual functions: both steps under one hold of the lock; a null output
// makes them a length query of the first step.
VQ_EXPORT CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                                      CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen)
{
    VQ_TRY
    VQ_LOCKED;
    VQ_NEED(pPart);
    // Encryption comes first because it can fail or be a mere length query. If a caller asks for
    // the length and then encrypts 16 bytes, the digest gets those 16 bytes once, not twice; after
    // an encryption error it gets none, so the call can be repeated.
    CK_RV rv = g_pkcs11_core.C_EncryptUpdate(hSession, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen);
    if (rv == CKR_OK && pEncryptedPart)
        rv = g_pkcs11_core.C_DigestUpdate(hSession, pPart, ulPartLen);
    // One end_call covers both steps and receives the error of whichever step failed.
    return g_pkcs11_core.end_call(rv);
    VQ_CATCH
}

VQ_EXPORT CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                                      CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen)
{
    VQ_TRY
    VQ_LOCKED;
    VQ_NEED(pEncryptedPart);
    // The digest is taken over the plaintext, so it can be fed only after decryption. Its length
    // is what decryption stored in *pulPartLen, which may differ from ulEncryptedPartLen when a
    // cipher holds back a block.
    CK_RV rv = g_pkcs11_core.C_DecryptUpdate(hSession, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen);
    if (rv == CKR_OK && pPart)
        rv = g_pkcs11_core.C_DigestUpdate(hSession, pPart, *pulPartLen);
    return g_pkcs11_core.end_call(rv);
    VQ_CATCH
}

VQ_EXPORT CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                                    CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen)
{
    VQ_TRY
    VQ_LOCKED;
    VQ_NEED(pPart);
    // The signature covers the plaintext pPart, not the encrypted output, and is fed only after a
    // real, successful encryption.
    CK_RV rv = g_pkcs11_core.C_EncryptUpdate(hSession, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen);
    if (rv == CKR_OK && pEncryptedPart)
        rv = g_pkcs11_core.C_SignUpdate(hSession, pPart, ulPartLen);
    return g_pkcs11_core.end_call(rv);
    VQ_CATCH
}

VQ_EXPORT CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                                      CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen)
{
    VQ_TRY
    VQ_LOCKED;
    VQ_NEED(pEncryptedPart);
    // Mirror of C_SignEncryptUpdate: the recovered plaintext goes into the verification, with the
    // length decryption reported.
    CK_RV rv = g_pkcs11_core.C_DecryptUpdate(hSession, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen);
    if (rv == CKR_OK && pPart)
        rv = g_pkcs11_core.C_VerifyUpdate(hSession, pPart, *pulPartLen);
    return g_pkcs11_core.end_call(rv);
    VQ_CATCH
}

VQ_EXPORT CK_RV C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate,
                              CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey)
{
    VQ_TRY
    VQ_LOCKED;
    return g_pkcs11_core.end_call(g_pkcs11_core.C_GenerateKey(hSession, pMechanism, pTemplate, ulCount, phKey));
    VQ_CATCH
}

// Two templates with separate counts go in and two handles come out; all are passed on untested.
// One hold of the lock covers the whole generation, so other locked calls wait until both keys are
// done.
VQ_EXPORT CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                  CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                                  CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
                                  CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey)
{
    VQ_TRY
    VQ_LOCKED;
    return g_pkcs11_core.end_call(
        g_pkcs11_core.C_GenerateKeyPair(hSession, pMechanism, pPublicKeyTemplate, ulPublicKeyAttributeCount,
                                        pPrivateKeyTemplate, ulPrivateKeyAttributeCount, phPublicKey, phPrivateKey));
    VQ_CATCH
}

// Takes two key handles that are easy to swap, as both have the same type: first the key that
// wraps, then the key to be wrapped.
VQ_EXPORT CK_RV C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hWrappingKey,
                          CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen)
{
    VQ_TRY
    VQ_LOCKED;
    return g_pkcs11_core.end_call(
        g_pkcs11_core.C_WrapKey(hSession, pMechanism, hWrappingKey, hKey, pWrappedKey, pulWrappedKeyLen));
    VQ_CATCH
}

// The template describes the new object, while its value comes from the wrapped bytes; both are
// handed to the core with their lengths.
VQ_EXPORT CK_RV C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hUnwrappingKey,
                            CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,
                            CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey)
{
    VQ_TRY
    VQ_LOCKED;
    return g_pkcs11_core.end_call(g_pkcs11_core.C_UnwrapKey(hSession, pMechanism, hUnwrappingKey, pWrappedKey,
                                                            ulWrappedKeyLen, pTemplate, ulAttributeCount, phKey));
    VQ_CATCH
}

VQ_EXPORT CK_RV C_DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hBaseKey,
                            CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey)
{
    VQ_TRY
    VQ_LOCKED;
    return g_pkcs11_core.end_call(
        g_pkcs11_core.C_DeriveKey(hSession, pMechanism, hBaseKey, pTemplate, ulAttributeCount, phKey));
    VQ_CATCH
}

VQ_EXPORT CK_RV C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen)
{
    VQ_TRY
    VQ_LOCKED;
    // A null seed is accepted only with length 0. The core receives just the session handle, so
    // the return code depends on the session and not on the seed bytes.
    VQ_NEED(pSeed || ulSeedLen == 0);
    return g_pkcs11_core.end_call(g_pkcs11_core.C_SeedRandom(hSession));
    VQ_CATCH
}

VQ_EXPORT CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR RandomData, CK_ULONG ulRandomLen)
{
    VQ_TRY
    VQ_LOCKED;
    return g_pkcs11_core.end_call(g_pkcs11_core.C_GenerateRandom(hSession, RandomData, ulRandomLen));
    VQ_CATCH
}

// Left over in PKCS#11 from parallel sessions, which C_OpenSession refuses; so on an initialised
// module the answer is the same for any handle, as in C_CancelFunction.
VQ_EXPORT CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE)
{
    VQ_TRY
    VQ_LOCKED;
    return CKR_FUNCTION_NOT_PARALLEL;
    VQ_CATCH
}

VQ_EXPORT CK_RV C_CancelFunction(CK_SESSION_HANDLE)
{
    VQ_TRY
    VQ_LOCKED;
    return CKR_FUNCTION_NOT_PARALLEL;
    VQ_CATCH
}

// Runs without the module lock, since a blocking wait holding it would stop the other threads.
// g_waiters stands in for it by keeping C_Finalize from destroying the lock meanwhile.
VQ_EXPORT CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved)
{
    // VQ_TRY takes no arguments, so this reads as the opening of the try block followed by a cast
    // that marks pReserved as deliberately ignored.
    VQ_TRY(void) pReserved;
    // Counted before the flag is tested. Either C_Finalize lowers the flag first and this call
    // sees it, or the count is already up when C_Finalize looks at it. Testing first would leave a
    // gap between the two.
    g_waiters.fetch_add(1);
    struct leave {
        ~leave() { g_waiters.fetch_sub(1); }
    } on_return;
    if (!g_CK_Initialized.load() || g_forked_child.load())
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    // 0 waits and 1, CKF_DONT_BLOCK, returns at once; any other bit is refused.
    if (flags > 1)
        return CKR_ARGUMENTS_BAD;
    // The result is returned directly, without end_call, because neither the lock nor a card call
    // is held here.
    return g_pkcs11_core.C_WaitForSlotEvent(flags, pSlot);
    VQ_CATCH
}

// ---- vendor functions ----

VQ_EXPORT CK_RV M_GetUserInfo(CK_SLOT_ID slotID, CK_ULONG userType, M_USER_INFO* pInfo)
{
    VQ_TRY
    VQ_LOCKED;
    return g_pkcs11_core.end_call(g_pkcs11_core.M_GetUserInfo(slotID, userType, pInfo));
    VQ_CATCH
}

// Declared early for the extension table, as C_GetFunctionList is for the standard one.
VQ_EXPORT CK_RV M_GetExtFunctionList(M_EXT_FUNCTION_LIST** ppList);

// Takes the security officer's PIN along with the new one, whereas M_RemoteUnblockPin takes a
// response of raw bytes in its place.
VQ_EXPORT CK_RV M_UnblockUserPin(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pSoPin, CK_ULONG ulSoPinLen,
                                 CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewPinLen)
{
    VQ_TRY
    VQ_LOCKED;
    return g_pkcs11_core.end_call(g_pkcs11_core.M_UnblockUserPin(hSession, pSoPin, ulSoPinLen, pNewPin, ulNewPinLen));
    VQ_CATCH
}

VQ_EXPORT CK_RV M_RemoteUnblockPin(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pResponse, CK_ULONG ulResponseLen,
                                   CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewPinLen)
{
    VQ_TRY
    VQ_LOCKED;
    return g_pkcs11_core.end_call(
        g_pkcs11_core.M_RemoteUnblockPin(hSession, pResponse, ulResponseLen, pNewPin, ulNewPinLen));
    VQ_CATCH
}

// The label comes as a C string without a length, unlike the PINs; the pointer is passed on
// untested.
VQ_EXPORT CK_RV M_SetTokenLabel(CK_SESSION_HANDLE hSession, const char* pLabel)
{
    VQ_TRY
    VQ_LOCKED;
    return g_pkcs11_core.end_call(g_pkcs11_core.M_SetTokenLabel(hSession, pLabel));
    VQ_CATCH
}

VQ_EXPORT CK_RV M_FormatToken(CK_SESSION_HANDLE hSession, CK_TOKEN_INIT_PARAM* pParam)
{
    VQ_TRY
    VQ_LOCKED;
    return g_pkcs11_core.end_call(g_pkcs11_core.M_FormatToken(hSession, pParam));
    VQ_CATCH
}

VQ_EXPORT CK_RV M_CreateContainer(CK_SESSION_HANDLE hSession, const char* pName)
{
    VQ_TRY
    VQ_LOCKED;
    return g_pkcs11_core.end_call(g_pkcs11_core.M_CreateContainer(hSession, pName));
    VQ_CATCH
}

// Shares its signature with M_CreateContainer, so a mix-up of the two would compile without
// complaint.
VQ_EXPORT CK_RV M_DeleteContainer(CK_SESSION_HANDLE hSession, const char* pName)
{
    VQ_TRY
    VQ_LOCKED;
    return g_pkcs11_core.end_call(g_pkcs11_core.M_DeleteContainer(hSession, pName));
    VQ_CATCH
}

// pulLen travels with the buffer and is passed on as a pointer, so the core can both read and
// change it.
VQ_EXPORT CK_RV M_EnumContainer(CK_SESSION_HANDLE hSession, char* pBuffer, CK_ULONG* pulLen)
{
    VQ_TRY
    VQ_LOCKED;
    return g_pkcs11_core.end_call(g_pkcs11_core.M_EnumContainer(hSession, pBuffer, pulLen));
    VQ_CATCH
}

VQ_EXPORT CK_RV M_GetContainerInfo(CK_SESSION_HANDLE hSession, const char* pName, CK_BYTE_PTR pUnused,
                                   CK_ULONG* pulSignKeyBits, CK_ULONG* pulExchangeKeyBits, CK_BYTE* pSignCert,
                                   CK_BYTE* pExchangeCert)
{
    VQ_TRY
    VQ_LOCKED;
    return g_pkcs11_core.end_call(g_pkcs11_core.M_GetContainerInfo(hSession, pName, pUnused, pulSignKeyBits,
                                                                   pulExchangeKeyBits, pSignCert, pExchangeCert));
    VQ_CATCH
}

VQ_EXPORT CK_RV M_ReloadObjects(CK_SESSION_HANDLE hSession)
{
    VQ_TRY
    VQ_LOCKED;
    return g_pkcs11_core.end_call(g_pkcs11_core.M_ReloadObjects(hSession));
    VQ_CATCH
}

// Addressed by slot, like C_GetTokenInfo, but asked only once: there is no pause and second
// attempt here.
VQ_EXPORT CK_RV M_GetTokenExtInfo(CK_SLOT_ID slotID, CK_VERSION* pVersion)
{
    VQ_TRY
    VQ_LOCKED;
    return g_pkcs11_core.end_call(g_pkcs11_core.M_GetTokenExtInfo(slotID, pVersion));
    VQ_CATCH
}

VQ_EXPORT CK_RV M_CheckUserLogin(CK_SESSION_HANDLE hSession)
{
    VQ_TRY
    VQ_LOCKED;
    return g_pkcs11_core.end_call(g_pkcs11_core.M_CheckUserLogin(hSession));
    VQ_CATCH
}

// Exported by name only: like M_CheckUserLogin, it has no entry in M_ExtFunctionList.
VQ_EXPORT CK_RV M_UpdateSessionState(CK_SESSION_HANDLE hSession)
{
    VQ_TRY
    VQ_LOCKED;
    return g_pkcs11_core.end_call(g_pkcs11_core.M_UpdateSessionState(hSession));
    VQ_CATCH
}

}  // extern "C"

// ---- static function lists ----

static CK_FUNCTION_LIST hS_FunctionList = {
    {2, 2},
    C_Initialize,
    C_Finalize,
    C_GetInfo,
    C_GetFunctionList,
    C_GetSlotList,
    C_GetSlotInfo,
    C_GetTokenInfo,
    C_GetMechanismList,
    C_GetMechanismInfo,
    C_InitToken,
    C_InitPIN,
    C_SetPIN,
    C_OpenSession,
    C_CloseSession,
    C_CloseAllSessions,
    C_GetSessionInfo,
    C_GetOperationState,
    C_SetOperationState,
    C_Login,
    C_Logout,
    C_CreateObject,
    C_CopyObject,
    C_DestroyObject,
    C_GetObjectSize,
    C_GetAttributeValue,
    C_SetAttributeValue,
    C_FindObjectsInit,
    C_FindObjects,
    C_FindObjectsFinal,
    C_EncryptInit,
    C_Encrypt,
    C_EncryptUpdate,
    C_EncryptFinal,
    C_DecryptInit,
    C_Decrypt,
    C_DecryptUpdate,
    C_DecryptFinal,
    C_DigestInit,
    C_Digest,
    C_DigestUpdate,
    C_DigestKey,
    C_DigestFinal,
    C_SignInit,
    C_Sign,
    C_SignUpdate,
    C_SignFinal,
    C_SignRecoverInit,
    C_SignRecover,
    C_VerifyInit,
    C_Verify,
    C_VerifyUpdate,
    C_VerifyFinal,
    C_VerifyRecoverInit,
    C_VerifyRecover,
    C_DigestEncryptUpdate,
    C_DecryptDigestUpdate,
    C_SignEncryptUpdate,
    C_DecryptVerifyUpdate,
    C_GenerateKey,
    C_GenerateKeyPair,
    C_WrapKey,
    C_UnwrapKey,
    C_DeriveKey,
    C_SeedRandom,
    C_GenerateRandom,
    C_GetFunctionStatus,
    C_CancelFunction,
    C_WaitForSlotEvent,
};

// Gives the table C linkage and visibility; the definition that follows takes over both from this
// declaration.
extern "C" VQ_EXPORT M_EXT_FUNCTION_LIST M_ExtFunctionList;
// Filled by position, so the order must match the structure and not the order of the functions
// above: M_RemoteUnblockPin comes after M_ReloadObjects. Neighbours with equal signatures can be
// swapped without a compiler error. Two entries are null, so a caller has to test them before use.
M_EXT_FUNCTION_LIST M_ExtFunctionList = {
    {1, 0},          M_GetUserInfo,      M_GetExtFunctionList, M_UnblockUserPin, M_SetTokenLabel,
    M_FormatToken,   M_CreateContainer,  M_DeleteContainer,    M_EnumContainer,  M_GetContainerInfo,
    M_ReloadObjects, M_RemoteUnblockPin, M_GetTokenExtInfo,    nullptr,          nullptr,
};

// Usable before C_Initialize and in a forked child: it tests no flag and takes no lock, since it
// only hands out an address. The table is static, so the caller must not free it, and it lasts as
// long as the module is loaded.
extern "C" VQ_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList)
{
    if (!ppFunctionList)
        return CKR_ARGUMENTS_BAD;
    *ppFunctionList = &hS_FunctionList;
    return CKR_OK;
}

// Works in any state, like C_GetFunctionList. The table it returns is the same object that is
// exported under its own name.
extern "C" VQ_EXPORT CK_RV M_GetExtFunctionList(M_EXT_FUNCTION_LIST** ppList)
{
    if (!ppList)
        return CKR_ARGUMENTS_BAD;
    *ppList = &M_ExtFunctionList;
    return CKR_OK;
}
