#pragma once
// RSA-OAEP with keys in the token's key containers: encryption on the host,
// decryption as the card's raw private-key operation followed by the
// host's constant-time EME-OAEP decoding. Also key-pair generation and
// wrapping and unwrapping of secret keys; no signatures.
#include "mechanism/token_rsa_base.h"

class pkcs11_hardware_rsa_pkcs_oaep_ctx : public pkcs11_hardware_rsa_base_ctx {
public:
    pkcs11_hardware_rsa_pkcs_oaep_ctx(const CK_MECHANISM* mechanism, pkcs11_object* key, pkcs11_token* token);
    ~pkcs11_hardware_rsa_pkcs_oaep_ctx() override {}

    CK_RV encrypt_init() override;
    CK_RV encrypt(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len) override;
    CK_RV decrypt_init() override;
    CK_RV decrypt(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len) override;
    // No signatures: neither starts.
    CK_RV sign_init() override;
    CK_RV verify_init() override;
    CK_RV generate_key_pair(pkcs11_object* public_key, pkcs11_object* private_key) override;
    CK_RV wrap_key(pkcs11_object* key, CK_BYTE* out, CK_ULONG* out_len) override;
    CK_RV unwrap_key(const CK_BYTE* wrapped, CK_ULONG wrapped_len, pkcs11_object* new_key) override;

    // Host EME-OAEP encryption (MGF1 with the same hash, empty label) and
    // card decryption with the OAEP hash of the card hash id.
    CK_RV rsa_oaep_encrypt(pkcs11_object* key, CK_ULONG card_hash_id, CK_ULONG len, const CK_BYTE* data,
                           CK_ULONG* out_len, CK_BYTE* out);
    CK_RV rsa_oaep_decrypt(pkcs11_object* key, CK_ULONG card_hash_id, CK_ULONG len, const CK_BYTE* data,
                           CK_ULONG* out_len, CK_BYTE* out);

private:
    CK_RV do_encrypt(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len);
    CK_RV do_decrypt(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len);

    CK_ULONG card_hash_id;
    // CKR_OK when the parameter block asks for what this context computes.
    CK_RV param_rv;
};

pkcs11_key_ctx* make_token_rsa_oaep_ctx(const CK_MECHANISM* mechanism, pkcs11_object* key, pkcs11_token* token);
