/*
 * Keeps the open sessions in one list and owns them: a session is created into the list and
 * deleted when it leaves, except in abandon_all, which hands the pointers on. Lookups walk the
 * list by handle or slot id. The manager does not update the token's session counts, so closing
 * here and counting there are separate steps.
 */
#include "pkcs11/pkcs11_session_mgr.h"

#include "pkcs11/pkcs11_session.h"
#include "pkcs11/pkcs11_token.h"

pkcs11_session_mgr::~pkcs11_session_mgr() { clear(); }

pkcs11_session* pkcs11_session_mgr::create_session(CK_SLOT_ID slot, CK_VOID_PTR app, CK_NOTIFY cb)
{
    pkcs11_session* s = new pkcs11_session(slot, app, cb);
    sessions.add(s);
    return s;
}

pkcs11_session* pkcs11_session_mgr::get_session(CK_SESSION_HANDLE h) const
{
    for (pkcs11_node* n = sessions.get_head(); n; n = n->next) {
        pkcs11_session* s = static_cast<pkcs11_session*>(n->data);
        if (s->get_handle() == h)
            return s;
    }
    return nullptr;
}

CK_RV pkcs11_session_mgr::close_session(CK_SESSION_HANDLE h)
{
    pkcs11_session* s = get_session(h);
    // An unknown handle counts as already closed, so a repeated close also returns CKR_OK.
    if (!s)
        return CKR_OK;
    s->close();
    // Unlisted before it is deleted, so the list does not keep a pointer to freed memory.
    sessions.remove(s);
    delete s;
    return CKR_OK;
}

// Like close_session, but without calling close() on the session.
CK_RV pkcs11_session_mgr::remove_session(CK_SESSION_HANDLE h)
{
    pkcs11_session* s = get_session(h);
    if (s) {
        sessions.remove(s);
        delete s;
    }
    return CKR_OK;
}

pkcs11_session* pkcs11_session_mgr::get_first_session_by_slot(CK_SLOT_ID slot) const
{
    for (pkcs11_node* n = sessions.get_head(); n; n = n->next) {
        pkcs11_session* s = static_cast<pkcs11_session*>(n->data);
        if (s->get_slot_id() == slot)
            return s;
    }
    return nullptr;
}

CK_RV pkcs11_session_mgr::sync_all_sessions_state(pkcs11_session* session, CK_ULONG user_type)
{
    if (!session)
        return CKR_OK;
    CK_SLOT_ID slot = session->get_slot_id();
    // Login state is shared by the sessions of a slot, so the given session and its neighbours on
    // that slot are all updated.
    for (pkcs11_node* n = sessions.get_head(); n; n = n->next) {
        pkcs11_session* s = static_cast<pkcs11_session*>(n->data);
        if (s->get_slot_id() == slot)
            s->update_session_state(user_type);
    }
    return CKR_OK;
}

CK_RV pkcs11_session_mgr::validate_open_session(pkcs11_token* token, CK_FLAGS flags) const
{
    if (!(flags & CKF_SERIAL_SESSION))
        return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    // Only a read-only session can clash with a security officer login, so read-write requests
    // pass before the token is looked at.
    if (flags & CKF_RW_SESSION)
        return CKR_OK;
    if (!token)
        return CKR_OK;
    CK_SLOT_ID slot = token->get_slot_id();
    if (get_session_num_by_state(slot, CKS_RW_SO_FUNCTIONS) > 0)
        return CKR_SESSION_READ_WRITE_SO_EXISTS;
    return CKR_OK;
}

CK_ULONG pkcs11_session_mgr::get_session_num_by_state(CK_SLOT_ID slot, CK_STATE state) const
{
    CK_ULONG c = 0;
    for (pkcs11_node* n = sessions.get_head(); n; n = n->next) {
        pkcs11_session* s = static_cast<pkcs11_session*>(n->data);
        if (s->get_slot_id() == slot && s->get_state() == state)
            ++c;
    }
    return c;
}

CK_RV pkcs11_session_mgr::close_all_sessions(CK_SLOT_ID slot)
{
    // Looks up the first match afresh each round, since close_session removes the node that a
    // running walk would stand on.
    while (pkcs11_session* s = get_first_session_by_slot(slot))
        close_session(s->get_handle());
    return CKR_OK;
}

void pkcs11_session_mgr::abandon_all(std::vector<void*>& keep)
{
    for (pkcs11_node* n = sessions.get_head(); n; n = n->next)
        keep.push_back(n->data);
    sessions.remove_all();
}

void pkcs11_session_mgr::clear()
{
    // Restarts from the head each time because the current node has just been removed.
    while (pkcs11_node* n = sessions.get_head()) {
        pkcs11_session* s = static_cast<pkcs11_session*>(n->data);
        sessions.remove(s);
        delete s;
    }
}
