/*
 * Holds one attribute value in a private heap copy and converts it to and from templates and flat
 * records. Template entries and parsed records both go through store(), which normalises integer
 * types to one width, so the matching and copy-out code can rely on that form. The static type
 * predicates steer this: the integer list decides both how a value is stored and how it is
 * compared, and the text list relaxes matching for a terminator.
 */
#include "pkcs11/pkcs11_attribute.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/zq_wipe.h"
#include "pkcs11/vq_vendor.h"

namespace {

const CK_ULONG kUlongSize = sizeof(CK_ULONG);
// Four bytes of type and four of length; get_tlv_size() in the header adds the same 8, and the two
// must stay equal because callers size buffers with it.
const CK_ULONG kTlvHeader = 8;

// memcpy rather than a cast, because a record can start at any byte offset once values of odd
// length precede it.
void put_u32(unsigned char* p, uint32_t v) { std::memcpy(p, &v, 4); }
uint32_t get_u32(const unsigned char* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

}  // namespace

pkcs11_attribute::pkcs11_attribute() : type(0), value(nullptr), length(0) {}

pkcs11_attribute::pkcs11_attribute(const CK_ATTRIBUTE* attr) : type(0), value(nullptr), length(0)
{
    set_attribute(attr);
}

// Values may be keys: wiped before their memory goes back.
pkcs11_attribute::~pkcs11_attribute() { zq_wipe_free(value, length); }

bool pkcs11_attribute::is_valid_entry(const CK_ATTRIBUTE* attr)
{
    return attr && (attr->pValue || attr->ulValueLen == 0);
}

CK_RV pkcs11_attribute::set_attribute(const CK_ATTRIBUTE* attr)
{
    if (!is_valid_entry(attr))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    return store(attr->type, attr->pValue, attr->ulValueLen);
}

// Builds the new copy completely before touching the members. A failed allocation therefore leaves
// the old value in place, and data may even point into the current value.
CK_RV pkcs11_attribute::store(CK_ATTRIBUTE_TYPE t, const void* data, CK_ULONG len)
{
    unsigned char* copy = nullptr;
    CK_ULONG stored;
    if (is_ULONG_attribute(t)) {
        // Always the module's CK_ULONG: widened with zeros or cut to 8 bytes.
        copy = static_cast<unsigned char*>(std::calloc(1, kUlongSize));
        if (!copy)
            return CKR_HOST_MEMORY;
        // On a little-endian host the four bytes 10 00 00 00 fill the low half and keep the value
        // 16; an empty entry is stored as 0.
        if (data && len)
            std::memcpy(copy, data, len < kUlongSize ? len : kUlongSize);
        stored = kUlongSize;
    } else {
        if (len) {
            copy = static_cast<unsigned char*>(std::malloc(len));
            if (!copy)
                return CKR_HOST_MEMORY;
            std::memcpy(copy, data, len);
        }
        stored = len;
    }
    // Released only now that nothing can fail any more; length still has to be the old one here,
    // as it tells how much to wipe.
    zq_wipe_free(value, length);
    type = t;
    value = copy;
    length = stored;
    return CKR_OK;
}

CK_RV pkcs11_attribute::get_value(void* buffer, CK_ULONG* value_len) const
{
    if (!value_len)
        return CKR_ARGUMENTS_BAD;
    // A short buffer receives no partial data, and the length is set to the unavailable marker
    // instead of the size needed.
    if (*value_len < length) {
        *value_len = CK_UNAVAILABLE_INFORMATION;
        return CKR_BUFFER_TOO_SMALL;
    }
    if (length) {
        if (!buffer)
            return CKR_ARGUMENTS_BAD;
        std::memcpy(buffer, value, length);
    }
    *value_len = length;
    return CKR_OK;
}

// On success the caller owns the copy in pValue; on failure out is left untouched.
CK_RV pkcs11_attribute::get_attribute(CK_ATTRIBUTE* out) const
{
    if (!out)
        return CKR_ARGUMENTS_BAD;
    // At least one byte so that an empty value still has a distinct block.
    void* copy = std::malloc(length ? length : 1);
    if (!copy)
        return CKR_HOST_MEMORY;
    if (length)
        std::memcpy(copy, value, length);
    out->type = type;
    out->pValue = copy;
    out->ulValueLen = length;
    return CKR_OK;
}

bool pkcs11_attribute::equal(const CK_ATTRIBUTE* tmpl) const
{
    if (!tmpl || tmpl->type != type)
        return false;
    // Comparing four bytes lets a 4-byte template integer match the wider stored form.
    if (is_ULONG_attribute(type)) {
        // Low 32 bits of both; a short template value counts as widened with
        // zeros, never read past its length.
        if (!tmpl->pValue)
            return false;
        unsigned char mine[4] = {0, 0, 0, 0};
        unsigned char theirs[4] = {0, 0, 0, 0};
        if (length)
            std::memcpy(mine, value, length < 4 ? length : 4);
        if (tmpl->ulValueLen)
            std::memcpy(theirs, tmpl->pValue, tmpl->ulValueLen < 4 ? tmpl->ulValueLen : 4);
        return std::memcmp(mine, theirs, 4) == 0;
    }
    if (!is_valid_entry(tmpl))
        return false;
    // The marker is excluded because it is the largest CK_ULONG: adding 1 would wrap to 0 and
    // match an empty stored value. Normal case: stored "abc" with terminator has length 4 and
    // matches a template "abc" of length 3.
    if (is_UTF8CHAR_attribute(type) && tmpl->ulValueLen != CK_UNAVAILABLE_INFORMATION &&
        length == tmpl->ulValueLen + 1) {
        // A stored text with its terminator matches the text without it; the
        // extra stored byte must be that terminator.
        if (value[tmpl->ulValueLen] == '\0' &&
            (tmpl->ulValueLen == 0 || std::strncmp(reinterpret_cast<const char*>(value),
                                                   static_cast<const char*>(tmpl->pValue), tmpl->ulValueLen) == 0))
            return true;
    }
    if (length != tmpl->ulValueLen)
        return false;
    return length == 0 || std::memcmp(value, tmpl->pValue, length) == 0;
}

CK_RV pkcs11_attribute::serialize(unsigned char* buffer, CK_ULONG* buffer_len) const
{
    if (!buffer_len)
        return CKR_ARGUMENTS_BAD;
    // The record's length field has 32 bits, so a longer value would be cut there.
    if (length > 0xFFFFFFFFUL)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    CK_ULONG need = length + kTlvHeader;
    // A null buffer works as a size query, though it still returns CKR_DATA_LEN_RANGE: a 16-byte
    // value reports 24.
    if (!buffer || *buffer_len < need) {
        *buffer_len = need;
        return CKR_DATA_LEN_RANGE;
    }
    put_u32(buffer, static_cast<uint32_t>(type));
    put_u32(buffer + 4, static_cast<uint32_t>(length));
    if (length)
        std::memcpy(buffer + kTlvHeader, value, length);
    *buffer_len = need;
    return CKR_OK;
}

// On entry buffer_len is the number of bytes available, on success the number this record used.
// Any failure leaves both it and the attribute as they were.
CK_RV pkcs11_attribute::deserialize(const unsigned char* buffer, CK_ULONG* buffer_len)
{
    if (!buffer_len)
        return CKR_ARGUMENTS_BAD;
    CK_ULONG avail = *buffer_len;
    if (!buffer || avail < kTlvHeader)
        return CKR_DATA_LEN_RANGE;
    CK_ULONG t = get_u32(buffer);
    CK_ULONG n = get_u32(buffer + 4);
    // Compared against what remains after the header, so no sum can wrap.
    if (n > avail - kTlvHeader)
        return CKR_DATA_LEN_RANGE;
    // store() may change the length, for example a 4-byte integer record becomes a full CK_ULONG.
    // The consumed size is therefore taken from n and not from the member.
    CK_RV rv = store(t, buffer + kTlvHeader, n);
    if (rv != CKR_OK)
        return rv;
    *buffer_len = kTlvHeader + n;
    return CKR_OK;
}

// Adding a type here changes its stored length, its record size and how equal() treats it, all at
// once.
bool pkcs11_attribute::is_ULONG_attribute(CK_ATTRIBUTE_TYPE t)
{
    switch (t) {
    case CKA_CLASS:
    case CKA_CERTIFICATE_TYPE:
    case CKA_CERTIFICATE_CATEGORY:
    case CKA_JAVA_MIDP_SECURITY_DOMAIN:
    case CKA_KEY_TYPE:
    case CKA_MODULUS_BITS:
    case CKA_PRIME_BITS:
    case CKA_SUB_PRIME_BITS:
    case CKA_VALUE_BITS:
    case CKA_VALUE_LEN:
    case CKA_KEY_GEN_MECHANISM:
    case CKA_MECHANISM_TYPE:
    case CKA_KEY_SPEC: return true;
    default: return false;
    }
}

bool pkcs11_attribute::is_BBOOL_attribute(CK_ATTRIBUTE_TYPE t)
{
    switch (t) {
    case CKA_TOKEN:
    case CKA_PRIVATE:
    case CKA_TRUSTED:
    case CKA_SENSITIVE:
    case CKA_ENCRYPT:
    case CKA_DECRYPT:
    case CKA_WRAP:
    case CKA_UNWRAP:
    case CKA_SIGN:
    case CKA_SIGN_RECOVER:
    case CKA_VERIFY:
    case CKA_VERIFY_RECOVER:
    case CKA_DERIVE:
    case CKA_EXTRACTABLE:
    case CKA_LOCAL:
    case CKA_NEVER_EXTRACTABLE:
    case CKA_ALWAYS_SENSITIVE:
    case CKA_MODIFIABLE:
    case CKA_COPYABLE:
    case CKA_DESTROYABLE:
    case CKA_ALWAYS_AUTHENTICATE:
    case CKA_WRAP_WITH_TRUSTED: return true;
    default: return false;
    }
}

bool pkcs11_attribute::is_UTF8CHAR_attribute(CK_ATTRIBUTE_TYPE t) { return t == CKA_LABEL || t == CKA_APPLICATION; }

// Judges by type alone: CKA_VALUE counts as sensitive even where the object is a certificate, so
// the object's class has to be weighed by the caller.
bool pkcs11_attribute::is_sensitive(CK_ATTRIBUTE_TYPE t)
{
    switch (t) {
    case CKA_VALUE:
    case CKA_PRIVATE_EXPONENT:
    case CKA_PRIME_1:
    case CKA_PRIME_2:
    case CKA_EXPONENT_1:
    case CKA_EXPONENT_2:
    case CKA_COEFFICIENT: return true;
    default: return false;
    }
}
