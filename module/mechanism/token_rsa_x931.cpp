/*
 * Signs and verifies RSA signatures in X9.31 format through two contexts that differ in what they
 * put into the block. One buffers the caller's content and uses it as given, the other hashes the
 * message and uses the digest. In both, prepare resets that state, sign_update adds to it, and
 * sign_with or verify_with consumes it. The RSA work is shared: x931_sign builds and signs the
 * block, x931_recover gets the content back out of a signature for comparison.
 */
#include "mechanism/token_rsa_x931.h"

#include <mbedtls/bignum.h>

#include <string.h>
#include <vector>

#include "base/zq_wipe.h"
#include "mechanism/mech_util.h"
#include "mechanism/rsa_padding.h"
#include "pkcs11/pkcs11_algo.h"
#include "pkcs11/pkcs11_object.h"

namespace {

const CK_ULONG kMaxBuffered = 256;

// The k-byte modulus of the key.
CK_RV modulus_of(pkcs11_token_rsa_handler& h, pkcs11_object* key, CK_ULONG k, std::vector<CK_BYTE>& n)
{
    vq_rsa_public pub;
    CK_RV rv = h.load_public_key(key, &pub);
    if (rv != CKR_OK)
        return rv;
    // Written big-endian with leading zeros, so n lines up byte for byte with a k-byte signature.
    // A modulus longer than k bytes fails here.
    n.assign(k, 0);
    return mbedtls_mpi_write_binary(&pub.rsa.N, n.data(), k) == 0 ? CKR_OK : CKR_KEY_SIZE_RANGE;
}

// Block of the content, private-key operation on the card, then the
// smaller of s and n - s.
CK_RV x931_sign(pkcs11_token_rsa_handler& h, pkcs11_object* key, CK_ULONG card_algo, const CK_BYTE* data, CK_ULONG len,
                CK_BYTE* out, CK_ULONG* out_len)
{
    CK_ULONG k = 0;
    CK_RV rv = pkcs11_token_rsa_handler::key_bytes(key, &k);
    if (rv != CKR_OK)
        return rv;
    std::vector<CK_BYTE> block(k);
    // Built before the card is used, so content the block cannot take is refused without a
    // private-key operation.
    rv = construct_x931_data(card_algo, data, len, block.data(), k);
    if (rv != CKR_OK)
        return rv;
    std::vector<CK_BYTE> n;
    rv = modulus_of(h, key, k, n);
    if (rv == CKR_OK)
        rv = h.rsa_private_sign(key, k, block.data());
    // With n = 77, s = 50 becomes 77 - 50 = 27. Verification still works because the public
    // exponent is odd: raising n - s gives n minus what s gives, and rsa_x931_recover_block
    // settles which of the two is the block.
    if (rv == CKR_OK && rsa_x931_min_signature(block.data(), n.data(), k) != 0)
        rv = CKR_DEVICE_ERROR;  // the card's result is not below the modulus
    if (rv == CKR_OK) {
        memcpy(out, block.data(), k);
        *out_len = k;
    }
    return rv;
}

// The content of an X9.31 signature, recovered with the public key.
CK_RV x931_recover(pkcs11_token_rsa_handler& h, pkcs11_object* key, const CK_BYTE* sig, CK_ULONG sig_len,
                   std::vector<CK_BYTE>& content)
{
    CK_ULONG k = 0;
    CK_RV rv = pkcs11_token_rsa_handler::key_bytes(key, &k);
    if (rv != CKR_OK)
        return rv;
    if (sig_len != k)
        return CKR_SIGNATURE_LEN_RANGE;
    std::vector<CK_BYTE> n;
    rv = modulus_of(h, key, k, n);
    if (rv != CKR_OK)
        return rv;
    std::vector<CK_BYTE> m(sig, sig + k);
    rv = h.rsa_public_operation(key, k, m.data());
    // The signature is the caller's, so a value refused as data means a bad signature; other
    // errors are passed on as they are.
    if (rv == CKR_DATA_INVALID)
        return CKR_SIGNATURE_INVALID;
    if (rv != CKR_OK)
        return rv;
    if (rsa_x931_recover_block(m.data(), n.data(), k) != 0)
        return CKR_SIGNATURE_INVALID;
    content.assign(k, 0);
    size_t len = 0;
    if (rsa_padding_check_X931(content.data(), content.size(), m.data(), k, k, &len) != CKR_OK)
        return CKR_SIGNATURE_INVALID;
    content.resize(len);
    return CKR_OK;
}

bool same(const std::vector<CK_BYTE>& a, const CK_BYTE* b, CK_ULONG len)
{
    // Sizes are compared first, so memcmp never reads past a, and empty content is equal without
    // handing memcmp a pointer that may be null.
    return a.size() == len && (len == 0 || memcmp(a.data(), b, len) == 0);
}

}  // namespace

// ---- operations of both contexts

CK_RV pkcs11_hardware_x931_base_ctx::wrap_key(pkcs11_object*, CK_BYTE*, CK_ULONG*) { return CKR_MECHANISM_INVALID; }
CK_RV pkcs11_hardware_x931_base_ctx::unwrap_key(const CK_BYTE*, CK_ULONG, pkcs11_object*)
{
    return CKR_MECHANISM_INVALID;
}

CK_RV pkcs11_hardware_x931_base_ctx::generate_key_pair(pkcs11_object* pub, pkcs11_object* priv)
{
    return handler.generate_key_pair(pub, priv);
}

// ---- CKM_RSA_X9_31

pkcs11_hardware_rsa_x931_ctx::pkcs11_hardware_rsa_x931_ctx(const CK_MECHANISM* mechanism, pkcs11_object* k,
                                                           pkcs11_token* t)
    : pkcs11_hardware_x931_base_ctx(mechanism, k, t)
{}

pkcs11_hardware_rsa_x931_ctx::~pkcs11_hardware_rsa_x931_ctx()
{
    // Wiped before clear, because clear drops the size the wipe needs.
    if (buffer.get_data_size())
        zq_wipe(buffer.get_buffer_ptr(), buffer.get_data_size());
    buffer.clear();
}

CK_RV pkcs11_hardware_rsa_x931_ctx::sign_init()
{
    // This class also serves CKM_RSA_X9_31_KEY_PAIR_GEN, which may generate keys but not sign.
    if (get_mechansim_type() != CKM_RSA_X9_31)
        return CKR_MECHANISM_INVALID;
    return pkcs11_hardware_x931_base_ctx::sign_init();
}

CK_RV pkcs11_hardware_rsa_x931_ctx::verify_init()
{
    if (get_mechansim_type() != CKM_RSA_X9_31)
        return CKR_MECHANISM_INVALID;
    return pkcs11_hardware_x931_base_ctx::verify_init();
}

CK_RV pkcs11_hardware_rsa_x931_ctx::prepare(CK_OBJECT_CLASS)
{
    buffer.clear();
    return CKR_OK;
}

// Collects the content whole, since the block is built from it in one go at the end. With 250
// bytes held, 10 more would make 260 and are refused, while the 250 stay.
CK_RV pkcs11_hardware_rsa_x931_ctx::sign_update(const CK_BYTE* in, CK_ULONG in_len)
{
    CK_RV rv = update_allowed(in, in_len);
    if (rv != CKR_OK)
        return rv;
    // More than a block can hold is refused by the final step; it is not kept.
    if (buffer.get_data_size() + in_len > kMaxBuffered)
        return CKR_DATA_LEN_RANGE;
    if (in_len)
        buffer.push(in, (long)in_len);
    return CKR_OK;
}

CK_RV pkcs11_hardware_rsa_x931_ctx::sign_with(CK_ULONG, CK_BYTE* out, CK_ULONG* out_len)
{
    // No hash is computed here, so the id passed is 0 and the content goes in as the caller gave
    // it.
    CK_RV rv = x931_sign(handler, key, 0, buffer.get_buffer_ptr(), buffer.get_data_size(), out, out_len);
    if (rv != CKR_OK)
        return rv;
    buffer.clear();
    return end_op();
}

CK_RV pkcs11_hardware_rsa_x931_ctx::verify_with(CK_ULONG k, const CK_BYTE* sig)
{
    std::vector<CK_BYTE> content;
    CK_RV rv = x931_recover(handler, key, sig, k, content);
    if (rv != CKR_OK)
        return rv;
    // Lengths have to match too, so a signature over just the first part of the buffered bytes
    // fails.
    if (!same(content, buffer.get_buffer_ptr(), buffer.get_data_size()))
        return CKR_SIGNATURE_INVALID;
    buffer.clear();
    return end_op();
}

// ---- CKM_SHA1_RSA_X9_31

pkcs11_hardware_rsa_sha_x931_ctx::pkcs11_hardware_rsa_sha_x931_ctx(const CK_MECHANISM* mechanism, pkcs11_object* k,
                                                                   pkcs11_token* t)
    : pkcs11_hardware_x931_base_ctx(mechanism, k, t), card_algo(0), hash_len(0), md_running(false)
{
    pkcs11_algo algo;
    algo.init_from_P11_mech(mechanism, k);
    card_algo = algo.get_algo();
    hash_len = algo.get_hash_val_size();
    // prepare and the destructor both free this context, so it must be initialised from the start.
    mbedtls_md_init(&md);
}

pkcs11_hardware_rsa_sha_x931_ctx::~pkcs11_hardware_rsa_sha_x931_ctx() { mbedtls_md_free(&md); }

CK_RV pkcs11_hardware_rsa_sha_x931_ctx::prepare(CK_OBJECT_CLASS)
{
    mbedtls_md_free(&md);
    mbedtls_md_init(&md);
    // Stays false until the digest has started, so finish refuses after a failed prepare.
    md_running = false;
    mbedtls_md_type_t type;
    switch (card_algo) {
    case CARD_ALGO_SHA1: type = MBEDTLS_MD_SHA1; break;
    case CARD_ALGO_SHA256: type = MBEDTLS_MD_SHA256; break;
    case CARD_ALGO_SHA384: type = MBEDTLS_MD_SHA384; break;
    case CARD_ALGO_SHA512: type = MBEDTLS_MD_SHA512; break;
    default: return CKR_MECHANISM_INVALID;
    }
    const mbedtls_md_info_t* info = mbedtls_md_info_from_type(type);
    // hash_len decides how many digest bytes go into the block, so it must be the digest's own
    // size, 20 for SHA-1.
    if (!info || mbedtls_md_get_size(info) != hash_len)
        return CKR_MECHANISM_INVALID;
    if (mbedtls_md_setup(&md, info, 0) != 0 || mbedtls_md_starts(&md) != 0)
        return CKR_HOST_MEMORY;
    md_running = true;
    return CKR_OK;
}

CK_RV pkcs11_hardware_rsa_sha_x931_ctx::sign_update(const CK_BYTE* in, CK_ULONG in_len)
{
    CK_RV rv = update_allowed(in, in_len, md_running);
    if (rv != CKR_OK)
        return rv;
    return mbedtls_md_update(&md, in, in_len) == 0 ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV pkcs11_hardware_rsa_sha_x931_ctx::finish(CK_BYTE* hash)
{
    if (!md_running)
        return CKR_OPERATION_NOT_INITIALIZED;
    // Cleared before the result is known: a digest can be finished once, even if that fails.
    md_running = false;
    return mbedtls_md_finish(&md, hash) == 0 ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV pkcs11_hardware_rsa_sha_x931_ctx::sign_with(CK_ULONG, CK_BYTE* out, CK_ULONG* out_len)
{
    CK_BYTE hash[MBEDTLS_MD_MAX_SIZE];
    CK_RV rv = finish(hash);
    if (rv == CKR_OK)
        rv = x931_sign(handler, key, card_algo, hash, hash_len, out, out_len);
    if (rv != CKR_OK)
        return rv;
    return end_op();
}

CK_RV pkcs11_hardware_rsa_sha_x931_ctx::verify_with(CK_ULONG k, const CK_BYTE* sig)
{
    CK_BYTE hash[MBEDTLS_MD_MAX_SIZE + 1];
    CK_RV rv = finish(hash);
    if (rv != CKR_OK)
        return rv;
    // The recovered content ends with the hash id, so the id is compared as well: with SHA-1, 20
    // digest bytes and the id at hash[20] make 21. This is why the array has one byte more than
    // the largest digest.
    hash[hash_len] = (CK_BYTE)get_rsa_x931_hash_id(card_algo);
    std::vector<CK_BYTE> content;
    rv = x931_recover(handler, key, sig, k, content);
    if (rv != CKR_OK)
        return rv;
    if (!same(content, hash, hash_len + 1))
        return CKR_SIGNATURE_INVALID;
    return end_op();
}

pkcs11_key_ctx* make_token_rsa_x931_ctx(const CK_MECHANISM* mechanism, pkcs11_object* key, pkcs11_token* token)
{
    if (!mechanism)
        return nullptr;
    // Key generation shares the class of CKM_RSA_X9_31; the mechanism checks in its sign_init and
    // verify_init keep the two apart. Other mechanisms get null.
    switch (mechanism->mechanism) {
    case CKM_RSA_X9_31_KEY_PAIR_GEN:
    case CKM_RSA_X9_31: return new pkcs11_hardware_rsa_x931_ctx(mechanism, key, token);
    case CKM_SHA1_RSA_X9_31: return new pkcs11_hardware_rsa_sha_x931_ctx(mechanism, key, token);
    default: return nullptr;
    }
}

VQ_REGISTER_KEY_CTX_FACTORY(FAMILY_TOKEN_RSA_X931, make_token_rsa_x931_ctx)
