#pragma once
// A token's object list with its bulk removals and enumeration, and the
// batched search over such a list.
#include "base/pkcs11_node_list.h"
#include "base/vq_pkcs11.h"
#include "pkcs11/pkcs11_session_type.h"

class pkcs11_object;

class pkcs11_object_mgr {
public:
    pkcs11_object_mgr();
    virtual ~pkcs11_object_mgr();
    pkcs11_object_mgr(const pkcs11_object_mgr&) = delete;
    pkcs11_object_mgr& operator=(const pkcs11_object_mgr&) = delete;

    // The list takes over the object's reference.
    long add_object(pkcs11_object* object);
    pkcs11_object* find_object(CK_OBJECT_HANDLE handle) const;
    int remove_object(pkcs11_object* object);
    // The bulk removals give up the list's reference of each object they
    // remove: an object that an operation still holds stays alive until the
    // operation releases it.
    void remove_all();
    void remove_session_object(CK_SESSION_HANDLE session);
    int remove_private_data_objects();
    int remove_pki_objects();
    // Token objects only: certificates and keys loaded from or stored on the card.
    int remove_token_pki_objects();
    // A token object of the class whose attribute t holds the value, if listed.
    pkcs11_object* find_token_object(CK_OBJECT_CLASS cls, CK_ATTRIBUTE_TYPE t, CK_ULONG value) const;

    unsigned char get_close_session_data_obj() const { return close_session_data; }
    void set_close_session_data_obj(unsigned char flag) { close_session_data = flag; }

    // Exchanges the two lists' objects (the reload of a token's list).
    void swap(pkcs11_object_mgr& other);
    // Moves every object of other whose handle this list does not hold to
    // the end of this list; how many moved.
    int take_unlisted(pkcs11_object_mgr& other);
    // Puts kept (which brings its own reference) in listed's place and gives
    // up the list's reference of listed; 1 when listed is not in the list.
    int replace_object(pkcs11_object* listed, pkcs11_object* kept);

    pkcs11_object* obj_enum_start(pkcs11_object* object);
    pkcs11_object* obj_enum_next();

    long get_count() const { return list.get_count(); }

private:
    typedef bool (*object_pred)(pkcs11_object* object, CK_ULONG arg);
    int remove_if(object_pred pred, CK_ULONG arg);
    void unlink(pkcs11_node* node, pkcs11_node* prev);

    pkcs11_node_list list;
    pkcs11_node* enum_position;
    unsigned char close_session_data;
};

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
    CK_RV step(bool checked, enmSessionType kind, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* handles,
               CK_ULONG limit, CK_ULONG* found);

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
