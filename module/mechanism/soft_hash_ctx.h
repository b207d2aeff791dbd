#pragma once
// Host digests, HMAC and key derivation by digest.
//   pkcs11_soft_hash_ctx: MD5, SHA-1, SHA-256, SHA-384 and SHA-512 on the
//     message-digest layer of mbed TLS; HMAC sign and verify.
//   pkcs11_soft_sha2_hash_ctx: SHA-224, SHA-512/224 and SHA-512/256 on the
//     own compression functions (host_sha2).
#include <mbedtls/md.h>

#include "mechanism/host_sha2.h"
#include "pkcs11/pkcs11_key_ctx.h"

class pkcs11_soft_hash_ctx : public pkcs11_key_ctx {
public:
    pkcs11_soft_hash_ctx(const CK_MECHANISM* mechanism, pkcs11_object* key, pkcs11_token* token);
    ~pkcs11_soft_hash_ctx() override;

    CK_RV digest_init() override;
    CK_RV digest_update(const CK_BYTE* in, CK_ULONG in_len) override;
    CK_RV digest_final(CK_BYTE* out, CK_ULONG* out_len) override;
    CK_RV digest(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len) override;
    CK_RV sign_init() override;
    CK_RV sign_update(const CK_BYTE* in, CK_ULONG in_len) override;
    CK_RV sign_final(CK_BYTE* out, CK_ULONG* out_len) override;
    CK_RV sign(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len) override;
    CK_RV verify_init() override;
    CK_RV verify(const CK_BYTE* data, CK_ULONG data_len, const CK_BYTE* sig, CK_ULONG sig_len) override;
    CK_RV verify_update(const CK_BYTE* in, CK_ULONG in_len) override;
    CK_RV verify_final(const CK_BYTE* sig, CK_ULONG sig_len) override;
    CK_RV derive_key(pkcs11_object* new_key) override;

    // Digest or MAC size of the mechanism, 0 when it has none.
    CK_ULONG output_size() const { return size; }

private:
    CK_RV start(bool hmac);
    CK_RV mac_init();
    CK_RV mac_final(unsigned char* out);
    void release();

    mbedtls_md_context_t md;
    mbedtls_md_type_t md_type;
    CK_ULONG size;
    bool is_hmac;  // an HMAC mechanism: signs and verifies, does not digest
    bool fresh;    // started and nothing fed yet
};

class pkcs11_soft_sha2_hash_ctx : public pkcs11_key_ctx {
public:
    pkcs11_soft_sha2_hash_ctx(const CK_MECHANISM* mechanism, pkcs11_object* key, pkcs11_token* token);
    ~pkcs11_soft_sha2_hash_ctx() override;

    CK_RV digest_init() override;
    CK_RV digest_update(const CK_BYTE* in, CK_ULONG in_len) override;
    CK_RV digest_final(CK_BYTE* out, CK_ULONG* out_len) override;
    CK_RV digest(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len) override;
    CK_RV derive_key(pkcs11_object* new_key) override;

private:
    void finish(unsigned char* out);

    host_sha256_state s256;
    host_sha512_state s512;
    CK_ULONG size;
};

// Key derivation shared by the digest contexts: the base key's CKA_VALUE
// (at most 64 bytes) digested with the context's own digest_init and digest;
// the new key takes the leading bytes that its template asks for.
CK_RV vq_derive_by_digest(pkcs11_key_ctx* ctx, pkcs11_object* base, pkcs11_object* new_key, CK_ULONG digest_size);

pkcs11_key_ctx* make_soft_hash_ctx(const CK_MECHANISM* mechanism, pkcs11_object* key, pkcs11_token* token);
