#pragma once
// One PKCS#11 object: its attributes, handle, class, class verifier,
// reference count and creating session.
#include "base/vq_pkcs11.h"
#include "pkcs11/pkcs11_attribute.h"
#include "pkcs11/pkcs11_attribute_mgr.h"
#include "pkcs11/pkcs11_session_type.h"

class pkcs11_object_verifier;

class pkcs11_object {
public:
    // Process-wide handle counter; every object record takes the next value.
    static CK_OBJECT_HANDLE _base_object_handle;

    pkcs11_object();
    virtual ~pkcs11_object();
    pkcs11_object(const pkcs11_object&) = delete;
    pkcs11_object& operator=(const pkcs11_object&) = delete;

    virtual CK_RV serialize(unsigned char* buffer, CK_ULONG* buffer_len);
    virtual CK_RV deserialize(const unsigned char* buffer, CK_ULONG* buffer_len);

    // ---- making and releasing ----
    // Object of the given class with the caller's template and the class's
    // defaults, one reference. Null for an unknown class or a refused
    // template (an unreadable entry, a CKA_CLASS naming another class).
    static pkcs11_object* create_object(CK_SESSION_HANDLE session, CK_OBJECT_CLASS cls, const CK_ATTRIBUTE* tmpl,
                                        CK_ULONG count);
    // Class from the template's first CKA_CLASS (exactly 8 bytes).
    static pkcs11_object* create_object(CK_SESSION_HANDLE session, const CK_ATTRIBUTE* tmpl, CK_ULONG count);
    // Bare object: exactly the template's entries, no class, no verifier,
    // no reference; the maker deletes it.
    static pkcs11_object* create_object(const CK_ATTRIBUTE* tmpl, CK_ULONG count);
    static pkcs11_object* generate_object(CK_SESSION_HANDLE session, enmSessionType kind, CK_OBJECT_CLASS cls,
                                          CK_MECHANISM_TYPE mechanism, const CK_ATTRIBUTE* tmpl, CK_ULONG count,
                                          CK_RV* rv);
    // Copy of every attribute with one reference, bound to the given
    // creating session (0: none). The card placement is not copied: the
    // file name goes, the file and key indexes become unassigned.
    pkcs11_object* clone(CK_SESSION_HANDLE creating_session = 0);
    // Gives up one reference; deletes the object at zero.
    static void destroy_object(pkcs11_object* object);
    // Takes one more reference (an operation that keeps using the object).
    void add_reference() { ++reference_count; }
    CK_ULONG get_reference_count() const { return reference_count; }

    // ---- attributes without access checks ----
    CK_RV set_attribute(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG len);
    CK_RV set_attribute(const CK_ATTRIBUTE* tmpl, CK_ULONG count);
    CK_RV get_attribute(CK_ATTRIBUTE_TYPE type, void* buffer, CK_ULONG size) const;
    CK_RV get_attribute(CK_ATTRIBUTE* tmpl, CK_ULONG count) const;
    CK_RV get_attribute2(CK_ATTRIBUTE_TYPE type, void* buffer, CK_ULONG* len) const;
    CK_RV get_object_ckaId(void* buffer, CK_ULONG* len) const;
    bool has_attribute(CK_ATTRIBUTE_TYPE type) const;
    void remove_attribute(CK_ATTRIBUTE_TYPE type);
    const pkcs11_attribute_mgr& get_attribute_mgr() const { return attributes; }

    // One-byte read: present and at most one byte long (empty reads as 0).
    bool read_byte(CK_ATTRIBUTE_TYPE type, CK_BYTE* out) const;
    // CK_ULONG read: present and at most 8 bytes long, widened with zeros.
    bool read_ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG* out) const;

    CK_OBJECT_CLASS get_class();
    static CK_OBJECT_CLASS get_class(const CK_ATTRIBUTE* tmpl, CK_ULONG count);
    CK_KEY_TYPE get_key_type() const;
    static CK_KEY_TYPE get_key_type(const CK_ATTRIBUTE* tmpl, CK_ULONG count);

    bool is_token_object() const { return flag(CKA_TOKEN); }
    bool is_private() const { return flag(CKA_PRIVATE); }
    bool is_local() const { return flag(CKA_LOCAL); }
    bool is_extractable() const { return flag(CKA_EXTRACTABLE); }
    bool is_support_wrapping() const { return flag(CKA_WRAP); }
    bool is_support_unwrapping() const { return flag(CKA_UNWRAP); }

    CK_ULONG get_key_spec() const;
    CK_RV update_key_spec();
    CK_RV get_rsa_key_size(CK_ULONG* bits) const;
    CK_RV check_key_attribute_as_expect(CK_ATTRIBUTE_TYPE type, const void* expected, CK_ULONG len) const;

    CK_OBJECT_HANDLE get_object_handle() const { return object_handle; }
    CK_SESSION_HANDLE get_create_session() const { return create_session; }
    void set_create_session(CK_SESSION_HANDLE session) { create_session = session; }
    CK_ULONG get_object_size() const { return attributes.get_attributes_size(); }
    CK_RV configure_sensitive_attr();
    bool require_to_load();
    bool require_to_update_value(const CK_ATTRIBUTE* tmpl, CK_ULONG count);

    // Every attribute of other is held here with the same value.
    bool holds_attributes_of(const pkcs11_object* other) const;
    // Replaces every attribute with a copy of other's (a record read again
    // from the card); the handle and references stay.
    CK_RV take_attributes_of(const pkcs11_object* other);
    // Forgets a value read from the card (read again when it is needed).
    void forget_loaded_value() { attributes.remove_attribute(CKA_VALUE); }

    // ---- access-checked operations ----
    bool is_change_allowed(enmSessionType kind) const;
    // Why a session of this kind may not make or change the object: a
    // private object without the user's login, else the session's kind.
    CK_RV change_refused_rv(enmSessionType kind) const;
    bool is_access_allowed(enmSessionType kind) const;
    bool is_sensitive() const;
    CK_RV get_attribute(enmSessionType kind, CK_ATTRIBUTE* tmpl, CK_ULONG count) const;
    CK_RV set_attribute(enmSessionType kind, const CK_ATTRIBUTE* tmpl, CK_ULONG count);
    CK_RV check_create_template(const CK_ATTRIBUTE* tmpl, CK_ULONG count);
    CK_RV check_copy_template(const CK_ATTRIBUTE* tmpl, CK_ULONG count);
    CK_RV check_generate_template(const CK_ATTRIBUTE* tmpl, CK_ULONG count);
    CK_RV check_unwrap_template(const CK_ATTRIBUTE* tmpl, CK_ULONG count);
    bool is_match(const CK_ATTRIBUTE* tmpl, CK_ULONG count) const;
    // 1 public session, 2 private session, 3 public token, 4 private token.
    int get_object_type() const;

    pkcs11_object_verifier* get_verifier() const { return verifier; }

private:
    bool flag(CK_ATTRIBUTE_TYPE type) const;
    bool make_verifier(CK_OBJECT_CLASS cls);
    CK_RV init_default_template();

    CK_OBJECT_CLASS object_class;
    pkcs11_attribute_mgr attributes;
    pkcs11_object_verifier* verifier;
    CK_OBJECT_HANDLE object_handle;
    CK_ULONG reference_count;
    CK_SESSION_HANDLE create_session;
};
