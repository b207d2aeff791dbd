#pragma once
// One attribute: a typed value with its storage, match and copy-out rules
// and its type-length-value record.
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
