/*
 * Decides whether a caller's attribute template may create, copy, generate, unwrap or change an
 * object, and whether a session may see or alter an existing one. The template checks of the five
 * object classes all go through run_check, which turns the template into a temporary object,
 * refuses card placement attributes and then runs the rule function the class passed in. Rule
 * functions are small tables that apply walks, calling back into the verifier's valid_ methods,
 * and the first failure becomes the result. The copy rules and the session checks also look at the
 * verifier's own object, the one that already exists. Changes to an existing object take another
 * path: a per-class list of modifiable types, then per-attribute limits.
 */
#include "pkcs11/pkcs11_object_verifier.h"

#include <cstddef>

#include "pkcs11/pkcs11_object.h"
#include "pkcs11/vq_vendor.h"

namespace {

// MUST and MUST_NOT test only whether the template holds the attribute, NOT_TRUE tests its byte.
// The last three compare the template's byte with the existing object's byte, so they have an
// effect only when the verifier has an object. A broken MUST gives CKR_TEMPLATE_INCOMPLETE, the
// other five give CKR_TEMPLATE_INCONSISTENT.
enum rule_op { MUST, MUST_NOT, NOT_TRUE, UNCHANGED, NOT_CLEARED, NOT_SET };

// One table row: the test to make and the attribute it is made on.
struct rule {
    rule_op op;
    CK_ATTRIBUTE_TYPE type;
};

// The parts of an RSA key pair that the operation itself yields when a key is generated or
// unwrapped. The public parts are listed too, because a private key object carries them as well.
const CK_ATTRIBUTE_TYPE kRsaComponents[] = {
    CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
    CKA_PRIME_2, CKA_EXPONENT_1,      CKA_EXPONENT_2,       CKA_COEFFICIENT,
};

// Attributes that tie an object to its place on the card. The storage code picks the record and
// file to rewrite or delete from the two index attributes, so a caller's value could aim an
// operation at another object's data.
const CK_ATTRIBUTE_TYPE kPlacement[] = {CKA_OBJECT_FILE_INDEX, CKA_OBJECT_FILE_NAME, CKA_SECRET_KEY_INDEX};

// First byte of a new value; a value without any byte counts as CK_FALSE.
CK_BYTE new_byte(const void* value, CK_ULONG len)
{
    return (value && len) ? static_cast<const CK_BYTE*>(value)[0] : CK_FALSE;
}

// Runs a table from top to bottom and stops at the first broken rule, so the row order decides
// which error a template with several faults gets. With secret_create, a template that lacks
// CKA_VALUE and also sets CKA_LOCAL gets CKR_TEMPLATE_INCOMPLETE, because the CKA_VALUE row comes
// first. N is deduced from the array, so rows can be added without keeping a count.
template <size_t N>
CK_RV apply(const pkcs11_object_verifier* v, const pkcs11_object* bare, const rule (&rules)[N])
{
    for (size_t i = 0; i < N; ++i) {
        CK_RV rv = CKR_OK;
        // There is no default: a rule_op without a case here would leave rv at CKR_OK and its rows
        // would pass unchecked.
        switch (rules[i].op) {
        case MUST: rv = v->valid_must_be_specified(bare, rules[i].type); break;
        case MUST_NOT: rv = v->valid_must_not_be_specified(bare, rules[i].type); break;
        case NOT_TRUE: rv = v->valid_must_not_be_true(bare, rules[i].type); break;
        case UNCHANGED: rv = v->valid_must_not_change(bare, rules[i].type); break;
        case NOT_CLEARED: rv = v->valid_must_not_change_if_true(bare, rules[i].type); break;
        case NOT_SET: rv = v->valid_must_not_change_if_false(bare, rules[i].type); break;
        }
        if (rv != CKR_OK)
            return rv;
    }
    return CKR_OK;
}

// The counterpart of apply for the RSA list, where one and the same test goes over all the types.
CK_RV must_not_rsa_components(const pkcs11_object_verifier* v, const pkcs11_object* bare)
{
    for (CK_ATTRIBUTE_TYPE t : kRsaComponents) {
        CK_RV rv = v->valid_must_not_be_specified(bare, t);
        if (rv != CKR_OK)
            return rv;
    }
    return CKR_OK;
}

// Chooses between the EC and the RSA rows. Whatever is not CKK_EC is held to the RSA rows, so
// support for a further key type needs its own branch in the callers.
bool is_ec(const pkcs11_object* bare) { return bare->get_key_type() == CKK_EC; }

bool in_list(CK_ATTRIBUTE_TYPE t, const CK_ATTRIBUTE_TYPE* list, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (list[i] == t)
            return true;
    return false;
}

// For operations without rules of their own. run_check still refuses malformed entries and
// placement attributes before it gets here.
CK_RV no_rule(const pkcs11_object_verifier*, const pkcs11_object*) { return CKR_OK; }

// ---- certificate ----
CK_RV cert_create(const pkcs11_object_verifier* v, const pkcs11_object* b)
{
    static const rule r[] = {{MUST, CKA_CERTIFICATE_TYPE}, {MUST, CKA_SUBJECT}, {MUST, CKA_VALUE}};
    return apply(v, b, r);
}

// ---- data ----
CK_RV data_create(const pkcs11_object_verifier* v, const pkcs11_object* b)
{
    static const rule r[] = {{MUST_NOT, CKA_LOCAL}};
    return apply(v, b, r);
}

// ---- private key ----
CK_RV priv_create(const pkcs11_object_verifier* v, const pkcs11_object* b)
{
    // For an EC key CKA_VALUE is the private value itself, and the curve has to come with it.
    static const rule ec[] = {{MUST, CKA_EC_PARAMS}, {MUST, CKA_VALUE}};
    // The primes and CRT values are not demanded; modulus and private exponent are enough to pass.
    static const rule rsa[] = {{MUST, CKA_MODULUS}, {MUST, CKA_PRIVATE_EXPONENT}};
    // These four record how a key came into being and what protection it has had, which the module
    // states and a caller may not claim.
    static const rule rest[] = {{MUST_NOT, CKA_NEVER_EXTRACTABLE},
                                {MUST_NOT, CKA_ALWAYS_SENSITIVE},
                                {MUST_NOT, CKA_KEY_GEN_MECHANISM},
                                {MUST_NOT, CKA_LOCAL}};
    CK_RV rv = is_ec(b) ? apply(v, b, ec) : apply(v, b, rsa);
    return rv != CKR_OK ? rv : apply(v, b, rest);
}
CK_RV priv_copy(const pkcs11_object_verifier* v, const pkcs11_object* b)
{
    // A copy may gain protection but not lose it: CKA_SENSITIVE can go from 0 to 1 but not back,
    // CKA_EXTRACTABLE from 1 to 0 but not back. Repeating the source's value passes.
    static const rule r[] = {{UNCHANGED, CKA_LOCAL},
                             {UNCHANGED, CKA_ALWAYS_SENSITIVE},
                             {NOT_CLEARED, CKA_SENSITIVE},
                             {NOT_SET, CKA_EXTRACTABLE}};
    return apply(v, b, r);
}
CK_RV priv_generate(const pkcs11_object_verifier* v, const pkcs11_object* b)
{
    // The private value is the result of the generation. CKA_EC_PARAMS is not refused here, unlike
    // in priv_unwrap.
    static const rule ec[] = {{MUST_NOT, CKA_VALUE}};
    static const rule rest[] = {{MUST_NOT, CKA_LOCAL},
                                {MUST_NOT, CKA_NEVER_EXTRACTABLE},
                                {MUST_NOT, CKA_ALWAYS_SENSITIVE}};
    CK_RV rv = is_ec(b) ? apply(v, b, ec) : must_not_rsa_components(v, b);
    return rv != CKR_OK ? rv : apply(v, b, rest);
}
CK_RV priv_unwrap(const pkcs11_object_verifier* v, const pkcs11_object* b)
{
    // Checked on its own before the rest, since the key type selects the branch that follows.
    static const rule first[] = {{MUST, CKA_KEY_TYPE}};
    // Both come out of the wrapped key, so the template may not state them.
    static const rule ec[] = {{MUST_NOT, CKA_EC_PARAMS}, {MUST_NOT, CKA_VALUE}};
    static const rule rest[] = {{MUST_NOT, CKA_LOCAL},
                                {MUST_NOT, CKA_KEY_GEN_MECHANISM},
                                {MUST_NOT, CKA_NEVER_EXTRACTABLE},
                                {MUST_NOT, CKA_ALWAYS_SENSITIVE}};
    CK_RV rv = apply(v, b, first);
    if (rv != CKR_OK)
        return rv;
    rv = is_ec(b) ? apply(v, b, ec) : must_not_rsa_components(v, b);
    return rv != CKR_OK ? rv : apply(v, b, rest);
}

// ---- public key ----
CK_RV pub_create(const pkcs11_object_verifier* v, const pkcs11_object* b)
{
    static const rule ec[] = {{MUST, CKA_EC_PARAMS}, {MUST, CKA_EC_POINT}};
    // CKA_MODULUS_BITS follows from the modulus given, so a second statement of it is refused
    // rather than compared.
    static const rule rsa[] = {{MUST, CKA_MODULUS}, {MUST, CKA_PUBLIC_EXPONENT}, {MUST_NOT, CKA_MODULUS_BITS}};
    static const rule rest[] = {{MUST_NOT, CKA_NEVER_EXTRACTABLE},
                                {MUST_NOT, CKA_ALWAYS_SENSITIVE},
                                {MUST_NOT, CKA_KEY_GEN_MECHANISM},
                                {MUST_NOT, CKA_LOCAL},
                                {NOT_TRUE, CKA_TRUSTED}};
    CK_RV rv = is_ec(b) ? apply(v, b, ec) : apply(v, b, rsa);
    return rv != CKR_OK ? rv : apply(v, b, rest);
}
CK_RV pub_copy(const pkcs11_object_verifier* v, const pkcs11_object* b)
{
    static const rule r[] = {{UNCHANGED, CKA_LOCAL}, {NOT_TRUE, CKA_TRUSTED}, {UNCHANGED, CKA_NEVER_EXTRACTABLE}};
    return apply(v, b, r);
}
CK_RV pub_generate(const pkcs11_object_verifier* v, const pkcs11_object* b)
{
    // The point is the result of the generation.
    static const rule ec[] = {{MUST_NOT, CKA_EC_POINT}};
    // The RSA key size has to be asked for, as there is no modulus yet to take it from; this is
    // the reverse of pub_create.
    static const rule rsa[] = {{MUST, CKA_MODULUS_BITS}};
    static const rule rest[] = {{MUST_NOT, CKA_LOCAL},
                                {MUST_NOT, CKA_NEVER_EXTRACTABLE},
                                {MUST_NOT, CKA_ALWAYS_SENSITIVE},
                                {NOT_TRUE, CKA_TRUSTED},
                                {MUST_NOT, CKA_KEY_GEN_MECHANISM}};
    CK_RV rv = is_ec(b) ? apply(v, b, ec) : apply(v, b, rsa);
    return rv != CKR_OK ? rv : apply(v, b, rest);
}
CK_RV pub_unwrap(const pkcs11_object_verifier* v, const pkcs11_object* b)
{
    static const rule r[] = {{MUST, CKA_KEY_TYPE},
                             {MUST_NOT, CKA_KEY_GEN_MECHANISM},
                             {NOT_TRUE, CKA_TRUSTED},
                             {MUST_NOT, CKA_LOCAL}};
    return apply(v, b, r);
}

// ---- secret key ----
CK_RV secret_create(const pkcs11_object_verifier* v, const pkcs11_object* b)
{
    // CKA_VALUE_LEN is refused because the length is already fixed by CKA_VALUE. secret_generate
    // and secret_unwrap, which have no value to measure, let it through.
    static const rule r[] = {{MUST, CKA_KEY_TYPE},
                             {MUST, CKA_VALUE},
                             {MUST_NOT, CKA_VALUE_LEN},
                             {MUST_NOT, CKA_LOCAL},
                             {MUST_NOT, CKA_KEY_GEN_MECHANISM},
                             {MUST_NOT, CKA_NEVER_EXTRACTABLE},
                             {MUST_NOT, CKA_ALWAYS_SENSITIVE},
                             {NOT_TRUE, CKA_TRUSTED}};
    return apply(v, b, r);
}
CK_RV secret_copy(const pkcs11_object_verifier* v, const pkcs11_object* b)
{
    // As priv_copy for the two one-way flags; in addition the copy may not be declared trusted,
    // even if the source is.
    static const rule r[] = {
        {UNCHANGED, CKA_LOCAL},  {UNCHANGED, CKA_ALWAYS_SENSITIVE}, {UNCHANGED, CKA_NEVER_EXTRACTABLE},
        {NOT_TRUE, CKA_TRUSTED}, {NOT_CLEARED, CKA_SENSITIVE},      {NOT_SET, CKA_EXTRACTABLE}};
    return apply(v, b, r);
}
CK_RV secret_generate(const pkcs11_object_verifier* v, const pkcs11_object* b)
{
    static const rule r[] = {{MUST_NOT, CKA_VALUE},
                             {MUST_NOT, CKA_LOCAL},
                             {MUST_NOT, CKA_KEY_GEN_MECHANISM},
                             {MUST_NOT, CKA_NEVER_EXTRACTABLE},
                             {MUST_NOT, CKA_ALWAYS_SENSITIVE},
                             {NOT_TRUE, CKA_TRUSTED}};
    return apply(v, b, r);
}
CK_RV secret_unwrap(const pkcs11_object_verifier* v, const pkcs11_object* b)
{
    static const rule r[] = {{MUST, CKA_KEY_TYPE},
                             {MUST_NOT, CKA_VALUE},
                             {MUST_NOT, CKA_LOCAL},
                             {MUST_NOT, CKA_KEY_GEN_MECHANISM},
                             {MUST_NOT, CKA_NEVER_EXTRACTABLE},
                             {MUST_NOT, CKA_ALWAYS_SENSITIVE},
                             {NOT_TRUE, CKA_TRUSTED}};
    return apply(v, b, r);
}

// Being on a list is only the first condition for a change:
// is_set_attributes_allowed_to_miscellaneous can still refuse the new value. The certificate's
// CKA_VALUE and CKA_SUBJECT are not listed and so stay as created.
const CK_ATTRIBUTE_TYPE kCertModifiable[] = {CKA_LABEL, CKA_ISSUER, CKA_SERIAL_NUMBER, CKA_ID};
const CK_ATTRIBUTE_TYPE kDataModifiable[] = {CKA_LABEL, CKA_APPLICATION, CKA_VALUE};
const CK_ATTRIBUTE_TYPE kPrivModifiable[] = {CKA_LABEL,        CKA_TRUSTED, CKA_SUBJECT,    CKA_ID,
                                             CKA_SENSITIVE,    CKA_DECRYPT, CKA_UNWRAP,     CKA_SIGN,
                                             CKA_SIGN_RECOVER, CKA_DERIVE,  CKA_START_DATE, CKA_END_DATE,
                                             CKA_EXTRACTABLE};
// CKA_NEVER_EXTRACTABLE and CKA_ALWAYS_SENSITIVE are listed, but the later check accepts only
// CK_FALSE for them.
const CK_ATTRIBUTE_TYPE kPubModifiable[] = {CKA_LABEL,           CKA_TRUSTED,    CKA_SUBJECT,  CKA_ID,
                                            CKA_ENCRYPT,         CKA_WRAP,       CKA_VERIFY,   CKA_VERIFY_RECOVER,
                                            CKA_DERIVE,          CKA_START_DATE, CKA_END_DATE, CKA_NEVER_EXTRACTABLE,
                                            CKA_ALWAYS_SENSITIVE};
const CK_ATTRIBUTE_TYPE kSecretModifiable[] = {CKA_LABEL,   CKA_TRUSTED,    CKA_ID,       CKA_SENSITIVE,  CKA_ENCRYPT,
                                               CKA_DECRYPT, CKA_WRAP,       CKA_UNWRAP,   CKA_SIGN,       CKA_VERIFY,
                                               CKA_DERIVE,  CKA_START_DATE, CKA_END_DATE, CKA_EXTRACTABLE};

// The argument must be a real array: with a pointer, sizeof would yield a wrong element count.
#define IN_LIST(t, l) in_list(t, l, sizeof(l) / sizeof(l[0]))

}  // namespace

// ---- rule functions ----

CK_RV pkcs11_object_verifier::valid_must_be_specified(const pkcs11_object* bare, CK_ATTRIBUTE_TYPE type) const
{
    return bare->has_attribute(type) ? CKR_OK : CKR_TEMPLATE_INCOMPLETE;
}

CK_RV pkcs11_object_verifier::valid_must_not_be_specified(const pkcs11_object* bare, CK_ATTRIBUTE_TYPE type) const
{
    return bare->has_attribute(type) ? CKR_TEMPLATE_INCONSISTENT : CKR_OK;
}

CK_RV pkcs11_object_verifier::valid_must_not_be_true(const pkcs11_object* bare, CK_ATTRIBUTE_TYPE type) const
{
    // b is set only when read_byte succeeds, so the order of the two tests matters. An absent
    // attribute counts as not true.
    CK_BYTE b;
    return (bare->read_byte(type, &b) && b != 0) ? CKR_TEMPLATE_INCONSISTENT : CKR_OK;
}

CK_RV pkcs11_object_verifier::valid_must_not_change(const pkcs11_object* bare, CK_ATTRIBUTE_TYPE type) const
{
    // Passes when there is no existing object or when either side has no readable byte. Otherwise
    // the bytes must be equal: 1 in the template against 0 in the object is refused.
    CK_BYTE n, o;
    if (object && bare->read_byte(type, &n) && object->read_byte(type, &o) && n != o)
        return CKR_TEMPLATE_INCONSISTENT;
    return CKR_OK;
}

CK_RV pkcs11_object_verifier::valid_must_not_change_if_true(const pkcs11_object* bare, CK_ATTRIBUTE_TYPE type) const
{
    // Only the step from set to cleared fails: o = 1 with n = 0. Setting a cleared flag, o = 0
    // with n = 1, passes.
    CK_BYTE n, o;
    if (object && bare->read_byte(type, &n) && object->read_byte(type, &o) && o != 0 && n == 0)
        return CKR_TEMPLATE_INCONSISTENT;
    return CKR_OK;
}

CK_RV pkcs11_object_verifier::valid_must_not_change_if_false(const pkcs11_object* bare, CK_ATTRIBUTE_TYPE type) const
{
    // The mirror image of valid_must_not_change_if_true: only o = 0 with n = 1 fails.
    CK_BYTE n, o;
    if (object && bare->read_byte(type, &n) && object->read_byte(type, &o) && o == 0 && n != 0)
        return CKR_TEMPLATE_INCONSISTENT;
    return CKR_OK;
}

CK_RV pkcs11_object_verifier::valid_placement_not_specified(const pkcs11_object* bare) const
{
    // Answers with CKR_ATTRIBUTE_READ_ONLY, and as run_check calls this before the class rules,
    // that code wins over any template error.
    for (CK_ATTRIBUTE_TYPE t : kPlacement)
        if (bare->has_attribute(t))
            return CKR_ATTRIBUTE_READ_ONLY;
    return CKR_OK;
}

CK_RV pkcs11_object_verifier::run_check(const CK_ATTRIBUTE* tmpl, CK_ULONG count, rules_fn rules) const
{
    // A null template with count 0 is an empty template, not an error. It goes on to the rules,
    // where cert_create, for one, answers CKR_TEMPLATE_INCOMPLETE at its first row.
    if (!tmpl && count)
        return CKR_ARGUMENTS_BAD;
    // Entries are checked before an object is built from them, so create_object gets only entries
    // that passed.
    for (CK_ULONG i = 0; i < count; ++i)
        if (!pkcs11_attribute::is_valid_entry(&tmpl[i]))
            return CKR_ATTRIBUTE_VALUE_INVALID;
    // The rules test presence on this object, so it has to hold just what the template gave; a
    // default filled in here would trip the MUST_NOT rows.
    pkcs11_object* bare = pkcs11_object::create_object(tmpl, count);
    if (!bare)
        return CKR_HOST_MEMORY;
    CK_RV rv = valid_placement_not_specified(bare);
    if (rv == CKR_OK)
        rv = rules(this, bare);
    // The temporary object lives only for this call, so a rule function must not keep the pointer.
    delete bare;
    return rv;
}

// ---- common rules ----

bool pkcs11_object_verifier::is_access_allowed(enmSessionType kind) const
{
    if (!object)
        return false;
    // Types 1 and 3 are open to every session kind listed, the remaining types only to user
    // sessions. A security officer's session gets no more than a public one.
    int t = object->get_object_type();
    switch (kind) {
    case SESSION_RO_PUBLIC:
    case SESSION_RW_PUBLIC:
    case SESSION_RW_SO: return t == 1 || t == 3;
    case SESSION_RO_USER:
    case SESSION_RW_USER: return true;
    default: return false;
    }
}

bool pkcs11_object_verifier::is_change_allowed(enmSessionType kind) const
{
    if (!object)
        return false;
    // Stricter than is_access_allowed for read-only sessions. An object of type 3 can be read in
    // SESSION_RO_PUBLIC but changed only in the read-write kinds; a read-only user session may
    // change types 1 and 2.
    int t = object->get_object_type();
    switch (kind) {
    case SESSION_RO_PUBLIC: return t == 1;
    case SESSION_RW_PUBLIC:
    case SESSION_RW_SO: return t == 1 || t == 3;
    case SESSION_RO_USER: return t == 1 || t == 2;
    case SESSION_RW_USER: return true;
    default: return false;
    }
}

bool pkcs11_object_verifier::is_value_sensitive() const
{
    if (!object)
        return false;
    CK_BYTE b;
    // Either flag is enough. An attribute that is absent does not make the value sensitive, so an
    // object with neither flag reads as not sensitive.
    if (object->read_byte(CKA_SENSITIVE, &b) && b != CK_FALSE)
        return true;
    if (object->read_byte(CKA_EXTRACTABLE, &b) && b == CK_FALSE)
        return true;
    return false;
}

CK_RV pkcs11_object_verifier::check_access_sensitive_info(const CK_ATTRIBUTE* tmpl, CK_ULONG count) const
{
    if (!tmpl || !is_value_sensitive())
        return CKR_OK;
    // One sensitive type fails the whole request, even when the other entries could be read.
    for (CK_ULONG i = 0; i < count; ++i)
        if (pkcs11_attribute::is_sensitive(tmpl[i].type))
            return CKR_INFORMATION_SENSITIVE;
    return CKR_OK;
}

bool pkcs11_object_verifier::is_set_attribues_allowed(enmSessionType kind, const CK_ATTRIBUTE* tmpl, CK_ULONG count)
{
    // Without a template there is nothing to change, which is fine only if the count says so too.
    if (!tmpl)
        return count == 0;
    for (CK_ULONG i = 0; i < count; ++i) {
        // The class's list is asked first, then the limit on the value. Every entry must pass
        // both, so one bad entry refuses the whole change.
        if (!is_modifiable_attribute(tmpl[i].type, tmpl[i].pValue))
            return false;
        if (!is_set_attributes_allowed_to_miscellaneous(kind, tmpl[i].type, tmpl[i].pValue, tmpl[i].ulValueLen))
            return false;
    }
    return true;
}

bool pkcs11_object_verifier::is_set_attributes_allowed_to_miscellaneous(enmSessionType kind, CK_ATTRIBUTE_TYPE type,
                                                                        const void* value, CK_ULONG len) const
{
    CK_BYTE cur;
    switch (type) {
    case CKA_NEVER_EXTRACTABLE:
    // May be cleared but not claimed; an empty value counts as CK_FALSE and passes.
    case CKA_ALWAYS_SENSITIVE: return new_byte(value, len) == CK_FALSE;
    case CKA_SENSITIVE:
    // Once the flag is CK_TRUE it is locked, whatever the new value: writing CK_TRUE again is
    // refused too, unlike in a copy template, where the same value passes.
    case CKA_WRAP_WITH_TRUSTED: return !(object && object->read_byte(type, &cur) && cur == CK_TRUE);
    // Locked in the other direction: once CK_FALSE, no further write is accepted.
    case CKA_EXTRACTABLE: return !(object && object->read_byte(type, &cur) && cur == CK_FALSE);
    // Only a security officer's read-write session may set CK_TRUE; clearing the flag is open to
    // the other kinds.
    case CKA_TRUSTED: return kind == SESSION_RW_SO || new_byte(value, len) != CK_TRUE;
    default: return true;
    }
}

// ---- classes ----

CK_RV pkcs11_object_verifier_cert::check_create_template(const CK_ATTRIBUTE* t, CK_ULONG c)
{
    return run_check(t, c, cert_create);
}
CK_RV pkcs11_object_verifier_cert::check_copy_template(const CK_ATTRIBUTE* t, CK_ULONG c)
{
    // Certificates and data objects have class rules for creation alone; their copy, generate and
    // unwrap checks stop at what run_check does itself.
    return run_check(t, c, no_rule);
}
CK_RV pkcs11_object_verifier_cert::check_generate_template(const CK_ATTRIBUTE* t, CK_ULONG c)
{
    return run_check(t, c, no_rule);
}
CK_RV pkcs11_object_verifier_cert::check_unwrap_template(const CK_ATTRIBUTE* t, CK_ULONG c)
{
    return run_check(t, c, no_rule);
}
bool pkcs11_object_verifier_cert::is_modifiable_attribute(CK_ATTRIBUTE_TYPE type, const void*)
{
    // The new value is ignored here and in the other classes: the type alone decides.
    return IN_LIST(type, kCertModifiable);
}

CK_RV pkcs11_object_verifier_data::check_create_template(const CK_ATTRIBUTE* t, CK_ULONG c)
{
    return run_check(t, c, data_create);
}
CK_RV pkcs11_object_verifier_data::check_copy_template(const CK_ATTRIBUTE* t, CK_ULONG c)
{
    return run_check(t, c, no_rule);
}
CK_RV pkcs11_object_verifier_data::check_generate_template(const CK_ATTRIBUTE* t, CK_ULONG c)
{
    return run_check(t, c, no_rule);
}
CK_RV pkcs11_object_verifier_data::check_unwrap_template(const CK_ATTRIBUTE* t, CK_ULONG c)
{
    return run_check(t, c, no_rule);
}
bool pkcs11_object_verifier_data::is_modifiable_attribute(CK_ATTRIBUTE_TYPE type, const void*)
{
    // Unlike the other classes, a data object may have its CKA_VALUE replaced.
    return IN_LIST(type, kDataModifiable);
}

CK_RV pkcs11_object_verifier_private_key::check_create_template(const CK_ATTRIBUTE* t, CK_ULONG c)
{
    return run_check(t, c, priv_create);
}
CK_RV pkcs11_object_verifier_private_key::check_copy_template(const CK_ATTRIBUTE* t, CK_ULONG c)
{
    return run_check(t, c, priv_copy);
}
CK_RV pkcs11_object_verifier_private_key::check_generate_template(const CK_ATTRIBUTE* t, CK_ULONG c)
{
    return run_check(t, c, priv_generate);
}
CK_RV pkcs11_object_verifier_private_key::check_unwrap_template(const CK_ATTRIBUTE* t, CK_ULONG c)
{
    return run_check(t, c, priv_unwrap);
}
bool pkcs11_object_verifier_private_key::is_modifiable_attribute(CK_ATTRIBUTE_TYPE type, const void*)
{
    return IN_LIST(type, kPrivModifiable);
}

CK_RV pkcs11_object_verifier_public_key::check_create_template(const CK_ATTRIBUTE* t, CK_ULONG c)
{
    return run_check(t, c, pub_create);
}
CK_RV pkcs11_object_verifier_public_key::check_copy_template(const CK_ATTRIBUTE* t, CK_ULONG c)
{
    return run_check(t, c, pub_copy);
}
CK_RV pkcs11_object_verifier_public_key::check_generate_template(const CK_ATTRIBUTE* t, CK_ULONG c)
{
    return run_check(t, c, pub_generate);
}
CK_RV pkcs11_object_verifier_public_key::check_unwrap_template(const CK_ATTRIBUTE* t, CK_ULONG c)
{
    return run_check(t, c, pub_unwrap);
}
bool pkcs11_object_verifier_public_key::is_modifiable_attribute(CK_ATTRIBUTE_TYPE type, const void*)
{
    return IN_LIST(type, kPubModifiable);
}

CK_RV pkcs11_object_verifier_secret_key::check_create_template(const CK_ATTRIBUTE* t, CK_ULONG c)
{
    return run_check(t, c, secret_create);
}
CK_RV pkcs11_object_verifier_secret_key::check_copy_template(const CK_ATTRIBUTE* t, CK_ULONG c)
{
    return run_check(t, c, secret_copy);
}
CK_RV pkcs11_object_verifier_secret_key::check_generate_template(const CK_ATTRIBUTE* t, CK_ULONG c)
{
    return run_check(t, c, secret_generate);
}
CK_RV pkcs11_object_verifier_secret_key::check_unwrap_template(const CK_ATTRIBUTE* t, CK_ULONG c)
{
    return run_check(t, c, secret_unwrap);
}
bool pkcs11_object_verifier_secret_key::is_modifiable_attribute(CK_ATTRIBUTE_TYPE type, const void*)
{
    return IN_LIST(type, kSecretModifiable);
}
