#pragma once
// A token's object list with its bulk removals and enumeration.
#include "base/pkcs11_node_list.h"
#include "base/vq_pkcs11.h"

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
