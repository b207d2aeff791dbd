#pragma once
// RSA-PSS signatures with keys in the token's key containers: the host
// hashes and encodes (salt of the hash length, MGF1 with the same hash), the
// card applies the private key to the encoded block; verification runs on
// the host. Encryption and decryption are raw RSA on exactly k bytes.
// CKM_RSA_PKCS_PSS signs a hash the caller gives (the hash named by the
// parameters, exactly its length) with the same encoding, and neither
// encrypts nor decrypts.
#include <mbedtls/md.h>

#include "mechanism/token_rsa_base.h"

class pkcs11_hardware_rsa_pkcs_pss_ctx : public pkcs11_hardware_rsa_base_ctx {
public:
    pkcs11_hardware_rsa_pkcs_pss_ctx(const CK_MECHANISM* mechanism, pkcs11_object* key, pkcs11_token* token);
    ~pkcs11_hardware_rsa_pkcs_pss_ctx() override;

    CK_RV encrypt_init() override;
    CK_RV encrypt(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len) override;
    CK_RV decrypt_init() override;
    CK_RV decrypt(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len) override;
    CK_RV sign_update(const CK_BYTE* in, CK_ULONG in_len) override;

private:
    CK_RV sign_with(CK_ULONG k, CK_BYTE* out, CK_ULONG* out_len) override;
    CK_RV verify_with(CK_ULONG k, const CK_BYTE* sig) override;
    // The parameters, the key's size for a signature, then a new digest.
    CK_RV prepare(CK_OBJECT_CLASS cls) override;
    // CKR_MECHANISM_PARAM_INVALID unless the parameters name what this
    // context computes: the mechanism's hash, MGF1 with it, salt of its length.
    CK_RV check_parameters() const;
    CK_RV start_digest();
    // The hash to encode: the digest of the data, or the caller's hash.
    CK_RV message_hash(CK_BYTE* m_hash);
    CK_RV raw(bool pub, const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len);

    CK_ULONG card_algo;
    CK_ULONG hash_len;
    mbedtls_md_context_t md;
    bool md_running;
    // What the parameter block asked for, read when the context was made.
    CK_RV param_rv;
    bool raw_hash;
    CK_BYTE raw_in[64];
    CK_ULONG raw_len;
};

pkcs11_key_ctx* make_token_rsa_pss_ctx(const CK_MECHANISM* mechanism, pkcs11_object* key, pkcs11_token* token);
