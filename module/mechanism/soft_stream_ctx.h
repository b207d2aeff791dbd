#pragma once
// The encryption and decryption steps of a host cipher context on a
// vq_block_stream. Each family's init_key sets up its key state and the
// stream over it, and its destructor wipes that state.
#include "base/zq_wipe.h"
#include "mechanism/block_stream.h"
#include "pkcs11/pkcs11_key_ctx.h"

class pkcs11_soft_stream_ctx : public pkcs11_key_ctx {
public:
    pkcs11_soft_stream_ctx(const CK_MECHANISM* mechanism, pkcs11_object* key, pkcs11_token* token);

    CK_RV encrypt_init() override;
    CK_RV encrypt_update(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len) override;
    CK_RV encrypt_final(CK_BYTE* out, CK_ULONG* out_len) override;
    CK_RV encrypt(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len) override;
    CK_RV decrypt_init() override;
    CK_RV decrypt_update(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len) override;
    CK_RV decrypt_final(CK_BYTE* out, CK_ULONG* out_len) override;
    CK_RV decrypt(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len) override;
    virtual CK_RV init_key(pkcs11_object* key_object) = 0;

protected:
    vq_block_stream stream;
};
