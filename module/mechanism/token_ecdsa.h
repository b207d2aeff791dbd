#pragma once
// ECDSA on P-256 and P-521 with the private key in a key container of the
// token: signing and key-pair generation on the card, hashing and
// verification on the host.
#include "base/stream_memory.h"
#include "base/vq_pkcs11.h"
#include "pkcs11/pkcs11_key_ctx.h"

#include <mbedtls/md.h>

struct struECCPublicBlob;
class pkcs11_container;

class pkcs11_token_ecdsa_handler {
public:
    explicit pkcs11_token_ecdsa_handler(pkcs11_token* token = nullptr) : token(token) {}
    virtual ~pkcs11_token_ecdsa_handler() {}
    void set_token_ptr(pkcs11_token* t) { token = t; }

    // Card signature r || s (2L bytes) of the value with the card algorithm
    // id (0: the value as it is). A NULL signature is a length query. The
    // card's signature is verified with the key's point before it is
    // written; one that does not verify gives CKR_DEVICE_ERROR.
    CK_RV sign(pkcs11_object* key, CK_ULONG card_algo, CK_ULONG len, const CK_BYTE* value, CK_BYTE* sig,
               CK_ULONG* sig_len);
    // Host verification of r || s over the value.
    CK_RV verify(pkcs11_object* key, CK_ULONG card_algo, CK_ULONG len, const CK_BYTE* value, const CK_BYTE* sig,
                 CK_ULONG sig_len);
    // 256 or 521 from CKA_EC_PARAMS (the DER OID of prime256v1 or
    // secp521r1); CKR_CURVE_NOT_SUPPORTED for any other curve.
    CK_RV get_curve_bitsize(pkcs11_object* key, CK_ULONG* bits);
    static CK_RV get_curve_bitsize(const CK_BYTE* params, CK_ULONG len, CK_ULONG* bits);
    // The key's point (raw or as a DER OCTET STRING) as a public-key record.
    CK_RV get_public_key_blob(pkcs11_object* key, struECCPublicBlob* blob);
    // The card makes the pair in the container; both templates get the
    // key attributes.
    CK_RV generate_key_pairs(pkcs11_container* container, pkcs11_object* pub, pkcs11_object* priv);

    CK_RV check_keypair_container(pkcs11_object* pub, pkcs11_object* priv);
    CK_RV check_keypair_cka_id(pkcs11_object* pub, pkcs11_object* priv);
    CK_RV check_keypair_keyspec(pkcs11_object* pub, pkcs11_object* priv);

private:
    pkcs11_token* token;
};

class pkcs11_hardware_ecdsa_ctx : public pkcs11_key_ctx {
public:
    pkcs11_hardware_ecdsa_ctx(const CK_MECHANISM* mechanism, pkcs11_object* key, pkcs11_token* token);
    ~pkcs11_hardware_ecdsa_ctx() override;

    CK_RV encrypt_init() override;
    CK_RV encrypt_update(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len) override;
    CK_RV encrypt_final(CK_BYTE* out, CK_ULONG* out_len) override;
    CK_RV encrypt(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len) override;
    CK_RV decrypt_init() override;
    CK_RV decrypt_update(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len) override;
    CK_RV decrypt_final(CK_BYTE* out, CK_ULONG* out_len) override;
    CK_RV decrypt(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len) override;
    CK_RV sign_init() override;
    CK_RV sign_update(const CK_BYTE* in, CK_ULONG in_len) override;
    CK_RV sign_final(CK_BYTE* out, CK_ULONG* out_len) override;
    CK_RV sign(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len) override;
    CK_RV verify_init() override;
    CK_RV verify(const CK_BYTE* data, CK_ULONG data_len, const CK_BYTE* sig, CK_ULONG sig_len) override;
    CK_RV verify_update(const CK_BYTE* in, CK_ULONG in_len) override;
    CK_RV verify_final(const CK_BYTE* sig, CK_ULONG sig_len) override;
    CK_RV generate_key_pair(pkcs11_object* public_key, pkcs11_object* private_key) override;
    CK_RV wrap_key(pkcs11_object* key, CK_BYTE* out, CK_ULONG* out_len) override;
    CK_RV unwrap_key(const CK_BYTE* wrapped, CK_ULONG wrapped_len, pkcs11_object* new_key) override;

private:
    CK_RV start(CK_OBJECT_CLASS cls);
    CK_RV feed(const CK_BYTE* in, CK_ULONG in_len);
    // The value to sign or verify: the finished digest or the buffered bytes.
    CK_RV value(CK_BYTE* buf, CK_ULONG* len);
    void release_digest();

    stream_memory stream;
    pkcs11_token_ecdsa_handler handler;
    CK_ULONG card_algo;
    CK_ULONG hash_size;
    mbedtls_md_context_t md;
    bool md_running;
};

// The context maker for CKM_EC_KEY_PAIR_GEN and the ECDSA mechanisms.
pkcs11_key_ctx* make_token_ecdsa_ctx(const CK_MECHANISM* mechanism, pkcs11_object* key, pkcs11_token* token);
