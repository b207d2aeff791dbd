/*
 * Loads the PKCS#11 module during static initialisation, fills one global function pointer per
 * exported function, and builds the token manager's operations on those pointers. TokenInitialize
 * has to run before the calls that use slots or sessions; TokenGetSession then opens a session per
 * token and publishes it in the global maps, from which callers take the handles they pass back
 * in. Sessions opened here are also kept in open_sessions_, so that a later refresh can close the
 * replaced ones. Some methods return small step numbers, others the module's CK_RV, so a result
 * has to be read by the rules of its own method.
 */
#include "tavrik_api.h"

#include <QDebug>
#include <QFileInfo>
#include <QLibrary>
#include <QMessageBox>

#include <unistd.h>

#include <climits>
#include <cstring>
#include <vector>

#include "globals.h"
#include "pkcs11_binding.h"

// ---- module binding ---------------------------------------------------------

CK_C_Initialize sC_Initialize;
// These pointers have no initialiser on purpose: static storage makes them null before dynamic
// initialisation starts, and nothing resets them after the binding has filled them.
CK_C_GetSlotList sC_GetSlotList;
M_DeleteContainer_t sM_DeleteContainer;
CK_C_OpenSession sC_OpenSession;
CK_C_GetTokenInfo sC_GetTokenInfo;
CK_C_GetSessionInfo sC_GetSessionInfo;
CK_C_Login sC_Login;
CK_C_Logout sC_Logout;
CK_C_FindObjectsInit sC_FindObjectsInit;
CK_C_FindObjects sC_FindObjects;
CK_C_FindObjectsFinal sC_FindObjectsFinal;
CK_C_GetAttributeValue sC_GetAttributeValue;
CK_C_SetPIN sC_SetPIN;
CK_C_WaitForSlotEvent sC_WaitForSlotEvent;
CK_C_GetSlotInfo sC_GetSlotInfo;
CK_C_CreateObject sC_CreateObject;
CK_C_SetAttributeValue sC_SetAttributeValue;
CK_C_GetObjectSize sC_GetObjectSize;
CK_C_DestroyObject sC_DestroyObject;
CK_C_GenerateRandom sC_GenerateRandom;
M_RemoteUnblockPin_t sM_RemoteUnblockPin;
M_GetUserInfo_t sM_GetUserInfo;
CK_C_InitPIN sC_InitPIN;
M_SetTokenLabel_t sM_SetTokenLabel;
M_ReloadObjects_t sM_ReloadObjects;
CK_C_Finalize sC_Finalize;
CK_C_CloseSession sC_CloseSession;

namespace {

const char kModuleFile[] = "libqx_velquiste_pkcs11.so";

// Folder of the running program, from the kernel (this runs before main,
// when Qt knows no application path yet).
QString program_dir()
{
    // readlink adds no terminating zero, so the text is built from the returned length n.
    std::vector<char> buf(PATH_MAX + 1);
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0)
        return QString();
    QString exe = QString::fromLocal8Bit(buf.data(), static_cast<int>(n));
    int i = exe.lastIndexOf('/');
    // "/opt/app/bin/tool" gives "/opt/app/bin"; for "/tool" the slash is at index 0 and the root
    // itself is returned.
    return i <= 0 ? QStringLiteral("/") : exe.left(i);
}

// Owns the library handle and the count of resolved functions. The pointers it fills are the
// globals above, so a second instance would write to the same ones.
struct Binding {
    QString path;
    QLibrary lib;
    int resolved = 0;

    Binding()
    {
        path = program_dir() + QStringLiteral("/../lib/") + QLatin1String(kModuleFile);
        lib.setFileName(path);
        bind();
    }

    // F is deduced from the pointer variable, so the cast fits whatever type that variable has. A
    // missing export stores null and is not counted, which leaves the other functions usable.
    template <typename F>
    void resolve(F& fn, const char* name)
    {
        fn = reinterpret_cast<F>(lib.resolve(name));
        if (fn)
            ++resolved;
    }

    // Can run again after a failed load, so the count restarts at 0 instead of adding up. If
    // loading fails, the pointers keep the null they started with.
    void bind()
    {
        resolved = 0;
        if (!lib.load())
            return;
        // Each variable must be paired with the export of its own type: the cast inside resolve
        // hides a mismatch from the compiler, and it would show only when the function is called.
        resolve(sC_Initialize, "C_Initialize");
        resolve(sC_GetSlotList, "C_GetSlotList");
        resolve(sM_DeleteContainer, "M_DeleteContainer");
        resolve(sC_OpenSession, "C_OpenSession");
        resolve(sC_GetTokenInfo, "C_GetTokenInfo");
        resolve(sC_GetSessionInfo, "C_GetSessionInfo");
        resolve(sC_Login, "C_Login");
        resolve(sC_Logout, "C_Logout");
        resolve(sC_FindObjectsInit, "C_FindObjectsInit");
        resolve(sC_FindObjects, "C_FindObjects");
        resolve(sC_FindObjectsFinal, "C_FindObjectsFinal");
        resolve(sC_GetAttributeValue, "C_GetAttributeValue");
        resolve(sC_SetPIN, "C_SetPIN");
        resolve(sC_WaitForSlotEvent, "C_WaitForSlotEvent");
        resolve(sC_GetSlotInfo, "C_GetSlotInfo");
        resolve(sC_CreateObject, "C_CreateObject");
        resolve(sC_SetAttributeValue, "C_SetAttributeValue");
        resolve(sC_GetObjectSize, "C_GetObjectSize");
        resolve(sC_DestroyObject, "C_DestroyObject");
        resolve(sC_GenerateRandom, "C_GenerateRandom");
        resolve(sM_RemoteUnblockPin, "M_RemoteUnblockPin");
        resolve(sM_GetUserInfo, "M_GetUserInfo");
        resolve(sC_InitPIN, "C_InitPIN");
        resolve(sM_SetTokenLabel, "M_SetTokenLabel");
        resolve(sM_ReloadObjects, "M_ReloadObjects");
        resolve(sC_Finalize, "C_Finalize");
        resolve(sC_CloseSession, "C_CloseSession");
    }
};

// The local static is built on first use, so the functions in namespace binding also work when
// static initialisers of other source files call them first.
Binding& the_binding()
{
    static Binding b;
    return b;
}

// Binds the module during static initialisation.
const bool g_bound = (the_binding(), true);

}  // namespace

namespace binding {
QString module_path() { return the_binding().path; }
bool loaded() { return the_binding().lib.isLoaded(); }
int resolved_count() { return the_binding().resolved; }
// Binds only when the library is not loaded, so repeated calls neither resolve again nor change
// the count.
bool load()
{
    Binding& b = the_binding();
    if (!b.lib.isLoaded())
        b.bind();
    return b.lib.isLoaded();
}
}  // namespace binding

// ---- access layer -----------------------------------------------------------

TavrikApi::TavrikApi(TavrikTools* window) : window_(window)
{
    (void)g_bound;
    qDebug() << "DLLpath:" << QFileInfo(binding::module_path()).absoluteFilePath();
    // The base path must be set before the language is read, because the configuration file is
    // located through it.
    ini_file_.SetFilePath(g_current_app_path);
    long lang = 0;
    ini_file_.GetLanguageType(&lang);
    // Gives the load a second try. A failure is reported but does not stop construction; later
    // calls then meet null pointers and return their failure codes. The message box needs an
    // existing QApplication, so this object must be created after it.
    if (!binding::load()) {
        QMessageBox box(QMessageBox::Warning, QStringLiteral("error"), QStringLiteral("Failed to DLL don't load!"),
                        QMessageBox::Ok);
        box.exec();
    }
}

TavrikApi::~TavrikApi() = default;

void TavrikApi::TokenInitialize()
{
    if (sC_Initialize)
        sC_Initialize(nullptr);
}

namespace {

// Copies a blank- or zero-padded field up to its first zero byte.
void copy_field(char* dst, size_t dst_size, const unsigned char* src, size_t src_size)
{
    // Clearing the whole target supplies the terminating zero as long as dst is longer than the
    // copied text. Blanks used as padding are copied too.
    memset(dst, 0, dst_size);
    size_t n = 0;
    while (n < src_size && n < dst_size && src[n] != 0)
        ++n;
    memcpy(dst, src, n);
}

}  // namespace

// Asks for the number of slots with a token, fetches their ids, then opens a session and reads the
// token information for each. Entries are added to the globals and none are removed here, so a
// caller that wants a fresh list must empty them first. An error ends the whole refresh, but
// tokens handled before it stay in the list.
int TavrikApi::TokenGetSession()
{
    // The destructor runs on each return below, error returns included. By then new sessions are
    // open, so closing the old ones does not close a token's last session, which would log the
    // user out.
    struct Cleanup {
        TavrikApi* api;
        ~Cleanup() { api->close_unused_sessions(); }
    } cleanup{this};

    if (!sC_GetSlotList)
        return 1;
    CK_ULONG count = 0;
    // With a null list the module reports only the count.
    if (sC_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK)
        return 1;
    if (count == 0)
        return 2;
    std::vector<CK_SLOT_ID> slot_list(count);
    // count goes in as the capacity and comes back as the number written. A token inserted since
    // the first call can make the list too small, which ends in 4; if all were removed, the result
    // is 5.
    if (sC_GetSlotList(CK_TRUE, slot_list.data(), &count) != CKR_OK)
        return 4;
    if (count == 0)
        return 5;
    slot_list.resize(count);
    for (CK_SLOT_ID slot : slot_list) {
        CK_SESSION_HANDLE session = 0;
        if (!sC_OpenSession ||
            sC_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) != CKR_OK)
            return 6;
        // Recorded before anything else can fail: if the token information cannot be read, the
        // session is not in g_map_session_id and the cleanup closes it.
        open_sessions_.insert(session);
        CK_TOKEN_INFO info;
        memset(&info, 0, sizeof info);
        if (!sC_GetTokenInfo || sC_GetTokenInfo(slot, &info) != CKR_OK)
            return 2;  // closed by the cleanup
        st_keyinfo k;
        memset(&k, 0, sizeof k);
        memcpy(k.serial_number, info.serialNumber, sizeof info.serialNumber);
        copy_field(k.label, sizeof k.label, info.label, sizeof info.label);
        copy_field(k.manufacturer_id, sizeof k.manufacturer_id, info.manufacturerID, sizeof info.manufacturerID);
        copy_field(k.model, sizeof k.model, info.model, sizeof info.model);
        k.max_pin_len = info.ulMaxPinLen;
        k.min_pin_len = info.ulMinPinLen;
        k.total_memory = info.ulTotalPrivateMemory;
        k.free_memory = info.ulFreePrivateMemory;
        k.hardware_major = info.hardwareVersion.major;
        k.hardware_minor = info.hardwareVersion.minor;
        k.firmware_major = info.firmwareVersion.major;
        k.firmware_minor = info.firmwareVersion.minor;
        // The serial number may fill its field without a terminating zero, so strnlen limits the
        // length. Padding blanks stay in the map key, and lookups must use the same form.
        QString sn =
            QString::fromLatin1(k.serial_number, static_cast<int>(strnlen(k.serial_number, sizeof k.serial_number)));
        g_map_sn_handle.insert(sn, session);
        g_map_session_id.insert(session, slot);
        g_keyinfo.append(k);
    }
    return 0;
}

// Sessions of earlier refreshes that the token list no longer uses are
// closed; the token keeps the session of the newest refresh, so its logon
// state stays.
void TavrikApi::close_unused_sessions()
{
    // erase returns the next element, so the iterator is advanced by hand only when a session is
    // kept.
    for (auto it = open_sessions_.begin(); it != open_sessions_.end();) {
        if (g_map_session_id.contains(*it)) {
            ++it;
            continue;
        }
        if (sC_CloseSession)
            sC_CloseSession(*it);
        it = open_sessions_.erase(it);
    }
}

bool TavrikApi::TokenGetInfo() { return TokenGetSession() != 0; }

// Opens nothing; it reads the state of an existing session. The PIN methods call it first, so a
// dead handle is noticed before any PIN is sent.
int TavrikApi::GetSession(CK_SESSION_HANDLE session, CK_SESSION_INFO& info)
{
    if (!sC_GetSessionInfo)
        return 1;
    return sC_GetSessionInfo(session, &info) == CKR_OK ? 0 : 1;
}

// The result is dropped because the token may well have nobody logged in, which C_Logout reports
// as an error.
void TavrikApi::logout_quietly(CK_SESSION_HANDLE session)
{
    if (sC_Logout)
        sC_Logout(session);
}

int TavrikApi::TokenLogin(CK_SESSION_HANDLE session, const char* pin, unsigned long)
{
    CK_ULONG len = pin ? strlen(pin) : 0;
    CK_SESSION_INFO info;
    if (GetSession(session, info) != 0)
        return 1;
    // While a user is logged in, C_Login answers that fact instead of checking the PIN. Logging
    // out first forces a real check, and also means that a wrong PIN leaves the token logged out.
    logout_quietly(session);
    if (!sC_Login)
        return 2;
    CK_RV rv = sC_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin)), len);
    return rv == CKR_OK ? 0 : 2;
}

void TavrikApi::TokenLogout(CK_SESSION_HANDLE session) { logout_quietly(session); }

int TavrikApi::TokenFindObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* handles,
                               CK_ULONG* found)
{
    // One search returns at most 16 handles; further matches are not reported.
    CK_OBJECT_HANDLE local[16] = {};
    CK_ULONG n = 0;
    if (found)
        *found = 0;
    if (!sC_FindObjectsInit || sC_FindObjectsInit(session, tmpl, count) != CKR_OK)
        return 1;
    // The search is ended even when it failed, since an active one would make the next
    // C_FindObjectsInit on this session fail.
    CK_RV rv = sC_FindObjects ? sC_FindObjects(session, local, 16, &n) : kNotBound;
    if (sC_FindObjectsFinal)
        sC_FindObjectsFinal(session);
    if (rv != CKR_OK)
        return 2;
    if (n > 16)
        n = 16;
    // The whole array is copied whatever n is, so handles needs room for 16 entries even if one
    // match is expected; the entries after the matches are 0.
    if (handles)
        memcpy(handles, local, sizeof local);
    if (found)
        *found = n;
    return n == 0 ? 3 : 0;
}

CK_RV TavrikApi::TokenGetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* tmpl,
                                        CK_ULONG count)
{
    if (!sC_GetAttributeValue)
        return kNotBound;
    return sC_GetAttributeValue(session, object, tmpl, count);
}

CK_RV TavrikApi::TokenChangeUserPin(CK_SESSION_HANDLE session, const char* old_pin, unsigned long old_len,
                                    const char* new_pin, unsigned long new_len)
{
    CK_SESSION_INFO info;
    if (GetSession(session, info) != 0)
        return 1;
    // C_SetPIN changes the PIN of whoever is logged in, so in a security officer's session it
    // would replace the SO PIN instead of the user's.
    if (info.state == CKS_RW_SO_FUNCTIONS)
        return CKR_USER_TYPE_INVALID;
    if (!sC_SetPIN)
        return kNotBound;
    return sC_SetPIN(session, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(old_pin)), old_len,
                     reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(new_pin)), new_len);
}

int TavrikApi::TokenWaitforEevent(CK_SLOT_ID*, CK_FLAGS flags)
{
    if (!sC_WaitForSlotEvent)
        return 1;
    CK_SLOT_ID slot = 0;
    // Without CKF_DONT_BLOCK this waits until a slot event occurs or the module is finalised, so
    // it does not belong on the interface thread.
    CK_RV rv = sC_WaitForSlotEvent(flags, &slot, nullptr);
    if (rv == CKR_NO_EVENT && (flags & CKF_DONT_BLOCK))
        return 3;
    if (rv != CKR_OK)
        return 1;
    if (!sC_GetSlotInfo)
        return 2;
    CK_SLOT_INFO info;
    return sC_GetSlotInfo(slot, &info) == CKR_OK ? 0 : 2;
}

// The buffer must hold 16 bytes, the fixed length requested here.
CK_RV TavrikApi::GetChallenge(CK_SESSION_HANDLE session, unsigned char* buffer16)
{
    if (!sC_GenerateRandom)
        return kNotBound;
    return sC_GenerateRandom(session, buffer16, 16);
}

CK_RV TavrikApi::UnlockUpin(CK_SESSION_HANDLE session, unsigned char* response, unsigned long response_len,
                            const char* new_pin, unsigned long new_len, int keep)
{
    if (!sM_RemoteUnblockPin)
        return kNotBound;
    auto pin = reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(new_pin));
    CK_RV rv = sM_RemoteUnblockPin(session, response, response_len, pin, new_len);
    if (rv != CKR_OK)
        return rv;
    // With keep at 0, a C_SetPIN from the new PIN to itself follows. Result 4 therefore comes
    // after the unblocking has taken effect: the new PIN is already set.
    if (keep)
        return 0;
    if (!sC_SetPIN || sC_SetPIN(session, pin, new_len, pin, new_len) != CKR_OK)
        return 4;
    return 0;
}

int TavrikApi::SoPinUnlockUPin(CK_SESSION_HANDLE session, const char* so_pin, unsigned long so_len, const char* new_pin,
                               unsigned long new_len, int keep)
{
    CK_SESSION_INFO info;
    if (GetSession(session, info) != 0)
        return 1;
    // Without a verified SO PIN nothing is changed.
    if (!so_pin || so_len == 0)
        return 2;
    // C_Login for the security officer fails while a user is logged in. The logout is not undone,
    // so the user has to log in again afterwards.
    if (info.state != CKS_RO_PUBLIC_SESSION && info.state != CKS_RW_PUBLIC_SESSION)
        logout_quietly(session);
    if (!sC_Login ||
        sC_Login(session, CKU_SO, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(so_pin)), so_len) != CKR_OK)
        return 2;
    auto pin = reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(new_pin));
    CK_RV rv = sC_InitPIN ? sC_InitPIN(session, pin, new_len) : kNotBound;
    // Comes before the result is checked, so the security officer is logged out on failure too. It
    // must also precede the C_SetPIN below, which would otherwise act on the SO PIN.
    logout_quietly(session);
    if (rv != CKR_OK)
        return 3;
    if (keep)
        return 0;
    if (!sC_SetPIN || sC_SetPIN(session, pin, new_len, pin, new_len) != CKR_OK)
        return 4;
    return 0;
}

int TavrikApi::ChangeSoPin(CK_SESSION_HANDLE session, const char* old_pin, unsigned long old_len, const char* new_pin,
                           unsigned long new_len)
{
    CK_SESSION_INFO info;
    if (GetSession(session, info) != 0)
        return 1;
    if (!old_pin || old_len == 0)
        return 2;
    if (info.state != CKS_RO_PUBLIC_SESSION && info.state != CKS_RW_PUBLIC_SESSION)
        logout_quietly(session);
    auto old_p = reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(old_pin));
    // This login both verifies the old PIN and makes the following C_SetPIN apply to the SO PIN;
    // in a public session it would address the user PIN.
    if (!sC_Login || sC_Login(session, CKU_SO, old_p, old_len) != CKR_OK)
        return 2;
    CK_RV rv = sC_SetPIN ? sC_SetPIN(session, old_p, old_len,
                                     reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(new_pin)), new_len)
                         : kNotBound;
    logout_quietly(session);
    return rv == CKR_OK ? 0 : 3;
}

// The label reaches the module without a length, so it has to be zero-terminated.
CK_RV TavrikApi::SetKeyName(CK_SESSION_HANDLE session, const char* label, unsigned long)
{
    if (!sM_SetTokenLabel)
        return kNotBound;
    return sM_SetTokenLabel(session, label);
}

// Destroys whatever object the handle names; that it is a certificate is for the caller to ensure.
CK_RV TavrikApi::delete_cert(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object)
{
    if (!sC_DestroyObject)
        return kNotBound;
    return sC_DestroyObject(session, object);
}

CK_RV TavrikApi::reload_obj(CK_SESSION_HANDLE session)
{
    if (!sM_ReloadObjects)
        return kNotBound;
    return sM_ReloadObjects(session);
}

// Works on a slot, not a session; g_map_session_id gives the slot belonging to a session from the
// token list.
CK_RV TavrikApi::get_pin_info(int user_type, CK_SLOT_ID slot, M_USER_INFO& info)
{
    if (!sM_GetUserInfo)
        return kNotBound;
    return sM_GetUserInfo(slot, static_cast<CK_ULONG>(user_type), &info);
}

CK_RV TavrikApi::deleteContainer(CK_SESSION_HANDLE session, const char* name)
{
    if (!sM_DeleteContainer)
        return kNotBound;
    return sM_DeleteContainer(session, name);
}

// After this the session handles in the global maps are dead too, and TokenInitialize is needed
// before the module can be used again.
void TavrikApi::quit_thread()
{
    if (sC_Finalize)
        sC_Finalize(nullptr);
    // The module closed every session.
    open_sessions_.clear();
}
