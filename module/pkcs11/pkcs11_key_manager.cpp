#include "pkcs11/pkcs11_key_ctx.h"

#include "pkcs11/pkcs11_object.h"
#include "pkcs11/pkcs11_token.h"

namespace {

const int kMaxFactories = 8;
pkcs11_key_ctx_factory g_factories[kMaxFactories];

bool is_block_cipher(CK_MECHANISM_TYPE type, CK_ULONG* block) {
    switch (type) {
    case CKM_DES_ECB: case CKM_DES_CBC: case CKM_DES_CBC_PAD: case CKM_DES_MAC: case CKM_DES_MAC_GENERAL:
    case CKM_DES3_ECB: case CKM_DES3_CBC: case CKM_DES3_CBC_PAD: case CKM_DES3_MAC: case CKM_DES3_MAC_GENERAL:
        *block = 8;
        return true;
    case CKM_AES_ECB: case CKM_AES_CBC: case CKM_AES_CBC_PAD: case CKM_AES_MAC: case CKM_AES_MAC_GENERAL:
        *block = 16;
        return true;
    default:
        return false;
    }
}

bool is_rc2_rc4(CK_MECHANISM_TYPE t) {
    switch (t) {
    case CKM_RC2_KEY_GEN: case CKM_RC2_ECB: case CKM_RC2_CBC: case CKM_RC2_CBC_PAD: case CKM_RC2_MAC:
    case CKM_RC2_MAC_GENERAL: case CKM_RC4_KEY_GEN: case CKM_RC4:
        return true;
    default:
        return false;
    }
}

// The MD5, SHA-1, DES and triple-DES mechanisms that working mode 1 does not allow.
bool is_legacy(CK_MECHANISM_TYPE t) {
    switch (t) {
    case CKM_MD5: case CKM_MD5_HMAC: case CKM_MD5_HMAC_GENERAL: case CKM_MD5_RSA_PKCS:
    case CKM_SHA_1: case CKM_SHA_1_HMAC: case CKM_SHA_1_HMAC_GENERAL: case CKM_SHA1_RSA_PKCS:
    case CKM_SHA1_RSA_PKCS_PSS: case CKM_SHA1_RSA_X9_31: case CKM_ECDSA_SHA1: case CKM_DSA_SHA1:
    case CKM_DES_KEY_GEN: case CKM_DES_ECB: case CKM_DES_CBC: case CKM_DES_CBC_PAD: case CKM_DES_MAC:
    case CKM_DES_MAC_GENERAL:
    case CKM_DES2_KEY_GEN: case CKM_DES3_KEY_GEN: case CKM_DES3_ECB: case CKM_DES3_CBC: case CKM_DES3_CBC_PAD:
    case CKM_DES3_MAC: case CKM_DES3_MAC_GENERAL:
        return true;
    default:
        return false;
    }
}

}  // namespace

void pkcs11_key_manager::add_factory(pkcs11_key_ctx_factory factory) {
    for (auto& f : g_factories)
        if (f == factory) return;
    for (auto& f : g_factories)
        if (!f) { f = factory; return; }
}

void pkcs11_key_manager::remove_factory(pkcs11_key_ctx_factory factory) {
    for (auto& f : g_factories)
        if (f == factory) f = nullptr;
}

pkcs11_key_manager::~pkcs11_key_manager() {
    while (pkcs11_node* n = contexts.get_head()) {
        pkcs11_key_ctx* ctx = static_cast<pkcs11_key_ctx*>(n->data);
        contexts.remove(ctx);
        delete ctx;
    }
}

pkcs11_key_ctx* pkcs11_key_manager::create_key_ctx(const CK_MECHANISM* mechanism, pkcs11_object* key,
                                                   pkcs11_token* token) {
    if (!mechanism) return nullptr;
    CK_MECHANISM_TYPE t = mechanism->mechanism;
    if (is_rc2_rc4(t) && key && key->is_token_object()) return nullptr;
    if (is_legacy(t)) {
        unsigned mode = 0xFFFFFFFFu;
        if (!token || token->workingmode(&mode) != CKR_OK || mode == 1) return nullptr;
    }
    // No context class is built in yet: a mechanism without a registered
    // maker has no context.
    pkcs11_key_ctx* ctx = nullptr;
    for (auto f : g_factories) {
        if (f && (ctx = f(mechanism, key, token)) != nullptr) break;
    }
    if (ctx) contexts.add(ctx);
    return ctx;
}

int pkcs11_key_manager::remove(pkcs11_key_ctx* ctx) {
    return contexts.remove(ctx) == 0 ? 1 : 0;
}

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
    CK_ULONG block = 0;
    if (is_block_cipher(t, &block) && mechanism->pParameter && mechanism->ulParameterLen != block)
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
    if (object->has_attribute(CKA_KEY_TYPE)) {
        if (!object->read_ulong(CKA_KEY_TYPE, &kt) || kt != expected) return CKR_TEMPLATE_INCONSISTENT;
        return CKR_OK;
    }
    return object->set_attribute(CKA_KEY_TYPE, &expected, sizeof expected);
}
