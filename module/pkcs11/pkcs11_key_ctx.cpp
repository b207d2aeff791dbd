/*
 * Supplies the base behaviour of a cryptographic operation context: holding the key, tracking
 * whether an operation is active, and refusing whatever a derived class does not compute. An init
 * makes the context active, updates check that state, and finals end it, all through two flags.
 * Apart from that state it has one real computation, a static helper that loads a DER RSA private
 * key into a key object.
 */
#include "pkcs11/pkcs11_key_ctx.h"

#include <cstring>

#include "base/zq_wipe.h"
#include "card/zumi_key_records.h"
#include "pkcs11/cert_parse.h"
#include "pkcs11/pkcs11_object.h"

// The first context made without a mechanism gets 1000, the next 1001; contexts made for a
// mechanism use 0 and do not advance the counter.
CK_ULONG pkcs11_key_ctx::s_global_key_handle = 1000;

pkcs11_key_ctx::pkcs11_key_ctx()
    : key(nullptr), token(nullptr), initialised(false), finished(false), key_handle(s_global_key_handle++)
{}

pkcs11_key_ctx::pkcs11_key_ctx(const CK_MECHANISM* m, pkcs11_object* k, pkcs11_token* t)
    : key(k), token(t), initialised(false), finished(false), key_handle(0)
{
    if (m)
        mechanism.set_mechanism(m);
    // The reference keeps the key object alive for as long as the context points to it. The token
    // is stored as a plain pointer with no reference taken here.
    if (key)
        key->add_reference();
}

pkcs11_key_ctx::~pkcs11_key_ctx()
{
    // Gives back the constructor's reference. A plain delete would pull the object from under its
    // other holders.
    if (key)
        pkcs11_object::destroy_object(key);
    key = nullptr;
}

CK_RV pkcs11_key_ctx::begin_op()
{
    initialised = true;
    // Clearing this flag lets a context that has already ended be started again.
    finished = false;
    return CKR_OK;
}

CK_RV pkcs11_key_ctx::check_op() const { return is_active() ? CKR_OK : CKR_OPERATION_NOT_INITIALIZED; }

CK_RV pkcs11_key_ctx::end_op()
{
    // A second call changes nothing. On a context that was never begun, the first call still marks
    // it finished.
    if (!finished) {
        initialised = false;
        finished = true;
    }
    return CKR_OK;
}

// The default inits accept the operation, so a class that overrides nothing else is refused only
// at its final or one-shot call.
CK_RV pkcs11_key_ctx::encrypt_init() { return begin_op(); }
CK_RV pkcs11_key_ctx::decrypt_init() { return begin_op(); }
CK_RV pkcs11_key_ctx::digest_init() { return begin_op(); }
CK_RV pkcs11_key_ctx::sign_init() { return begin_op(); }
CK_RV pkcs11_key_ctx::verify_init() { return begin_op(); }

// The default updates consume no input and leave the output and its length untouched; the code
// returned only reflects the state.
CK_RV pkcs11_key_ctx::encrypt_update(const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*) { return check_op(); }
CK_RV pkcs11_key_ctx::decrypt_update(const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*) { return check_op(); }
CK_RV pkcs11_key_ctx::digest_update(const CK_BYTE*, CK_ULONG) { return check_op(); }
CK_RV pkcs11_key_ctx::sign_update(const CK_BYTE*, CK_ULONG) { return check_op(); }
CK_RV pkcs11_key_ctx::verify_update(const CK_BYTE*, CK_ULONG) { return check_op(); }

// A class that computes nothing for an operation ends it without a result:
// no output is reported made, no signature valid.
CK_RV pkcs11_key_ctx::encrypt_final(CK_BYTE*, CK_ULONG*)
{
    // Ending comes before the refusal, so a later update gets CKR_OPERATION_NOT_INITIALIZED
    // instead of continuing.
    end_op();
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV pkcs11_key_ctx::decrypt_final(CK_BYTE*, CK_ULONG*)
{
    end_op();
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV pkcs11_key_ctx::digest_final(CK_BYTE*, CK_ULONG*)
{
    end_op();
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV pkcs11_key_ctx::sign_final(CK_BYTE*, CK_ULONG*)
{
    end_op();
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV pkcs11_key_ctx::verify_final(const CK_BYTE*, CK_ULONG)
{
    end_op();
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// Unlike the finals, these one-shot refusals leave the state alone: an active operation stays
// active.
CK_RV pkcs11_key_ctx::encrypt(const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV pkcs11_key_ctx::decrypt(const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV pkcs11_key_ctx::digest(const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV pkcs11_key_ctx::sign(const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV pkcs11_key_ctx::verify(const CK_BYTE*, CK_ULONG, const CK_BYTE*, CK_ULONG) { return CKR_FUNCTION_NOT_SUPPORTED; }

// Recovery is refused already at init, without making the context active.
CK_RV pkcs11_key_ctx::sign_recover_init() { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV pkcs11_key_ctx::sign_recover(const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV pkcs11_key_ctx::verify_recover_init() { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV pkcs11_key_ctx::verify_recover(const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV pkcs11_key_ctx::generate_key() { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV pkcs11_key_ctx::generate_key_pair(pkcs11_object*, pkcs11_object*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV pkcs11_key_ctx::wrap_key(pkcs11_object*, CK_BYTE*, CK_ULONG*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV pkcs11_key_ctx::unwrap_key(const CK_BYTE*, CK_ULONG, pkcs11_object*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV pkcs11_key_ctx::derive_key(pkcs11_object*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_ULONG pkcs11_key_ctx::get_key_handle() { return key_handle; }

CK_RV pkcs11_key_ctx::pk_ctx_to_rsa_pri_blob(const CK_BYTE* der, CK_ULONG len, pkcs11_object* new_key)
{
    // The upper limit is the largest 32-bit int, because the length is cast to int for the parser.
    if (!der || !new_key || len == 0 || len > 0x7FFFFFFF)
        return CKR_DATA_INVALID;
    struRSAPublicBlob pub;
    struRSAPrivateBlob pri;
    // Zeroed first, so that a size the parser never filled in reads as 0 and is rejected below.
    std::memset(&pub, 0, sizeof pub);
    std::memset(&pri, 0, sizeof pri);
    CK_RV rv = CKR_OK;
    if (parse_pkcs8_to_rsa_keypairs(der, static_cast<int>(len), &pub, &pri) != 0 || pub.BitLen == 0 ||
        pub.BitLen > 2048) {
        rv = CKR_DATA_INVALID;
    } else {
        // Byte lengths, rounded up: a bit length that is not a multiple of
        // 16 loses no byte of a number.
        CK_ULONG k = (pub.BitLen + 7) / 8;
        // For 1024 bits k is 128 and h is 64; for 1032 bits k is 129 and h is 65, where plain
        // division by 16 would give 64.
        CK_ULONG h = (pub.BitLen + 15) / 16;
        // Keeps the subtractions below from going under zero and pointing before the buffers.
        if (k > sizeof pub.Modulus || h > sizeof pri.Prime1) {
            rv = CKR_DATA_INVALID;
        } else {
            // The numbers sit at the end of their fixed-size buffers, so each pointer skips the
            // unused leading bytes and takes the last k or h.
            CK_ATTRIBUTE t[] = {
                {CKA_MODULUS, pub.Modulus + sizeof pub.Modulus - k, k},
                {CKA_PRIME_1, pri.Prime1 + sizeof pri.Prime1 - h, h},
                {CKA_PRIME_2, pri.Prime2 + sizeof pri.Prime2 - h, h},
                {CKA_EXPONENT_1, pri.Exponent1 + sizeof pri.Exponent1 - h, h},
                {CKA_EXPONENT_2, pri.Exponent2 + sizeof pri.Exponent2 - h, h},
                {CKA_COEFFICIENT, pri.Coefficient + sizeof pri.Coefficient - h, h},
                {CKA_PUBLIC_EXPONENT, pub.PublicExponent, sizeof pub.PublicExponent},
                {CKA_PRIVATE_EXPONENT, pri.PrivateExponent + sizeof pri.PrivateExponent - k, k},
            };
            rv = new_key->set_attribute(t, sizeof t / sizeof t[0]);
        }
    }
    // Every path after parsing meets here, so the private numbers are cleared from the stack on
    // failure too.
    zq_wipe(&pri, sizeof pri);
    return rv;
}
