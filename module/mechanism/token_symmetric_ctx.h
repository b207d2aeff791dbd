#pragma once
// Secret keys in the card's secret-key slots and symmetric operations on the
// card's cipher engine: the card cipher handler and the token secret-key
// context (CKM_GENERIC_SECRET_KEY_GEN).
//
// All contexts share the card's session key 2. A token runs one card cipher
// operation at a time: while one context holds it, another context's init
// answers CKR_OPERATION_ACTIVE; the holder lets go when its operation ends
// or the context goes.
#include <vector>

#include "pkcs11/pkcs11_algo.h"
#include "pkcs11/pkcs11_key_ctx.h"

class pkcs11_token_cryption_handler {
public:
    explicit pkcs11_token_cryption_handler(pkcs11_token* token = nullptr);
    virtual ~pkcs11_token_cryption_handler();
    pkcs11_token_cryption_handler(const pkcs11_token_cryption_handler&) = delete;
    pkcs11_token_cryption_handler& operator=(const pkcs11_token_cryption_handler&) = delete;

    void set_token_ptr(pkcs11_token* t) { token = t; }

    // Card key slot of a token secret key: CKA_SECRET_KEY_INDEX + 3.
    CK_RV get_secret_id(const pkcs11_object* object, CK_ULONG* slot) const;
    CK_RV generate_symmetric_key(pkcs11_object* object, const pkcs11_algo& algorithm);
    CK_RV generate_new_secret(CK_ULONG slot, CK_ULONG card_algorithm);

    CK_RV encrypt_init(const pkcs11_algo& algorithm, const CK_BYTE* iv, CK_ULONG iv_len, pkcs11_object* key,
                       CK_ULONG* out_value);
    CK_RV decrypt_init(const pkcs11_algo& algorithm, const CK_BYTE* iv, CK_ULONG iv_len, pkcs11_object* key,
                       CK_ULONG* out_value);
    CK_RV encrypt_update(pkcs11_object* key, const CK_BYTE* in, CK_ULONG n, CK_BYTE* out, CK_ULONG* out_len);
    CK_RV decrypt_update(pkcs11_object* key, const CK_BYTE* in, CK_ULONG n, CK_BYTE* out, CK_ULONG* out_len);
    CK_RV encrypt_final(pkcs11_object* key, CK_BYTE* out, CK_ULONG* out_len);
    CK_RV decrypt_final(pkcs11_object* key, CK_BYTE* out, CK_ULONG* out_len);
    CK_RV encrypt(pkcs11_object* key, const CK_BYTE* in, CK_ULONG n, CK_BYTE* out, CK_ULONG* out_len);
    CK_RV decrypt(pkcs11_object* key, const CK_BYTE* in, CK_ULONG n, CK_BYTE* out, CK_ULONG* out_len);
    CK_RV wrap_key(pkcs11_object* key, CK_BYTE* out, CK_ULONG* out_len);

    // Output lengths the context answers to a length query.
    CK_ULONG update_length(bool encrypting, CK_ULONG n) const;
    CK_ULONG final_length(bool encrypting) const;
    size_t pending() const { return stream.size(); }

    // Gives up the token's card cipher if this handler holds it.
    void release();

private:
    CK_RV start(const pkcs11_algo& algorithm, const CK_BYTE* iv, CK_ULONG iv_len, pkcs11_object* key);
    CK_RV update(bool enc, const CK_BYTE* in, CK_ULONG n, CK_BYTE* out, CK_ULONG* out_len);
    CK_RV finish(bool enc, CK_BYTE* out, CK_ULONG* out_len);
    CK_RV one_shot(bool enc, const CK_BYTE* in, CK_ULONG n, CK_BYTE* out, CK_ULONG* out_len);
    // Bytes of `avail` buffered ones the next update sends.
    size_t sendable(bool enc, size_t avail) const;
    CK_RV card_step(bool enc, bool final, const CK_BYTE* in, size_t n, CK_BYTE* out, size_t room, size_t* produced);
    void clear_stream();

    pkcs11_token* token;
    std::vector<unsigned char> stream;  // input not yet sent to the card
    int session_key;
    size_t block;
    bool holds_cipher;
};

class pkcs11_dornave_symetric_ctx : public pkcs11_key_ctx {
public:
    pkcs11_dornave_symetric_ctx(const CK_MECHANISM* mechanism, pkcs11_object* key, pkcs11_token* token);
    ~pkcs11_dornave_symetric_ctx() override;

    CK_RV encrypt_init() override;
    CK_RV encrypt_update(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len) override;
    CK_RV encrypt_final(CK_BYTE* out, CK_ULONG* out_len) override;
    CK_RV encrypt(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len) override;
    CK_RV decrypt_init() override;
    CK_RV decrypt_update(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len) override;
    CK_RV decrypt_final(CK_BYTE* out, CK_ULONG* out_len) override;
    CK_RV decrypt(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len) override;
    CK_RV generate_key() override;
    CK_RV wrap_key(pkcs11_object* key_to_wrap, CK_BYTE* out, CK_ULONG* out_len) override;
    CK_RV unwrap_key(const CK_BYTE* wrapped, CK_ULONG wrapped_len, pkcs11_object* new_key) override;

private:
    CK_RV init(bool enc);

    pkcs11_token_cryption_handler handler;
    pkcs11_algo algorithm;
};

pkcs11_key_ctx* make_token_symmetric_ctx(const CK_MECHANISM* mechanism, pkcs11_object* key, pkcs11_token* token);
