#include "pkcs11/pkcs11_key_ctx.h"

#include "pkcs11/pkcs11_algo.h"
#include "pkcs11/pkcs11_object.h"
#include "pkcs11/pkcs11_token.h"

namespace {

const int kMaxFactories = 32;
pkcs11_key_ctx_factory g_families[FAMILY_COUNT];
pkcs11_key_ctx_factory g_factories[kMaxFactories];

const CK_ULONG NO_KEY_TYPE = CK_UNAVAILABLE_INFORMATION;

// What the key manager does for a mechanism before a maker builds its context.
struct mech_row {
    CK_MECHANISM_TYPE type;
    bool mode_check;   // refused unless the token's working mode reads 0
    CK_KEY_TYPE key_type;  // stamped into the key object; NO_KEY_TYPE: none
    bool session_key_only;  // refused on a token object
};

const mech_row kMechRows[] = {
    {CKM_RSA_PKCS_KEY_PAIR_GEN, false, CKK_RSA, false},
    {CKM_RSA_PKCS, false, CKK_RSA, false},
    {CKM_RSA_X_509, false, CKK_RSA, false},
    {CKM_MD5_RSA_PKCS, true, CKK_RSA, false},
    {CKM_SHA1_RSA_PKCS, true, CKK_RSA, false},
    {CKM_RSA_PKCS_OAEP, false, NO_KEY_TYPE, false},
    {CKM_RSA_X9_31_KEY_PAIR_GEN, false, CKK_RSA, false},
    {CKM_RSA_X9_31, false, CKK_RSA, false},
    {CKM_SHA1_RSA_X9_31, false, CKK_RSA, false},
    {CKM_RSA_PKCS_PSS, false, CKK_RSA, false},
    {CKM_SHA1_RSA_PKCS_PSS, false, CKK_RSA, false},
    {CKM_SHA256_RSA_PKCS_PSS, false, CKK_RSA, false},
    {CKM_SHA384_RSA_PKCS_PSS, false, CKK_RSA, false},
    {CKM_SHA512_RSA_PKCS_PSS, false, CKK_RSA, false},
    {CKM_SHA224_RSA_PKCS_PSS, false, CKK_RSA, false},
    {CKM_SHA256_RSA_PKCS, false, CKK_RSA, false},
    {CKM_SHA384_RSA_PKCS, false, CKK_RSA, false},
    {CKM_SHA512_RSA_PKCS, false, CKK_RSA, false},
    {CKM_SHA224_RSA_PKCS, false, CKK_RSA, false},
    {CKM_SHA512_224, false, NO_KEY_TYPE, false},
    {CKM_SHA512_256, false, NO_KEY_TYPE, false},
    {CKM_SHA224, false, NO_KEY_TYPE, false},
    {CKM_RC2_KEY_GEN, false, CKK_RC2, true},
    {CKM_RC2_ECB, false, CKK_RC2, true},
    {CKM_RC2_CBC, false, CKK_RC2, true},
    {CKM_RC2_CBC_PAD, false, CKK_RC2, true},
    {CKM_RC4_KEY_GEN, false, CKK_RC4, true},
    {CKM_RC4, false, CKK_RC4, true},
    {CKM_DES_KEY_GEN, true, CKK_DES, false},
    {CKM_DES_ECB, true, CKK_DES, false},
    {CKM_DES_CBC, true, CKK_DES, false},
    {CKM_DES_CBC_PAD, true, CKK_DES, false},
    {CKM_DES3_KEY_GEN, true, CKK_DES3, false},
    {CKM_DES3_ECB, true, CKK_DES3, false},
    {CKM_DES3_CBC, true, CKK_DES3, false},
    {CKM_DES3_CBC_PAD, true, CKK_DES3, false},
    {CKM_MD5, true, NO_KEY_TYPE, false},
    {CKM_MD5_HMAC, true, NO_KEY_TYPE, false},
    {CKM_MD5_KEY_DERIVATION, true, NO_KEY_TYPE, false},
    {CKM_SHA_1, true, NO_KEY_TYPE, false},
    {CKM_SHA_1_HMAC, true, NO_KEY_TYPE, false},
    {CKM_SHA1_KEY_DERIVATION, true, NO_KEY_TYPE, false},
    {CKM_SHA256, false, NO_KEY_TYPE, false},
    {CKM_SHA256_HMAC, false, NO_KEY_TYPE, false},
    {CKM_SHA384, false, NO_KEY_TYPE, false},
    {CKM_SHA512, false, NO_KEY_TYPE, false},
    {CKM_SHA512_HMAC, false, NO_KEY_TYPE, false},
    {CKM_SHA256_KEY_DERIVATION, false, NO_KEY_TYPE, false},
    {CKM_SHA512_KEY_DERIVATION, false, NO_KEY_TYPE, false},
    {CKM_GENERIC_SECRET_KEY_GEN, false, CKK_GENERIC_SECRET, false},
    {CKM_EC_KEY_PAIR_GEN, false, NO_KEY_TYPE, false},
    {CKM_ECDSA, false, NO_KEY_TYPE, false},
    {CKM_ECDSA_SHA1, false, NO_KEY_TYPE, false},
    {CKM_ECDSA_SHA256, false, NO_KEY_TYPE, false},
    {CKM_ECDSA_SHA384, false, NO_KEY_TYPE, false},
    {CKM_ECDSA_SHA512, false, NO_KEY_TYPE, false},
    {CKM_AES_KEY_GEN, false, CKK_AES, false},
    {CKM_AES_ECB, false, CKK_AES, false},
    {CKM_AES_CBC, false, CKK_AES, false},
    {CKM_AES_CBC_PAD, false, CKK_AES, false},
};

const mech_row* find_row(CK_MECHANISM_TYPE t) {
    for (const mech_row& r : kMechRows)
        if (r.type == t) return &r;
    return nullptr;
}

// Mechanisms of the standard range that have no context in this module.
bool is_standard(CK_MECHANISM_TYPE t) { return t < CKM_VENDOR_DEFINED; }

// The first context a maker makes: the families in their fixed order, then
// the added makers.
pkcs11_key_ctx* make_ctx(const CK_MECHANISM* mechanism, pkcs11_object* key, pkcs11_token* token) {
    pkcs11_key_ctx* ctx = nullptr;
    for (auto f : g_families)
        if (f && (ctx = f(mechanism, key, token)) != nullptr) return ctx;
    for (auto f : g_factories)
        if (f && (ctx = f(mechanism, key, token)) != nullptr) return ctx;
    return nullptr;
}

}  // namespace

void pkcs11_key_manager::set_family_maker(pkcs11_ctx_family family, pkcs11_key_ctx_factory maker) {
    if (family > FAMILY_NONE && family < FAMILY_COUNT) g_families[family] = maker;
}

void pkcs11_key_manager::add_factory(pkcs11_key_ctx_factory factory) {
    if (!factory) return;
    for (auto& f : g_factories)
        if (f == factory) return;
    for (auto& f : g_factories)
        if (!f) {
            f = factory;
            return;
        }
}

void pkcs11_key_manager::remove_factory(pkcs11_key_ctx_factory factory) {
    for (auto& f : g_factories)
        if (f == factory) f = nullptr;
}

bool pkcs11_key_manager::has_context(CK_MECHANISM_TYPE type) {
    if (!find_row(type) && is_standard(type)) return false;
    CK_MECHANISM m = {type, nullptr, 0};
    pkcs11_key_ctx* ctx = make_ctx(&m, nullptr, nullptr);
    bool made = ctx != nullptr;
    delete ctx;
    return made;
}

pkcs11_key_manager::~pkcs11_key_manager() { clear(); }

void pkcs11_key_manager::clear() {
    while (pkcs11_node* n = contexts.get_head()) {
        pkcs11_key_ctx* ctx = static_cast<pkcs11_key_ctx*>(n->data);
        contexts.remove(ctx);
        delete ctx;
    }
}

CK_RV pkcs11_key_manager::check_usage(const pkcs11_object* key, CK_ATTRIBUTE_TYPE usage) {
    if (!key) return CKR_KEY_HANDLE_INVALID;
    CK_BYTE b = 0;
    if (!key->read_byte(usage, &b) || b == CK_FALSE) return CKR_KEY_FUNCTION_NOT_PERMITTED;
    return CKR_OK;
}

CK_RV pkcs11_key_manager::check_wrappable(const pkcs11_object* key) {
    if (!key) return CKR_KEY_HANDLE_INVALID;
    CK_BYTE b = 0;
    if (!key->read_byte(CKA_EXTRACTABLE, &b) || b == CK_FALSE) return CKR_KEY_UNEXTRACTABLE;
    return CKR_OK;
}

pkcs11_key_ctx* pkcs11_key_manager::create_key_ctx(const CK_MECHANISM* mechanism, pkcs11_object* key,
                                                   pkcs11_token* token) {
    pkcs11_key_ctx* ctx = nullptr;
    create_key_ctx(mechanism, key, token, 0, &ctx);
    return ctx;
}

CK_RV pkcs11_key_manager::create_key_ctx(const CK_MECHANISM* mechanism, pkcs11_object* key, pkcs11_token* token,
                                         CK_ATTRIBUTE_TYPE usage, pkcs11_key_ctx** out) {
    if (!out) return CKR_ARGUMENTS_BAD;
    *out = nullptr;
    if (!mechanism) return CKR_ARGUMENTS_BAD;
    CK_MECHANISM_TYPE t = mechanism->mechanism;
    const mech_row* row = find_row(t);
    // A standard mechanism without a row has no context here; vendor
    // mechanisms go to the makers as they are.
    if (!row && is_standard(t)) return CKR_MECHANISM_INVALID;
    if (row && row->mode_check) {
        unsigned mode = 0xFFFFFFFFu;
        // Mode 1 forbids these; so does a mode that cannot be read.
        if (!token || token->workingmode(&mode) != CKR_OK || mode == 1 || mode == 0xFFFFFFFFu)
            return CKR_MECHANISM_INVALID;
    }
    if (row && row->session_key_only && key && key->is_token_object()) return CKR_MECHANISM_INVALID;
    if (usage) {
        CK_RV rv = check_usage(key, usage);
        if (rv != CKR_OK) return rv;
    }
    bool stamp = false;
    if (row && row->key_type != NO_KEY_TYPE && key) {
        if (key->has_attribute(CKA_KEY_TYPE)) {
            CK_ULONG kt = 0;
            if (!key->read_ulong(CKA_KEY_TYPE, &kt) || kt != row->key_type) return CKR_KEY_TYPE_INCONSISTENT;
        } else {
            stamp = true;
        }
    }
    pkcs11_key_ctx* ctx = make_ctx(mechanism, key, token);
    if (!ctx) return CKR_MECHANISM_INVALID;
    if (stamp) {
        CK_ULONG kt = row->key_type;
        CK_RV rv = key->set_attribute(CKA_KEY_TYPE, &kt, sizeof kt);
        if (rv != CKR_OK) {
            delete ctx;
            return rv;
        }
    }
    contexts.add(ctx);
    *out = ctx;
    return CKR_OK;
}

int pkcs11_key_manager::remove(pkcs11_key_ctx* ctx) { return contexts.remove(ctx) == 0 ? 0 : 1; }

CK_RV pkcs11_key_manager::valid_mechansim(const CK_MECHANISM* mechanism) const {
    if (!mechanism) return CKR_ARGUMENTS_BAD;
    CK_MECHANISM_TYPE t = mechanism->mechanism;
    if (t < 0x100) return CKR_OK;
    switch (t) {
    case CKM_RC2_KEY_GEN: case CKM_RC2_ECB: case CKM_RC2_CBC: case CKM_RC2_CBC_PAD:
    case CKM_RC4_KEY_GEN: case CKM_RC4:
        return CKR_OK;
    default:
        break;
    }
    pkcs11_algo algo;
    algo.init_from_P11_mech(mechanism, nullptr);
    if (algo.get_algo_type() == pkcs11_algo::KIND_BLOCK_CIPHER && mechanism->pParameter &&
        mechanism->ulParameterLen != algo.get_block_size())
        return CKR_MECHANISM_PARAM_INVALID;
    // A parameter length without its pointer would run on no IV.
    if (algo.get_algo_type() == pkcs11_algo::KIND_BLOCK_CIPHER && !mechanism->pParameter &&
        mechanism->ulParameterLen != 0)
        return CKR_MECHANISM_PARAM_INVALID;
    return CKR_OK;
}

CK_RV pkcs11_key_manager::valid_gen_secret_key_template(const CK_MECHANISM* mechanism,
                                                        pkcs11_object* object) const {
    if (!object || !mechanism) return CKR_OK;
    CK_KEY_TYPE expected;
    switch (mechanism->mechanism) {
    case CKM_RC2_KEY_GEN: expected = CKK_RC2; break;
    case CKM_RC4_KEY_GEN: expected = CKK_RC4; break;
    case CKM_DES_KEY_GEN: expected = CKK_DES; break;
    case CKM_DES3_KEY_GEN: expected = CKK_DES3; break;
    case CKM_GENERIC_SECRET_KEY_GEN: expected = CKK_GENERIC_SECRET; break;
    case CKM_AES_KEY_GEN: expected = CKK_AES; break;
    default: return CKR_OK;
    }
    if (mechanism->mechanism == CKM_GENERIC_SECRET_KEY_GEN && !object->has_attribute(CKA_VALUE_LEN))
        return CKR_TEMPLATE_INCOMPLETE;
    CK_ULONG kt = 0;
    if (object->has_attribute(CKA_KEY_TYPE) && object->read_ulong(CKA_KEY_TYPE, &kt))
        return kt == expected ? CKR_OK : CKR_TEMPLATE_INCONSISTENT;
    return object->set_attribute(CKA_KEY_TYPE, &expected, sizeof expected);
}
