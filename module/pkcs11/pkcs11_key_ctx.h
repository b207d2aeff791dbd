#pragma once
// Key context: one cryptographic operation of a session, and the per-session
// key manager that makes and owns the contexts.
#include "base/pkcs11_node_list.h"
#include "base/vq_pkcs11.h"

class pkcs11_object;
class pkcs11_token;

class pkcs11_key_ctx {
public:
    // Keeps the mechanism type and the parameter pointer and length (not the
    // bytes), the key (one reference taken) and the token.
    pkcs11_key_ctx(const CK_MECHANISM* mechanism, pkcs11_object* key, pkcs11_token* token);
    virtual ~pkcs11_key_ctx();
    pkcs11_key_ctx(const pkcs11_key_ctx&) = delete;
    pkcs11_key_ctx& operator=(const pkcs11_key_ctx&) = delete;

    virtual CK_RV encrypt_init();
    virtual CK_RV encrypt_update(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len);
    virtual CK_RV encrypt_final(CK_BYTE* out, CK_ULONG* out_len);
    virtual CK_RV encrypt(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len);
    virtual CK_RV decrypt_init();
    virtual CK_RV decrypt_update(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len);
    virtual CK_RV decrypt_final(CK_BYTE* out, CK_ULONG* out_len);
    virtual CK_RV decrypt(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len);
    virtual CK_RV digest_init();
    virtual CK_RV digest_update(const CK_BYTE* in, CK_ULONG in_len);
    virtual CK_RV digest_final(CK_BYTE* out, CK_ULONG* out_len);
    virtual CK_RV digest(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len);
    virtual CK_RV sign_init();
    virtual CK_RV sign_update(const CK_BYTE* in, CK_ULONG in_len);
    virtual CK_RV sign_final(CK_BYTE* out, CK_ULONG* out_len);
    virtual CK_RV sign(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len);
    virtual CK_RV verify_init();
    virtual CK_RV verify(const CK_BYTE* data, CK_ULONG data_len, const CK_BYTE* sig, CK_ULONG sig_len);
    virtual CK_RV verify_update(const CK_BYTE* in, CK_ULONG in_len);
    virtual CK_RV verify_final(const CK_BYTE* sig, CK_ULONG sig_len);
    virtual CK_RV sign_recover_init();
    virtual CK_RV sign_recover(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len);
    virtual CK_RV verify_recover_init();
    virtual CK_RV verify_recover(const CK_BYTE* sig, CK_ULONG sig_len, CK_BYTE* out, CK_ULONG* out_len);
    virtual CK_RV generate_key();
    virtual CK_RV generate_key_pair(pkcs11_object* public_key, pkcs11_object* private_key);
    virtual CK_RV wrap_key(pkcs11_object* key, CK_BYTE* out, CK_ULONG* out_len);
    virtual CK_RV unwrap_key(const CK_BYTE* wrapped, CK_ULONG wrapped_len, pkcs11_object* new_key);
    virtual CK_RV derive_key(pkcs11_object* new_key);
    virtual CK_OBJECT_HANDLE get_key_handle();

protected:
    bool is_running() const { return started && !finished; }

    CK_MECHANISM_TYPE mechanism_type;
    void* parameter;
    CK_ULONG parameter_len;
    pkcs11_object* key;
    pkcs11_token* token;
    bool started;
    bool finished;
};

// Makes a context for a mechanism, or null when it has none.
typedef pkcs11_key_ctx* (*pkcs11_key_ctx_factory)(const CK_MECHANISM* mechanism, pkcs11_object* key,
                                                  pkcs11_token* token);

class pkcs11_key_manager {
public:
    pkcs11_key_manager() {}
    ~pkcs11_key_manager();
    pkcs11_key_manager(const pkcs11_key_manager&) = delete;
    pkcs11_key_manager& operator=(const pkcs11_key_manager&) = delete;

    // New context listed in this manager, or null (no context for the mechanism).
    pkcs11_key_ctx* create_key_ctx(const CK_MECHANISM* mechanism, pkcs11_object* key, pkcs11_token* token);
    // Unlinks without deleting: 1 when it was listed, 0 when not.
    int remove(pkcs11_key_ctx* ctx);
    CK_RV valid_mechansim(const CK_MECHANISM* mechanism) const;
    CK_RV valid_gen_secret_key_template(const CK_MECHANISM* mechanism, pkcs11_object* object) const;
    long get_count() const { return contexts.get_count(); }

    // Context classes register their maker here; the first one that answers wins.
    static void add_factory(pkcs11_key_ctx_factory factory);
    static void remove_factory(pkcs11_key_ctx_factory factory);

private:
    pkcs11_node_list contexts;
};
