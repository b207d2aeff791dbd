#pragma once
#include <vector>
// The list of open sessions.
#include "base/pkcs11_node_list.h"
#include "base/vq_pkcs11.h"

class pkcs11_session;
class pkcs11_token;

class pkcs11_session_mgr {
public:
    pkcs11_session_mgr() {}
    virtual ~pkcs11_session_mgr();
    pkcs11_session_mgr(const pkcs11_session_mgr&) = delete;
    pkcs11_session_mgr& operator=(const pkcs11_session_mgr&) = delete;

    pkcs11_session* create_session(CK_SLOT_ID slot, CK_VOID_PTR application, CK_NOTIFY notify);
    pkcs11_session* get_session(CK_SESSION_HANDLE handle) const;
    CK_RV close_session(CK_SESSION_HANDLE handle);
    CK_RV remove_session(CK_SESSION_HANDLE handle);
    pkcs11_session* get_first_session_by_slot(CK_SLOT_ID slot) const;
    CK_RV sync_all_sessions_state(pkcs11_session* session, CK_ULONG user_type);
    CK_RV validate_open_session(pkcs11_token* token, CK_FLAGS flags) const;
    CK_ULONG get_session_num_by_state(CK_SLOT_ID slot, CK_STATE state) const;
    // Closes every session on the slot id; the token is not addressed.
    CK_RV close_all_sessions(CK_SLOT_ID slot);
    void clear();
    // Empties the list without closing or freeing a session; the sessions go to keep.
    void abandon_all(std::vector<void*>& keep);
    long get_count() const { return sessions.get_count(); }

private:
    pkcs11_node_list sessions;
};
