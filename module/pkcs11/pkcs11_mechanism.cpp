/*
 * Describes the mechanisms the token offers and answers queries about them. The static table is
 * the source: init_mechanism_list copies the type, key sizes and flags of its rows into
 * pkcs11_mechanism objects that the manager owns, and the list, info and flag queries read those
 * copies. Context family, key manager rules, key type and card algorithm are not copied; they are
 * reached through vq_mechanism_row. Until init_mechanism_list has run, the manager lists no
 * mechanisms and answers CKR_MECHANISM_INVALID for a type. A pkcs11_mechanism can also carry a
 * caller's CK_MECHANISM, and then its sizes and flags stay 0.
 */
#include "pkcs11/pkcs11_mechanism.h"

#include <new>

#include "card/card_algo_id.h"
#include "pkcs11/pkcs11_algo.h"

namespace {
const CK_FLAGS HW = CKF_HW, ENC = CKF_ENCRYPT, DEC = CKF_DECRYPT, DIG = CKF_DIGEST, SIG = CKF_SIGN, VER = CKF_VERIFY,
               GEN = CKF_GENERATE, GKP = CKF_GENERATE_KEY_PAIR, WRP = CKF_WRAP, UNW = CKF_UNWRAP, DRV = CKF_DERIVE;
const CK_FLAGS RSA_ALL = HW | ENC | DEC | SIG | VER | WRP | UNW;
// Shared by the RSA signature, PSS, HMAC and ECDSA rows, so a change here alters what they all
// report.
const CK_FLAGS SIGN_VERIFY = HW | SIG | VER;
// Includes wrapping, which is why the single DES rows spell out their own flags instead of using
// this.
const CK_FLAGS CIPHER = HW | ENC | DEC | WRP | UNW;
const CK_ULONG MODE_0 = MECH_RULE_MODE_0, SESSION_ONLY = MECH_RULE_SESSION_ONLY;
// Marks a row that fixes no key type. Zero could not serve here, because CKK_RSA is 0.
const CK_KEY_TYPE NO_KEY_TYPE = CK_UNAVAILABLE_INFORMATION;
const CK_ULONG BLOCK = pkcs11_algo::KIND_BLOCK_CIPHER, HASH = pkcs11_algo::KIND_HASH,
               DIGEST = pkcs11_algo::KIND_HASH_DIGEST;
// With kind 0 the row names no card algorithm, so its other zeros must not be read as sizes or
// ids.
const pkcs11_algo_facts NO_ALGO = {0, 0, 0, 0, 0};
}  // namespace

// One row per mechanism: type, reported information, context family, key
// manager rules, key type, card algorithm parameters.
// clang-format off
const CK_MECHANISM_ITEM myMechanismList[kMechanismRows] = {
    {CKM_RSA_PKCS_KEY_PAIR_GEN, {1024, 2048, HW | GKP}, FAMILY_TOKEN_RSA, 0, CKK_RSA, NO_ALGO},
    {CKM_RSA_PKCS, {1024, 2048, RSA_ALL}, FAMILY_TOKEN_RSA, 0, CKK_RSA, NO_ALGO},
    {CKM_RSA_X_509, {1024, 2048, HW | ENC | DEC | SIG | VER}, FAMILY_TOKEN_RSA, 0, CKK_RSA, NO_ALGO},
    {CKM_SHA1_RSA_PKCS, {1024, 2048, SIGN_VERIFY}, FAMILY_TOKEN_RSA, MODE_0, CKK_RSA, {CARD_ALGO_SHA1, 0, 20, 0, DIGEST}},
    {CKM_RSA_X9_31_KEY_PAIR_GEN, {1024, 2048, HW | GKP}, FAMILY_TOKEN_RSA_X931, 0, CKK_RSA, NO_ALGO},
    {CKM_RSA_X9_31, {1024, 2048, SIGN_VERIFY}, FAMILY_TOKEN_RSA_X931, 0, CKK_RSA, NO_ALGO},
    {CKM_SHA1_RSA_X9_31, {1024, 2048, SIGN_VERIFY}, FAMILY_TOKEN_RSA_X931, 0, CKK_RSA, {CARD_ALGO_SHA1, 0, 20, 0, DIGEST}},
    {CKM_SHA256_RSA_PKCS, {1024, 2048, SIGN_VERIFY}, FAMILY_TOKEN_RSA, 0, CKK_RSA, {CARD_ALGO_SHA256, 0, 32, 0, DIGEST}},
    {CKM_SHA384_RSA_PKCS, {1024, 2048, SIGN_VERIFY}, FAMILY_TOKEN_RSA, 0, CKK_RSA, {CARD_ALGO_SHA384, 0, 48, 0, DIGEST}},
    {CKM_SHA512_RSA_PKCS, {1024, 2048, SIGN_VERIFY}, FAMILY_TOKEN_RSA, 0, CKK_RSA, {CARD_ALGO_SHA512, 0, 64, 0, DIGEST}},
    {CKM_MD5_RSA_PKCS, {1024, 2048, SIGN_VERIFY}, FAMILY_TOKEN_RSA, MODE_0, CKK_RSA, {CARD_ALGO_MD5, 0, 16, 0, HASH}},
    {CKM_MD5, {128, 128, HW | DIG}, FAMILY_SOFT_HASH, MODE_0, NO_KEY_TYPE, {CARD_ALGO_MD5, 0, 16, 0, HASH}},
    {CKM_SHA_1, {160, 160, HW | DIG}, FAMILY_SOFT_HASH, MODE_0, NO_KEY_TYPE, {CARD_ALGO_SHA1, 0, 20, 0, DIGEST}},
    {CKM_SHA256, {256, 256, HW | DIG}, FAMILY_SOFT_HASH, 0, NO_KEY_TYPE, {CARD_ALGO_SHA256, 0, 32, 0, DIGEST}},
    {CKM_SHA512, {512, 512, HW | DIG}, FAMILY_SOFT_HASH, 0, NO_KEY_TYPE, {CARD_ALGO_SHA512, 0, 64, 0, DIGEST}},
    {CKM_DES_KEY_GEN, {64, 64, HW | GEN}, FAMILY_SOFT_BLOCK, MODE_0, CKK_DES, {CARD_ALGO_DES_ECB, 8, 0, 0, BLOCK}},
    // Single DES encrypts and decrypts only: it wraps no key.
    {CKM_DES_ECB, {64, 64, HW | ENC | DEC}, FAMILY_SOFT_BLOCK, MODE_0, CKK_DES, {CARD_ALGO_DES_ECB, 8, 0, 0, BLOCK}},
    {CKM_DES_CBC, {64, 64, HW | ENC | DEC}, FAMILY_SOFT_BLOCK, MODE_0, CKK_DES, {CARD_ALGO_DES_ECB, 8, 0, 0, BLOCK}},
    {CKM_DES_CBC_PAD, {64, 64, HW | ENC | DEC}, FAMILY_SOFT_BLOCK, MODE_0, CKK_DES, {CARD_ALGO_DES_ECB, 8, 0, 1, BLOCK}},
    {CKM_DES3_KEY_GEN, {192, 192, HW | GEN}, FAMILY_SOFT_BLOCK, MODE_0, CKK_DES3, {CARD_ALGO_DES3_3KEY_ECB, 8, 0, 0, BLOCK}},
    {CKM_DES3_ECB, {192, 192, CIPHER}, FAMILY_SOFT_BLOCK, MODE_0, CKK_DES3, {CARD_ALGO_DES3_3KEY_ECB, 8, 0, 0, BLOCK}},
    {CKM_DES3_CBC, {192, 192, CIPHER}, FAMILY_SOFT_BLOCK, MODE_0, CKK_DES3, {CARD_ALGO_DES3_3KEY_CBC, 8, 0, 0, BLOCK}},
    {CKM_DES3_CBC_PAD, {192, 192, CIPHER}, FAMILY_SOFT_BLOCK, MODE_0, CKK_DES3, {CARD_ALGO_DES3_3KEY_CBC, 8, 0, 1, BLOCK}},
    {CKM_AES_KEY_GEN, {16, 32, HW | GEN}, FAMILY_SOFT_BLOCK, 0, CKK_AES, {CARD_ALGO_AES128_ECB, 16, 0, 0, BLOCK}},
    {CKM_AES_ECB, {16, 32, CIPHER}, FAMILY_SOFT_BLOCK, 0, CKK_AES, {CARD_ALGO_AES128_ECB, 16, 0, 0, BLOCK}},
    {CKM_AES_CBC, {16, 32, CIPHER}, FAMILY_SOFT_BLOCK, 0, CKK_AES, {CARD_ALGO_AES128_CBC, 16, 0, 0, BLOCK}},
    {CKM_AES_CBC_PAD, {16, 32, CIPHER}, FAMILY_SOFT_BLOCK, 0, CKK_AES, {CARD_ALGO_AES128_CBC, 16, 0, 1, BLOCK}},
    {CKM_RC2_KEY_GEN, {8, 1024, GEN}, FAMILY_SOFT_RC, SESSION_ONLY, CKK_RC2, NO_ALGO},
    {CKM_RC2_ECB, {1, 1024, ENC | DEC}, FAMILY_SOFT_RC, SESSION_ONLY, CKK_RC2, NO_ALGO},
    {CKM_RC2_CBC, {1, 1024, ENC | DEC}, FAMILY_SOFT_RC, SESSION_ONLY, CKK_RC2, NO_ALGO},
    {CKM_RC4_KEY_GEN, {8, 2048, GEN}, FAMILY_SOFT_RC, SESSION_ONLY, CKK_RC4, NO_ALGO},
    {CKM_RC4, {8, 2048, ENC | DEC}, FAMILY_SOFT_RC, SESSION_ONLY, CKK_RC4, NO_ALGO},
    {CKM_MD5_KEY_DERIVATION, {128, 128, HW | DRV}, FAMILY_SOFT_HASH, MODE_0, NO_KEY_TYPE, {CARD_ALGO_MD5, 0, 16, 0, HASH}},
    {CKM_SHA1_KEY_DERIVATION, {160, 160, HW | DRV}, FAMILY_SOFT_HASH, MODE_0, NO_KEY_TYPE, {CARD_ALGO_SHA1, 0, 20, 0, DIGEST}},
    {CKM_SHA256_KEY_DERIVATION, {256, 256, HW | DRV}, FAMILY_SOFT_HASH, 0, NO_KEY_TYPE, {CARD_ALGO_SHA256, 0, 32, 0, DIGEST}},
    {CKM_SHA512_KEY_DERIVATION, {512, 512, HW | DRV}, FAMILY_SOFT_HASH, 0, NO_KEY_TYPE, {CARD_ALGO_SHA512, 0, 64, 0, DIGEST}},
    {CKM_MD5_HMAC, {0, 0, SIGN_VERIFY}, FAMILY_SOFT_HASH, MODE_0, NO_KEY_TYPE, NO_ALGO},
    {CKM_SHA_1_HMAC, {0, 0, SIGN_VERIFY}, FAMILY_SOFT_HASH, MODE_0, NO_KEY_TYPE, NO_ALGO},
    {CKM_SHA256_HMAC, {0, 0, SIGN_VERIFY}, FAMILY_SOFT_HASH, 0, NO_KEY_TYPE, NO_ALGO},
    {CKM_SHA384_HMAC, {0, 0, SIGN_VERIFY}, FAMILY_NONE, 0, NO_KEY_TYPE, NO_ALGO},
    {CKM_SHA512_HMAC, {0, 0, SIGN_VERIFY}, FAMILY_SOFT_HASH, 0, NO_KEY_TYPE, NO_ALGO},
    {CKM_GENERIC_SECRET_KEY_GEN, {0, 256, HW | GEN}, FAMILY_TOKEN_SYMMETRIC, 0, CKK_GENERIC_SECRET, NO_ALGO},
    {CKM_EC_KEY_PAIR_GEN, {256, 521, HW | GKP}, FAMILY_TOKEN_ECDSA, 0, NO_KEY_TYPE, NO_ALGO},
    {CKM_ECDSA, {256, 521, SIGN_VERIFY}, FAMILY_TOKEN_ECDSA, 0, NO_KEY_TYPE, NO_ALGO},
    {CKM_ECDSA_SHA1, {256, 521, SIGN_VERIFY}, FAMILY_TOKEN_ECDSA, 0, NO_KEY_TYPE, {CARD_ALGO_SHA1, 0, 20, 0, DIGEST}},
    {CKM_ECDSA_SHA256, {256, 521, SIGN_VERIFY}, FAMILY_TOKEN_ECDSA, 0, NO_KEY_TYPE, {CARD_ALGO_SHA256, 0, 32, 0, DIGEST}},
    {CKM_ECDSA_SHA384, {256, 521, SIGN_VERIFY}, FAMILY_TOKEN_ECDSA, 0, NO_KEY_TYPE, {CARD_ALGO_SHA384, 0, 48, 0, DIGEST}},
    {CKM_ECDSA_SHA512, {256, 521, SIGN_VERIFY}, FAMILY_TOKEN_ECDSA, 0, NO_KEY_TYPE, {CARD_ALGO_SHA512, 0, 64, 0, DIGEST}},
    // Mechanisms with a context beyond the rows above. PSS with SHA-512 needs
    // 2 * 64 + 2 bytes of modulus, more than a 1024-bit key has.
    {CKM_RSA_PKCS_OAEP, {1024, 2048, CIPHER}, FAMILY_TOKEN_RSA_OAEP, 0, NO_KEY_TYPE, NO_ALGO},
    {CKM_RSA_PKCS_PSS, {1024, 2048, SIGN_VERIFY}, FAMILY_TOKEN_RSA_PSS, 0, CKK_RSA, {CARD_ALGO_SHA1, 0, 20, 0, HASH}},
    {CKM_SHA1_RSA_PKCS_PSS, {1024, 2048, SIGN_VERIFY}, FAMILY_TOKEN_RSA_PSS, 0, CKK_RSA, {CARD_ALGO_SHA1, 0, 20, 0, HASH}},
    {CKM_SHA224_RSA_PKCS_PSS, {1024, 2048, SIGN_VERIFY}, FAMILY_TOKEN_RSA_PSS, 0, CKK_RSA, {CARD_ALGO_SHA224, 0, 28, 0, HASH}},
    {CKM_SHA256_RSA_PKCS_PSS, {1024, 2048, SIGN_VERIFY}, FAMILY_TOKEN_RSA_PSS, 0, CKK_RSA, {CARD_ALGO_SHA256, 0, 32, 0, HASH}},
    {CKM_SHA384_RSA_PKCS_PSS, {1024, 2048, SIGN_VERIFY}, FAMILY_TOKEN_RSA_PSS, 0, CKK_RSA, {CARD_ALGO_SHA384, 0, 48, 0, HASH}},
    {CKM_SHA512_RSA_PKCS_PSS, {2048, 2048, SIGN_VERIFY}, FAMILY_TOKEN_RSA_PSS, 0, CKK_RSA, {CARD_ALGO_SHA512, 0, 64, 0, HASH}},
    {CKM_SHA224_RSA_PKCS, {1024, 2048, SIGN_VERIFY}, FAMILY_TOKEN_RSA, 0, CKK_RSA, {CARD_ALGO_SHA224, 0, 28, 0, DIGEST}},
    {CKM_SHA224, {224, 224, DIG}, FAMILY_SOFT_HASH, 0, NO_KEY_TYPE, {CARD_ALGO_SHA224, 0, 28, 0, DIGEST}},
    {CKM_SHA384, {384, 384, DIG}, FAMILY_SOFT_HASH, 0, NO_KEY_TYPE, {CARD_ALGO_SHA384, 0, 48, 0, DIGEST}},
    {CKM_SHA512_224, {224, 224, DIG}, FAMILY_SOFT_HASH, 0, NO_KEY_TYPE, {CARD_ALGO_SHA512_224, 0, 28, 0, DIGEST}},
    {CKM_SHA512_256, {256, 256, DIG}, FAMILY_SOFT_HASH, 0, NO_KEY_TYPE, {CARD_ALGO_SHA512_256, 0, 32, 0, DIGEST}},
    {CKM_RC2_CBC_PAD, {1, 1024, ENC | DEC}, FAMILY_SOFT_RC, SESSION_ONLY, CKK_RC2, NO_ALGO},
    // Facts only: not reported.
    {CKM_SHA384_KEY_DERIVATION, {0, 0, 0}, FAMILY_NONE, 0, NO_KEY_TYPE, {CARD_ALGO_SHA384, 0, 48, 0, DIGEST}},
};
// clang-format on

const CK_MECHANISM_ITEM* vq_mechanism_row(CK_MECHANISM_TYPE type)
{
    // Searches the whole table, including the row behind the reported ones, so a hit does not
    // prove that the mechanism is offered to callers. CKM_SHA384_KEY_DERIVATION, for example, is
    // found here although its flags are 0. The result points into the static table: it stays valid
    // for the life of the program and must not be freed.
    for (const CK_MECHANISM_ITEM& r : myMechanismList)
        if (r.type == type)
            return &r;
    return nullptr;
}

// Zeroing the fields first lets either set_mechanism overload fill just its own half and leave the
// rest at a defined value.
pkcs11_mechanism::pkcs11_mechanism()
    : type(0), min_key_size(0), max_key_size(0), flags(0), parameter(nullptr), parameter_len(0)
{}

// Delegates first, so a null mechanism still gives a fully zeroed object.
pkcs11_mechanism::pkcs11_mechanism(const CK_MECHANISM* mechanism) : pkcs11_mechanism() { set_mechanism(mechanism); }

// A null argument changes nothing and also returns 0, so the result cannot tell a caller whether
// anything was stored.
int pkcs11_mechanism::set_mechanism(const CK_MECHANISM* mechanism)
{
    if (!mechanism)
        return 0;
    type = mechanism->mechanism;
    // Just the pointer is kept, so the caller's buffer has to outlive later use of
    // get_mech_parameter. The sizes and flags are left as they were, since a CK_MECHANISM does not
    // carry them.
    parameter = mechanism->pParameter;
    parameter_len = mechanism->ulParameterLen;
    return 0;
}

// Fills the reported half from a table row and leaves parameter and parameter_len alone.
int pkcs11_mechanism::set_mechanism(const CK_MECHANISM_ITEM* item)
{
    if (!item)
        return 0;
    type = item->type;
    min_key_size = item->info.ulMinKeySize;
    max_key_size = item->info.ulMaxKeySize;
    flags = item->info.flags;
    return 0;
}

// Meaningful for an object filled from a table row; one built from a CK_MECHANISM hands out zeros.
// With a null info nothing is written.
int pkcs11_mechanism::get_mechanism_info(CK_MECHANISM_INFO* info) const
{
    if (!info)
        return 0;
    info->ulMinKeySize = min_key_size;
    info->ulMaxKeySize = max_key_size;
    info->flags = flags;
    return 0;
}

void* pkcs11_mechanism::get_mech_parameter(CK_ULONG* len) const
{
    // The length is optional, for a caller that wants just the pointer.
    if (len)
        *len = parameter_len;
    return parameter;
}

// Adds to the list without emptying it, so call clear before loading a second time. The count
// decides what is reported: with kMechanismCount (61) the loop ends at index 60, and the
// facts-only row at index 61 stays out. It must not exceed the rows in the array.
void pkcs11_mechanism_mgr::init_mechanism_list(const CK_MECHANISM_ITEM* rows, CK_ULONG count)
{
    if (!rows)
        return;
    for (CK_ULONG i = 0; i < count; ++i) {
        pkcs11_mechanism* m = new (std::nothrow) pkcs11_mechanism();
        // There is no return value to signal this: the list keeps the rows loaded so far, and the
        // later ones are unknown to the queries.
        if (!m)
            return;
        m->set_mechanism(&rows[i]);
        list.add(m);
    }
}

// Follows the usual PKCS#11 two-call pattern, with count as both input and output. The first pass
// counts the accepted types, and the second copies them once the buffer is known to be large
// enough.
CK_RV pkcs11_mechanism_mgr::get_mechanism_list(CK_MECHANISM_TYPE* out, CK_ULONG* count, type_filter filter) const
{
    if (!count)
        return CKR_ARGUMENTS_BAD;
    CK_ULONG n = 0;
    for (pkcs11_node* p = list.get_head(); p; p = p->next) {
        CK_MECHANISM_TYPE t = static_cast<pkcs11_mechanism*>(p->data)->get_mechanism_type();
        if (!filter || filter(t))
            ++n;
    }
    // Size query: the incoming value of count is ignored here and need not be initialised.
    if (!out) {
        *count = n;
        return CKR_OK;
    }
    // Nothing is copied in part. With 61 accepted types and room for 40, out stays untouched and
    // count becomes 61, so the caller can retry with a larger buffer.
    if (*count < n) {
        *count = n;
        return CKR_BUFFER_TOO_SMALL;
    }
    CK_ULONG i = 0;
    // The index i has no bound of its own; it relies on this pass accepting the same types as the
    // first. A filter must therefore give the same answer for a type both times, and the list must
    // not change in between.
    for (pkcs11_node* p = list.get_head(); p; p = p->next) {
        CK_MECHANISM_TYPE t = static_cast<pkcs11_mechanism*>(p->data)->get_mechanism_type();
        if (!filter || filter(t))
            out[i++] = t;
    }
    *count = n;
    return CKR_OK;
}

// The returned object still belongs to the manager, so the pointer is dead after clear or after
// the manager is destroyed.
pkcs11_mechanism* pkcs11_mechanism_mgr::find_mechanism_by_type(CK_MECHANISM_TYPE type) const
{
    for (pkcs11_node* p = list.get_head(); p; p = p->next) {
        pkcs11_mechanism* m = static_cast<pkcs11_mechanism*>(p->data);
        if (m->get_mechanism_type() == type)
            return m;
    }
    return nullptr;
}

CK_RV pkcs11_mechanism_mgr::get_mechanism_info(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info,
                                               type_filter filter) const
{
    if (!info)
        return CKR_ARGUMENTS_BAD;
    pkcs11_mechanism* m = find_mechanism_by_type(type);
    // A type the filter rejects gets the same answer as an unknown one, which keeps this query in
    // step with get_mechanism_list.
    if (!m || (filter && !filter(type)))
        return CKR_MECHANISM_INVALID;
    m->get_mechanism_info(info);
    return CKR_OK;
}

CK_RV pkcs11_mechanism_mgr::check_mechnism_flag(CK_MECHANISM_TYPE type, CK_FLAGS flag) const
{
    pkcs11_mechanism* m = find_mechanism_by_type(type);
    if (!m)
        return CKR_MECHANISM_INVALID;
    // One shared bit is enough: CKF_SIGN | CKF_DERIVE on CKM_ECDSA gives 1 because signing is set.
    // Compare the result with 1, not with CKR_OK: CKR_OK is 0, which here means that no bit
    // matched.
    return (m->get_flags() & flag) ? 1 : 0;
}

void pkcs11_mechanism_mgr::clear()
{
    // The nodes hold untyped pointers, so the mechanisms are deleted here through their real type
    // while the nodes can still be walked. Dropping the nodes first would lose the pointers.
    for (pkcs11_node* p = list.get_head(); p; p = p->next)
        delete static_cast<pkcs11_mechanism*>(p->data);
    list.remove_all();
}
