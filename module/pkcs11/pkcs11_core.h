#pragma once
// The one object behind the exported functions: token and session managers,
// the slot-monitor thread and the logic of every export.
#include <atomic>

#include "base/vq_pkcs11.h"
#include "base/zq_os.h"
#include "pkcs11/pkcs11_session.h"
#include "pkcs11/pkcs11_session_mgr.h"
#include "pkcs11/pkcs11_token_mgr.h"
#include "pkcs11/vq_vendor.h"

class Pkcs11Core {
public:
    Pkcs11Core();
    virtual ~Pkcs11Core();
    Pkcs11Core(const Pkcs11Core&) = delete;
    Pkcs11Core& operator=(const Pkcs11Core&) = delete;

    CK_RV C_Initialize();
    CK_RV C_Finalize();
    CK_RV C_GetSlotList(CK_BBOOL present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count);
    CK_RV C_GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info);
    CK_RV C_GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info);
    CK_RV C_GetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count);
    CK_RV C_GetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info);
    CK_RV C_InitToken(CK_SLOT_ID slot, CK_UTF8CHAR_PTR pin, CK_ULONG pin_len, CK_UTF8CHAR_PTR label);
    CK_RV C_InitPIN(CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR pin, CK_ULONG len);
    CK_RV C_SetPIN(CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR old_pin, CK_ULONG old_len, CK_UTF8CHAR_PTR new_pin,
                   CK_ULONG new_len);
    CK_RV C_OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR app, CK_NOTIFY notify, CK_SESSION_HANDLE_PTR out);
    CK_RV C_CloseSession(CK_SESSION_HANDLE h);
    CK_RV C_CloseAllSessions(CK_SLOT_ID slot);
    CK_RV C_GetSessionInfo(CK_SESSION_HANDLE h, CK_SESSION_INFO_PTR info);
    CK_RV C_Login(CK_SESSION_HANDLE h, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG len);
    CK_RV C_Logout(CK_SESSION_HANDLE h);
    CK_RV C_CreateObject(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count, CK_OBJECT_HANDLE_PTR out);
    CK_RV C_CopyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE obj, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count,
                       CK_OBJECT_HANDLE_PTR out);
    CK_RV C_DestroyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE obj);
    CK_RV C_GetObjectSize(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE obj, CK_ULONG_PTR size);
    CK_RV C_GetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE obj, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count);
    CK_RV C_SetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE obj, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count);
    CK_RV C_FindObjectsInit(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count);
    CK_RV C_FindObjects(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE_PTR out, CK_ULONG max, CK_ULONG_PTR count);
    CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE h);

    CK_RV C_EncryptInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key);
    CK_RV C_Encrypt(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG in_len, CK_BYTE_PTR out, CK_ULONG_PTR out_len);
    CK_RV C_EncryptUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG in_len, CK_BYTE_PTR out, CK_ULONG_PTR out_len);
    CK_RV C_EncryptFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG_PTR out_len);
    CK_RV C_DecryptInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key);
    CK_RV C_Decrypt(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG in_len, CK_BYTE_PTR out, CK_ULONG_PTR out_len);
    CK_RV C_DecryptUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG in_len, CK_BYTE_PTR out, CK_ULONG_PTR out_len);
    CK_RV C_DecryptFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG_PTR out_len);
    CK_RV C_DigestInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m);
    CK_RV C_Digest(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG in_len, CK_BYTE_PTR out, CK_ULONG_PTR out_len);
    CK_RV C_DigestUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG in_len);
    CK_RV C_DigestKey(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE key);
    CK_RV C_DigestFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG_PTR out_len);
    CK_RV C_SignInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key);
    CK_RV C_Sign(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG in_len, CK_BYTE_PTR out, CK_ULONG_PTR out_len);
    CK_RV C_SignUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG in_len);
    CK_RV C_SignFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG_PTR out_len);
    CK_RV C_SignRecover(CK_SESSION_HANDLE h);
    CK_RV C_VerifyInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key);
    CK_RV C_Verify(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR sig, CK_ULONG sig_len);
    CK_RV C_VerifyUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG in_len);
    CK_RV C_VerifyFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR sig, CK_ULONG sig_len);
    CK_RV C_GenerateKey(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count,
                        CK_OBJECT_HANDLE_PTR out);
    CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_ATTRIBUTE_PTR pub_tmpl, CK_ULONG pub_count,
                            CK_ATTRIBUTE_PTR priv_tmpl, CK_ULONG priv_count, CK_OBJECT_HANDLE_PTR pub_out,
                            CK_OBJECT_HANDLE_PTR priv_out);
    CK_RV C_WrapKey(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE wrapping, CK_OBJECT_HANDLE key,
                    CK_BYTE_PTR out, CK_ULONG_PTR out_len);
    CK_RV C_UnwrapKey(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE unwrapping, CK_BYTE_PTR wrapped,
                      CK_ULONG wrapped_len, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count, CK_OBJECT_HANDLE_PTR out);
    CK_RV C_DeriveKey(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE base, CK_ATTRIBUTE_PTR tmpl,
                      CK_ULONG count, CK_OBJECT_HANDLE_PTR out);
    CK_RV C_SeedRandom(CK_SESSION_HANDLE h);
    CK_RV C_GenerateRandom(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG len);
    CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot);

    CK_RV M_GetUserInfo(CK_SLOT_ID slot, CK_ULONG user, M_USER_INFO* info);
    CK_RV M_UnblockUserPin(CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR so_pin, CK_ULONG so_len, CK_UTF8CHAR_PTR pin,
                           CK_ULONG len);
    CK_RV M_RemoteUnblockPin(CK_SESSION_HANDLE h, CK_BYTE_PTR resp, CK_ULONG resp_len, CK_UTF8CHAR_PTR pin,
                             CK_ULONG len);
    CK_RV M_SetTokenLabel(CK_SESSION_HANDLE h, const char* label);
    CK_RV M_FormatToken(CK_SESSION_HANDLE h, CK_TOKEN_INIT_PARAM* param);
    CK_RV M_CreateContainer(CK_SESSION_HANDLE h, const char* name);
    CK_RV M_DeleteContainer(CK_SESSION_HANDLE h, const char* name);
    CK_RV M_EnumContainer(CK_SESSION_HANDLE h, char* buffer, CK_ULONG* len);
    CK_RV M_GetContainerInfo(CK_SESSION_HANDLE h, const char* name, CK_BYTE_PTR unused, CK_ULONG* sign_bits,
                             CK_ULONG* exchange_bits, CK_BYTE* sign_cert, CK_BYTE* exchange_cert);
    CK_RV M_ReloadObjects(CK_SESSION_HANDLE h);
    CK_RV M_GetTokenExtInfo(CK_SLOT_ID slot, CK_VERSION* version);
    CK_RV M_CheckUserLogin(CK_SESSION_HANDLE h);
    CK_RV M_UpdateSessionState(CK_SESSION_HANDLE h);

    // Closes the sessions of a slot whose token goes (the token manager's hook).
    void close_slot_sessions(CK_SLOT_ID slot);
    static void token_removed(pkcs11_token* token, CK_SLOT_ID slot, void* core);
    bool has_monitor() const { return monitor != nullptr; }
    // The end of every export that reaches a token, under the module lock:
    // a token whose card went away during the call is removed with its
    // sessions and its slot queued; a call that failed on it answers
    // CKR_DEVICE_REMOVED.
    CK_RV end_call(CK_RV rv);
    // In a child process right after fork(): forgets the parent's tokens,
    // sessions and monitor without addressing a device or a lock.
    void abandon_after_fork();
    pkcs11_session_mgr& sessions() { return session_mgr; }
    pkcs11_token_mgr& tokens() { return token_mgr; }

private:
    CK_RV lookup(CK_SESSION_HANDLE h, pkcs11_session** s, pkcs11_token** t);
    CK_RV session_object(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE obj, pkcs11_session** s, pkcs11_token** t,
                         pkcs11_object** o);
    // The same for a change of the object: a token object as the card holds
    // it now (the list follows the card first; the object may have gone).
    CK_RV current_object(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE obj, pkcs11_session** s, pkcs11_token** t,
                         pkcs11_object** o);
    // Discovers the tokens when none is held, as the first C_GetSlotList does.
    void discover_tokens();
    // The token of a slot id, discovered first when none is held.
    pkcs11_token* slot_token(CK_SLOT_ID slot);
    void start_monitor_thread();
    void release_monitor_thread();
    static long slot_monitor_thread(void* core);
    void remove_or_release(pkcs11_token* token, pkcs11_object* object);
    CK_SLOT_ID take_changed_slot();

    pkcs11_token_mgr token_mgr;
    pkcs11_session_mgr session_mgr;
    thread_record* monitor;
    std::atomic<unsigned char> finalize_flag;
    std::atomic<int> monitor_running;
};

extern Pkcs11Core g_pkcs11_core;

// Slot ids of C_GetSlotList from the tokens' slot ids in list order: those
// ids for present tokens only, else 0 to 3 and every token id above 3.
CK_ULONG vq_slot_list_ids(CK_BBOOL present, const CK_SLOT_ID* tokens, CK_ULONG count, CK_SLOT_ID* out,
                          CK_ULONG capacity);
