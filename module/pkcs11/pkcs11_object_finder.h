#pragma once
// The batched search over a token's object list.
#include "base/vq_pkcs11.h"
#include "pkcs11/pkcs11_session_type.h"

class pkcs11_object;
class pkcs11_object_mgr;

// Reads a token object's value from the card before the finder compares it.
// The token supplies it (pkcs11_token::load_object_value).
class pkcs11_object_value_loader {
public:
    virtual ~pkcs11_object_value_loader() {}
    virtual CK_RV load_object_value(pkcs11_object* object) = 0;
};

class pkcs11_object_finder {
public:
    pkcs11_object_finder();
    // A search over the list; with a loader (the token's form) object
    // values are read from the card when a search needs them.
    explicit pkcs11_object_finder(pkcs11_object_mgr* objects, pkcs11_object_value_loader* token = nullptr);
    virtual ~pkcs11_object_finder();
    pkcs11_object_finder(const pkcs11_object_finder&) = delete;
    pkcs11_object_finder& operator=(const pkcs11_object_finder&) = delete;

    CK_RV find_init(const CK_ATTRIBUTE* tmpl, CK_ULONG count);
    CK_RV find(enmSessionType kind, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* handles, CK_ULONG max,
               CK_ULONG* found);
    CK_RV find(CK_OBJECT_HANDLE* handles, CK_ULONG max, CK_ULONG* found);
    CK_RV find_final();

    bool is_finished() const { return finished != 0; }

private:
    CK_RV init_find_template(const CK_ATTRIBUTE* tmpl, CK_ULONG count);
    void free_criteria();
    bool has_search() const { return criteria != nullptr || match_all != 0; }
    // A value that could not be read from the card because the card failed
    // sets *failure; the object is then neither taken nor passed.
    bool matches(pkcs11_object* object, CK_RV* failure);
    CK_RV step(bool checked, enmSessionType kind, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* handles, CK_ULONG limit,
               CK_ULONG* found);

    pkcs11_object_mgr* objects;
    CK_OBJECT_HANDLE position;  // 0: none
    pkcs11_object_value_loader* token;
    CK_ATTRIBUTE* criteria;
    CK_ULONG criteria_count;
    CK_ATTRIBUTE value_entry;
    bool has_value_entry;
    unsigned char finished;
    unsigned char match_all;
};
