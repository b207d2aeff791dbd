#include "pkcs11/pkcs11_key_ctx.h"

#include "pkcs11/pkcs11_object.h"

pkcs11_key_ctx::pkcs11_key_ctx(const CK_MECHANISM* mechanism, pkcs11_object* k, pkcs11_token* t)
    : mechanism_type(mechanism ? mechanism->mechanism : CKM_VENDOR_DEFINED),
      parameter(mechanism ? mechanism->pParameter : nullptr),
      parameter_len(mechanism ? mechanism->ulParameterLen : 0),
      key(k),
      token(t),
      started(false),
      finished(false) {
    if (key) key->add_reference();
}

pkcs11_key_ctx::~pkcs11_key_ctx() {
    if (key) pkcs11_object::destroy_object(key);
    key = nullptr;
}

#define VQ_START_OP(name) \
    CK_RV pkcs11_key_ctx::name() { started = true; finished = false; return CKR_OK; }
VQ_START_OP(encrypt_init)
VQ_START_OP(decrypt_init)
VQ_START_OP(digest_init)
VQ_START_OP(sign_init)
VQ_START_OP(verify_init)
#undef VQ_START_OP

CK_RV pkcs11_key_ctx::encrypt_update(const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*) {
    return is_running() ? CKR_OK : CKR_OPERATION_NOT_INITIALIZED;
}
CK_RV pkcs11_key_ctx::decrypt_update(const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*) {
    return is_running() ? CKR_OK : CKR_OPERATION_NOT_INITIALIZED;
}
CK_RV pkcs11_key_ctx::digest_update(const CK_BYTE*, CK_ULONG) {
    return is_running() ? CKR_OK : CKR_OPERATION_NOT_INITIALIZED;
}
CK_RV pkcs11_key_ctx::sign_update(const CK_BYTE*, CK_ULONG) {
    return is_running() ? CKR_OK : CKR_OPERATION_NOT_INITIALIZED;
}
CK_RV pkcs11_key_ctx::verify_update(const CK_BYTE*, CK_ULONG) {
    return is_running() ? CKR_OK : CKR_OPERATION_NOT_INITIALIZED;
}

CK_RV pkcs11_key_ctx::encrypt_final(CK_BYTE*, CK_ULONG*) { finished = true; return CKR_OK; }
CK_RV pkcs11_key_ctx::decrypt_final(CK_BYTE*, CK_ULONG*) { finished = true; return CKR_OK; }
CK_RV pkcs11_key_ctx::digest_final(CK_BYTE*, CK_ULONG*) { finished = true; return CKR_OK; }
CK_RV pkcs11_key_ctx::sign_final(CK_BYTE*, CK_ULONG*) { finished = true; return CKR_OK; }
CK_RV pkcs11_key_ctx::verify_final(const CK_BYTE*, CK_ULONG) { finished = true; return CKR_OK; }

CK_RV pkcs11_key_ctx::encrypt(const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV pkcs11_key_ctx::decrypt(const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV pkcs11_key_ctx::digest(const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV pkcs11_key_ctx::sign(const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*) { return CKR_OK; }
CK_RV pkcs11_key_ctx::verify(const CK_BYTE*, CK_ULONG, const CK_BYTE*, CK_ULONG) {
    return is_running() ? CKR_OK : CKR_OPERATION_NOT_INITIALIZED;
}

CK_RV pkcs11_key_ctx::sign_recover_init() { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV pkcs11_key_ctx::sign_recover(const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV pkcs11_key_ctx::verify_recover_init() { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV pkcs11_key_ctx::verify_recover(const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV pkcs11_key_ctx::generate_key() { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV pkcs11_key_ctx::generate_key_pair(pkcs11_object*, pkcs11_object*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV pkcs11_key_ctx::wrap_key(pkcs11_object*, CK_BYTE*, CK_ULONG*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV pkcs11_key_ctx::unwrap_key(const CK_BYTE*, CK_ULONG, pkcs11_object*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV pkcs11_key_ctx::derive_key(pkcs11_object*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_OBJECT_HANDLE pkcs11_key_ctx::get_key_handle() { return key ? key->get_object_handle() : 0; }
