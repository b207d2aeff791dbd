/*
 * Signs and verifies RSA-PSS, and offers unpadded RSA as encryption. The constructor checks the
 * parameters; prepare reports that verdict and starts a digest, sign_update feeds it, and
 * sign_with or verify_with takes the result through message_hash. raw_hash splits this path in
 * two: the hash-and-sign mechanisms run an mbedTLS digest, while CKM_RSA_PKCS_PSS gathers the
 * caller's hash in raw_in. md_running tells in both modes whether there is a hash to feed or
 * finish.
 */
#include "mechanism/token_rsa_pss.h"

#include <string.h>
#include <vector>

#include "base/zq_wipe.h"
#include "mechanism/mech_util.h"
#include "mechanism/rsa_padding.h"
#include "pkcs11/pkcs11_algo.h"
#include "pkcs11/pkcs11_object.h"

namespace {

// Ties a mechanism to its hash under the names PKCS#11, mbedTLS and the card use. The
// hash-and-sign forms search by mechanism, CKM_RSA_PKCS_PSS by the hash in its parameters.
struct pss_row {
    CK_MECHANISM_TYPE mechanism;
    CK_MECHANISM_TYPE hash;
    CK_RSA_PKCS_MGF_TYPE mgf;
    mbedtls_md_type_t md;
    CK_ULONG card_hash_id;
};

const pss_row kRows[] = {
    {CKM_SHA1_RSA_PKCS_PSS, CKM_SHA_1, CKG_MGF1_SHA1, MBEDTLS_MD_SHA1, CARD_ALGO_SHA1},
    {CKM_SHA224_RSA_PKCS_PSS, CKM_SHA224, CKG_MGF1_SHA224, MBEDTLS_MD_SHA224, CARD_ALGO_SHA224},
    {CKM_SHA256_RSA_PKCS_PSS, CKM_SHA256, CKG_MGF1_SHA256, MBEDTLS_MD_SHA256, CARD_ALGO_SHA256},
    {CKM_SHA384_RSA_PKCS_PSS, CKM_SHA384, CKG_MGF1_SHA384, MBEDTLS_MD_SHA384, CARD_ALGO_SHA384},
    {CKM_SHA512_RSA_PKCS_PSS, CKM_SHA512, CKG_MGF1_SHA512, MBEDTLS_MD_SHA512, CARD_ALGO_SHA512},
};

const pss_row* row_of(CK_MECHANISM_TYPE t)
{
    for (const pss_row& r : kRows)
        if (r.mechanism == t)
            return &r;
    return nullptr;
}

const pss_row* row_of_hash(CK_MECHANISM_TYPE hash)
{
    for (const pss_row& r : kRows)
        if (r.hash == hash)
            return &r;
    return nullptr;
}

// The caller's hash of CKM_RSA_PKCS_PSS is kept up to this length.
const CK_ULONG kMaxRawHash = 64;

}  // namespace

pkcs11_hardware_rsa_pkcs_pss_ctx::pkcs11_hardware_rsa_pkcs_pss_ctx(const CK_MECHANISM* mechanism, pkcs11_object* k,
                                                                   pkcs11_token* t)
    : pkcs11_hardware_rsa_base_ctx(mechanism, k, t),
      card_algo(0),
      hash_len(0),
      md_running(false),
      param_rv(CKR_MECHANISM_PARAM_INVALID),
      raw_hash(mechanism && mechanism->mechanism == CKM_RSA_PKCS_PSS),
      raw_len(0)
{
    // Done before the early return below, so the destructor and start_digest find an initialised
    // context to free.
    mbedtls_md_init(&md);
    if (raw_hash) {
        // The hash is named by the parameters: one of the rows' hashes, MGF1
        // with it and a salt of its length, as the hash-and-sign forms compute.
        if (mechanism->pParameter && mechanism->ulParameterLen == sizeof(CK_RSA_PKCS_PSS_PARAMS)) {
            CK_RSA_PKCS_PSS_PARAMS p;
            memcpy(&p, mechanism->pParameter, sizeof p);
            const pss_row* row = row_of_hash(p.hashAlg);
            const mbedtls_md_info_t* info = row ? mbedtls_md_info_from_type(row->md) : nullptr;
            // With CKM_SHA256, for example, the MGF must be CKG_MGF1_SHA256 and the salt 32 bytes;
            // a salt of 20 leaves param_rv at its refusal and hash_len at 0.
            if (info && p.mgf == row->mgf && p.sLen == mbedtls_md_get_size(info)) {
                card_algo = row->card_hash_id;
                hash_len = mbedtls_md_get_size(info);
                param_rv = CKR_OK;
            }
        }
        return;
    }
    pkcs11_algo algo;
    algo.init_from_P11_mech(mechanism, k);
    card_algo = algo.get_algo();
    hash_len = algo.get_hash_val_size();
    // The parameters are the caller's: read them now.
    const pss_row* row = mechanism ? row_of(mechanism->mechanism) : nullptr;
    if (row && mechanism->pParameter && mechanism->ulParameterLen == sizeof(CK_RSA_PKCS_PSS_PARAMS)) {
        CK_RSA_PKCS_PSS_PARAMS p;
        memcpy(&p, mechanism->pParameter, sizeof p);
        if (p.hashAlg == row->hash && p.mgf == row->mgf && p.sLen == hash_len)
            param_rv = CKR_OK;
    }
}

pkcs11_hardware_rsa_pkcs_pss_ctx::~pkcs11_hardware_rsa_pkcs_pss_ctx()
{
    mbedtls_md_free(&md);
    zq_wipe(raw_in, sizeof raw_in);
}

CK_RV pkcs11_hardware_rsa_pkcs_pss_ctx::check_parameters() const { return param_rv; }

// Free and init drop an unfinished digest, so this can be called again for a new operation.
// md_running stays false until the new digest has started, so message_hash refuses after a failure
// here.
CK_RV pkcs11_hardware_rsa_pkcs_pss_ctx::start_digest()
{
    mbedtls_md_free(&md);
    mbedtls_md_init(&md);
    md_running = false;
    raw_len = 0;
    if (raw_hash) {
        md_running = true;  // the caller's hash is collected instead
        return CKR_OK;
    }
    const pss_row* row = row_of(get_mechansim_type());
    const mbedtls_md_info_t* info = row ? mbedtls_md_info_from_type(row->md) : nullptr;
    // hash_len came from pkcs11_algo, the digest from the row; they must agree because hash_len
    // decides how much of the digest is encoded.
    if (!info || mbedtls_md_get_size(info) != hash_len)
        return CKR_MECHANISM_INVALID;
    if (mbedtls_md_setup(&md, info, 0) != 0 || mbedtls_md_starts(&md) != 0)
        return CKR_HOST_MEMORY;
    md_running = true;
    return CKR_OK;
}

// ---- raw encryption and decryption

CK_RV pkcs11_hardware_rsa_pkcs_pss_ctx::encrypt_init()
{
    if (raw_hash)
        return CKR_MECHANISM_INVALID;  // a signature mechanism only
    return pkcs11_hardware_rsa_base_ctx::encrypt_init();
}
CK_RV pkcs11_hardware_rsa_pkcs_pss_ctx::decrypt_init()
{
    if (raw_hash)
        return CKR_MECHANISM_INVALID;
    return pkcs11_hardware_rsa_base_ctx::decrypt_init();
}

// Raw RSA without padding: pub picks the public-key operation for encrypt, otherwise the
// private-key one runs for decrypt. Input and output are exactly k bytes, 256 for a 2048-bit key.
// A size query returns before end_op and so leaves the operation open.
CK_RV pkcs11_hardware_rsa_pkcs_pss_ctx::raw(bool pub, const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out,
                                            CK_ULONG* out_len)
{
    CK_RV rv = check_op();
    if (rv != CKR_OK)
        return rv;
    if (!out_len || (in_len && !in))
        return CKR_ARGUMENTS_BAD;
    CK_ULONG k = 0;
    rv = pkcs11_token_rsa_handler::key_bytes(key, &k);
    if (rv != CKR_OK)
        return rv;
    if (in_len != k)
        return CKR_DATA_LEN_RANGE;
    CK_RV answer = CKR_OK;
    if (vq_size_answer(out, out_len, k, &answer))
        return answer;
    // The handler works in place, so it gets a copy: the caller's input stays as it was, and out
    // is written only on success. The copy is wiped on both outcomes.
    std::vector<CK_BYTE> work(in, in + k);
    rv = pub ? handler.rsa_public_operation(key, k, work.data()) : handler.rsa_private_operation(key, k, work.data());
    if (rv == CKR_OK) {
        memcpy(out, work.data(), k);
        *out_len = k;
        rv = end_op();
    }
    zq_wipe(work.data(), work.size());
    return rv;
}

CK_RV pkcs11_hardware_rsa_pkcs_pss_ctx::encrypt(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len)
{
    return raw(true, in, in_len, out, out_len);
}
CK_RV pkcs11_hardware_rsa_pkcs_pss_ctx::decrypt(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len)
{
    return raw(false, in, in_len, out, out_len);
}

// ---- signing

CK_RV pkcs11_hardware_rsa_pkcs_pss_ctx::prepare(CK_OBJECT_CLASS cls)
{
    CK_RV rv = check_parameters();
    if (rv != CKR_OK)
        return rv;
    // Tested before data is hashed, and for private keys only: SHA-512 needs 2 * 64 + 2 = 130
    // bytes, so a 1024-bit key with 128 is refused here.
    if (cls == CKO_PRIVATE_KEY) {
        CK_ULONG k = 0;
        rv = pkcs11_token_rsa_handler::key_bytes(key, &k);
        if (rv != CKR_OK)
            return rv;
        // The encoding needs 2 hLen + 2 bytes.
        if (k < 2 * hash_len + 2)
            return CKR_SIGNATURE_LEN_RANGE;
    }
    return start_digest();
}

CK_RV pkcs11_hardware_rsa_pkcs_pss_ctx::sign_update(const CK_BYTE* in, CK_ULONG in_len)
{
    CK_RV rv = update_allowed(in, in_len, md_running);
    if (rv != CKR_OK)
        return rv;
    if (raw_hash) {
        // raw_len never exceeds 64, so this subtraction cannot wrap, whereas raw_len + in_len
        // could. After 20 bytes, 44 more fit and 45 are refused with nothing kept. The limit must
        // match the size of raw_in.
        if (in_len > kMaxRawHash - raw_len)
            return CKR_DATA_LEN_RANGE;
        if (in_len)
            memcpy(raw_in + raw_len, in, in_len);
        raw_len += in_len;
        return CKR_OK;
    }
    return mbedtls_md_update(&md, in, in_len) == 0 ? CKR_OK : CKR_FUNCTION_FAILED;
}

// Success clears md_running, so the hash can be taken once and a second call is refused until
// start_digest has run. m_hash needs room for hash_len bytes.
CK_RV pkcs11_hardware_rsa_pkcs_pss_ctx::message_hash(CK_BYTE* m_hash)
{
    if (!md_running)
        return CKR_OPERATION_NOT_INITIALIZED;
    if (raw_hash) {
        // The caller's value is the hash: exactly its length.
        if (raw_len != hash_len)
            return CKR_DATA_LEN_RANGE;
        memcpy(m_hash, raw_in, hash_len);
        md_running = false;
        return CKR_OK;
    }
    if (mbedtls_md_finish(&md, m_hash) != 0)
        return CKR_FUNCTION_FAILED;
    md_running = false;
    return CKR_OK;
}

// Hashes, encodes, then applies the private key to the encoded block in place. out must hold k
// bytes; its size is not tested here.
CK_RV pkcs11_hardware_rsa_pkcs_pss_ctx::sign_with(CK_ULONG k, CK_BYTE* out, CK_ULONG* out_len)
{
    CK_BYTE m_hash[MBEDTLS_MD_MAX_SIZE];
    CK_RV rv = message_hash(m_hash);
    if (rv != CKR_OK)
        return rv;
    std::vector<CK_BYTE> em(k);
    int enc = rsa_pss_encode(card_algo, m_hash, hash_len, 8 * k, em.data(), k);
    if (enc == 2)
        return CKR_SIGNATURE_LEN_RANGE;
    if (enc != 0)
        return CKR_FUNCTION_FAILED;
    rv = handler.rsa_private_sign(key, k, em.data());
    if (rv != CKR_OK)
        return rv;
    memcpy(out, em.data(), k);
    *out_len = k;
    return end_op();
}

// ---- verification

CK_RV pkcs11_hardware_rsa_pkcs_pss_ctx::verify_with(CK_ULONG k, const CK_BYTE* sig)
{
    std::vector<CK_BYTE> em;
    // k goes in as the signature length and is also passed by address, so the padding check below
    // uses the value this call leaves there. The signature is opened before the digest is
    // finished.
    CK_RV rv = handler.open_signature(key, sig, k, &k, &em);
    if (rv != CKR_OK)
        return rv;
    CK_BYTE m_hash[MBEDTLS_MD_MAX_SIZE];
    rv = message_hash(m_hash);
    if (rv != CKR_OK)
        return rv;
    if (rsa_pss_verify(card_algo, m_hash, hash_len, 8 * k, em.data(), k) != 0)
        return CKR_SIGNATURE_INVALID;
    return end_op();
}

pkcs11_key_ctx* make_token_rsa_pss_ctx(const CK_MECHANISM* mechanism, pkcs11_object* key, pkcs11_token* token)
{
    // CKM_RSA_PKCS_PSS is tested apart because it has no row: its hash comes from the parameters.
    if (!mechanism || (mechanism->mechanism != CKM_RSA_PKCS_PSS && !row_of(mechanism->mechanism)))
        return nullptr;
    return new pkcs11_hardware_rsa_pkcs_pss_ctx(mechanism, key, token);
}

VQ_REGISTER_KEY_CTX_FACTORY(FAMILY_TOKEN_RSA_PSS, make_token_rsa_pss_ctx)
