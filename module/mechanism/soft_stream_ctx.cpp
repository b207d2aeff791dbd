/*
 * Forwards each PKCS#11 cipher step to the block stream and keeps the operation's open or closed
 * state around it. An init lets the derived class key its cipher and set up the stream, then opens
 * the operation; the later steps refuse to run unless check_op accepts. Updates leave the
 * operation open, and a successful final or one-pass call closes it.
 */
#include "mechanism/soft_stream_ctx.h"

pkcs11_soft_stream_ctx::pkcs11_soft_stream_ctx(const CK_MECHANISM* m, pkcs11_object* k, pkcs11_token* t)
    : pkcs11_key_ctx(m, k, t)
{}

CK_RV pkcs11_soft_stream_ctx::encrypt_init()
{
    // Must come before begin_op, so that no operation is opened on a stream without a key.
    CK_RV rv = init_key(key);
    return rv != CKR_OK ? rv : begin_op();
}

CK_RV pkcs11_soft_stream_ctx::decrypt_init()
{
    // Key setup is not told the direction; the later calls choose it.
    CK_RV rv = init_key(key);
    return rv != CKR_OK ? rv : begin_op();
}

CK_RV pkcs11_soft_stream_ctx::encrypt_update(const CK_BYTE* in, CK_ULONG n, CK_BYTE* out, CK_ULONG* out_len)
{
    CK_RV rv = check_op();
    return rv != CKR_OK ? rv : stream.encrypt_update(in, n, out, out_len);
}

CK_RV pkcs11_soft_stream_ctx::decrypt_update(const CK_BYTE* in, CK_ULONG n, CK_BYTE* out, CK_ULONG* out_len)
{
    CK_RV rv = check_op();
    return rv != CKR_OK ? rv : stream.decrypt_update(in, n, out, out_len);
}

CK_RV pkcs11_soft_stream_ctx::encrypt_final(CK_BYTE* out, CK_ULONG* out_len)
{
    CK_RV rv = check_op();
    if (rv == CKR_OK)
        rv = stream.encrypt_final(out, out_len);
    // A null out only asks for the size, so the operation stays open for the call that collects
    // the last bytes.
    if (rv == CKR_OK && out)
        end_op();
    return rv;
}

CK_RV pkcs11_soft_stream_ctx::decrypt_final(CK_BYTE* out, CK_ULONG* out_len)
{
    CK_RV rv = check_op();
    if (rv == CKR_OK)
        rv = stream.decrypt_final(out, out_len);
    if (rv == CKR_OK && out)
        end_op();
    return rv;
}

CK_RV pkcs11_soft_stream_ctx::encrypt(const CK_BYTE* in, CK_ULONG n, CK_BYTE* out, CK_ULONG* out_len)
{
    CK_RV rv = check_op();
    if (rv == CKR_OK)
        rv = stream.encrypt(in, n, out, out_len);
    // The same rule as in the final step: only a call that had an output buffer closes the
    // operation.
    if (rv == CKR_OK && out)
        end_op();
    return rv;
}

CK_RV pkcs11_soft_stream_ctx::decrypt(const CK_BYTE* in, CK_ULONG n, CK_BYTE* out, CK_ULONG* out_len)
{
    CK_RV rv = check_op();
    if (rv == CKR_OK)
        rv = stream.decrypt(in, n, out, out_len);
    if (rv == CKR_OK && out)
        end_op();
    return rv;
}
