#pragma once
// One object's attributes: typed values with their storage, match and
// copy-out rules, and the flat type-length-value form of a list.
#include "base/pkcs11_node_list.h"
#include "base/vq_pkcs11.h"

class pkcs11_attribute {
public:
    pkcs11_attribute();
    // A refused entry leaves the attribute empty (type 0, no value).
    explicit pkcs11_attribute(const CK_ATTRIBUTE* attr);
    ~pkcs11_attribute();
    pkcs11_attribute(const pkcs11_attribute&) = delete;
    pkcs11_attribute& operator=(const pkcs11_attribute&) = delete;

    // Replaces type and value. CKR_ATTRIBUTE_VALUE_INVALID for a null value
    // with a non-zero length, CKR_HOST_MEMORY when the copy cannot be made;
    // the old contents stay in both cases.
    CK_RV set_attribute(const CK_ATTRIBUTE* attr);

    CK_ATTRIBUTE_TYPE get_type() const { return type; }
    CK_ULONG get_value_len() const { return length; }
    const unsigned char* get_value_ptr() const { return value; }
    CK_ULONG get_tlv_size() const { return length + 8; }

    CK_RV get_value(void* buffer, CK_ULONG* value_len) const;
    // Fresh heap copy of the value (released by free_attributes_ptr).
    CK_RV get_attribute(CK_ATTRIBUTE* out) const;
    bool equal(const CK_ATTRIBUTE* tmpl) const;

    // One TLV record: 4-byte type, 4-byte length, value (host byte order).
    CK_RV serialize(unsigned char* buffer, CK_ULONG* buffer_len) const;
    CK_RV deserialize(const unsigned char* buffer, CK_ULONG* buffer_len);

    bool is_sensitive() const { return is_sensitive(type); }

    static bool is_ULONG_attribute(CK_ATTRIBUTE_TYPE t);
    static bool is_UTF8CHAR_attribute(CK_ATTRIBUTE_TYPE t);
    static bool is_BBOOL_attribute(CK_ATTRIBUTE_TYPE t);
    static bool is_sensitive(CK_ATTRIBUTE_TYPE t);
    // A template entry whose value can be read: a value pointer, or length 0.
    static bool is_valid_entry(const CK_ATTRIBUTE* attr);

private:
    CK_RV store(CK_ATTRIBUTE_TYPE t, const void* data, CK_ULONG len);

    CK_ATTRIBUTE_TYPE type;
    unsigned char* value;
    CK_ULONG length;
};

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
