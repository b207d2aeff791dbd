#pragma once
// What the token RSA contexts share: the handler of their key, the key-class
// check of every init, the start of a signature or verification, verification
// fed as signing is, the one-shot sign and verify over the context's own
// init, update and final, the first steps of every sign and verify final, and
// CKR_MECHANISM_INVALID for multi-part encryption and decryption (and for
// one-part, unless the context offers it).
#include "mechanism/token_rsa_handler.h"
#include "pkcs11/pkcs11_key_ctx.h"

class pkcs11_hardware_rsa_base_ctx : public pkcs11_key_ctx {
public:
    pkcs11_hardware_rsa_base_ctx(const CK_MECHANISM* mechanism, pkcs11_object* key, pkcs11_token* token);

    // A public key for encryption, a private one for decryption, then begin_op.
    CK_RV encrypt_init() override;
    CK_RV decrypt_init() override;
    // CKR_MECHANISM_INVALID: no multi-part encryption or decryption, and no
    // one-part either unless the context offers it.
    CK_RV encrypt_update(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len) override;
    CK_RV decrypt_update(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len) override;
    CK_RV encrypt_final(CK_BYTE* out, CK_ULONG* out_len) override;
    CK_RV decrypt_final(CK_BYTE* out, CK_ULONG* out_len) override;
    CK_RV encrypt(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len) override;
    CK_RV decrypt(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len) override;
    // A private key for signing, a public one for verifying, then prepare
    // and begin_op.
    CK_RV sign_init() override;
    CK_RV verify_init() override;
    // The data of a verification goes where sign_update puts it.
    CK_RV verify_update(const CK_BYTE* in, CK_ULONG in_len) override;
    // The operation active, the key's length k and the answer to a NULL or
    // short buffer (k written), then sign_with.
    CK_RV sign_final(CK_BYTE* out, CK_ULONG* out_len) override;
    // The operation active and the handler's first checks of a signature
    // (open_signature, no block), then verify_with.
    CK_RV verify_final(const CK_BYTE* sig, CK_ULONG sig_len) override;
    // The context's own init, update and final in turn.
    CK_RV sign(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len) override;
    CK_RV verify(const CK_BYTE* data, CK_ULONG data_len, const CK_BYTE* sig, CK_ULONG sig_len) override;

protected:
    // CKR_TEMPLATE_INCONSISTENT unless the key is of this class.
    CK_RV key_is(CK_OBJECT_CLASS cls) const;
    // The first steps of a sign_update: the operation active, data behind a
    // length that is not 0, and `running` (a digest started).
    CK_RV update_allowed(const CK_BYTE* in, CK_ULONG in_len, bool running = true) const;
    // The context's own start of a signature (CKO_PRIVATE_KEY) or a
    // verification (CKO_PUBLIC_KEY), once the key's class is checked.
    virtual CK_RV prepare(CK_OBJECT_CLASS cls);
    // The context's signature into a buffer with room for its k bytes, and
    // its check of a signature of k bytes (CKR_FUNCTION_NOT_SUPPORTED here).
    virtual CK_RV sign_with(CK_ULONG k, CK_BYTE* out, CK_ULONG* out_len);
    virtual CK_RV verify_with(CK_ULONG k, const CK_BYTE* sig);

    pkcs11_token_rsa_handler handler;

private:
    // An init: the key's class, prepare for a signature or verification,
    // then begin_op.
    CK_RV begin_with(CK_OBJECT_CLASS cls, bool signature);
};
