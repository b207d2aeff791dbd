#pragma once
// Host AES, DES and triple DES in ECB, CBC and CBC with PKCS#5 padding on the
// module's own primitives; key generation from the token's random source and
// (AES, triple DES) key wrapping and unwrapping.
#include "base/zq_wipe.h"
#include "mechanism/host_aes.h"
#include "mechanism/host_des.h"
#include "mechanism/soft_stream_ctx.h"
#include "pkcs11/pkcs11_key_ctx.h"

class pkcs11_soft_aes_ctx : public pkcs11_soft_stream_ctx {
public:
    pkcs11_soft_aes_ctx(const CK_MECHANISM* mechanism, pkcs11_object* key, pkcs11_token* token);
    ~pkcs11_soft_aes_ctx() override;
    CK_RV generate_key() override;
    CK_RV init_key(pkcs11_object* key_object) override;
    CK_RV wrap_key(pkcs11_object* key_to_wrap, CK_BYTE* out, CK_ULONG* out_len) override;
    CK_RV unwrap_key(const CK_BYTE* wrapped, CK_ULONG wrapped_len, pkcs11_object* new_key) override;

private:
    aes_cbc_state st;
};

class pkcs11_soft_des3_ctx : public pkcs11_soft_stream_ctx {
public:
    pkcs11_soft_des3_ctx(const CK_MECHANISM* mechanism, pkcs11_object* key, pkcs11_token* token);
    ~pkcs11_soft_des3_ctx() override;
    CK_RV generate_key() override;
    CK_RV init_key(pkcs11_object* key_object) override;
    CK_RV wrap_key(pkcs11_object* key_to_wrap, CK_BYTE* out, CK_ULONG* out_len) override;
    CK_RV unwrap_key(const CK_BYTE* wrapped, CK_ULONG wrapped_len, pkcs11_object* new_key) override;

private:
    des3_cbc_state st;
};

class pkcs11_soft_des_ctx : public pkcs11_soft_stream_ctx {
public:
    pkcs11_soft_des_ctx(const CK_MECHANISM* mechanism, pkcs11_object* key, pkcs11_token* token);
    ~pkcs11_soft_des_ctx() override;
    CK_RV generate_key() override;
    CK_RV init_key(pkcs11_object* key_object) override;

private:
    des_cbc_state st;
};

pkcs11_key_ctx* make_soft_block_ctx(const CK_MECHANISM* mechanism, pkcs11_object* key, pkcs11_token* token);

// Random key value of the template's CKA_VALUE_LEN (or `default_len` when
// the template has none and it is not 0) into CKA_VALUE; lengths outside
// [min_len, max_len] and, with `sizes`, not listed: CKR_KEY_SIZE_RANGE.
CK_RV vq_generate_secret(pkcs11_token* token, pkcs11_object* object, CK_ULONG default_len, CK_ULONG min_len,
                         CK_ULONG max_len, const CK_ULONG* sizes, int size_count);
// The value of the key to wrap (loaded from the card when needed) given to
// the context's one-shot encryption; the context has been initialised.
CK_RV vq_wrap_with(pkcs11_key_ctx* ctx, pkcs11_token* token, pkcs11_object* key_to_wrap, CK_ULONG block, bool padded,
                   CK_BYTE* out, CK_ULONG* out_len);
// The wrapped bytes deciphered with the context's one-shot decryption into
// the new object: CKA_VALUE of a secret key (trimmed to a CKA_VALUE_LEN of
// the template), or the attributes of an RSA private key.
CK_RV vq_unwrap_with(pkcs11_key_ctx* ctx, const CK_BYTE* wrapped, CK_ULONG wrapped_len, pkcs11_object* new_key);
