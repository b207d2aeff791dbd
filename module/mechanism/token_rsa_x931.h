#pragma once
// ANSI X9.31 signatures with RSA keys in the token's key containers: the
// host builds and checks the X9.31 block, the card applies the private key,
// the host the public one. A signature is the smaller of s and n - s, and
// verification takes either. No encryption, wrapping or unwrapping.
#include <mbedtls/md.h>

#include "base/stream_memory.h"
#include "mechanism/token_rsa_base.h"

// The operations both X9.31 contexts share: key-pair generation, and
// CKR_MECHANISM_INVALID for wrapping and unwrapping (and, from the base,
// for every encryption and decryption step).
class pkcs11_hardware_x931_base_ctx : public pkcs11_hardware_rsa_base_ctx {
public:
    using pkcs11_hardware_rsa_base_ctx::pkcs11_hardware_rsa_base_ctx;

    CK_RV generate_key_pair(pkcs11_object* public_key, pkcs11_object* private_key) override;
    CK_RV wrap_key(pkcs11_object* key, CK_BYTE* out, CK_ULONG* out_len) override;
    CK_RV unwrap_key(const CK_BYTE* wrapped, CK_ULONG wrapped_len, pkcs11_object* new_key) override;
};

// CKM_RSA_X9_31_KEY_PAIR_GEN, CKM_RSA_X9_31: the caller's bytes as they are.
class pkcs11_hardware_rsa_x931_ctx : public pkcs11_hardware_x931_base_ctx {
public:
    pkcs11_hardware_rsa_x931_ctx(const CK_MECHANISM* mechanism, pkcs11_object* key, pkcs11_token* token);
    ~pkcs11_hardware_rsa_x931_ctx() override;

    // CKR_MECHANISM_INVALID for the key-pair generation mechanism.
    CK_RV sign_init() override;
    CK_RV sign_update(const CK_BYTE* in, CK_ULONG in_len) override;
    CK_RV verify_init() override;

private:
    CK_RV sign_with(CK_ULONG k, CK_BYTE* out, CK_ULONG* out_len) override;
    CK_RV verify_with(CK_ULONG k, const CK_BYTE* sig) override;
    CK_RV prepare(CK_OBJECT_CLASS cls) override;

    stream_memory buffer;
};

// CKM_SHA1_RSA_X9_31: the hash of the message and its identifier.
class pkcs11_hardware_rsa_sha_x931_ctx : public pkcs11_hardware_x931_base_ctx {
public:
    pkcs11_hardware_rsa_sha_x931_ctx(const CK_MECHANISM* mechanism, pkcs11_object* key, pkcs11_token* token);
    ~pkcs11_hardware_rsa_sha_x931_ctx() override;

    CK_RV sign_update(const CK_BYTE* in, CK_ULONG in_len) override;

private:
    CK_RV sign_with(CK_ULONG k, CK_BYTE* out, CK_ULONG* out_len) override;
    CK_RV verify_with(CK_ULONG k, const CK_BYTE* sig) override;
    // A new digest of the message.
    CK_RV prepare(CK_OBJECT_CLASS cls) override;
    CK_RV finish(CK_BYTE* hash);

    CK_ULONG card_algo;
    CK_ULONG hash_len;
    mbedtls_md_context_t md;
    bool md_running;
};

pkcs11_key_ctx* make_token_rsa_x931_ctx(const CK_MECHANISM* mechanism, pkcs11_object* key, pkcs11_token* token);
