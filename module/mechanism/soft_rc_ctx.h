/*
 * Declares one context for each cipher, built differently. The RC2 context supplies key setup and
 * key generation and inherits the operation steps from the stream base, while the RC4 context
 * implements every step itself on a plain key context. Each holds its cipher state by value, so
 * the state lives exactly as long as the context and is wiped by its destructor.
 */
#pragma once
// Host RC2 (ECB, CBC, CBC with PKCS#5 padding) and RC4 for session keys, on
// OpenSSL's cipher functions.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/rc2.h>
#include <openssl/rc4.h>

#include "mechanism/soft_stream_ctx.h"
#include "pkcs11/pkcs11_key_ctx.h"

// PKCS#11 parameter layouts of RC2 (not in the p11-kit header).
typedef CK_ULONG vq_rc2_params;
// Laid over the caller's parameter bytes, and init_key requires exactly this size, so fields must
// not be added or reordered.
struct vq_rc2_cbc_params {
    CK_ULONG ulEffectiveBits;
    CK_BYTE iv[8];
};

// Keeps schedule and chain together so that the single state pointer of the cipher callbacks
// reaches both.
struct vq_rc2_state {
    RC2_KEY schedule;
    unsigned char chain[8];
};

class pkcs11_soft_rc2_ctx : public pkcs11_soft_stream_ctx {
public:
    pkcs11_soft_rc2_ctx(const CK_MECHANISM* mechanism, pkcs11_object* key, pkcs11_token* token);
    ~pkcs11_soft_rc2_ctx() override;

    CK_RV generate_key() override;
    // Called by the inherited encrypt_init and decrypt_init.
    CK_RV init_key(pkcs11_object* key_object) override;

private:
    vq_rc2_state st;
};

class pkcs11_soft_rc4_ctx : public pkcs11_key_ctx {
public:
    pkcs11_soft_rc4_ctx(const CK_MECHANISM* mechanism, pkcs11_object* key, pkcs11_token* token);
    ~pkcs11_soft_rc4_ctx() override;

    CK_RV encrypt_init() override;
    CK_RV encrypt_update(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len) override;
    CK_RV encrypt_final(CK_BYTE* out, CK_ULONG* out_len) override;
    CK_RV encrypt(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len) override;
    CK_RV decrypt_init() override;
    CK_RV decrypt_update(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len) override;
    CK_RV decrypt_final(CK_BYTE* out, CK_ULONG* out_len) override;
    CK_RV decrypt(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len) override;
    CK_RV generate_key() override;
    CK_RV init_key(pkcs11_object* key_object);

private:
    CK_RV crypt(const CK_BYTE* in, CK_ULONG n, CK_BYTE* out, CK_ULONG* out_len);
    // Holds the keystream position as well as the key, so it changes with every byte processed.
    RC4_KEY st;
};

pkcs11_key_ctx* make_soft_rc_ctx(const CK_MECHANISM* mechanism, pkcs11_object* key, pkcs11_token* token);
