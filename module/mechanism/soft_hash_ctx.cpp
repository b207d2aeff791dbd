/*
 * Computes digests, HMACs and digest-derived keys for PKCS#11 contexts. make_soft_hash_ctx sends
 * the mechanisms in kRows to a context over the mbedtls md layer and the truncated SHA-2 variants
 * to a context over the module's own SHA code. In both, an init starts the hash state and opens an
 * operation, updates feed it, and a final writes the result, clears the state and closes the
 * operation. Signing and verifying share the HMAC steps and part only at the final. Key derivation
 * hashes the base key through the context's own digest calls.
 */
#include "mechanism/soft_hash_ctx.h"

#include <string.h>

#include <new>

#include "base/zq_wipe.h"
#include "mechanism/mech_util.h"
#include "pkcs11/pkcs11_object.h"
#include "pkcs11/pkcs11_token.h"

namespace {

// Only HMAC is tested for later. A DERIVE row starts and runs the same unkeyed hash as a DIGEST
// row, which is what lets derivation use digest_init and digest.
enum kind { DIGEST, HMAC, DERIVE };

// One mechanism with its mbedtls hash, its output length in bytes and its use.
struct hash_row {
    CK_MECHANISM_TYPE mechanism;
    mbedtls_md_type_t md;
    // Must equal the output length of md: callers' buffers are checked against this number, while
    // mbedtls writes the full length of the hash.
    CK_ULONG size;
    kind what;
};

const hash_row kRows[] = {
    {CKM_MD5, MBEDTLS_MD_MD5, 16, DIGEST},
    {CKM_MD5_HMAC, MBEDTLS_MD_MD5, 16, HMAC},
    {CKM_MD5_KEY_DERIVATION, MBEDTLS_MD_MD5, 16, DERIVE},
    {CKM_SHA_1, MBEDTLS_MD_SHA1, 20, DIGEST},
    {CKM_SHA_1_HMAC, MBEDTLS_MD_SHA1, 20, HMAC},
    {CKM_SHA1_KEY_DERIVATION, MBEDTLS_MD_SHA1, 20, DERIVE},
    {CKM_SHA256, MBEDTLS_MD_SHA256, 32, DIGEST},
    {CKM_SHA256_HMAC, MBEDTLS_MD_SHA256, 32, HMAC},
    {CKM_SHA256_KEY_DERIVATION, MBEDTLS_MD_SHA256, 32, DERIVE},
    {CKM_SHA384, MBEDTLS_MD_SHA384, 48, DIGEST},
    {CKM_SHA512, MBEDTLS_MD_SHA512, 64, DIGEST},
    {CKM_SHA512_HMAC, MBEDTLS_MD_SHA512, 64, HMAC},
    {CKM_SHA512_KEY_DERIVATION, MBEDTLS_MD_SHA512, 64, DERIVE},
};

// The result points into the static table and needs no freeing; null means that the mechanism is
// not handled by pkcs11_soft_hash_ctx.
const hash_row* find_row(CK_MECHANISM_TYPE t)
{
    for (const hash_row& r : kRows)
        if (r.mechanism == t)
            return &r;
    return nullptr;
}

// md layer results: 0 ok, a bad-input code for arguments, anything else a failure.
CK_RV md_result(int rc)
{
    if (rc == 0)
        return CKR_OK;
    // Only an allocation failure keeps a meaning of its own; the remaining mbedtls errors become
    // one general failure.
    if (rc == MBEDTLS_ERR_MD_ALLOC_FAILED)
        return CKR_HOST_MEMORY;
    return CKR_FUNCTION_FAILED;
}

}  // namespace

// ---- MD5, SHA-1, SHA-256, SHA-384, SHA-512 ----

pkcs11_soft_hash_ctx::pkcs11_soft_hash_ctx(const CK_MECHANISM* m, pkcs11_object* k, pkcs11_token* t)
    : pkcs11_key_ctx(m, k, t), md_type(MBEDTLS_MD_NONE), size(0), is_hmac(false), fresh(false)
{
    // Must come first: release, also run by the destructor, frees md even when no operation was
    // ever started.
    mbedtls_md_init(&md);
    // With an unlisted mechanism md_type stays MBEDTLS_MD_NONE, and start then refuses to run.
    if (const hash_row* r = find_row(get_mechansim_type())) {
        md_type = r->md;
        size = r->size;
        is_hmac = r->what == HMAC;
    }
}

pkcs11_soft_hash_ctx::~pkcs11_soft_hash_ctx() { release(); }

void pkcs11_soft_hash_ctx::release()
{
    mbedtls_md_free(&md);  // wipes the inner and HMAC state
    // A freed context is made ready for the next setup at once, so release can be called
    // repeatedly and from any state.
    mbedtls_md_init(&md);
    fresh = false;
}

CK_RV pkcs11_soft_hash_ctx::start(bool hmac)
{
    // Drops whatever an earlier operation left, since setup allocates new state inside md.
    release();
    const mbedtls_md_info_t* info = md_type == MBEDTLS_MD_NONE ? nullptr : mbedtls_md_info_from_type(md_type);
    if (!info)
        return CKR_MECHANISM_INVALID;
    // The last argument asks mbedtls for room for the HMAC pads. A plain hash is started right
    // below; an HMAC still lacks its key, which mac_init supplies.
    CK_RV rv = md_result(mbedtls_md_setup(&md, info, hmac ? 1 : 0));
    if (rv == CKR_OK && !hmac)
        rv = md_result(mbedtls_md_starts(&md));
    if (rv != CKR_OK)
        release();
    return rv;
}

CK_RV pkcs11_soft_hash_ctx::digest_init()
{
    if (is_hmac)
        return CKR_MECHANISM_INVALID;
    CK_RV rv = start(false);
    if (rv != CKR_OK)
        return rv;
    // Records that no data has gone in since the init; the first update clears it.
    fresh = true;
    return begin_op();
}

CK_RV pkcs11_soft_hash_ctx::digest_update(const CK_BYTE* in, CK_ULONG in_len)
{
    CK_RV rv = check_op();
    if (rv != CKR_OK)
        return rv;
    if (in_len && !in)
        return CKR_ARGUMENTS_BAD;
    // Cleared before the hash call, so even an update of no bytes, or one that fails, counts as a
    // used operation.
    fresh = false;
    return md_result(mbedtls_md_update(&md, in, in_len));
}

CK_RV pkcs11_soft_hash_ctx::digest_final(CK_BYTE* out, CK_ULONG* out_len)
{
    if (!out_len)
        return CKR_ARGUMENTS_BAD;
    CK_RV answer = CKR_OK;
    // An answer given here leaves the hash state alone, so the caller can come back with a larger
    // buffer and still get the digest.
    if (vq_size_answer(out, out_len, size, &answer))
        return answer;
    CK_RV rv = check_op();  // an operation must be running
    if (rv != CKR_OK)
        return rv;
    rv = md_result(mbedtls_md_finish(&md, out));
    if (rv != CKR_OK)
        return rv;
    *out_len = size;
    // The state goes before the operation is closed; another digest needs a new digest_init.
    release();
    return end_op();
}

CK_RV pkcs11_soft_hash_ctx::digest(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len)
{
    if (!out_len)
        return CKR_ARGUMENTS_BAD;
    CK_RV answer = CKR_OK;
    // Asked before the data goes in. If only digest_final checked the buffer, a caller repeating
    // the call with a larger one would hash the input twice.
    if (vq_size_answer(out, out_len, size, &answer))
        return answer;
    // Relies on an operation opened by digest_init; unlike sign, it does not start one itself.
    CK_RV rv = digest_update(in, in_len);
    if (rv != CKR_OK)
        return rv;
    return digest_final(out, out_len);
}

CK_RV pkcs11_soft_hash_ctx::mac_init()
{
    // Only an HMAC mechanism signs: a plain digest is no MAC.
    if (!is_hmac)
        return CKR_MECHANISM_INVALID;
    CK_RV rv = start(true);
    if (rv != CKR_OK)
        return rv;
    if (key && token && key->is_token_object() && !key->has_attribute(CKA_VALUE)) {
        rv = token->load_object_value(key);  // a private value waits on the card
        if (rv != CKR_OK) {
            release();
            return rv;
        }
    }
    CK_ULONG len = 0;
    // First call for the length only. A missing key object keeps its own error, while a failed
    // read on an existing key is reported as a missing attribute.
    rv = key ? key->get_attribute2(CKA_VALUE, nullptr, &len) : CKR_KEY_HANDLE_INVALID;
    if (rv != CKR_OK) {
        release();
        return key ? CKR_ATTRIBUTE_TYPE_INVALID : rv;
    }
    unsigned char small[256];
    // Keys of up to 256 bytes stay on the stack; longer ones get a heap buffer, which the pointer
    // comparison below recognises and frees.
    unsigned char* buf = len <= sizeof small ? small : new (std::nothrow) unsigned char[len];
    if (!buf) {
        release();
        return CKR_HOST_MEMORY;
    }
    CK_ULONG got = len;
    rv = key->get_attribute2(CKA_VALUE, buf, &got);
    if (rv == CKR_OK)
        rv = md_result(mbedtls_md_hmac_starts(&md, buf, got));
    zq_wipe(buf, len);
    if (buf != small)
        delete[] buf;
    if (rv != CKR_OK) {
        release();
        return rv;
    }
    // Only set once the key is in, so a failed init can never look ready to sign or verify.
    fresh = true;
    return CKR_OK;
}

// Writes the full MAC, so out must hold size bytes. The state is released on failure too, which
// means that a MAC can be finished only once per init.
CK_RV pkcs11_soft_hash_ctx::mac_final(unsigned char* out)
{
    CK_RV rv = md_result(mbedtls_md_hmac_finish(&md, out));
    release();
    return rv;
}

CK_RV pkcs11_soft_hash_ctx::sign_init()
{
    CK_RV rv = mac_init();
    if (rv != CKR_OK)
        return rv;
    return begin_op();
}

CK_RV pkcs11_soft_hash_ctx::sign_update(const CK_BYTE* in, CK_ULONG in_len)
{
    CK_RV rv = check_op();
    if (rv != CKR_OK)
        return rv;
    if (in_len && !in)
        return CKR_ARGUMENTS_BAD;
    fresh = false;
    return md_result(mbedtls_md_hmac_update(&md, in, in_len));
}

CK_RV pkcs11_soft_hash_ctx::sign_final(CK_BYTE* out, CK_ULONG* out_len)
{
    if (!out_len)
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = check_op();
    if (rv != CKR_OK)
        return rv;
    CK_RV answer = CKR_OK;
    // A length query or a short buffer has to be caught before mac_final, which would use up the
    // state.
    if (vq_size_answer(out, out_len, size, &answer))
        return answer;
    rv = mac_final(out);
    if (rv != CKR_OK)
        return rv;
    *out_len = size;
    return end_op();
}

// Uses the operation of a sign_init that has seen no data; otherwise it starts a new one. After
// sign_init and a sign_update, a call to sign therefore drops the earlier data and signs its own
// input alone.
CK_RV pkcs11_soft_hash_ctx::sign(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len)
{
    if (!out_len)
        return CKR_ARGUMENTS_BAD;
    // Answers the length without absorbing the data, so the following call with a real buffer
    // still finds the operation fresh.
    if (!out || *out_len < size) {
        CK_RV rv = check_op();
        if (rv != CKR_OK)
            return rv;
        CK_RV r = out ? CKR_BUFFER_TOO_SMALL : CKR_OK;
        *out_len = size;
        return r;
    }
    // A one-shot starts clean unless the init has just been made.
    CK_RV rv = fresh && is_active() ? CKR_OK : sign_init();
    if (rv == CKR_OK)
        rv = sign_update(in, in_len);
    if (rv == CKR_OK)
        rv = sign_final(out, out_len);
    return rv;
}

// A MAC check runs the same steps as a MAC until its final.
CK_RV pkcs11_soft_hash_ctx::verify_init() { return sign_init(); }

CK_RV pkcs11_soft_hash_ctx::verify_update(const CK_BYTE* in, CK_ULONG in_len) { return sign_update(in, in_len); }

CK_RV pkcs11_soft_hash_ctx::verify_final(const CK_BYTE* sig, CK_ULONG sig_len)
{
    if (!sig)
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = check_op();
    if (rv != CKR_OK)
        return rv;
    unsigned char mac[MBEDTLS_MD_MAX_SIZE];
    memset(mac, 0, sizeof mac);
    // The MAC is computed whatever sig_len is, which also releases the state.
    rv = mac_final(mac);
    if (rv == CKR_OK) {
        // The length is compared first, so vq_equal_ct reads size bytes only from a signature that
        // has them. A wrong length and a wrong value give the same error.
        bool same = sig_len == size && vq_equal_ct(mac, sig, size);
        rv = same ? CKR_OK : CKR_SIGNATURE_INVALID;
    }
    zq_wipe(mac, sizeof mac);
    // The operation ends whether or not the signature matched; the verdict in rv is what the
    // caller gets.
    end_op();
    return rv;
}

CK_RV pkcs11_soft_hash_ctx::verify(const CK_BYTE* data, CK_ULONG data_len, const CK_BYTE* sig, CK_ULONG sig_len)
{
    if (!sig)
        return CKR_ARGUMENTS_BAD;
    // The same rule as in sign: an init without data is used, anything else is started over.
    CK_RV rv = fresh && is_active() ? CKR_OK : verify_init();
    if (rv == CKR_OK)
        rv = verify_update(data, data_len);
    if (rv == CKR_OK)
        rv = verify_final(sig, sig_len);
    return rv;
}

CK_RV pkcs11_soft_hash_ctx::derive_key(pkcs11_object* new_key)
{
    // Derivation runs the unkeyed hash, which an HMAC context refuses to start.
    if (is_hmac)
        return CKR_MECHANISM_INVALID;
    return vq_derive_by_digest(this, key, new_key, size);
}

// ---- SHA-224, SHA-512/224, SHA-512/256 ----

pkcs11_soft_sha2_hash_ctx::pkcs11_soft_sha2_hash_ctx(const CK_MECHANISM* m, pkcs11_object* k, pkcs11_token* t)
    : pkcs11_key_ctx(m, k, t), size(0)
{
    memset(&s256, 0, sizeof s256);
    memset(&s512, 0, sizeof s512);
    // SHA-224 works on s256 and the two SHA-512 variants on s512. Another mechanism leaves size at
    // 0, which vq_derive_by_digest rejects.
    switch (get_mechansim_type()) {
    case CKM_SHA224:
    case CKM_SHA512_224: size = 28; break;
    case CKM_SHA512_256: size = 32; break;
    default: break;
    }
}

pkcs11_soft_sha2_hash_ctx::~pkcs11_soft_sha2_hash_ctx()
{
    zq_wipe(&s256, sizeof s256);
    zq_wipe(&s512, sizeof s512);
}

CK_RV pkcs11_soft_sha2_hash_ctx::digest_init()
{
    // Each variant has its own starting values, so the start call, and not just the final cut,
    // depends on the mechanism.
    switch (get_mechansim_type()) {
    case CKM_SHA224: sha224_starts(&s256); break;
    case CKM_SHA512_224: sha512_224_starts(&s512); break;
    case CKM_SHA512_256: sha512_256_starts(&s512); break;
    default: return CKR_MECHANISM_INVALID;
    }
    return begin_op();
}

CK_RV pkcs11_soft_sha2_hash_ctx::digest_update(const CK_BYTE* in, CK_ULONG in_len)
{
    CK_RV rv = check_op();
    if (rv != CKR_OK)
        return rv;
    if (in_len && !in)
        return CKR_ARGUMENTS_BAD;
    if (get_mechansim_type() == CKM_SHA224)
        sha256_absorb(&s256, in, in_len);
    else
        sha512_absorb(&s512, in, in_len);
    return CKR_OK;
}

void pkcs11_soft_sha2_hash_ctx::finish(unsigned char* out)
{
    // Large enough for a full SHA-512 result. Only the first size bytes are handed out: 28 for
    // SHA-224 and SHA-512/224, 32 for SHA-512/256.
    unsigned char full[64];
    if (get_mechansim_type() == CKM_SHA224)
        sha256_final(&s256, full);
    else
        sha512_final(&s512, full);
    memcpy(out, full, size);
    zq_wipe(full, sizeof full);
    // Both states are cleared whichever was in use, so a further digest needs digest_init.
    zq_wipe(&s256, sizeof s256);
    zq_wipe(&s512, sizeof s512);
}

CK_RV pkcs11_soft_sha2_hash_ctx::digest_final(CK_BYTE* out, CK_ULONG* out_len)
{
    if (!out_len)
        return CKR_ARGUMENTS_BAD;
    CK_RV answer = CKR_OK;
    if (vq_size_answer(out, out_len, size, &answer))
        return answer;
    CK_RV rv = check_op();
    if (rv != CKR_OK)
        return rv;
    finish(out);
    *out_len = size;
    return end_op();
}

CK_RV pkcs11_soft_sha2_hash_ctx::digest(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len)
{
    if (!out_len)
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = check_op();
    if (rv != CKR_OK)
        return rv;
    CK_RV answer = CKR_OK;
    // Comes before the update for the same reason as in the other context: a repeated call must
    // not absorb the input twice.
    if (vq_size_answer(out, out_len, size, &answer))
        return answer;
    rv = digest_update(in, in_len);
    if (rv != CKR_OK)
        return rv;
    return digest_final(out, out_len);
}

CK_RV pkcs11_soft_sha2_hash_ctx::derive_key(pkcs11_object* new_key)
{
    return vq_derive_by_digest(this, key, new_key, size);
}

// ---- derivation ----

CK_RV vq_derive_by_digest(pkcs11_key_ctx* ctx, pkcs11_object* base, pkcs11_object* new_key, CK_ULONG digest_size)
{
    if (!new_key)
        return CKR_ARGUMENTS_BAD;
    if (!base)
        return CKR_KEY_HANDLE_INVALID;
    if (digest_size == 0)
        return CKR_MECHANISM_INVALID;
    // Length of the new key: fixed by a DES key type, else CKA_VALUE_LEN,
    // else 16 for another key type, else the digest's; never beyond it.
    CK_ULONG want = 0, kt = 0, vlen = 0;
    bool has_type = new_key->read_ulong(CKA_KEY_TYPE, &kt);
    // A CKA_VALUE_LEN of 0 counts as not given.
    bool has_len = new_key->read_ulong(CKA_VALUE_LEN, &vlen) && vlen != 0;
    if (has_type && (kt == CKK_DES || kt == CKK_DES2 || kt == CKK_DES3)) {
        want = kt == CKK_DES ? 8 : kt == CKK_DES2 ? 16 : 24;
        if (has_len && vlen != want)
            return CKR_TEMPLATE_INCONSISTENT;
    } else if (has_len) {
        want = vlen;
    } else if (has_type && kt != CKK_GENERIC_SECRET) {
        want = 16;
    } else {
        want = digest_size;
    }
    // The key is cut from a single digest and never stretched. A CKK_DES3 key wants 24 bytes:
    // SHA-1 gives 20 and is refused, SHA-256 gives 32 and its first 24 are used.
    if (want > digest_size)
        return CKR_TEMPLATE_INCONSISTENT;

    pkcs11_token* token = ctx->get_token();
    // The base value has to be in memory before it can be hashed, so a token key is loaded from
    // the card first.
    if (token && base->is_token_object() && !base->has_attribute(CKA_VALUE)) {
        CK_RV lr = token->load_object_value(base);
        if (lr != CKR_OK)
            return lr;
    }
    unsigned char value[64];
    CK_ULONG vl = 0;
    CK_RV rv = vq_read_value(base, CKA_VALUE, value, sizeof value, &vl);
    unsigned char md[256];
    memset(md, 0, sizeof md);
    // Opens the operation that the one-shot digest below requires; both are virtual calls, so
    // either hash context can serve here.
    if (rv == CKR_OK)
        rv = ctx->digest_init();
    CK_ULONG ml = sizeof md;
    if (rv == CKR_OK)
        rv = ctx->digest(value, vl, md, &ml);
    zq_wipe(value, sizeof value);
    if (rv == CKR_OK) {
        CK_BBOOL yes = CK_TRUE;
        // The attribute length want, not ml, makes the cut: the new key is the leading want bytes
        // of the digest.
        CK_ATTRIBUTE t[] = {{CKA_VALUE, md, want}, {CKA_LOCAL, &yes, 1}};
        rv = new_key->set_attribute(t, 2);
    }
    // Wipes the whole digest, including the bytes beyond the new key.
    zq_wipe(md, sizeof md);
    return rv;
}

pkcs11_key_ctx* make_soft_hash_ctx(const CK_MECHANISM* m, pkcs11_object* key, pkcs11_token* token)
{
    if (!m)
        return nullptr;
    // The table decides first; the three mechanisms in the switch have no row in it. Null stands
    // for a mechanism of another family as well as for no memory.
    if (find_row(m->mechanism))
        return new (std::nothrow) pkcs11_soft_hash_ctx(m, key, token);
    switch (m->mechanism) {
    case CKM_SHA224:
    case CKM_SHA512_224:
    case CKM_SHA512_256: return new (std::nothrow) pkcs11_soft_sha2_hash_ctx(m, key, token);
    default: return nullptr;
    }
}

VQ_REGISTER_KEY_CTX_FACTORY(FAMILY_SOFT_HASH, make_soft_hash_ctx)
