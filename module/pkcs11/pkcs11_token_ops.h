#pragma once
// Object routing and card-storage operations of a token as the core and the
// sessions call them (null-safe forwards to the token).
#include "base/vq_pkcs11.h"
#include "pkcs11/pkcs11_object_mgr.h"
#include "pkcs11/vq_vendor.h"

class pkcs11_object;
class pkcs11_token;

CK_RV vq_token_create_object(pkcs11_token* token, pkcs11_object* object);
CK_RV vq_token_generate_object(pkcs11_token* token, pkcs11_object* object);
CK_RV vq_token_update_object(pkcs11_token* token, pkcs11_object* object, unsigned char value_changed);
// Removes the object from the token's list (and its card storage); the
// list's reference goes with it.
CK_RV vq_token_destroy_object(pkcs11_token* token, pkcs11_object* object);
CK_RV vq_token_load_objects_by_template(pkcs11_token* token, const CK_ATTRIBUTE* tmpl, CK_ULONG count);
CK_RV vq_token_load_pki_objects(pkcs11_token* token);
CK_RV vq_token_load_object_value(pkcs11_token* token, pkcs11_object* object);
CK_RV vq_token_reload_objects(pkcs11_token* token);
CK_RV vq_token_init_token(pkcs11_token* token, const unsigned char* pin, CK_ULONG len, const unsigned char* label);
CK_RV vq_token_format(pkcs11_token* token, CK_TOKEN_INIT_PARAM* param);
CK_RV vq_token_create_container(pkcs11_token* token, const char* name);
CK_RV vq_token_delete_container(pkcs11_token* token, const char* name);
CK_RV vq_token_enum_containers(pkcs11_token* token, char* buffer, CK_ULONG* len);
CK_RV vq_token_get_container_info(pkcs11_token* token, const char* name, CK_BYTE_PTR unused, CK_ULONG* sign_bits,
                                  CK_ULONG* exchange_bits, CK_BYTE* sign_cert, CK_BYTE* exchange_cert);

// The token as the object finder's value loader.
class vq_token_value_loader : public pkcs11_object_value_loader {
public:
    explicit vq_token_value_loader(pkcs11_token* t) : token(t) {}
    CK_RV load_object_value(pkcs11_object* object) override { return vq_token_load_object_value(token, object); }

private:
    pkcs11_token* token;
};

class device_base;
// Selects the card application's folder on a device (result not kept).
void vq_token_select_application(device_base* dev);
