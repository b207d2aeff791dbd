/*
 * Keeps a PKCS#11 object as a list of attributes plus a verifier for its class that judges
 * templates and session rights. Creation stores the class, then the caller's template, then
 * defaults for what is still missing; generate_object builds on that, while clone and deserialize
 * take the attributes as they find them and make a new verifier. Methods that take an
 * enmSessionType ask the verifier before they touch attributes, and the plain getters and setters
 * do not. Objects made for a session start with one reference, which destroy_object gives back.
 * Handles come from one counter shared by all objects.
 */
#include "pkcs11/pkcs11_object.h"

#include <cstring>
#include <initializer_list>
#include <new>

#include "pkcs11/pkcs11_object_verifier.h"
#include "pkcs11/vq_vendor.h"

// The first object gets 1000, the next 1001. Starting above 0 keeps clear of CK_INVALID_HANDLE.
// Temporary objects and failed creations use up numbers too, so gaps are normal.
CK_OBJECT_HANDLE pkcs11_object::_base_object_handle = 1000;

namespace {

// The default tables store addresses, so even a single true or false needs a named constant with
// static lifetime.
const CK_BYTE kFalse = CK_FALSE;
const CK_BYTE kTrue = CK_TRUE;
const CK_ULONG kAllOnes = CK_UNAVAILABLE_INFORMATION;
const CK_ULONG kZeroUlong = 0;
// Backs the DEF_ZEROS rows and limits their length to 64 bytes, which the CKA_ID row of the secret
// key table uses in full. A longer row needs a larger array.
const unsigned char kZeros[64] = {0};

// One default attribute. The value points to static data that the table does not own.
struct default_entry {
    CK_ATTRIBUTE_TYPE type;
    const void* value;
    CK_ULONG len;
};

const CK_OBJECT_CLASS kPublicKeyClass = CKO_PUBLIC_KEY;
const CK_OBJECT_CLASS kPrivateKeyClass = CKO_PRIVATE_KEY;
const CK_KEY_TYPE kRsa = CKK_RSA;

// Drops the terminating zero, as PKCS#11 strings carry none: "A data object" takes 14 bytes in
// memory and is stored with length 13.
#define DEF_TEXT(t, s)      \
    {                       \
        t, s, sizeof(s) - 1 \
    }
// Takes the address of v, so v must be a named one-byte constant, not a literal.
#define DEF_BOOL(t, v) \
    {                  \
        t, &v, 1       \
    }
#define DEF_ULONG(t, v)         \
    {                           \
        t, &v, sizeof(CK_ULONG) \
    }
// With n = 0 the attribute exists but is empty, which differs from a missing one: has_attribute is
// true for it.
#define DEF_ZEROS(t, n) \
    {                   \
        t, kZeros, n    \
    }

// There is no CKA_CLASS row because create_object has stored the class before the defaults are
// applied. The empty CKA_VALUE is why require_to_load tests the length for data objects and not
// just presence.
const default_entry kDataDefaults[] = {
    DEF_BOOL(CKA_TOKEN, kFalse),     DEF_TEXT(CKA_LABEL, "A data object"), DEF_BOOL(CKA_PRIVATE, kFalse),
    DEF_BOOL(CKA_MODIFIABLE, kTrue), DEF_ZEROS(CKA_APPLICATION, 0),        DEF_ZEROS(CKA_OBJECT_ID, 0),
    DEF_ZEROS(CKA_VALUE, 0),         DEF_ULONG(CKA_VALUE_LEN, kZeroUlong), DEF_ULONG(CKA_OBJECT_FILE_INDEX, kAllOnes),
};

// CKA_VALUE must stay out of this table: require_to_load and require_to_update_value both take its
// presence as a sign that a certificate value was really supplied.
const default_entry kCertDefaults[] = {
    DEF_BOOL(CKA_TOKEN, kFalse),     DEF_ZEROS(CKA_LABEL, 0),       DEF_BOOL(CKA_PRIVATE, kFalse),
    DEF_BOOL(CKA_MODIFIABLE, kTrue), DEF_BOOL(CKA_TRUSTED, kFalse),
};

// The RSA key type is a fallback that init_default_template replaces with CKK_EC when curve
// parameters are present. The dates are 8 bytes, the size of a CK_DATE.
const default_entry kPublicKeyDefaults[] = {
    DEF_ULONG(CKA_CLASS, kPublicKeyClass),
    DEF_BOOL(CKA_TOKEN, kFalse),
    DEF_TEXT(CKA_LABEL, "A public obj"),
    DEF_BOOL(CKA_PRIVATE, kFalse),
    DEF_BOOL(CKA_MODIFIABLE, kTrue),
    DEF_ULONG(CKA_KEY_TYPE, kRsa),
    DEF_ZEROS(CKA_SUBJECT, 0),
    DEF_ZEROS(CKA_START_DATE, 8),
    DEF_ZEROS(CKA_END_DATE, 8),
    DEF_BOOL(CKA_DERIVE, kFalse),
    DEF_BOOL(CKA_ENCRYPT, kTrue),
    DEF_BOOL(CKA_VERIFY, kTrue),
    DEF_BOOL(CKA_VERIFY_RECOVER, kTrue),
    DEF_BOOL(CKA_WRAP, kTrue),
    DEF_BOOL(CKA_TRUSTED, kFalse),
    DEF_BOOL(CKA_LOCAL, kFalse),
    DEF_ULONG(CKA_KEY_GEN_MECHANISM, kAllOnes),
};

// CKA_ALWAYS_SENSITIVE and CKA_NEVER_EXTRACTABLE start false, because a key that came in from
// outside cannot claim such a history; generate_object raises them for keys made here. CKA_MODULUS
// must not get a default, as its presence is tested to see whether key data was supplied.
const default_entry kPrivateKeyDefaults[] = {
    DEF_ULONG(CKA_CLASS, kPrivateKeyClass),
    DEF_BOOL(CKA_TOKEN, kFalse),
    DEF_TEXT(CKA_LABEL, "A private obj"),
    DEF_BOOL(CKA_PRIVATE, kTrue),
    DEF_BOOL(CKA_MODIFIABLE, kTrue),
    DEF_ULONG(CKA_KEY_TYPE, kRsa),
    DEF_ZEROS(CKA_START_DATE, 8),
    DEF_ZEROS(CKA_END_DATE, 8),
    DEF_BOOL(CKA_DERIVE, kFalse),
    DEF_ZEROS(CKA_SUBJECT, 0),
    DEF_BOOL(CKA_SENSITIVE, kTrue),
    DEF_BOOL(CKA_DECRYPT, kTrue),
    DEF_BOOL(CKA_SIGN, kTrue),
    DEF_BOOL(CKA_SIGN_RECOVER, kTrue),
    DEF_BOOL(CKA_UNWRAP, kTrue),
    DEF_BOOL(CKA_EXTRACTABLE, kFalse),
    DEF_BOOL(CKA_WRAP_WITH_TRUSTED, kFalse),
    DEF_BOOL(CKA_ALWAYS_AUTHENTICATE, kFalse),
    DEF_BOOL(CKA_ALWAYS_SENSITIVE, kFalse),
    DEF_BOOL(CKA_NEVER_EXTRACTABLE, kFalse),
    DEF_BOOL(CKA_LOCAL, kFalse),
    DEF_ULONG(CKA_KEY_GEN_MECHANISM, kAllOnes),
};

// No key type is assumed, so one that the template omits stays unknown instead of becoming a wrong
// guess. The two index rows hold all ones, the same value clone writes when a copy has no place on
// the card yet.
const default_entry kSecretKeyDefaults[] = {
    DEF_BOOL(CKA_TOKEN, kFalse),
    DEF_TEXT(CKA_LABEL, "A secret object"),
    DEF_BOOL(CKA_PRIVATE, kTrue),
    DEF_BOOL(CKA_MODIFIABLE, kTrue),
    DEF_ZEROS(CKA_ID, 64),
    DEF_ZEROS(CKA_START_DATE, 8),
    DEF_ZEROS(CKA_END_DATE, 8),
    DEF_BOOL(CKA_DERIVE, kFalse),
    DEF_BOOL(CKA_SENSITIVE, kFalse),
    DEF_BOOL(CKA_ENCRYPT, kTrue),
    DEF_BOOL(CKA_DECRYPT, kTrue),
    DEF_BOOL(CKA_SIGN, kFalse),
    DEF_BOOL(CKA_VERIFY, kFalse),
    DEF_BOOL(CKA_WRAP, kTrue),
    DEF_BOOL(CKA_UNWRAP, kTrue),
    DEF_BOOL(CKA_EXTRACTABLE, kFalse),
    DEF_BOOL(CKA_TRUSTED, kFalse),
    DEF_BOOL(CKA_WRAP_WITH_TRUSTED, kFalse),
    DEF_BOOL(CKA_ALWAYS_AUTHENTICATE, kFalse),
    DEF_BOOL(CKA_ALWAYS_SENSITIVE, kFalse),
    DEF_BOOL(CKA_NEVER_EXTRACTABLE, kFalse),
    DEF_BOOL(CKA_LOCAL, kFalse),
    DEF_ULONG(CKA_KEY_GEN_MECHANISM, kAllOnes),
    DEF_ULONG(CKA_OBJECT_FILE_INDEX, kAllOnes),
    DEF_ULONG(CKA_SECRET_KEY_INDEX, kAllOnes),
};

// Picks the defaults for a class. For a class without a table it returns false and leaves both
// outputs untouched.
bool default_table(CK_OBJECT_CLASS cls, const default_entry** rows, size_t* count)
{
    switch (cls) {
    case CKO_DATA:
        *rows = kDataDefaults;
        *count = sizeof(kDataDefaults) / sizeof(kDataDefaults[0]);
        return true;
    case CKO_CERTIFICATE:
        *rows = kCertDefaults;
        *count = sizeof(kCertDefaults) / sizeof(kCertDefaults[0]);
        return true;
    case CKO_PUBLIC_KEY:
        *rows = kPublicKeyDefaults;
        *count = sizeof(kPublicKeyDefaults) / sizeof(kPublicKeyDefaults[0]);
        return true;
    case CKO_PRIVATE_KEY:
        *rows = kPrivateKeyDefaults;
        *count = sizeof(kPrivateKeyDefaults) / sizeof(kPrivateKeyDefaults[0]);
        return true;
    case CKO_SECRET_KEY:
        *rows = kSecretKeyDefaults;
        *count = sizeof(kSecretKeyDefaults) / sizeof(kSecretKeyDefaults[0]);
        return true;
    default: return false;
    }
}

// Value of a CK_ULONG template entry, widened with zeros when shorter.
bool entry_ulong(const CK_ATTRIBUTE& e, CK_ULONG* out)
{
    if (!pkcs11_attribute::is_valid_entry(&e))
        return false;
    // Starting from zero matters because a short value overwrites just the first bytes. On a
    // little-endian host a 4-byte 3 therefore reads as 3 in an 8-byte CK_ULONG. A longer value is
    // cut to its first sizeof(v) bytes, whereas read_ulong refuses it.
    CK_ULONG v = 0;
    if (e.ulValueLen)
        std::memcpy(&v, e.pValue, e.ulValueLen < sizeof(v) ? e.ulValueLen : sizeof(v));
    *out = v;
    return true;
}

// Run over the whole template before anything is stored, so one bad entry cannot leave an object
// half changed. A null template is accepted when count is 0.
bool template_ok(const CK_ATTRIBUTE* tmpl, CK_ULONG count)
{
    if (count && !tmpl)
        return false;
    for (CK_ULONG i = 0; i < count; ++i)
        if (!pkcs11_attribute::is_valid_entry(&tmpl[i]))
            return false;
    return true;
}

}  // namespace

// The reference count starts at 0, and destroy_object ignores such an object. Factories that hand
// out a counted object set it to 1 as their last step, so their error paths use delete directly.
pkcs11_object::pkcs11_object()
    : object_class(CK_UNAVAILABLE_INFORMATION),
      verifier(nullptr),
      object_handle(_base_object_handle++),
      reference_count(0),
      create_session(0)
{}

// Each object owns its verifier alone, which is why clone makes a new one instead of sharing the
// pointer.
pkcs11_object::~pkcs11_object() { delete verifier; }

// Ties an object to the rules of its class. The verifier and object_class change together or not
// at all: an unknown class or a failed allocation returns false with the old pair still in place.
bool pkcs11_object::make_verifier(CK_OBJECT_CLASS cls)
{
    pkcs11_object_verifier* v = nullptr;
    switch (cls) {
    case CKO_DATA: v = new (std::nothrow) pkcs11_object_verifier_data(); break;
    case CKO_CERTIFICATE: v = new (std::nothrow) pkcs11_object_verifier_cert(); break;
    case CKO_PUBLIC_KEY: v = new (std::nothrow) pkcs11_object_verifier_public_key(); break;
    case CKO_PRIVATE_KEY: v = new (std::nothrow) pkcs11_object_verifier_private_key(); break;
    case CKO_SECRET_KEY: v = new (std::nothrow) pkcs11_object_verifier_secret_key(); break;
    default: return false;
    }
    if (!v)
        return false;
    // The old verifier goes only after the new one exists.
    delete verifier;
    verifier = v;
    // The verifier works on this object through a back pointer, so it must be set before any check
    // is asked of it.
    verifier->set_object_ptr(this);
    object_class = cls;
    return true;
}

// Fills in what the template left out. It needs object_class, so make_verifier has to run first,
// and it must follow the template entries so that they win and a given CKA_EC_PARAMS is seen.
CK_RV pkcs11_object::init_default_template()
{
    const default_entry* rows = nullptr;
    size_t count = 0;
    if (!default_table(object_class, &rows, &count))
        return CKR_TEMPLATE_INCOMPLETE;
    for (size_t i = 0; i < count; ++i) {
        // Keeps the caller's value. The CKA_CLASS rows of the two key pair tables are skipped here
        // as well when create_object has already stored the class.
        if (attributes.find_attribute(rows[i].type))
            continue;
        CK_ATTRIBUTE a = {rows[i].type, const_cast<void*>(rows[i].value), rows[i].len};
        CK_KEY_TYPE ec = CKK_EC;
        // A key given by its curve alone is an EC key, not the RSA default.
        if (rows[i].type == CKA_KEY_TYPE && attributes.find_attribute(CKA_EC_PARAMS)) {
            a.pValue = &ec;
            a.ulValueLen = sizeof(ec);
        }
        if (!attributes.create_attribute(&a))
            return CKR_HOST_MEMORY;
    }
    return CKR_OK;
}

// Builds a complete object of the given class, or returns null without saying why. The caller
// receives one reference and gives it back with destroy_object.
pkcs11_object* pkcs11_object::create_object(CK_SESSION_HANDLE session, CK_OBJECT_CLASS cls, const CK_ATTRIBUTE* tmpl,
                                            CK_ULONG count)
{
    pkcs11_object* obj = new (std::nothrow) pkcs11_object();
    if (!obj)
        return nullptr;
    CK_ATTRIBUTE c = {CKA_CLASS, &cls, sizeof(cls)};
    // The chain stops at the first failure, and the template is checked as a whole before the loop
    // below stores its entries.
    bool ok = obj->attributes.create_attribute(&c) && obj->make_verifier(cls) && template_ok(tmpl, count);
    for (CK_ULONG i = 0; ok && i < count; ++i) {
        // Every CKA_CLASS entry must name the class the object is made of,
        // so that the class attribute never disagrees with its rules.
        CK_ULONG v;
        if (tmpl[i].type == CKA_CLASS && (!entry_ulong(tmpl[i], &v) || v != cls))
            ok = false;
        else if (!obj->attributes.create_attribute(&tmpl[i]))
            ok = false;
    }
    if (ok)
        ok = obj->init_default_template() == CKR_OK;
    if (!ok) {
        // A plain delete is needed because the reference count is still 0, which destroy_object
        // would take as nothing to do.
        delete obj;
        return nullptr;
    }
    obj->reference_count = 1;
    obj->create_session = session;
    return obj;
}

// Takes the class from the template itself and fails when it has no usable CKA_CLASS entry.
pkcs11_object* pkcs11_object::create_object(CK_SESSION_HANDLE session, const CK_ATTRIBUTE* tmpl, CK_ULONG count)
{
    CK_OBJECT_CLASS cls = get_class(tmpl, count);
    if (cls == CK_UNAVAILABLE_INFORMATION)
        return nullptr;
    return create_object(session, cls, tmpl, count);
}

// Makes a bare attribute holder without class check, defaults or verifier, so the session-checked
// methods refuse it. Its reference count stays 0: destroy_object does nothing with it, and the
// holder has to delete it.
pkcs11_object* pkcs11_object::create_object(const CK_ATTRIBUTE* tmpl, CK_ULONG count)
{
    pkcs11_object* obj = new (std::nothrow) pkcs11_object();
    if (!obj)
        return nullptr;
    bool ok = template_ok(tmpl, count);
    for (CK_ULONG i = 0; ok && i < count; ++i)
        ok = obj->attributes.create_attribute(&tmpl[i]) != nullptr;
    if (!ok) {
        delete obj;
        return nullptr;
    }
    return obj;
}

// Prepares the object for a new key; the key values themselves are not made here. Creation,
// session rights, forced attributes and the template check follow in that order, and a failure in
// the first, second or last of these returns null with the reason in rv.
pkcs11_object* pkcs11_object::generate_object(CK_SESSION_HANDLE session, enmSessionType kind, CK_OBJECT_CLASS cls,
                                              CK_MECHANISM_TYPE mechanism, const CK_ATTRIBUTE* tmpl, CK_ULONG count,
                                              CK_RV* rv)
{
    // Lets the code below write the result without testing rv each time.
    CK_RV dummy;
    if (!rv)
        rv = &dummy;
    // create_object gives no reason for a failure, so even a lack of memory is reported as
    // CKR_TEMPLATE_INCOMPLETE.
    pkcs11_object* obj = create_object(session, cls, tmpl, count);
    if (!obj) {
        *rv = CKR_TEMPLATE_INCOMPLETE;
        return nullptr;
    }
    if (!obj->is_change_allowed(kind)) {
        *rv = obj->change_refused_rv(kind);
        // The refusal code is read from the object, so it has to be fetched before this call frees
        // it.
        destroy_object(obj);
        return nullptr;
    }
    CK_BBOOL f = CK_FALSE, t = CK_TRUE;
    CK_KEY_TYPE kt;
    switch (mechanism) {
    case CKM_RSA_PKCS_KEY_PAIR_GEN:
    case CKM_RSA_X9_31_KEY_PAIR_GEN:
        kt = CKK_RSA;
        // Overrides a key type given in the template, since the mechanism already settles it.
        obj->set_attribute(CKA_KEY_TYPE, &kt, sizeof(kt));
        break;
    case CKM_EC_KEY_PAIR_GEN:
        // The key defaults switch encryption and wrapping on, which does not fit an EC key pair.
        // The same four are written to either half, so a public key also gets CKA_DECRYPT and
        // CKA_UNWRAP as false.
        obj->set_attribute(CKA_DECRYPT, &f, 1);
        obj->set_attribute(CKA_ENCRYPT, &f, 1);
        obj->set_attribute(CKA_WRAP, &f, 1);
        obj->set_attribute(CKA_UNWRAP, &f, 1);
        kt = CKK_EC;
        obj->set_attribute(CKA_KEY_TYPE, &kt, sizeof(kt));
        break;
    default: break;
    }
    // Hands over the caller's template as it came, without the values forced above.
    CK_RV r = obj->check_generate_template(tmpl, count);
    if (r != CKR_OK) {
        destroy_object(obj);
        *rv = r;
        return nullptr;
    }
    if (cls == CKO_PUBLIC_KEY) {
        // Written after the template has been stored, so a CKA_LOCAL from the caller cannot
        // survive.
        obj->set_attribute(CKA_LOCAL, &t, 1);
    } else if (cls == CKO_PRIVATE_KEY || cls == CKO_SECRET_KEY) {
        obj->set_attribute(CKA_LOCAL, &t, 1);
        // Both history flags start true whatever CKA_SENSITIVE and CKA_EXTRACTABLE say. It is
        // configure_sensitive_attr that lowers them: a key generated with CKA_SENSITIVE false
        // still has CKA_ALWAYS_SENSITIVE true until that runs.
        obj->set_attribute(CKA_ALWAYS_SENSITIVE, &t, 1);
        obj->set_attribute(CKA_NEVER_EXTRACTABLE, &t, 1);
    }
    *rv = CKR_OK;
    return obj;
}

// Copies the attributes into an object with its own handle, verifier and single reference.
// Defaults are not applied, so an attribute missing in the source is missing in the copy too.
pkcs11_object* pkcs11_object::clone(CK_SESSION_HANDLE creating_session)
{
    pkcs11_object* copy = new (std::nothrow) pkcs11_object();
    if (!copy)
        return nullptr;
    bool ok = true;
    for (pkcs11_node* n = attributes.get_head(); ok && n; n = n->next) {
        const pkcs11_attribute* a = static_cast<const pkcs11_attribute*>(n->data);
        CK_ATTRIBUTE e = {a->get_type(), const_cast<unsigned char*>(a->get_value_ptr()), a->get_value_len()};
        ok = copy->attributes.create_attribute(&e) != nullptr;
    }
    if (ok)
        ok = copy->make_verifier(copy->get_class());
    if (!ok) {
        delete copy;
        return nullptr;
    }
    // The placement attributes name the source's storage on the card; the
    // copy gets its own when it is stored, never the source's.
    copy->attributes.remove_attribute(CKA_OBJECT_FILE_NAME);
    // An index is reset just where the source had one, so the copy gains no attribute it did not
    // have before.
    for (CK_ATTRIBUTE_TYPE t : {CKA_OBJECT_FILE_INDEX, CKA_SECRET_KEY_INDEX})
        if (copy->has_attribute(t))
            copy->set_attribute(t, &kAllOnes, sizeof(kAllOnes));
    copy->reference_count = 1;
    copy->create_session = creating_session;
    return copy;
}

// Gives back one reference and frees the object with the last one. Null and objects that were
// never counted are ignored.
void pkcs11_object::destroy_object(pkcs11_object* object)
{
    if (!object || object->reference_count == 0)
        return;
    if (--object->reference_count == 0)
        delete object;
}

// ---- virtual serialisation ----

CK_RV pkcs11_object::serialize(unsigned char* buffer, CK_ULONG* buffer_len)
{
    return attributes.serialize(buffer, buffer_len);
}

// Restores the attributes and then the verifier for their class. If a step after the first fails,
// the attributes read stay in the object beside its previous verifier and class, so it should not
// be used further.
CK_RV pkcs11_object::deserialize(const unsigned char* buffer, CK_ULONG* buffer_len)
{
    CK_RV rv = attributes.deserialize(buffer, buffer_len);
    if (rv != CKR_OK)
        return rv;
    const pkcs11_attribute* a = attributes.find_attribute(CKA_CLASS);
    if (!a)
        return CKR_ATTRIBUTE_TYPE_INVALID;
    // Rules out the one reason read_ulong could fail below, as the attribute is already known to
    // exist.
    if (a->get_value_len() > sizeof(CK_ULONG))
        return CKR_BUFFER_TOO_SMALL;
    CK_ULONG cls = 0;
    read_ulong(CKA_CLASS, &cls);
    if (!make_verifier(cls))
        return CKR_TEMPLATE_INCOMPLETE;
    return CKR_OK;
}

// ---- plain attribute access ----

CK_RV pkcs11_object::set_attribute(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG len)
{
    CK_ATTRIBUTE a = {type, const_cast<void*>(value), len};
    // Checks the form of the entry and nothing else: no session, no CKA_MODIFIABLE. Callers must
    // have settled the right to change the object beforehand.
    if (!pkcs11_attribute::is_valid_entry(&a))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    return attributes.create_attribute(&a) ? CKR_OK : CKR_HOST_MEMORY;
}

// A malformed entry stops the call before anything is stored. Running out of memory part way does
// not undo the entries already written.
CK_RV pkcs11_object::set_attribute(const CK_ATTRIBUTE* tmpl, CK_ULONG count)
{
    if (!template_ok(tmpl, count))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    for (CK_ULONG i = 0; i < count; ++i)
        if (!attributes.create_attribute(&tmpl[i]))
            return CKR_HOST_MEMORY;
    return CKR_OK;
}

CK_RV pkcs11_object::get_attribute(CK_ATTRIBUTE_TYPE type, void* buffer, CK_ULONG size) const
{
    const pkcs11_attribute* a = attributes.find_attribute(type);
    if (!a)
        return CKR_ATTRIBUTE_TYPE_INVALID;
    // A null buffer turns the call into a test for presence; the length is not reported.
    if (!buffer)
        return CKR_OK;
    // The size is passed by value, so the caller does not learn how much room is needed.
    // get_attribute2 is the variant that reports a length.
    if (a->get_value_len() > size)
        return CKR_BUFFER_TOO_SMALL;
    return a->get_value(buffer, &size);
}

CK_RV pkcs11_object::get_attribute(CK_ATTRIBUTE* tmpl, CK_ULONG count) const
{
    return attributes.get_attribute_value(tmpl, count);
}

CK_RV pkcs11_object::get_attribute2(CK_ATTRIBUTE_TYPE type, void* buffer, CK_ULONG* len) const
{
    if (!len)
        return CKR_ARGUMENTS_BAD;
    // Wraps the arguments as a template entry, so len comes back exactly as the attribute list
    // sets it, on failure as well as on success.
    CK_ATTRIBUTE e = {type, buffer, *len};
    CK_RV rv = attributes.get_attribute_value(&e);
    *len = e.ulValueLen;
    return rv;
}

CK_RV pkcs11_object::get_object_ckaId(void* buffer, CK_ULONG* len) const { return get_attribute2(CKA_ID, buffer, len); }

bool pkcs11_object::has_attribute(CK_ATTRIBUTE_TYPE type) const { return attributes.find_attribute(type) != nullptr; }

void pkcs11_object::remove_attribute(CK_ATTRIBUTE_TYPE type) { attributes.remove_attribute(type); }

// Reads a one-byte attribute. An empty value counts as 0; a missing or longer one returns false
// and leaves out untouched.
bool pkcs11_object::read_byte(CK_ATTRIBUTE_TYPE type, CK_BYTE* out) const
{
    const pkcs11_attribute* a = attributes.find_attribute(type);
    if (!a || a->get_value_len() > 1)
        return false;
    *out = a->get_value_len() ? a->get_value_ptr()[0] : 0;
    return true;
}

// Accepts values up to the size of a CK_ULONG and fills the missing bytes with zeros, so a 4-byte
// number still reads correctly on a little-endian host with 8-byte CK_ULONG. Longer values are
// refused, not cut.
bool pkcs11_object::read_ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG* out) const
{
    const pkcs11_attribute* a = attributes.find_attribute(type);
    if (!a || a->get_value_len() > sizeof(CK_ULONG))
        return false;
    CK_ULONG v = 0;
    if (a->get_value_len())
        std::memcpy(&v, a->get_value_ptr(), a->get_value_len());
    *out = v;
    return true;
}

bool pkcs11_object::flag(CK_ATTRIBUTE_TYPE type) const
{
    CK_BYTE b = 0;
    // Missing and overlong attributes both count as false, so callers cannot tell them from a
    // stored CK_FALSE.
    return read_byte(type, &b) && b != 0;
}

CK_OBJECT_CLASS pkcs11_object::get_class()
{
    // Looks the class up once and remembers it. A later change of the CKA_CLASS attribute is not
    // noticed.
    if (object_class == CK_UNAVAILABLE_INFORMATION) {
        CK_ULONG v;
        if (read_ulong(CKA_CLASS, &v))
            object_class = v;
    }
    return object_class;
}

CK_OBJECT_CLASS pkcs11_object::get_class(const CK_ATTRIBUTE* tmpl, CK_ULONG count)
{
    if (!tmpl)
        return CK_UNAVAILABLE_INFORMATION;
    // The first CKA_CLASS entry decides, even when it is malformed; a later valid one is not
    // considered.
    for (CK_ULONG i = 0; i < count; ++i) {
        if (tmpl[i].type != CKA_CLASS)
            continue;
        // The size must match exactly here. A shorter class value passes in the create_object
        // overload that is given the class, but not in the one that calls this.
        if (tmpl[i].ulValueLen != sizeof(CK_OBJECT_CLASS) || !tmpl[i].pValue)
            return CK_UNAVAILABLE_INFORMATION;
        CK_OBJECT_CLASS cls;
        std::memcpy(&cls, tmpl[i].pValue, sizeof(cls));
        return cls;
    }
    return CK_UNAVAILABLE_INFORMATION;
}

CK_KEY_TYPE pkcs11_object::get_key_type() const
{
    CK_ULONG v;
    // When CKA_KEY_TYPE exists it has the last word: an unreadable value gives
    // CK_UNAVAILABLE_INFORMATION and does not fall through to the curve test.
    if (attributes.find_attribute(CKA_KEY_TYPE))
        return read_ulong(CKA_KEY_TYPE, &v) ? v : CK_UNAVAILABLE_INFORMATION;
    if (attributes.find_attribute(CKA_EC_PARAMS))
        return CKK_EC;
    return CK_UNAVAILABLE_INFORMATION;
}

CK_KEY_TYPE pkcs11_object::get_key_type(const CK_ATTRIBUTE* tmpl, CK_ULONG count)
{
    if (!tmpl)
        return CK_UNAVAILABLE_INFORMATION;
    // Whichever of the two attributes comes first wins. CKA_EC_PARAMS followed by CKA_KEY_TYPE =
    // CKK_RSA gives CKK_EC, and the reverse order gives CKK_RSA.
    for (CK_ULONG i = 0; i < count; ++i) {
        if (tmpl[i].type == CKA_EC_PARAMS)
            return CKK_EC;
        if (tmpl[i].type == CKA_KEY_TYPE) {
            CK_ULONG v;
            return entry_ulong(tmpl[i], &v) ? v : CK_UNAVAILABLE_INFORMATION;
        }
    }
    return CK_UNAVAILABLE_INFORMATION;
}

CK_ULONG pkcs11_object::get_key_spec() const
{
    CK_ULONG v;
    // The fallback 2 must stay equal to the value update_key_spec stores, or an object would
    // change its answer once updated.
    return read_ulong(CKA_KEY_SPEC, &v) ? v : 2;
}

// Makes the fallback of get_key_spec a real attribute; an existing value is left alone.
CK_RV pkcs11_object::update_key_spec()
{
    if (has_attribute(CKA_KEY_SPEC))
        return CKR_OK;
    CK_ULONG spec = 2;
    set_attribute(CKA_KEY_SPEC, &spec, sizeof(spec));
    return CKR_OK;
}

// Finds the RSA key length in bits and accepts 1024 and 2048 only. CKA_MODULUS_BITS takes
// precedence, and if it is too long to read the call fails instead of trying the modulus. The
// output is optional and is written only on success.
CK_RV pkcs11_object::get_rsa_key_size(CK_ULONG* bits) const
{
    CK_ULONG size;
    const pkcs11_attribute* mod;
    if (has_attribute(CKA_MODULUS_BITS)) {
        if (!read_ulong(CKA_MODULUS_BITS, &size))
            return CKR_BUFFER_TOO_SMALL;
    } else if ((mod = attributes.find_attribute(CKA_MODULUS)) != nullptr) {
        // Counts stored bytes, not significant bits: 128 bytes give 1024 and 256 give 2048, but a
        // modulus kept with an extra leading zero byte gives 1032 and is refused below.
        size = mod->get_value_len() * 8;
    } else {
        return CKR_ATTRIBUTE_TYPE_INVALID;
    }
    if (size != 1024 && size != 2048)
        return CKR_KEY_SIZE_RANGE;
    if (bits)
        *bits = size;
    return CKR_OK;
}

CK_RV pkcs11_object::check_key_attribute_as_expect(CK_ATTRIBUTE_TYPE type, const void* expected, CK_ULONG len) const
{
    const pkcs11_attribute* a = attributes.find_attribute(type);
    if (!a)
        return CKR_ATTRIBUTE_TYPE_INVALID;
    // Stored values above 256 bytes are turned away with their own code before lengths are
    // compared, even if the expected value is just as long.
    if (a->get_value_len() > 256)
        return CKR_BUFFER_TOO_SMALL;
    if (a->get_value_len() != len)
        return CKR_KEY_TYPE_INCONSISTENT;
    // A null expected value is acceptable only when both sides are empty. Different content and
    // different length give the same code.
    if (len && (!expected || std::memcmp(a->get_value_ptr(), expected, len) != 0))
        return CKR_KEY_TYPE_INCONSISTENT;
    return CKR_OK;
}

// Brings the two history flags in line with the current ones. It can only lower them: a key that
// was once readable never regains the claim. A missing CKA_SENSITIVE or CKA_EXTRACTABLE changes
// nothing.
CK_RV pkcs11_object::configure_sensitive_attr()
{
    CK_BYTE b;
    CK_BBOOL f = CK_FALSE;
    if (read_byte(CKA_SENSITIVE, &b) && b == CK_FALSE)
        set_attribute(CKA_ALWAYS_SENSITIVE, &f, 1);
    if (read_byte(CKA_EXTRACTABLE, &b) && b != CK_FALSE)
        set_attribute(CKA_NEVER_EXTRACTABLE, &f, 1);
    return CKR_OK;
}

// Tells whether the object still lacks its main value. For data objects an empty value counts as
// lacking, because the defaults create one.
bool pkcs11_object::require_to_load()
{
    const pkcs11_attribute* v;
    switch (get_class()) {
    case CKO_DATA: v = attributes.find_attribute(CKA_VALUE); return !v || v->get_value_len() == 0;
    case CKO_CERTIFICATE: return !has_attribute(CKA_VALUE);
    case CKO_PUBLIC_KEY:
    case CKO_PRIVATE_KEY: return !has_attribute(CKA_MODULUS);
    default: return false;
    }
}

bool pkcs11_object::require_to_update_value(const CK_ATTRIBUTE* tmpl, CK_ULONG count)
{
    // Session objects are ruled out at once, whatever the template holds.
    if (!is_token_object())
        return false;
    CK_OBJECT_CLASS cls = get_class();
    CK_ATTRIBUTE_TYPE wanted;
    switch (cls) {
    case CKO_DATA:
    case CKO_SECRET_KEY: return true;
    case CKO_CERTIFICATE: wanted = CKA_VALUE; break;
    case CKO_PRIVATE_KEY: wanted = CKA_MODULUS; break;
    default: return false;
    }
    // Builds a throwaway object to see whether the template carries the wanted attribute. This
    // works because neither CKA_VALUE for certificates nor CKA_MODULUS for private keys has a
    // default, so a hit must come from the template. A template that create_object rejects counts
    // as no update.
    pkcs11_object* tmp = create_object(0, cls, tmpl, count);
    if (!tmp)
        return false;
    bool result = tmp->has_attribute(wanted);
    destroy_object(tmp);
    return result;
}

// ---- access-checked operations ----

int pkcs11_object::get_object_type() const
{
    bool token = flag(CKA_TOKEN);
    bool priv = flag(CKA_PRIVATE);
    // Gives 1 for a public session object, 2 for a private session object, 3 for a public token
    // object and 4 for a private token object.
    return token ? (priv ? 4 : 3) : (priv ? 2 : 1);
}

bool pkcs11_object::is_change_allowed(enmSessionType kind) const
{
    // Without a verifier there are no rules to ask, so the change is refused.
    return verifier && verifier->is_change_allowed(kind);
}

CK_RV pkcs11_object::change_refused_rv(enmSessionType kind) const
{
    // Explains a refusal that has already happened and does not decide one. The missing login is
    // tested first, because for a private object a read-write session alone would not help.
    if (is_private() && kind != SESSION_RO_USER && kind != SESSION_RW_USER)
        return CKR_USER_NOT_LOGGED_IN;
    return CKR_SESSION_READ_ONLY;
}

bool pkcs11_object::is_access_allowed(enmSessionType kind) const
{
    return verifier && verifier->is_access_allowed(kind);
}

// False without a verifier, but the session-checked getter never gets this far with such an
// object: is_access_allowed has refused it by then.
bool pkcs11_object::is_sensitive() const { return verifier && verifier->is_value_sensitive(); }

// Reads a template on behalf of a session. Entries are handled one by one, so a hidden or missing
// attribute does not keep the others from being filled in.
CK_RV pkcs11_object::get_attribute(enmSessionType kind, CK_ATTRIBUTE* tmpl, CK_ULONG count) const
{
    if (!tmpl && count)
        return CKR_ARGUMENTS_BAD;
    if (!is_access_allowed(kind)) {
        // Refused entries never keep a stale length.
        for (CK_ULONG i = 0; i < count; ++i)
            tmpl[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
        return CKR_ATTRIBUTE_SENSITIVE;
    }
    bool hide = is_sensitive();
    CK_RV result = CKR_OK;
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_RV rv;
        // The presence test lets the attribute list answer for a sensitive type this object does
        // not have, instead of reporting it as hidden.
        if (hide && pkcs11_attribute::is_sensitive(tmpl[i].type) && has_attribute(tmpl[i].type)) {
            tmpl[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
            rv = CKR_ATTRIBUTE_SENSITIVE;
        } else {
            rv = attributes.get_attribute_value(&tmpl[i]);
            // No key asks for a login per operation, whatever a card record
            // written elsewhere says.
            if (rv == CKR_OK && tmpl[i].type == CKA_ALWAYS_AUTHENTICATE && tmpl[i].pValue && tmpl[i].ulValueLen == 1)
                *static_cast<CK_BYTE*>(tmpl[i].pValue) = CK_FALSE;
        }
        // Later failures replace earlier ones: with a hidden first entry and a failing third, the
        // caller gets the code of the third. The state of a single entry has to be read from its
        // own length.
        if (rv != CKR_OK)
            result = rv;
    }
    return result;
}

// Changes attributes on behalf of a session. The rights of the session, CKA_MODIFIABLE, the
// verifier's two template checks and the form of the entries are all tested before the first
// write, so a refusal leaves the object as it was.
CK_RV pkcs11_object::set_attribute(enmSessionType kind, const CK_ATTRIBUTE* tmpl, CK_ULONG count)
{
    if (!tmpl && count)
        return CKR_ARGUMENTS_BAD;
    if (!verifier || !is_change_allowed(kind))
        return CKR_ATTRIBUTE_READ_ONLY;
    const pkcs11_attribute* m = attributes.find_attribute(CKA_MODIFIABLE);
    // A missing CKA_MODIFIABLE, or one that is not exactly one byte long, does not block the
    // change.
    if (m && m->get_value_len() == 1 && m->get_value_ptr()[0] == CK_FALSE)
        return CKR_ATTRIBUTE_READ_ONLY;
    if (!verifier->is_set_attribues_allowed(kind, tmpl, count))
        return CKR_ATTRIBUTE_READ_ONLY;
    if (verifier->check_access_sensitive_info(tmpl, count) != CKR_OK)
        return CKR_INFORMATION_SENSITIVE;
    if (!template_ok(tmpl, count))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    for (CK_ULONG i = 0; i < count; ++i)
        if (!attributes.create_attribute(&tmpl[i]))
            return CKR_HOST_MEMORY;
    return CKR_OK;
}

CK_RV pkcs11_object::check_create_template(const CK_ATTRIBUTE* tmpl, CK_ULONG count)
{
    // This and the three checks below leave the decision to the class rules. An object without a
    // verifier fails them all with CKR_TEMPLATE_INCOMPLETE.
    return verifier ? verifier->check_create_template(tmpl, count) : CKR_TEMPLATE_INCOMPLETE;
}
CK_RV pkcs11_object::check_copy_template(const CK_ATTRIBUTE* tmpl, CK_ULONG count)
{
    return verifier ? verifier->check_copy_template(tmpl, count) : CKR_TEMPLATE_INCOMPLETE;
}
CK_RV pkcs11_object::check_generate_template(const CK_ATTRIBUTE* tmpl, CK_ULONG count)
{
    return verifier ? verifier->check_generate_template(tmpl, count) : CKR_TEMPLATE_INCOMPLETE;
}
CK_RV pkcs11_object::check_unwrap_template(const CK_ATTRIBUTE* tmpl, CK_ULONG count)
{
    return verifier ? verifier->check_unwrap_template(tmpl, count) : CKR_TEMPLATE_INCOMPLETE;
}

bool pkcs11_object::is_match(const CK_ATTRIBUTE* tmpl, CK_ULONG count) const
{
    // An empty template matches every object, while a null one with a count matches none.
    if (!tmpl)
        return count == 0;
    for (CK_ULONG i = 0; i < count; ++i) {
        const pkcs11_attribute* a = attributes.find_attribute(tmpl[i].type);
        if (!a) {
            // A search by subject or container also returns objects without one.
            if (tmpl[i].type == CKA_SUBJECT || tmpl[i].type == CKA_CONTAINER_NAME)
                continue;
            return false;
        }
        // All entries must agree; the first difference settles it.
        if (!a->equal(&tmpl[i]))
            return false;
    }
    return true;
}

// Tests in one direction only: attributes that just this object has are ignored. For full
// equality, ask both objects.
bool pkcs11_object::holds_attributes_of(const pkcs11_object* other) const
{
    if (!other)
        return false;
    for (pkcs11_node* n = other->attributes.get_head(); n; n = n->next) {
        const pkcs11_attribute* a = static_cast<const pkcs11_attribute*>(n->data);
        const pkcs11_attribute* mine = attributes.find_attribute(a->get_type());
        // Equal lengths are established first, so the memcmp below cannot read past the shorter
        // value.
        if (!mine || mine->get_value_len() != a->get_value_len())
            return false;
        if (a->get_value_len() && std::memcmp(mine->get_value_ptr(), a->get_value_ptr(), a->get_value_len()) != 0)
            return false;
    }
    return true;
}

// Replaces the attributes but keeps handle, references, verifier and remembered class. The other
// object should therefore be of the same class, or the rules would no longer fit the contents.
CK_RV pkcs11_object::take_attributes_of(const pkcs11_object* other)
{
    // Taking from itself must be refused, because clearing the list below would destroy the
    // source.
    if (!other || other == this)
        return CKR_ARGUMENTS_BAD;
    attributes.remove_all();
    for (pkcs11_node* n = other->attributes.get_head(); n; n = n->next) {
        const pkcs11_attribute* a = static_cast<const pkcs11_attribute*>(n->data);
        CK_ATTRIBUTE e = {a->get_type(), const_cast<unsigned char*>(a->get_value_ptr()), a->get_value_len()};
        // The old attributes are gone by now, so this failure leaves the object with just the part
        // copied so far.
        if (!attributes.create_attribute(&e))
            return CKR_HOST_MEMORY;
    }
    return CKR_OK;
}
