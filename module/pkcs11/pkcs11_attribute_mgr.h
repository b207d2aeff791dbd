#pragma once
// One object's attributes, and the flat type-length-value form of the list.
#include "base/pkcs11_node_list.h"
#include "base/vq_pkcs11.h"
#include "pkcs11/pkcs11_attribute.h"

class pkcs11_attribute_mgr {
public:
    pkcs11_attribute_mgr();
    virtual ~pkcs11_attribute_mgr();
    pkcs11_attribute_mgr(const pkcs11_attribute_mgr&) = delete;
    pkcs11_attribute_mgr& operator=(const pkcs11_attribute_mgr&) = delete;

    pkcs11_attribute* find_attribute(CK_ATTRIBUTE_TYPE t) const;
    // Stores the entry, replacing an attribute of the same type in place.
    // Null when the entry is refused (see pkcs11_attribute::set_attribute).
    pkcs11_attribute* create_attribute(const CK_ATTRIBUTE* attr);
    void remove_attribute(CK_ATTRIBUTE_TYPE t);
    void remove_all();
    CK_ULONG get_count() const;
    CK_ULONG get_attributes_size() const;

    CK_ULONG get_all_attributes(CK_ATTRIBUTE**& out) const;
    static CK_RV free_attributes_ptr(CK_ATTRIBUTE** attrs, CK_ULONG count);

    // Copy-out of one entry, and of a whole template (the last failing
    // entry's error, else CKR_OK).
    CK_RV get_attribute_value(CK_ATTRIBUTE* entry) const;
    CK_RV get_attribute_value(CK_ATTRIBUTE* tmpl, CK_ULONG count) const;

    // Attributes in list order for iteration by the object layer.
    pkcs11_node* get_head() const { return list.get_head(); }

    CK_RV serialize(unsigned char* buffer, CK_ULONG* buffer_len) const;
    // Appends every record read; a failing record ends the read and keeps
    // the records before it.
    CK_RV deserialize(const unsigned char* buffer, CK_ULONG* buffer_len);

private:
    pkcs11_node_list list;
};
