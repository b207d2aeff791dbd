#pragma once
// Host AES, DES and triple DES in ECB, CBC and CBC with PKCS#5 padding on the
// module's own primitives; key generation from the token's random source and
// (AES, triple DES) key wrapping and unwrapping.
#include "base/zq_wipe.h"
#include "mechanism/block_stream.h"
#include "mechanism/host_aes.h"
#include "mechanism/host_des.h"
#include "pkcs11/pkcs11_key_ctx.h"

#define VQ_SOFT_BLOCK_CTX_OPS                                                                      \
    CK_RV encrypt_init() override;                                                                 \
    CK_RV encrypt_update(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len) override; \
    CK_RV encrypt_final(CK_BYTE* out, CK_ULONG* out_len) override;                                 \
    CK_RV encrypt(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len) override;   \
    CK_RV decrypt_init() override;                                                                 \
    CK_RV decrypt_update(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len) override; \
    CK_RV decrypt_final(CK_BYTE* out, CK_ULONG* out_len) override;                                 \
    CK_RV decrypt(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len) override;   \
    CK_RV generate_key() override;                                                                 \
    CK_RV init_key(pkcs11_object* key_object);

class pkcs11_soft_aes_ctx : public pkcs11_key_ctx {
public:
    pkcs11_soft_aes_ctx(const CK_MECHANISM* mechanism, pkcs11_object* key, pkcs11_token* token);
    ~pkcs11_soft_aes_ctx() override;
    VQ_SOFT_BLOCK_CTX_OPS
    CK_RV wrap_key(pkcs11_object* key_to_wrap, CK_BYTE* out, CK_ULONG* out_len) override;
    CK_RV unwrap_key(const CK_BYTE* wrapped, CK_ULONG wrapped_len, pkcs11_object* new_key) override;

private:
    aes_cbc_state st;
    vq_block_stream stream;
};

class pkcs11_soft_des3_ctx : public pkcs11_key_ctx {
public:
    pkcs11_soft_des3_ctx(const CK_MECHANISM* mechanism, pkcs11_object* key, pkcs11_token* token);
    ~pkcs11_soft_des3_ctx() override;
    VQ_SOFT_BLOCK_CTX_OPS
    CK_RV wrap_key(pkcs11_object* key_to_wrap, CK_BYTE* out, CK_ULONG* out_len) override;
    CK_RV unwrap_key(const CK_BYTE* wrapped, CK_ULONG wrapped_len, pkcs11_object* new_key) override;

private:
    des3_cbc_state st;
    vq_block_stream stream;
};

class pkcs11_soft_des_ctx : public pkcs11_key_ctx {
public:
    pkcs11_soft_des_ctx(const CK_MECHANISM* mechanism, pkcs11_object* key, pkcs11_token* token);
    ~pkcs11_soft_des_ctx() override;
    VQ_SOFT_BLOCK_CTX_OPS

private:
    des_cbc_state st;
    vq_block_stream stream;
};

#undef VQ_SOFT_BLOCK_CTX_OPS

pkcs11_key_ctx* make_soft_block_ctx(const CK_MECHANISM* mechanism, pkcs11_object* key, pkcs11_token* token);

// Shared by the host secret-key contexts.
// The init, encryption and decryption steps and the destructor of a host cipher
// context on its vq_block_stream `stream` and key state `st`, both set up
// by its init_key.
#define VQ_FORWARD_STREAM(cls)                                                                          \
    CK_RV cls::encrypt_update(const CK_BYTE* in, CK_ULONG n, CK_BYTE* out, CK_ULONG* out_len) {         \
        CK_RV rv = check_op();                                 \
        return rv != CKR_OK ? rv : stream.encrypt_update(in, n, out, out_len);                          \
    }                                                                                                   \
    CK_RV cls::decrypt_update(const CK_BYTE* in, CK_ULONG n, CK_BYTE* out, CK_ULONG* out_len) {         \
        CK_RV rv = check_op();                                 \
        return rv != CKR_OK ? rv : stream.decrypt_update(in, n, out, out_len);                          \
    }                                                                                                   \
    CK_RV cls::encrypt_final(CK_BYTE* out, CK_ULONG* out_len) {                                         \
        CK_RV rv = check_op();                        \
        if (rv == CKR_OK) rv = stream.encrypt_final(out, out_len);                                      \
        if (rv == CKR_OK && out) end_op();                           \
        return rv;                                                                                      \
    }                                                                                                   \
    CK_RV cls::decrypt_final(CK_BYTE* out, CK_ULONG* out_len) {                                         \
        CK_RV rv = check_op();                        \
        if (rv == CKR_OK) rv = stream.decrypt_final(out, out_len);                                      \
        if (rv == CKR_OK && out) end_op();                           \
        return rv;                                                                                      \
    }                                                                                                   \
    CK_RV cls::encrypt(const CK_BYTE* in, CK_ULONG n, CK_BYTE* out, CK_ULONG* out_len) {                \
        CK_RV rv = check_op();                        \
        if (rv == CKR_OK) rv = stream.encrypt(in, n, out, out_len);                                     \
        if (rv == CKR_OK && out) end_op();                           \
        return rv;                                                                                      \
    }                                                                                                   \
    CK_RV cls::decrypt(const CK_BYTE* in, CK_ULONG n, CK_BYTE* out, CK_ULONG* out_len) {                \
        CK_RV rv = check_op();                        \
        if (rv == CKR_OK) rv = stream.decrypt(in, n, out, out_len);                                     \
        if (rv == CKR_OK && out) end_op();                           \
        return rv;                                                                                      \
    }                                                                                                   \
    CK_RV cls::encrypt_init() {                                                                         \
        CK_RV rv = init_key(key);                                                                       \
        return rv != CKR_OK ? rv : begin_op();                                      \
    }                                                                                                   \
    CK_RV cls::decrypt_init() {                                                                         \
        CK_RV rv = init_key(key);                                                                       \
        return rv != CKR_OK ? rv : begin_op();                                      \
    }                                                                                                   \
    cls::~cls() {                                                                                       \
        stream.clear();                                                                                 \
        zq_wipe(&st, sizeof st);                                                                        \
    }

// Random key value of the template's CKA_VALUE_LEN (or `default_len` when
// the template has none and it is not 0) into CKA_VALUE; lengths outside
// [min_len, max_len] and, with `sizes`, not listed: CKR_KEY_SIZE_RANGE.
CK_RV vq_generate_secret(pkcs11_token* token, pkcs11_object* object, CK_ULONG default_len, CK_ULONG min_len,
                         CK_ULONG max_len, const CK_ULONG* sizes, int size_count);
// The value of the key to wrap (loaded from the card when needed) given to
// the context's one-shot encryption; the context has been initialised.
CK_RV vq_wrap_with(pkcs11_key_ctx* ctx, pkcs11_token* token, pkcs11_object* key_to_wrap, CK_ULONG block,
                   bool padded, CK_BYTE* out, CK_ULONG* out_len);
// The wrapped bytes deciphered with the context's one-shot decryption into
// the new object: CKA_VALUE of a secret key (trimmed to a CKA_VALUE_LEN of
// the template), or the attributes of an RSA private key.
CK_RV vq_unwrap_with(pkcs11_key_ctx* ctx, const CK_BYTE* wrapped, CK_ULONG wrapped_len, pkcs11_object* new_key);
