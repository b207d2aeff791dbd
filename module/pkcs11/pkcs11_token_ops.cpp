/*
 * Turns calls on a token pointer into calls of the matching pkcs11_token methods, so callers can
 * work with the forward-declared class alone. Each function checks the token, and the object where
 * it takes one, then returns the method's CK_RV unchanged. Nothing is kept between calls.
 */
#include "pkcs11/pkcs11_token_ops.h"

#include "pkcs11/pkcs11_object.h"
#include "pkcs11/pkcs11_token.h"

CK_RV vq_token_create_object(pkcs11_token* token, pkcs11_object* object) {
    if (!token || !object) return CKR_ARGUMENTS_BAD;
    return token->create_object(object);
}

CK_RV vq_token_generate_object(pkcs11_token* token, pkcs11_object* object) {
    if (!token || !object) return CKR_ARGUMENTS_BAD;
    return token->generate_object(object);
}

// value_changed is handed on uninterpreted; only the token's update_object gives it meaning.
CK_RV vq_token_update_object(pkcs11_token* token, pkcs11_object* object, unsigned char value_changed) {
    if (!token || !object) return CKR_ARGUMENTS_BAD;
    return token->update_object(object, value_changed);
}

// A caller that needs the object afterwards must hold its own reference, since the list's may have
// been the last.
CK_RV vq_token_destroy_object(pkcs11_token* token, pkcs11_object* object) {
    if (!token || !object) return CKR_ARGUMENTS_BAD;
    return token->destroy_object(object);
}

// Only a null token is refused at this level; tmpl and count go on unchecked, even a null tmpl
// with a nonzero count.
CK_RV vq_token_load_objects_by_template(pkcs11_token* token, const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
    return token ? token->load_objects_by_template(tmpl, count) : CKR_ARGUMENTS_BAD;
}

CK_RV vq_token_load_pki_objects(pkcs11_token* token) { return token ? token->load_pki_objects() : CKR_ARGUMENTS_BAD; }

// vq_token_value_loader also comes through here, so a loader built on a null token gets
// CKR_ARGUMENTS_BAD.
CK_RV vq_token_load_object_value(pkcs11_token* token, pkcs11_object* object) {
    if (!token || !object) return CKR_ARGUMENTS_BAD;
    return token->load_object_value(object);
}

CK_RV vq_token_reload_objects(pkcs11_token* token) { return token ? token->reload_objects() : CKR_ARGUMENTS_BAD; }

CK_RV vq_token_init_token(pkcs11_token* token, const unsigned char* pin, CK_ULONG len, const unsigned char* label) {
    return token ? token->init_token(pin, len, label) : CKR_ARGUMENTS_BAD;
}

CK_RV vq_token_format(pkcs11_token* token, CK_TOKEN_INIT_PARAM* param) {
    return token ? token->format(param) : CKR_ARGUMENTS_BAD;
}

CK_RV vq_token_create_container(pkcs11_token* token, const char* name) {
    return token ? token->create_container(name) : CKR_ARGUMENTS_BAD;
}

CK_RV vq_token_delete_container(pkcs11_token* token, const char* name) {
    return token ? token->delete_container(name) : CKR_ARGUMENTS_BAD;
}

CK_RV vq_token_enum_containers(pkcs11_token* token, char* buffer, CK_ULONG* len) {
    return token ? token->enum_containers(buffer, len) : CKR_ARGUMENTS_BAD;
}

CK_RV vq_token_get_container_info(pkcs11_token* token, const char* name, CK_BYTE_PTR unused, CK_ULONG* sign_bits,
                                  CK_ULONG* exchange_bits, CK_BYTE* sign_cert, CK_BYTE* exchange_cert) {
    // On this early return none of the four outputs is written, so callers must check the result
    // before reading them.
    if (!token) return CKR_ARGUMENTS_BAD;
    return token->get_container_info(name, unused, sign_bits, exchange_bits, sign_cert, exchange_cert);
}
