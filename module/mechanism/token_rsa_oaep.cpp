/*
 * Carries out RSA-OAEP for keys held on a token. The constructor judges the mechanism parameters
 * once and keeps the verdict in param_rv, which the init methods, wrap_key and unwrap_key return
 * before they do any RSA work. Encryption and wrapping meet in rsa_oaep_encrypt, decryption and
 * unwrapping in rsa_oaep_decrypt, with the hash id the constructor stored. encrypt and decrypt
 * need a successful init first; wrap_key and unwrap_key stand outside that sequence and test the
 * key's class themselves.
 */
#include "mechanism/token_rsa_oaep.h"

#include <mbedtls/rsa.h>

#include <string.h>
#include <vector>

#include "base/zq_wipe.h"
#include "mechanism/mech_util.h"
#include "mechanism/rsa_padding.h"
#include "pkcs11/pkcs11_object.h"
#include "pkcs11/pkcs11_token.h"

namespace {

struct oaep_row {
    CK_MECHANISM_TYPE hash;
    CK_RSA_PKCS_MGF_TYPE mgf;
    CK_ULONG card_hash_id;
    mbedtls_md_type_t md;
};

// Each row pairs a hash with MGF1 on the same hash, so a mix such as SHA-256 with MGF1-SHA-1 is
// refused. A new row also needs an id known to rsa_hash_len and rsa_oaep_hash_code.
const oaep_row kRows[] = {
    {CKM_SHA_1, CKG_MGF1_SHA1, CARD_ALGO_SHA1, MBEDTLS_MD_SHA1},
    {CKM_SHA256, CKG_MGF1_SHA256, CARD_ALGO_SHA256, MBEDTLS_MD_SHA256},
    {CKM_SHA384, CKG_MGF1_SHA384, CARD_ALGO_SHA384, MBEDTLS_MD_SHA384},
    {CKM_SHA512, CKG_MGF1_SHA512, CARD_ALGO_SHA512, MBEDTLS_MD_SHA512},
};

const oaep_row* row_of_card_id(CK_ULONG id)
{
    for (const oaep_row& r : kRows)
        if (r.card_hash_id == id)
            return &r;
    return nullptr;
}

}  // namespace

// A constructor cannot return an error, so param_rv starts as CKR_MECHANISM_PARAM_INVALID and
// turns to CKR_OK on a full match. An early return or an unlisted hash leaves the context refusing
// to encrypt, decrypt, wrap or unwrap.
pkcs11_hardware_rsa_pkcs_oaep_ctx::pkcs11_hardware_rsa_pkcs_oaep_ctx(const CK_MECHANISM* mechanism, pkcs11_object* k,
                                                                     pkcs11_token* t)
    : pkcs11_hardware_rsa_base_ctx(mechanism, k, t),
      card_hash_id(CARD_ALGO_SHA256),
      param_rv(CKR_MECHANISM_PARAM_INVALID)
{
    // The parameters are the caller's: read them now. Only what the
    // context computes passes: a hash it offers, MGF1 with that hash, and
    // no label.
    if (!mechanism || !mechanism->pParameter || mechanism->ulParameterLen != sizeof(CK_RSA_PKCS_OAEP_PARAMS))
        return;
    CK_RSA_PKCS_OAEP_PARAMS p;
    memcpy(&p, mechanism->pParameter, sizeof p);
    for (const oaep_row& r : kRows) {
        if (r.hash != p.hashAlg)
            continue;
        // A source of 0 passes as well as CKZ_DATA_SPECIFIED, provided the label length is 0; the
        // label pointer is not looked at.
        bool no_label = (p.source == CKZ_DATA_SPECIFIED || p.source == 0) && p.ulSourceDataLen == 0;
        if (p.mgf == r.mgf && no_label) {
            card_hash_id = r.card_hash_id;
            param_rv = CKR_OK;
        }
    }
}

CK_RV pkcs11_hardware_rsa_pkcs_oaep_ctx::encrypt_init()
{
    CK_RV rv = key_is(CKO_PUBLIC_KEY);
    if (rv == CKR_OK)
        rv = param_rv;
    return rv != CKR_OK ? rv : begin_op();
}

CK_RV pkcs11_hardware_rsa_pkcs_oaep_ctx::decrypt_init()
{
    CK_RV rv = key_is(CKO_PRIVATE_KEY);
    if (rv == CKR_OK)
        rv = param_rv;
    return rv != CKR_OK ? rv : begin_op();
}

CK_RV pkcs11_hardware_rsa_pkcs_oaep_ctx::sign_init() { return CKR_MECHANISM_INVALID; }
CK_RV pkcs11_hardware_rsa_pkcs_oaep_ctx::verify_init() { return CKR_MECHANISM_INVALID; }

CK_RV pkcs11_hardware_rsa_pkcs_oaep_ctx::rsa_oaep_encrypt(pkcs11_object* k, CK_ULONG hash_id, CK_ULONG len,
                                                          const CK_BYTE* data, CK_ULONG* out_len, CK_BYTE* out)
{
    if (!out_len || (len && !data))
        return CKR_ARGUMENTS_BAD;
    const oaep_row* row = row_of_card_id(hash_id);
    if (!row)
        return CKR_MECHANISM_PARAM_INVALID;
    CK_ULONG kb = 0;
    CK_RV rv = pkcs11_token_rsa_handler::key_bytes(k, &kb);
    if (rv != CKR_OK)
        return rv;
    CK_ULONG hlen = rsa_hash_len(hash_id);
    // OAEP spends 2 hLen + 2 bytes of the block: a 2048-bit key with SHA-256 takes up to 256 - 64
    // - 2 = 190 bytes. The first test keeps the unsigned subtraction from wrapping: 1024 bits with
    // SHA-512 gives 128 against 130, and 128 - 130 would let almost any length through.
    if (kb < 2 * hlen + 2 || len > kb - 2 * hlen - 2)
        return CKR_DATA_LEN_RANGE;
    CK_RV answer = CKR_OK;
    if (vq_size_answer(out, out_len, kb, &answer))
        return answer;
    vq_rsa_public pub;
    rv = handler.load_public_key(k, &pub);
    if (rv != CKR_OK)
        return rv;
    // mbedTLS uses this one hash for both the label hash and MGF1, as the rows require. The
    // setting belongs to the key context, so it has to follow load_public_key.
    mbedtls_rsa_set_padding(&pub.rsa, MBEDTLS_RSA_PKCS_V21, row->md);
    // An empty message may come with a null pointer; the library then gets this byte's address
    // with length 0.
    static const CK_BYTE empty = 0;
    int ret = mbedtls_rsa_rsaes_oaep_encrypt(&pub.rsa, pkcs11_token_rsa_handler::random, nullptr, MBEDTLS_RSA_PUBLIC,
                                             nullptr, 0, len, len ? data : &empty, out);
    if (ret == MBEDTLS_ERR_RSA_RNG_FAILED)
        return CKR_FUNCTION_FAILED;
    if (ret == MBEDTLS_ERR_RSA_BAD_INPUT_DATA)
        return CKR_DATA_LEN_RANGE;
    if (ret != 0)
        return CKR_FUNCTION_FAILED;
    *out_len = kb;
    return CKR_OK;
}

// On entry *out_len is the room in out, on success the message length. A null out is an error
// here, not a size query; do_decrypt answers those before it calls.
CK_RV pkcs11_hardware_rsa_pkcs_oaep_ctx::rsa_oaep_decrypt(pkcs11_object* k, CK_ULONG hash_id, CK_ULONG len,
                                                          const CK_BYTE* data, CK_ULONG* out_len, CK_BYTE* out)
{
    if (!out_len || !out || (len && !data))
        return CKR_ARGUMENTS_BAD;
    int code = rsa_oaep_hash_code(hash_id);
    if (!row_of_card_id(hash_id) || code == 0)
        return CKR_MECHANISM_PARAM_INVALID;
    CK_ULONG kb = 0;
    CK_RV rv = pkcs11_token_rsa_handler::key_bytes(k, &kb);
    if (rv != CKR_OK)
        return rv;
    if (len != kb)
        return CKR_DATA_LEN_RANGE;
    // The operation works in place: em goes in as the ciphertext and comes back as the encoded
    // message.
    zq_secure_bytes em(kb);
    memcpy(em.data(), data, kb);
    rv = handler.rsa_private_operation(k, kb, em.data());
    // A ciphertext the card refuses (not below the modulus) is invalid data.
    if (rv == CKR_DATA_INVALID || rv == CKR_DATA_LEN_RANGE)
        return CKR_ENCRYPTED_DATA_INVALID;
    if (rv != CKR_OK)
        return rv;
    zq_secure_bytes msg(kb);
    size_t mlen = kb;
    int dec = QX_RSA_padding_check_PKCS1_OAEP_mgf1(em.data(), kb, code, nullptr, 0, msg.data(), &mlen);
    // Every decoding failure is the same result.
    if (dec != 0)
        return CKR_ENCRYPTED_DATA_INVALID;
    if (*out_len < mlen) {
        *out_len = mlen;
        return CKR_BUFFER_TOO_SMALL;
    }
    if (mlen)
        memcpy(out, msg.data(), mlen);
    *out_len = mlen;
    return CKR_OK;
}

CK_RV pkcs11_hardware_rsa_pkcs_oaep_ctx::do_encrypt(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len)
{
    return rsa_oaep_encrypt(key, card_hash_id, in_len, in, out_len, out);
}

// A size query is answered from k, 256 for a 2048-bit key, without using the card, because the
// real length is known only after decoding. The call with a buffer then sets the exact length.
CK_RV pkcs11_hardware_rsa_pkcs_oaep_ctx::do_decrypt(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len)
{
    if (!out_len)
        return CKR_ARGUMENTS_BAD;
    CK_ULONG k = 0;
    CK_RV rv = pkcs11_token_rsa_handler::key_bytes(key, &k);
    if (rv != CKR_OK)
        return rv;
    if (in_len != k || (in_len && !in))
        return CKR_DATA_LEN_RANGE;
    // The message is shorter than k: k bytes always suffice.
    CK_RV answer = CKR_OK;
    if (vq_size_answer(out, out_len, k, &answer))
        return answer;
    return rsa_oaep_decrypt(key, card_hash_id, in_len, in, out_len, out);
}

CK_RV pkcs11_hardware_rsa_pkcs_oaep_ctx::encrypt(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len)
{
    CK_RV rv = check_op();
    if (rv != CKR_OK)
        return rv;
    rv = do_encrypt(in, in_len, out, out_len);
    // A null out is a size query: it leaves the operation open, so the caller can come back with a
    // buffer.
    if (rv == CKR_OK && out)
        rv = end_op();
    return rv;
}

CK_RV pkcs11_hardware_rsa_pkcs_oaep_ctx::decrypt(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len)
{
    CK_RV rv = check_op();
    if (rv != CKR_OK)
        return rv;
    rv = do_decrypt(in, in_len, out, out_len);
    if (rv == CKR_OK && out)
        rv = end_op();
    return rv;
}

CK_RV pkcs11_hardware_rsa_pkcs_oaep_ctx::generate_key_pair(pkcs11_object* pub, pkcs11_object* priv)
{
    return handler.generate_key_pair(pub, priv);
}

CK_RV pkcs11_hardware_rsa_pkcs_oaep_ctx::wrap_key(pkcs11_object* key_to_wrap, CK_BYTE* out, CK_ULONG* out_len)
{
    if (!key_to_wrap)
        return CKR_KEY_HANDLE_INVALID;
    if (!out_len)
        return CKR_ARGUMENTS_BAD;
    if (!key || key->get_class() != CKO_PUBLIC_KEY)
        return CKR_WRAPPING_KEY_TYPE_INCONSISTENT;
    if (param_rv != CKR_OK)
        return param_rv;
    if (key_to_wrap->get_class() != CKO_SECRET_KEY)
        return CKR_KEY_NOT_WRAPPABLE;
    // Both values have to be loaded before key_bytes and get_attribute2 read them; with no token
    // the objects are used as they stand.
    if (token) {
        CK_RV rv = token->load_object_value(key);
        if (rv == CKR_OK)
            rv = token->load_object_value(key_to_wrap);
        if (rv != CKR_OK)
            return rv;
    }
    // Secret values of up to 64 bytes are taken, but the OAEP limit can be lower: a 1024-bit key
    // with SHA-256 leaves 128 - 66 = 62 bytes, so rsa_oaep_encrypt refuses a 64-byte value.
    zq_secure_bytes value(64);
    CK_ULONG len = 64;
    CK_RV rv = key_to_wrap->get_attribute2(CKA_VALUE, value.data(), &len);
    if (rv == CKR_ATTRIBUTE_TYPE_INVALID)
        return CKR_KEY_NOT_WRAPPABLE;
    if (rv == CKR_BUFFER_TOO_SMALL || len > 64)
        return CKR_KEY_SIZE_RANGE;
    if (rv != CKR_OK)
        return rv;
    return rsa_oaep_encrypt(key, card_hash_id, len, value.data(), out_len, out);
}

CK_RV pkcs11_hardware_rsa_pkcs_oaep_ctx::unwrap_key(const CK_BYTE* wrapped, CK_ULONG wrapped_len,
                                                    pkcs11_object* new_key)
{
    if (!new_key)
        return CKR_ARGUMENTS_BAD;
    if (!key || key->get_class() != CKO_PRIVATE_KEY)
        return CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT;
    if (param_rv != CKR_OK)
        return param_rv;
    CK_ULONG k = 0;
    CK_RV rv = pkcs11_token_rsa_handler::key_bytes(key, &k);
    if (rv != CKR_OK)
        return rv;
    if (!wrapped || wrapped_len != k)
        return CKR_WRAPPED_KEY_LEN_RANGE;
    zq_secure_bytes plain(k);
    // n goes in as the room in plain and comes back as the message length, so just the recovered
    // bytes become CKA_VALUE. k bytes suffice, as the message is shorter than the block.
    CK_ULONG n = k;
    rv = rsa_oaep_decrypt(key, card_hash_id, wrapped_len, wrapped, &n, plain.data());
    if (rv == CKR_ENCRYPTED_DATA_INVALID)
        rv = CKR_WRAPPED_KEY_INVALID;
    if (rv == CKR_OK)
        rv = new_key->set_attribute(CKA_VALUE, plain.data(), n);
    return rv;
}

// Bad parameters do not stop the context from being made; they show when an operation starts. The
// caller gets an object made with new.
pkcs11_key_ctx* make_token_rsa_oaep_ctx(const CK_MECHANISM* mechanism, pkcs11_object* key, pkcs11_token* token)
{
    if (!mechanism || mechanism->mechanism != CKM_RSA_PKCS_OAEP)
        return nullptr;
    return new pkcs11_hardware_rsa_pkcs_oaep_ctx(mechanism, key, token);
}

VQ_REGISTER_KEY_CTX_FACTORY(FAMILY_TOKEN_RSA_OAEP, make_token_rsa_oaep_ctx)
