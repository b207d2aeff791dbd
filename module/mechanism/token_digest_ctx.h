#pragma once
// Hashing on the card's hash engine: the token digest handler and the digest
// context over it. No mechanism of the factory makes this context; it is
// reached directly.
#include "pkcs11/pkcs11_algo.h"
#include "pkcs11/pkcs11_key_ctx.h"

class pkcs11_token_digest_handler {
public:
    explicit pkcs11_token_digest_handler(pkcs11_token* token = nullptr) : token(token) {}
    virtual ~pkcs11_token_digest_handler() {}

    void set_token_ptr(pkcs11_token* t) { token = t; }

    CK_RV digest_init(const pkcs11_algo& algorithm);
    // Pieces of 1024 bytes; a remainder only when there is one (the card
    // refuses an empty update).
    CK_RV digest_update(CK_ULONG length, const CK_BYTE* data);
    CK_RV digest_final(CK_ULONG* length, CK_BYTE* out);
    // Whole pieces as updates, the rest (possibly none) in the final.
    CK_RV digest(const CK_BYTE* data, CK_ULONG length, CK_BYTE* out, CK_ULONG* out_len);

private:
    pkcs11_token* token;
};

class pkcs11_dornave_hash_ctx : public pkcs11_key_ctx {
public:
    pkcs11_dornave_hash_ctx(const CK_MECHANISM* mechanism, pkcs11_object* key, pkcs11_token* token);

    CK_RV digest_init() override;
    CK_RV digest_update(const CK_BYTE* in, CK_ULONG in_len) override;
    CK_RV digest_final(CK_BYTE* out, CK_ULONG* out_len) override;
    CK_RV digest(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len) override;
    CK_RV derive_key(pkcs11_object* new_key) override;

private:
    pkcs11_token_digest_handler handler;
    pkcs11_algo algorithm;
};
