/*
 * Holds helpers for mechanism contexts: a comparison without early exit, output size answers,
 * attribute reads, and one-shot wrappers that run init, update and final on a key context.
 */
#include "mechanism/mech_util.h"

#include "pkcs11/pkcs11_key_ctx.h"
#include "pkcs11/pkcs11_object.h"

bool vq_equal_ct(const unsigned char* a, const unsigned char* b, size_t n)
{
    // Differences are gathered over all n bytes, so the time does not show where the first
    // mismatch lies.
    unsigned char d = 0;
    for (size_t i = 0; i < n; ++i)
        d |= (unsigned char)(a[i] ^ b[i]);
    return d == 0;
}

bool vq_size_answer(const void* out, CK_ULONG* out_len, CK_ULONG need, CK_RV* answer)
{
    if (out && *out_len >= need)
        return false;
    *answer = out ? CKR_BUFFER_TOO_SMALL : CKR_OK;
    *out_len = need;
    return true;
}

CK_RV vq_read_value(const pkcs11_object* o, CK_ATTRIBUTE_TYPE type, unsigned char* buf, CK_ULONG size, CK_ULONG* len)
{
    *len = 0;
    if (!o)
        return CKR_KEY_HANDLE_INVALID;
    // The first call passes no buffer and only learns the length; whatever error it gives is
    // reported as an absent attribute.
    CK_ULONG n = 0;
    CK_RV rv = o->get_attribute2(type, nullptr, &n);
    if (rv != CKR_OK)
        return CKR_ATTRIBUTE_TYPE_INVALID;
    if (n > size)
        return CKR_BUFFER_TOO_SMALL;
    // The second call offers the full capacity. *len stays 0 unless this read succeeds.
    n = size;
    rv = o->get_attribute2(type, buf, &n);
    if (rv != CKR_OK)
        return rv;
    *len = n;
    return CKR_OK;
}

CK_RV vq_sign_in_one(pkcs11_key_ctx* ctx, const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len)
{
    CK_RV rv = ctx->sign_init();
    if (rv == CKR_OK)
        rv = ctx->sign_update(in, in_len);
    if (rv == CKR_OK)
        rv = ctx->sign_final(out, out_len);
    return rv;
}

CK_RV vq_verify_in_one(pkcs11_key_ctx* ctx, const CK_BYTE* data, CK_ULONG data_len, const CK_BYTE* sig,
                       CK_ULONG sig_len)
{
    CK_RV rv = ctx->verify_init();
    if (rv == CKR_OK)
        rv = ctx->verify_update(data, data_len);
    if (rv == CKR_OK)
        rv = ctx->verify_final(sig, sig_len);
    return rv;
}
