#include "pkcs11/storage_records.h"

#include <stdio.h>
#include <string.h>

#include "pkcs11/pkcs11_object.h"
#include "pkcs11/vq_vendor.h"

const char DATAOBJ_INDEX_NAME[] = "ObjFileIdx";
const char SECRET_FILE_NAME[] = "keyObjects";
const uint8_t OID_P256[10] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
const uint8_t OID_P521[7] = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23};

namespace {

bool flag_of(const pkcs11_object* o, CK_ATTRIBUTE_TYPE t, bool absent)
{
    CK_BYTE b = 0;
    if (!o->has_attribute(t))
        return absent;
    return o->read_byte(t, &b) && b != 0;
}

CK_RV set_bool(pkcs11_object* o, CK_ATTRIBUTE_TYPE t, bool v)
{
    CK_BBOOL b = v ? CK_TRUE : CK_FALSE;
    return o->set_attribute(t, &b, 1);
}

CK_RV set_ulong(pkcs11_object* o, CK_ATTRIBUTE_TYPE t, CK_ULONG v) { return o->set_attribute(t, &v, sizeof v); }

// Reads a byte-string attribute of at most cap bytes. 0 absent, -1 too
// long, else 1 with *len set.
int read_bytes(const pkcs11_object* o, CK_ATTRIBUTE_TYPE t, void* out, size_t cap, size_t* len)
{
    CK_ULONG n = 0;
    if (o->get_attribute2(t, nullptr, &n) != CKR_OK)
        return 0;
    if (n > cap)
        return -1;
    CK_ULONG m = (CK_ULONG)cap;
    if (n && o->get_attribute2(t, out, &m) != CKR_OK)
        return -1;
    *len = n;
    return 1;
}

// Label of at most 256 bytes stored as its first max bytes.
CK_RV label_into(const pkcs11_object* o, uint8_t* field, uint8_t* len_field, size_t field_size, size_t max,
                 bool required)
{
    uint8_t buf[256];
    size_t n = 0;
    int r = read_bytes(o, CKA_LABEL, buf, sizeof buf, &n);
    if (r < 0)
        return CKR_BUFFER_TOO_SMALL;
    if (r == 0) {
        if (required)
            return CKR_ATTRIBUTE_TYPE_INVALID;
        n = 0;
    }
    if (n > max)
        n = max;
    memset(field, 0, field_size);
    memcpy(field, buf, n);
    *len_field = (uint8_t)n;
    return CKR_OK;
}

CK_RV set_label_from(pkcs11_object* o, const uint8_t* field, size_t field_size, uint8_t len)
{
    size_t n = len;
    if (n > field_size)
        n = field_size;
    if (n > RECORD_LABEL_MAX)
        n = RECORD_LABEL_MAX;
    return o->set_attribute(CKA_LABEL, field, (CK_ULONG)n);
}

struct bit_map {
    CK_ATTRIBUTE_TYPE type;
    unsigned bit;
};

const bit_map kPubBits[] = {{CKA_PRIVATE, 0},        {CKA_DERIVE, 2}, {CKA_ENCRYPT, 4}, {CKA_VERIFY, 5},
                            {CKA_VERIFY_RECOVER, 6}, {CKA_WRAP, 7},   {CKA_TRUSTED, 8}};
const bit_map kPriBits[] = {{CKA_PRIVATE, 0},
                            {CKA_MODIFIABLE, 1},
                            {CKA_DERIVE, 2},
                            {CKA_SENSITIVE, 3},
                            {CKA_DECRYPT, 4},
                            {CKA_SIGN, 5},
                            {CKA_SIGN_RECOVER, 6},
                            {CKA_UNWRAP, 7},
                            {CKA_EXTRACTABLE, 8},
                            {CKA_ALWAYS_SENSITIVE, 9},
                            {CKA_NEVER_EXTRACTABLE, 10},
                            {CKA_WRAP_WITH_TRUSTED, 11},
                            {CKA_ALWAYS_AUTHENTICATE, 12}};
const bit_map kCertBits[] = {{CKA_PRIVATE, 0}, {CKA_MODIFIABLE, 1}, {CKA_TRUSTED, 2}};
const bit_map kSecretBits[] = {{CKA_PRIVATE, 0},
                               {CKA_MODIFIABLE, 1},
                               {CKA_DERIVE, 2},
                               {CKA_LOCAL, 3},
                               {CKA_ENCRYPT, 5},
                               {CKA_DECRYPT, 6},
                               {CKA_SIGN, 7},
                               {CKA_VERIFY, 8},
                               {CKA_WRAP, 9},
                               {CKA_UNWRAP, 10},
                               {CKA_EXTRACTABLE, 11},
                               {CKA_ALWAYS_SENSITIVE, 12},
                               {CKA_NEVER_EXTRACTABLE, 13},
                               {CKA_TRUSTED, 14}};

template <size_t N>
CK_RV bits_to_object(const bit_map (&map)[N], uint32_t flags, pkcs11_object* o)
{
    for (const bit_map& m : map) {
        CK_RV rv = set_bool(o, m.type, (flags >> m.bit) & 1);
        if (rv != CKR_OK)
            return rv;
    }
    return CKR_OK;
}

template <size_t N>
uint32_t object_to_bits(const bit_map (&map)[N], const pkcs11_object* o, uint32_t flags, bool modifiable_default)
{
    for (const bit_map& m : map) {
        bool absent = m.type == CKA_MODIFIABLE ? modifiable_default : false;
        if (flag_of(o, m.type, absent))
            flags |= 1u << m.bit;
        else
            flags &= ~(1u << m.bit);
    }
    return flags;
}

CK_RV key_type_of(const pkcs11_object* o, uint32_t* out)
{
    CK_ULONG kt = 0;
    if (!o->has_attribute(CKA_KEY_TYPE))
        return CKR_ATTRIBUTE_TYPE_INVALID;
    if (!o->read_ulong(CKA_KEY_TYPE, &kt))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    *out = (uint32_t)kt;
    return CKR_OK;
}

}  // namespace

bool bitmap_get(const uint8_t* bitmap, unsigned i) { return (bitmap[i / 8] >> (7 - i % 8)) & 1; }

void bitmap_set(uint8_t* bitmap, unsigned i, bool on)
{
    uint8_t bit = (uint8_t)(1u << (7 - i % 8));
    if (on)
        bitmap[i / 8] |= bit;
    else
        bitmap[i / 8] &= (uint8_t)~bit;
}

unsigned bitmap_count(const uint8_t* bitmap, unsigned n, int* highest)
{
    unsigned c = 0;
    int h = -1;
    for (unsigned i = 0; i < n; ++i)
        if (bitmap_get(bitmap, i)) {
            ++c;
            h = (int)i;
        }
    if (highest)
        *highest = h;
    return c;
}

int bitmap_first_clear(const uint8_t* bitmap, unsigned n)
{
    for (unsigned i = 0; i < n; ++i)
        if (!bitmap_get(bitmap, i))
            return (int)i;
    return -1;
}

void dataobj_file_name(unsigned index, bool is_private, char out[8])
{
    snprintf(out, 8, "%s%02u", is_private ? "pri" : "pub", index % 100);
}

void secret_value_file_name(unsigned index, char out[8]) { snprintf(out, 8, "skv%02u", index % 100); }

bool dataobj_header_ok(const uint8_t* header, size_t length)
{
    return header && length >= DATAOBJ_HEADER_SIZE && memcmp(header, "data", 4) == 0;
}

bool secret_header_ok(const uint8_t* header, size_t length)
{
    return header && length >= SECRET_HEADER_SIZE && memcmp(header, "secr", 4) == 0;
}

bool dataobj_entry_ok(const _DataObjectAttr& e, unsigned place)
{
    if (e.in_use == 0 || e.index != place || place >= DATAOBJ_ENTRIES)
        return false;
    if (e.label_len > DATAOBJ_LABEL_MAX || e.application_len > DATAOBJ_APP_MAX || e.object_id_len > DATAOBJ_OID_MAX)
        return false;
    char name[8];
    dataobj_file_name(place, (e.flags & 1) != 0, name);
    return memcmp(name, e.file_name, strlen(name) + 1) == 0;
}

bool secret_record_ok(const _SecretKeyObjectAttar& r, unsigned place)
{
    if (r.in_use == 0 || r.index != place || place >= SECRET_RECORDS)
        return false;
    return r.label_len <= RECORD_LABEL_MAX && r.id_len <= RECORD_ID_MAX && r.value_len <= SECRET_VALUE_MAX;
}

CK_RV data_object_to_entry(const pkcs11_object* o, _DataObjectAttr* e)
{
    memset(e, 0, sizeof *e);
    size_t n = 0;
    if (read_bytes(o, CKA_OBJECT_ID, e->object_id, sizeof e->object_id, &n) > 0)
        e->object_id_len = (uint8_t)n;
    else
        memset(e->object_id, 0, sizeof e->object_id);
    label_into(o, e->label, &e->label_len, sizeof e->label, DATAOBJ_LABEL_MAX, false);
    n = 0;
    if (read_bytes(o, CKA_APPLICATION, e->application, sizeof e->application, &n) > 0)
        e->application_len = (uint8_t)n;
    else
        memset(e->application, 0, sizeof e->application);
    e->flags = (flag_of(o, CKA_PRIVATE, false) ? 1u : 0u) | (flag_of(o, CKA_MODIFIABLE, true) ? 2u : 0u);
    CK_ULONG v = 0;
    if (o->read_ulong(CKA_VALUE_LEN, &v))
        e->value_size = (uint32_t)v;
    v = 0;
    if (o->read_ulong(CKA_OBJECT_FILE_INDEX, &v))
        e->index = (uint32_t)v;
    return CKR_OK;
}

CK_RV entry_to_data_object(const _DataObjectAttr& in, pkcs11_object* o)
{
    _DataObjectAttr e = in;
    if (e.label_len == 0 && e.label[0])
        e.label_len = (uint8_t)strnlen((const char*)e.label, sizeof e.label);
    if (e.application_len == 0 && e.application[0])
        e.application_len = (uint8_t)strnlen((const char*)e.application, sizeof e.application);
    if (e.label_len > DATAOBJ_LABEL_MAX || e.application_len > DATAOBJ_APP_MAX || e.object_id_len > DATAOBJ_OID_MAX)
        return CKR_DATA_INVALID;
    CK_RV rv;
    if ((rv = o->set_attribute(CKA_LABEL, e.label, e.label_len)) != CKR_OK)
        return rv;
    if ((rv = set_bool(o, CKA_PRIVATE, e.flags & 1)) != CKR_OK)
        return rv;
    if ((rv = set_bool(o, CKA_MODIFIABLE, (e.flags >> 1) & 1)) != CKR_OK)
        return rv;
    if ((rv = set_bool(o, CKA_TOKEN, true)) != CKR_OK)
        return rv;
    if ((rv = o->set_attribute(CKA_APPLICATION, e.application, e.application_len)) != CKR_OK)
        return rv;
    if ((rv = o->set_attribute(CKA_OBJECT_ID, e.object_id, e.object_id_len)) != CKR_OK)
        return rv;
    if ((rv = set_ulong(o, CKA_VALUE_LEN, e.value_size)) != CKR_OK)
        return rv;
    return set_ulong(o, CKA_OBJECT_FILE_INDEX, e.index);
}

CK_RV secret_object_to_record(const pkcs11_object* o, _SecretKeyObjectAttar* r)
{
    memset(r, 0, sizeof *r);
    static const CK_ATTRIBUTE_TYPE required[] = {CKA_PRIVATE,
                                                 CKA_MODIFIABLE,
                                                 CKA_KEY_TYPE,
                                                 CKA_KEY_GEN_MECHANISM,
                                                 CKA_DERIVE,
                                                 CKA_LOCAL,
                                                 CKA_ENCRYPT,
                                                 CKA_DECRYPT,
                                                 CKA_SIGN,
                                                 CKA_VERIFY,
                                                 CKA_WRAP,
                                                 CKA_UNWRAP,
                                                 CKA_EXTRACTABLE,
                                                 CKA_ALWAYS_SENSITIVE,
                                                 CKA_NEVER_EXTRACTABLE,
                                                 CKA_TRUSTED,
                                                 CKA_SECRET_KEY_INDEX,
                                                 CKA_LABEL,
                                                 CKA_ID};
    for (CK_ATTRIBUTE_TYPE t : required)
        if (!o->has_attribute(t))
            return CKR_ATTRIBUTE_TYPE_INVALID;
    uint8_t label[256];
    size_t n = 0;
    if (read_bytes(o, CKA_LABEL, label, sizeof label, &n) < 0)
        return CKR_BUFFER_TOO_SMALL;
    if (n > RECORD_LABEL_MAX)
        n = RECORD_LABEL_MAX;
    memcpy(r->label, label, n);
    r->label_len = (uint8_t)n;
    n = 0;
    if (read_bytes(o, CKA_ID, r->id, sizeof r->id, &n) < 0)
        return CKR_BUFFER_TOO_SMALL;
    r->id_len = (uint8_t)n;
    uint32_t kt = 0;
    CK_RV rv = key_type_of(o, &kt);
    if (rv != CKR_OK)
        return rv;
    r->key_type = kt;
    CK_ULONG v = 0;
    if (!o->read_ulong(CKA_SECRET_KEY_INDEX, &v))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    r->index = (uint32_t)v;
    CK_ULONG mech = 0;
    if (o->read_ulong(CKA_KEY_GEN_MECHANISM, &mech) && mech != CK_UNAVAILABLE_INFORMATION)
        r->key_gen_mechanism = (uint32_t)(mech + 1);
    uint32_t flags = object_to_bits(kSecretBits, o, 0, true);
    if (flag_of(o, CKA_SENSITIVE, false))
        flags |= SECRET_FLAG_SENSITIVE;
    r->flags = flags;
    r->in_use = 1;
    n = 0;
    if (read_bytes(o, CKA_VALUE, r->value, sizeof r->value, &n) > 0)
        r->value_len = (uint8_t)n;
    else {
        memset(r->value, 0, sizeof r->value);
        r->value_len = 0;
    }
    return CKR_OK;
}

CK_RV record_to_secret_object(const _SecretKeyObjectAttar& r, pkcs11_object* o)
{
    if (r.label_len > RECORD_LABEL_MAX || r.id_len > RECORD_ID_MAX || r.value_len > SECRET_VALUE_MAX)
        return CKR_DATA_INVALID;
    CK_RV rv;
    if ((rv = o->set_attribute(CKA_LABEL, r.label, r.label_len)) != CKR_OK)
        return rv;
    if ((rv = o->set_attribute(CKA_ID, r.id, r.id_len)) != CKR_OK)
        return rv;
    if ((rv = set_bool(o, CKA_TOKEN, true)) != CKR_OK)
        return rv;
    if ((rv = set_ulong(o, CKA_KEY_TYPE, r.key_type)) != CKR_OK)
        return rv;
    if ((rv = bits_to_object(kSecretBits, r.flags, o)) != CKR_OK)
        return rv;
    if ((rv = set_bool(o, CKA_SENSITIVE, (r.flags & SECRET_FLAG_SENSITIVE) != 0)) != CKR_OK)
        return rv;
    CK_ULONG mech = r.key_gen_mechanism ? (CK_ULONG)r.key_gen_mechanism - 1 : CK_UNAVAILABLE_INFORMATION;
    if ((rv = set_ulong(o, CKA_KEY_GEN_MECHANISM, mech)) != CKR_OK)
        return rv;
    if ((rv = set_ulong(o, CKA_SECRET_KEY_INDEX, r.index)) != CKR_OK)
        return rv;
    if (r.value_len) {
        if ((rv = o->set_attribute(CKA_VALUE, r.value, r.value_len)) != CKR_OK)
            return rv;
        if ((rv = set_ulong(o, CKA_VALUE_LEN, r.value_len)) != CKR_OK)
            return rv;
    }
    return CKR_OK;
}

CK_RV pubkey_block_to_object(const _PublicKeyObjectAttr& b, pkcs11_object* o)
{
    CK_RV rv;
    if ((rv = set_ulong(o, CKA_KEY_TYPE, b.key_type)) != CKR_OK)
        return rv;
    if ((rv = bits_to_object(kPubBits, b.attrs, o)) != CKR_OK)
        return rv;
    return set_label_from(o, b.label, sizeof b.label, b.label_len);
}

CK_RV prikey_block_to_object(const _PrivateKeyObjectAttr& b, pkcs11_object* o)
{
    CK_RV rv;
    if ((rv = set_ulong(o, CKA_KEY_TYPE, b.key_type)) != CKR_OK)
        return rv;
    if ((rv = bits_to_object(kPriBits, b.attrs, o)) != CKR_OK)
        return rv;
    return set_label_from(o, b.label, sizeof b.label, b.label_len);
}

CK_RV cert_block_to_object(const _CertObjectAttr& b, pkcs11_object* o)
{
    CK_RV rv;
    if ((rv = bits_to_object(kCertBits, b.attrs, o)) != CKR_OK)
        return rv;
    return set_label_from(o, b.label, sizeof b.label, b.label_len);
}

CK_RV object_to_pubkey_block(const pkcs11_object* o, _PublicKeyObjectAttr* b)
{
    uint32_t kt = 0;
    CK_RV rv = key_type_of(o, &kt);
    if (rv != CKR_OK)
        return rv;
    _PublicKeyObjectAttr out = *b;
    if ((rv = label_into(o, out.label, &out.label_len, sizeof out.label, RECORD_LABEL_MAX, false)) != CKR_OK)
        return rv;
    out.key_type = kt;
    out.attrs = object_to_bits(kPubBits, o, b->attrs, false) | 2u;
    *b = out;
    return CKR_OK;
}

CK_RV object_to_prikey_block(const pkcs11_object* o, _PrivateKeyObjectAttr* b)
{
    uint32_t kt = 0;
    CK_RV rv = key_type_of(o, &kt);
    if (rv != CKR_OK)
        return rv;
    _PrivateKeyObjectAttr out = *b;
    if ((rv = label_into(o, out.label, &out.label_len, sizeof out.label, RECORD_LABEL_MAX, false)) != CKR_OK)
        return rv;
    out.key_type = kt;
    out.attrs = object_to_bits(kPriBits, o, b->attrs, true);
    *b = out;
    return CKR_OK;
}

CK_RV object_to_cert_block(const pkcs11_object* o, _CertObjectAttr* b)
{
    _CertObjectAttr out = *b;
    uint8_t label[256];
    size_t label_len = 0;
    int lr = read_bytes(o, CKA_LABEL, label, sizeof label, &label_len);
    if (lr < 0)
        return CKR_BUFFER_TOO_SMALL;
    char name[40];
    size_t name_len = 0;
    int nr = read_bytes(o, CKA_CONTAINER_NAME, name, CMAP_NAME_MAX, &name_len);
    if (nr < 0)
        return CKR_BUFFER_TOO_SMALL;
    if (lr > 0 && label_len >= 1 && label_len <= 255) {
        size_t n = label_len > RECORD_LABEL_MAX ? RECORD_LABEL_MAX : label_len;
        memset(out.label, 0, sizeof out.label);
        memcpy(out.label, label, n);
        out.label_len = (uint8_t)n;
    } else if (nr > 0 && name_len >= 1 && name_len <= 38) {
        memset(out.label, 0, sizeof out.label);
        memcpy(out.label, name, name_len);
        out.label_len = (uint8_t)(name_len + 1);
    }
    uint32_t word = out.attrs;
    word = object_to_bits(kCertBits, o, word, true);
    out.attrs = (uint8_t)word;
    *b = out;
    return CKR_OK;
}

size_t continfo_object_id(const _ContInfo& r, unsigned key_spec, const char* name, uint8_t* out, size_t cap)
{
    size_t n = continfo_get_id(r, (int)key_spec, out, cap);
    if (n)
        return n;
    size_t name_len = name ? strnlen(name, 256) : 0;
    if (name_len > cap)
        name_len = cap;
    memcpy(out, name, name_len);
    if (key_spec == KEYSPEC_SIGNATURE && name_len < cap)
        out[name_len++] = 'S';
    return name_len;
}

unsigned ec_params_bits(const uint8_t* p, size_t n)
{
    if (p && n == sizeof OID_P256 && memcmp(p, OID_P256, n) == 0)
        return 256;
    if (p && n == sizeof OID_P521 && memcmp(p, OID_P521, n) == 0)
        return 521;
    return 0;
}

bool ec_point_parse(const uint8_t* in, size_t n, unsigned bits, const uint8_t** x, const uint8_t** y)
{
    size_t field = bits == 256 ? 32 : bits == 521 ? 66 : 0;
    if (!in || !field)
        return false;
    size_t raw = 1 + 2 * field;
    const uint8_t* p = in;
    if (n != raw) {
        // DER OCTET STRING around the point.
        size_t hdr;
        if (raw < 0x80)
            hdr = 2;
        else
            hdr = 3;
        if (n != hdr + raw || in[0] != 0x04)
            return false;
        if (hdr == 2 && in[1] != raw)
            return false;
        if (hdr == 3 && (in[1] != 0x81 || in[2] != raw))
            return false;
        p = in + hdr;
    }
    if (p[0] != 0x04)
        return false;
    *x = p + 1;
    *y = p + 1 + field;
    return true;
}
