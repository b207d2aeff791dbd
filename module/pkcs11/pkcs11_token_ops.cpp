#include "pkcs11/pkcs11_token_ops.h"

#include "pkcs11/pkcs11_object.h"
#include "pkcs11/pkcs11_token.h"

CK_RV vq_token_create_object(pkcs11_token* token, pkcs11_object* object) {
    if (!token || !object) return CKR_ARGUMENTS_BAD;
    if (object->is_token_object()) return CKR_FUNCTION_NOT_SUPPORTED;
    return token->add_object(object);
}

CK_RV vq_token_generate_object(pkcs11_token* token, pkcs11_object* object) {
    return vq_token_create_object(token, object);
}

CK_RV vq_token_update_object(pkcs11_token* token, pkcs11_object* object, unsigned char) {
    if (!token || !object) return CKR_ARGUMENTS_BAD;
    return object->is_token_object() ? CKR_FUNCTION_NOT_SUPPORTED : CKR_OK;
}

CK_RV vq_token_destroy_object(pkcs11_token* token, pkcs11_object* object) {
    if (!token || !object) return CKR_ARGUMENTS_BAD;
    if (token->get_object_mgr()->remove_object(object) != 0) return CKR_OBJECT_HANDLE_INVALID;
    return CKR_OK;
}

CK_RV vq_token_load_objects_by_template(pkcs11_token*, const CK_ATTRIBUTE*, CK_ULONG) { return CKR_OK; }
CK_RV vq_token_load_pki_objects(pkcs11_token*) { return CKR_OK; }
CK_RV vq_token_load_object_value(pkcs11_token*, pkcs11_object*) { return CKR_OK; }
CK_RV vq_token_reload_objects(pkcs11_token*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV vq_token_init_token(pkcs11_token*, const unsigned char*, CK_ULONG, const unsigned char*) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV vq_token_format(pkcs11_token*, CK_TOKEN_INIT_PARAM*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV vq_token_create_container(pkcs11_token*, const char*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV vq_token_delete_container(pkcs11_token*, const char*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV vq_token_enum_containers(pkcs11_token*, char*, CK_ULONG*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV vq_token_get_container_info(pkcs11_token*, const char*, CK_BYTE_PTR, CK_ULONG*, CK_ULONG*, CK_BYTE*,
                                  CK_BYTE*) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
