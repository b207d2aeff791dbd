#pragma once
// Token RSA contexts with PKCS#1 v1.5 and raw RSA: CKM_RSA_PKCS (and its
// key-pair generation), the hash-and-sign mechanisms and CKM_RSA_X_509.
// Input is collected or hashed on the host; private-key steps run on the
// card, public-key steps on the host (pkcs11_token_rsa_handler).
#include <mbedtls/md.h>

#include "base/stream_memory.h"
#include "mechanism/token_rsa_base.h"
#include "pkcs11/pkcs11_algo.h"

// The PKCS#1 v1.5 family: encryption and decryption in one part, and no
// key-pair generation, wrapping or unwrapping unless a context offers them.
class pkcs11_hardware_rsa_pkcs1_ctx : public pkcs11_hardware_rsa_base_ctx {
public:
    using pkcs11_hardware_rsa_base_ctx::pkcs11_hardware_rsa_base_ctx;

    CK_RV encrypt(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len) override;
    CK_RV decrypt(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len) override;
    CK_RV generate_key_pair(pkcs11_object* public_key, pkcs11_object* private_key) override;
    CK_RV wrap_key(pkcs11_object* key_to_wrap, CK_BYTE* out, CK_ULONG* out_len) override;
    CK_RV unwrap_key(const CK_BYTE* wrapped, CK_ULONG wrapped_len, pkcs11_object* new_key) override;
};

// CKM_RSA_PKCS_KEY_PAIR_GEN and CKM_RSA_PKCS.
class pkcs11_hardware_rsa_pkcs_ctx : public pkcs11_hardware_rsa_pkcs1_ctx {
public:
    pkcs11_hardware_rsa_pkcs_ctx(const CK_MECHANISM* mechanism, pkcs11_object* key, pkcs11_token* token);
    ~pkcs11_hardware_rsa_pkcs_ctx() override;

    CK_RV sign_update(const CK_BYTE* in, CK_ULONG in_len) override;
    CK_RV generate_key_pair(pkcs11_object* public_key, pkcs11_object* private_key) override;
    CK_RV wrap_key(pkcs11_object* key_to_wrap, CK_BYTE* out, CK_ULONG* out_len) override;
    CK_RV unwrap_key(const CK_BYTE* wrapped, CK_ULONG wrapped_len, pkcs11_object* new_key) override;

    // The card hash id of the last signature (0: the data went as it was).
    CK_ULONG get_card_hash_id() const { return card_hash_id; }

private:
    CK_RV sign_with(CK_ULONG k, CK_BYTE* out, CK_ULONG* out_len) override;
    CK_RV verify_with(CK_ULONG k, const CK_BYTE* sig) override;
    CK_RV prepare(CK_OBJECT_CLASS cls) override;

    stream_memory input;
    CK_ULONG card_hash_id;
};

// CKM_MD5_RSA_PKCS, CKM_SHA1_RSA_PKCS and the SHA-2 RSA PKCS mechanisms:
// the host hashes, the card signs the hash.
class pkcs11_hardware_shaxrsa_pkcs_ctx : public pkcs11_hardware_rsa_pkcs1_ctx {
public:
    pkcs11_hardware_shaxrsa_pkcs_ctx(const CK_MECHANISM* mechanism, pkcs11_object* key, pkcs11_token* token);
    ~pkcs11_hardware_shaxrsa_pkcs_ctx() override;

    CK_RV sign_update(const CK_BYTE* in, CK_ULONG in_len) override;

private:
    CK_RV sign_with(CK_ULONG k, CK_BYTE* out, CK_ULONG* out_len) override;
    CK_RV verify_with(CK_ULONG k, const CK_BYTE* sig) override;
    // A new digest of the data.
    CK_RV prepare(CK_OBJECT_CLASS cls) override;
    CK_RV finish_digest(CK_BYTE* hash);

    pkcs11_algo algo;  // the card hash id and the hash length
    mbedtls_md_context_t md;
    bool md_ready;
};

// CKM_RSA_X_509: raw RSA on exactly k bytes.
class pkcs11_hardware_rsa_raw_ctx : public pkcs11_hardware_rsa_base_ctx {
public:
    pkcs11_hardware_rsa_raw_ctx(const CK_MECHANISM* mechanism, pkcs11_object* key, pkcs11_token* token);
    ~pkcs11_hardware_rsa_raw_ctx() override;

    CK_RV encrypt(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len) override;
    CK_RV decrypt(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len) override;
    CK_RV sign_update(const CK_BYTE* in, CK_ULONG in_len) override;

private:
    CK_RV sign_with(CK_ULONG k, CK_BYTE* out, CK_ULONG* out_len) override;
    CK_RV verify_with(CK_ULONG k, const CK_BYTE* sig) override;
    CK_RV prepare(CK_OBJECT_CLASS cls) override;
    CK_RV raw_crypt(bool public_op, const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len);

    stream_memory input;
};

// The maker of this family: null for any other mechanism.
pkcs11_key_ctx* make_token_rsa_ctx(const CK_MECHANISM* mechanism, pkcs11_object* key, pkcs11_token* token);
