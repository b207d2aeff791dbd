/*
 * Runs the common frame of the RSA contexts. An init checks the key's class, lets the derived
 * context prepare its input state for a signature or verification, and calls begin_op last.
 * Verification data goes through the derived sign_update, so both directions collect input alike.
 * A final checks the operation and the key's length k, then passes control to the virtual
 * sign_with or verify_with. The finals do not end the operation themselves; that is left to those
 * two hooks.
 */
#include "mechanism/token_rsa_base.h"

#include "mechanism/mech_util.h"
#include "pkcs11/pkcs11_object.h"

pkcs11_hardware_rsa_base_ctx::pkcs11_hardware_rsa_base_ctx(const CK_MECHANISM* m, pkcs11_object* k, pkcs11_token* t)
    : pkcs11_key_ctx(m, k, t), handler(t)
{}

// A NULL key gives the same CKR_TEMPLATE_INCONSISTENT as a key of another class.
CK_RV pkcs11_hardware_rsa_base_ctx::key_is(CK_OBJECT_CLASS cls) const
{
    return key && key->get_class() == cls ? CKR_OK : CKR_TEMPLATE_INCONSISTENT;
}

CK_RV pkcs11_hardware_rsa_base_ctx::update_allowed(const CK_BYTE* in, CK_ULONG in_len, bool running) const
{
    CK_RV rv = check_op();
    if (rv != CKR_OK)
        return rv;
    if (in_len && !in)
        return CKR_ARGUMENTS_BAD;
    // An active operation is not enough: a context whose digest is already finished passes false
    // here and is refused.
    return running ? CKR_OK : CKR_OPERATION_NOT_INITIALIZED;
}

CK_RV pkcs11_hardware_rsa_base_ctx::begin_with(CK_OBJECT_CLASS cls, bool signature)
{
    // begin_op comes last, so a wrong key class or a failed prepare returns before the operation
    // is begun.
    CK_RV rv = key_is(cls);
    if (rv == CKR_OK && signature)
        rv = prepare(cls);
    return rv != CKR_OK ? rv : begin_op();
}

CK_RV pkcs11_hardware_rsa_base_ctx::encrypt_init() { return begin_with(CKO_PUBLIC_KEY, false); }
CK_RV pkcs11_hardware_rsa_base_ctx::decrypt_init() { return begin_with(CKO_PRIVATE_KEY, false); }
CK_RV pkcs11_hardware_rsa_base_ctx::sign_init() { return begin_with(CKO_PRIVATE_KEY, true); }
CK_RV pkcs11_hardware_rsa_base_ctx::verify_init() { return begin_with(CKO_PUBLIC_KEY, true); }

CK_RV pkcs11_hardware_rsa_base_ctx::encrypt_update(const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*)
{
    return CKR_MECHANISM_INVALID;
}
CK_RV pkcs11_hardware_rsa_base_ctx::encrypt_final(CK_BYTE*, CK_ULONG*) { return CKR_MECHANISM_INVALID; }
CK_RV pkcs11_hardware_rsa_base_ctx::encrypt(const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*)
{
    return CKR_MECHANISM_INVALID;
}
CK_RV pkcs11_hardware_rsa_base_ctx::decrypt_update(const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*)
{
    return CKR_MECHANISM_INVALID;
}
CK_RV pkcs11_hardware_rsa_base_ctx::decrypt_final(CK_BYTE*, CK_ULONG*) { return CKR_MECHANISM_INVALID; }
CK_RV pkcs11_hardware_rsa_base_ctx::decrypt(const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*)
{
    return CKR_MECHANISM_INVALID;
}

CK_RV pkcs11_hardware_rsa_base_ctx::prepare(CK_OBJECT_CLASS) { return CKR_OK; }

CK_RV pkcs11_hardware_rsa_base_ctx::verify_update(const CK_BYTE* in, CK_ULONG in_len)
{
    return sign_update(in, in_len);
}

CK_RV pkcs11_hardware_rsa_base_ctx::sign(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len)
{
    return vq_sign_in_one(this, in, in_len, out, out_len);
}

CK_RV pkcs11_hardware_rsa_base_ctx::verify(const CK_BYTE* data, CK_ULONG data_len, const CK_BYTE* sig, CK_ULONG sig_len)
{
    return vq_verify_in_one(this, data, data_len, sig, sig_len);
}

CK_RV pkcs11_hardware_rsa_base_ctx::sign_final(CK_BYTE* out, CK_ULONG* out_len)
{
    CK_RV rv = check_op();
    if (rv != CKR_OK)
        return rv;
    if (!out_len)
        return CKR_ARGUMENTS_BAD;
    CK_ULONG k = 0;
    rv = pkcs11_token_rsa_handler::key_bytes(key, &k);
    if (rv != CKR_OK)
        return rv;
    CK_RV answer = CKR_OK;
    // Answered before sign_with, because that step may finish the digest or use up the buffered
    // input. With k = 256, a NULL out gets the length 256 and the caller can still ask for the
    // signature afterwards.
    if (vq_size_answer(out, out_len, k, &answer))
        return answer;
    return sign_with(k, out, out_len);
}

CK_RV pkcs11_hardware_rsa_base_ctx::verify_final(const CK_BYTE* sig, CK_ULONG sig_len)
{
    CK_RV rv = check_op();
    if (rv != CKR_OK)
        return rv;
    CK_ULONG k = 0;
    // The handler fills in k here; the NULL last argument means that no block is wanted back.
    rv = handler.open_signature(key, sig, sig_len, &k, nullptr);
    return rv != CKR_OK ? rv : verify_with(k, sig);
}

// A context that signs or verifies must override these; otherwise its finals end here once their
// checks have passed.
CK_RV pkcs11_hardware_rsa_base_ctx::sign_with(CK_ULONG, CK_BYTE*, CK_ULONG*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV pkcs11_hardware_rsa_base_ctx::verify_with(CK_ULONG, const CK_BYTE*) { return CKR_FUNCTION_NOT_SUPPORTED; }
