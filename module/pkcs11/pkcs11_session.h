/*
 * Declares a session: the caller's flags, its login state, one search and up to three running key
 * operations. An operation is prepared by an init call, then served either by one single-step call
 * or by updates ending in a final call. Five init calls share three context places, so a session
 * cannot hold a separate context for each kind at once. Token-bound work receives the token as an
 * argument, because the session itself stores only a slot id.
 */
#pragma once
// A PKCS#11 session: state, search and the three operation places.
#include "base/vq_pkcs11.h"
#include "pkcs11/pkcs11_key_ctx.h"
#include "pkcs11/pkcs11_session_type.h"

class pkcs11_object;
class pkcs11_object_finder;
class pkcs11_object_value_loader;
class pkcs11_token;

class pkcs11_session {
public:
    // Process-wide handle counter; starts at 1000 and only grows.
    static CK_SESSION_HANDLE _base_sesstion_handle;

    pkcs11_session(CK_SLOT_ID slot, CK_VOID_PTR application, CK_NOTIFY notify);
    virtual ~pkcs11_session();
    // Copying is deleted because the members include raw pointers to a search, a loader and three
    // contexts; a copy would refer to the same ones.
    pkcs11_session(const pkcs11_session&) = delete;
    pkcs11_session& operator=(const pkcs11_session&) = delete;

    CK_RV open(CK_FLAGS flags, CK_ULONG user_type);
    CK_RV update_session_state(CK_ULONG user_type);
    void set_user_state();
    CK_RV get_session_info(CK_SESSION_INFO* info) const;
    enmSessionType get_session_type() const;
    // Read-only is simply the absence of CKF_RW_SESSION; PKCS#11 has no flag of its own for it.
    bool is_readonly() const { return (flags & CKF_RW_SESSION) == 0; }
    bool is_loggedin() const;
    // Does no work and cannot fail. The session manager calls it just before it unlists and
    // deletes the session.
    CK_RV close() { return CKR_OK; }

    CK_SESSION_HANDLE get_handle() const { return handle; }
    CK_SLOT_ID get_slot_id() const { return slot_id; }
    CK_STATE get_state() const { return state; }
    CK_FLAGS get_flags() const { return flags; }
    // The pointer doubles as the search state: non-null means a search is running.
    bool has_search() const { return search != nullptr; }

    CK_RV encrypt_init(CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key, pkcs11_token* token);
    CK_RV decrypt_init(CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key, pkcs11_token* token);
    CK_RV sign_init(CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key, pkcs11_token* token);
    CK_RV verify_init(CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key, pkcs11_token* token);
    CK_RV digest_init(CK_MECHANISM* mechanism, pkcs11_token* token);

    CK_RV encrypt(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len);
    CK_RV decrypt(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len);
    CK_RV digest(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len);
    CK_RV sign(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len);
    // The signature is an input here, so its length goes by value and there is no buffer to size.
    CK_RV verify(const CK_BYTE* data, CK_ULONG data_len, const CK_BYTE* sig, CK_ULONG sig_len);

    CK_RV encrypt_update(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len);
    CK_RV decrypt_update(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len);
    // Digest, sign and verify updates have no output parameters: they only take in data, and the
    // result comes from the matching final call.
    CK_RV digest_update(const CK_BYTE* in, CK_ULONG in_len);
    CK_RV sign_update(const CK_BYTE* in, CK_ULONG in_len);
    CK_RV verify_update(const CK_BYTE* in, CK_ULONG in_len);

    CK_RV encrypt_final(CK_BYTE* out, CK_ULONG* out_len);
    CK_RV decrypt_final(CK_BYTE* out, CK_ULONG* out_len);
    CK_RV digest_final(CK_BYTE* out, CK_ULONG* out_len);
    CK_RV sign_final(CK_BYTE* out, CK_ULONG* out_len);
    CK_RV verify_final(const CK_BYTE* sig, CK_ULONG sig_len);

    CK_RV digest_key(pkcs11_object* key);

    CK_RV generate_key(CK_MECHANISM* mechanism, pkcs11_object* object, pkcs11_token* token);
    CK_RV generate_key_pair(CK_MECHANISM* mechanism, pkcs11_object* public_key, pkcs11_object* private_key,
                            pkcs11_token* token);
    CK_RV wrap_key(CK_MECHANISM* mechanism, CK_OBJECT_HANDLE wrapping_key, CK_OBJECT_HANDLE key, CK_BYTE* out,
                   CK_ULONG* out_len, pkcs11_token* token);
    CK_RV unwrap_key(CK_MECHANISM* mechanism, CK_OBJECT_HANDLE unwrapping_key, const CK_BYTE* wrapped,
                     CK_ULONG wrapped_len, CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* out,
                     pkcs11_token* token);
    CK_RV derive_key(CK_MECHANISM* mechanism, CK_OBJECT_HANDLE base_key, CK_ATTRIBUTE* tmpl, CK_ULONG count,
                     CK_OBJECT_HANDLE* out, pkcs11_token* token);

    // PKCS#11 order: init fixes the template, find_objects is repeated until it yields a count of
    // 0, and the final call ends the search.
    CK_RV find_objects_init(CK_ATTRIBUTE* tmpl, CK_ULONG count, pkcs11_token* token);
    CK_RV find_objects(CK_OBJECT_HANDLE* handles, CK_ULONG max, CK_ULONG* count);
    CK_RV find_object_finals();

private:
    enum place_id { DIGEST_PLACE, CIPHER_PLACE, SIGN_PLACE };
    // Returns a reference to the context pointer, so a caller can set or clear the member itself
    // through it.
    pkcs11_key_ctx*& place(place_id id);
    // The pointer to member selects the context's own init step, which lets one routine serve
    // several kinds of operation that differ in place and usage attribute.
    CK_RV key_op_init(place_id id, CK_ATTRIBUTE_TYPE usage, bool check_mechanism, CK_MECHANISM* mechanism,
                      CK_OBJECT_HANDLE key, pkcs11_token* token, CK_RV (pkcs11_key_ctx::*init)());
    // Ends the operation of a place: the context leaves the key manager and goes.
    void end_operation(place_id id);
    // Completion rule: a length query and CKR_BUFFER_TOO_SMALL keep the operation.
    CK_RV complete(place_id id, CK_RV rv, const void* out);
    void drop_context(pkcs11_key_ctx* ctx);

    CK_VOID_PTR application;
    CK_NOTIFY notify;
    CK_STATE state;
    CK_FLAGS flags;
    CK_SESSION_HANDLE handle;
    CK_SLOT_ID slot_id;
    pkcs11_object_finder* search;
    pkcs11_object_value_loader* loader;
    // Held by value, so it lives exactly as long as the session.
    pkcs11_key_manager key_manager;
    pkcs11_key_ctx* digest_ctx;
    pkcs11_key_ctx* cipher_ctx;
    pkcs11_key_ctx* sign_ctx;
};
