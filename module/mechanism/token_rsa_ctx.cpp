/*
 * Implements the token's RSA mechanisms as three kinds of context over one RSA handler: PKCS#1
 * v1.5 on data as given, PKCS#1 v1.5 over a digest computed on the host, and raw RSA on whole
 * blocks of k bytes, the modulus length. Data for a signature or verification is gathered by
 * sign_update, in a bounded buffer or a running digest, and used by sign_with or verify_with when
 * the base class's final calls them. prepare resets that state at each sign or verify init.
 * Encryption and decryption are one-part and skip the buffer. The maker at the end picks the
 * context from the mechanism.
 */
#include "mechanism/token_rsa_ctx.h"

#include <cstring>
#include <new>
#include <vector>

#include "base/zq_wipe.h"
#include "mechanism/mech_util.h"
#include "pkcs11/pkcs11_object.h"

namespace {

// Upper limit, in bytes, of what buffer_input collects over all updates of one operation.
const CK_ULONG kMaxInput = 256;

// Ties the encoded bytes that stand before a hash to the hash's length and to the id the card
// knows it by. A complete DigestInfo has exactly length + hash_len bytes.
struct digest_info {
    const unsigned char* prefix;
    CK_ULONG length;
    CK_ULONG hash_len;
    CK_ULONG card_hash_id;
};

const unsigned char s_bShaDigestInfo[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                          0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
const unsigned char s_bMD5DigestInfo[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                          0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
const unsigned char s_bSha256DigestInfo[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                             0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
const unsigned char s_bSha384DigestInfo[] = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                             0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
const unsigned char s_bSha512DigestInfo[] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                             0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};

// The lengths come from sizeof, so a prefix and its length cannot drift apart. There is no SHA-224
// row, so a SHA-224 DigestInfo matches nothing here and is signed as it is.
const digest_info kDigestInfos[] = {
    {s_bShaDigestInfo, sizeof s_bShaDigestInfo, 20, CARD_ALGO_SHA1},
    {s_bMD5DigestInfo, sizeof s_bMD5DigestInfo, 16, CARD_ALGO_MD5},
    {s_bSha256DigestInfo, sizeof s_bSha256DigestInfo, 32, CARD_ALGO_SHA256},
    {s_bSha384DigestInfo, sizeof s_bSha384DigestInfo, 48, CARD_ALGO_SHA384},
    {s_bSha512DigestInfo, sizeof s_bSha512DigestInfo, 64, CARD_ALGO_SHA512},
};

// Unlike the base class's key_is, this tells a missing key (CKR_KEY_HANDLE_INVALID) from one of
// the wrong class, which the wrap and unwrap calls turn into their own error codes.
CK_RV class_is(pkcs11_object* key, CK_OBJECT_CLASS cls)
{
    if (!key)
        return CKR_KEY_HANDLE_INVALID;
    return key->get_class() == cls ? CKR_OK : CKR_TEMPLATE_INCONSISTENT;
}

// Appends to the input of a multi-part operation. An empty part is accepted, even with a NULL
// pointer, and changes nothing.
CK_RV buffer_input(stream_memory& input, const CK_BYTE* in, CK_ULONG len)
{
    if (len && !in)
        return CKR_ARGUMENTS_BAD;
    // len is tested alone first, so that a huge value cannot wrap the sum past the limit. With 200
    // bytes held, 56 more are accepted and 57 are refused; a refused part leaves the buffer as it
    // was.
    if (len > kMaxInput || input.get_data_size() + len > kMaxInput)
        return CKR_DATA_LEN_RANGE;
    if (len && input.push(in, static_cast<long>(len)) != static_cast<long>(len))
        return CKR_HOST_MEMORY;
    return CKR_OK;
}

// What an output of k bytes needs: NULL out, a length query; a short buffer,
// CKR_BUFFER_TOO_SMALL; both with the length k written. `go` false: answered.
CK_RV output_room(CK_BYTE* out, CK_ULONG* out_len, CK_ULONG k, bool* go)
{
    *go = false;
    if (!out_len)
        return CKR_ARGUMENTS_BAD;
    CK_RV answer = CKR_OK;
    if (vq_size_answer(out, out_len, k, &answer))
        return answer;
    *go = true;
    return CKR_OK;
}

// PKCS#1 v1.5 encryption and decryption of the RSA PKCS family.
CK_RV pkcs1_encrypt(pkcs11_token_rsa_handler& handler, pkcs11_object* key, const CK_BYTE* in, CK_ULONG in_len,
                    CK_BYTE* out, CK_ULONG* out_len)
{
    CK_ULONG k = 0;
    CK_RV rv = pkcs11_token_rsa_handler::key_bytes(key, &k);
    if (rv != CKR_OK)
        return rv;
    // PKCS#1 v1.5 padding takes at least 11 bytes of the block, so a key of k = 256 encrypts at
    // most 245 bytes. The input is checked before the output, so even a length query needs valid
    // input.
    if (in_len > k - 11 || (in_len && !in))
        return CKR_DATA_LEN_RANGE;
    bool go = false;
    rv = output_room(out, out_len, k, &go);
    if (!go)
        return rv;
    return handler.rsa_pkcs1_enc(key, in_len, in, out_len, out);
}

CK_RV pkcs1_decrypt(pkcs11_token_rsa_handler& handler, pkcs11_object* key, const CK_BYTE* in, CK_ULONG in_len,
                    CK_BYTE* out, CK_ULONG* out_len)
{
    CK_ULONG k = 0;
    CK_RV rv = pkcs11_token_rsa_handler::key_bytes(key, &k);
    if (rv != CKR_OK)
        return rv;
    // A ciphertext is exactly one block of the modulus length.
    if (in_len != k || !in)
        return CKR_DATA_LEN_RANGE;
    bool go = false;
    // The plaintext's length is not known before the private-key operation, so the caller is asked
    // for room for a full k bytes, although the result is shorter.
    rv = output_room(out, out_len, k, &go);
    if (!go)
        return rv;
    return handler.rsa_pkcs1_decrypt(key, in_len, in, out_len, out);
}

}  // namespace

// ---- pkcs11_hardware_rsa_pkcs1_ctx

CK_RV pkcs11_hardware_rsa_pkcs1_ctx::encrypt(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len)
{
    CK_RV rv = check_op();
    if (rv != CKR_OK)
        return rv;
    rv = pkcs1_encrypt(handler, key, in, in_len, out, out_len);
    // A length query also returns CKR_OK but has a NULL out; the operation must stay active then,
    // so that the caller can come back with a buffer. A short buffer or another error leaves it
    // active as well.
    if (rv == CKR_OK && out)
        end_op();
    return rv;
}

CK_RV pkcs11_hardware_rsa_pkcs1_ctx::decrypt(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len)
{
    CK_RV rv = check_op();
    if (rv != CKR_OK)
        return rv;
    rv = pkcs1_decrypt(handler, key, in, in_len, out, out_len);
    // As in encrypt, only a call that delivered output ends the operation.
    if (rv == CKR_OK && out)
        end_op();
    return rv;
}

// Refusals shared by the PKCS#1 contexts; pkcs11_hardware_rsa_pkcs_ctx overrides all three with
// working versions.
CK_RV pkcs11_hardware_rsa_pkcs1_ctx::generate_key_pair(pkcs11_object*, pkcs11_object*) { return CKR_MECHANISM_INVALID; }
CK_RV pkcs11_hardware_rsa_pkcs1_ctx::wrap_key(pkcs11_object*, CK_BYTE*, CK_ULONG*) { return CKR_MECHANISM_INVALID; }
CK_RV pkcs11_hardware_rsa_pkcs1_ctx::unwrap_key(const CK_BYTE*, CK_ULONG, pkcs11_object*)
{
    return CKR_MECHANISM_INVALID;
}

// ---- pkcs11_hardware_rsa_pkcs_ctx

pkcs11_hardware_rsa_pkcs_ctx::pkcs11_hardware_rsa_pkcs_ctx(const CK_MECHANISM* m, pkcs11_object* k, pkcs11_token* t)
    : pkcs11_hardware_rsa_pkcs1_ctx(m, k, t), card_hash_id(0)
{}

pkcs11_hardware_rsa_pkcs_ctx::~pkcs11_hardware_rsa_pkcs_ctx() { input.clear(); }

CK_RV pkcs11_hardware_rsa_pkcs_ctx::prepare(CK_OBJECT_CLASS)
{
    // Drops what an earlier operation may have left, for instance after a failed signature, which
    // keeps its input.
    input.clear();
    return CKR_OK;
}

CK_RV pkcs11_hardware_rsa_pkcs_ctx::sign_update(const CK_BYTE* in, CK_ULONG in_len)
{
    CK_RV rv = check_op();
    return rv != CKR_OK ? rv : buffer_input(input, in, in_len);
}

// Splits a recognised DigestInfo into card hash id and bare hash before the handler signs. The
// buffer itself is not changed; only p and n move.
CK_RV pkcs11_hardware_rsa_pkcs_ctx::sign_with(CK_ULONG, CK_BYTE* out, CK_ULONG* out_len)
{
    CK_ULONG n = input.get_data_size();
    const CK_BYTE* p = input.get_buffer_ptr();
    // A complete DigestInfo goes to the card as the bare hash and its id;
    // anything else is signed as it is.
    CK_ULONG id = 0;
    // The shortest DigestInfo in the table has 18 + 16 = 34 bytes, so shorter input cannot match
    // and the search is skipped.
    if (n >= 20) {
        for (const digest_info& d : kDigestInfos) {
            // The total length must match exactly before the prefix is compared, which also keeps
            // memcmp inside the buffer. A SHA-256 DigestInfo has 19 + 32 = 51 bytes: after the
            // match p stands 19 bytes further on, n is 32 and id is CARD_ALGO_SHA256. With a
            // trailing byte, n = 52, it is signed whole with id 0.
            if (n == d.length + d.hash_len && std::memcmp(p, d.prefix, d.length) == 0) {
                p += d.length;
                n -= d.length;
                id = d.card_hash_id;
                break;
            }
        }
    }
    card_hash_id = id;
    CK_RV rv = handler.rsa_sign(key, id, n, p, out, out_len);
    // On failure the input is kept and the operation stays active.
    if (rv != CKR_OK)
        return rv;
    input.clear();
    return end_op();
}

// Passes the whole input with id 0. A DigestInfo is not split here as it is for signing, so its
// prefix is part of the value handed over for the check.
CK_RV pkcs11_hardware_rsa_pkcs_ctx::verify_with(CK_ULONG k, const CK_BYTE* sig)
{
    CK_RV rv = handler.rsa_verify(key, 0, input.get_data_size(), input.get_buffer_ptr(), sig, k);
    if (rv != CKR_OK)
        return rv;
    input.clear();
    return end_op();
}

CK_RV pkcs11_hardware_rsa_pkcs_ctx::generate_key_pair(pkcs11_object* pub, pkcs11_object* pri)
{
    return handler.generate_key_pair(pub, pri);
}

// Needs the public key as the wrapping key. A wrong class is reported in the terms of a wrap call,
// while a missing key keeps its CKR_KEY_HANDLE_INVALID.
CK_RV pkcs11_hardware_rsa_pkcs_ctx::wrap_key(pkcs11_object* key_to_wrap, CK_BYTE* out, CK_ULONG* out_len)
{
    CK_RV rv = class_is(key, CKO_PUBLIC_KEY);
    if (rv != CKR_OK)
        return rv == CKR_TEMPLATE_INCONSISTENT ? CKR_WRAPPING_KEY_TYPE_INCONSISTENT : rv;
    return handler.rsa_wrap_session_key(key, key_to_wrap, out, out_len);
}

// Decrypts the wrapped value into a temporary buffer and stores it as CKA_VALUE of new_key. It
// works without an init, so it checks the key's class itself.
CK_RV pkcs11_hardware_rsa_pkcs_ctx::unwrap_key(const CK_BYTE* wrapped, CK_ULONG wrapped_len, pkcs11_object* new_key)
{
    if (!new_key)
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = class_is(key, CKO_PRIVATE_KEY);
    if (rv != CKR_OK)
        return rv == CKR_TEMPLATE_INCONSISTENT ? CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT : rv;
    CK_ULONG k = 0;
    rv = pkcs11_token_rsa_handler::key_bytes(key, &k);
    if (rv != CKR_OK)
        return rv;
    if (!wrapped || wrapped_len != k)
        return CKR_WRAPPED_KEY_LEN_RANGE;
    std::vector<CK_BYTE> plain(k);
    // Goes in as the room in plain; set_attribute below then takes it as the length of the
    // recovered key.
    CK_ULONG n = k;
    rv = handler.rsa_pkcs1_decrypt(key, wrapped_len, wrapped, &n, plain.data());
    // A block that does not decrypt properly is, to the caller of an unwrap, an invalid wrapped
    // key.
    if (rv == CKR_ENCRYPTED_DATA_INVALID)
        rv = CKR_WRAPPED_KEY_INVALID;
    if (rv == CKR_OK)
        rv = new_key->set_attribute(CKA_VALUE, plain.data(), n);
    // Reached after success and failure alike, so the key bytes do not stay behind in freed
    // memory.
    zq_wipe(plain.data(), plain.size());
    return rv;
}

// ---- pkcs11_hardware_shaxrsa_pkcs_ctx

pkcs11_hardware_shaxrsa_pkcs_ctx::pkcs11_hardware_shaxrsa_pkcs_ctx(const CK_MECHANISM* m, pkcs11_object* k,
                                                                   pkcs11_token* t)
    : pkcs11_hardware_rsa_pkcs1_ctx(m, k, t), md_ready(false)
{
    // The mechanism fixes the hash here; the digest itself is not started until prepare.
    algo.init_from_P11_mech(m, k);
    // The context must be initialised even if no operation follows, because prepare and the
    // destructor both free it.
    mbedtls_md_init(&md);
}

pkcs11_hardware_shaxrsa_pkcs_ctx::~pkcs11_hardware_shaxrsa_pkcs_ctx() { mbedtls_md_free(&md); }

// Starts a fresh digest for a signature or verification. Freeing and initialising first lets one
// context serve several operations, whatever state the last one left.
CK_RV pkcs11_hardware_shaxrsa_pkcs_ctx::prepare(CK_OBJECT_CLASS)
{
    mbedtls_md_free(&md);
    mbedtls_md_init(&md);
    // Cleared before the steps that can fail, so that after a failed start sign_update and
    // finish_digest refuse to touch the digest.
    md_ready = false;
    mbedtls_md_type_t type;
    if (!pkcs11_token_rsa_handler::md_of_hash_id(algo.get_algo(), &type))
        return CKR_MECHANISM_INVALID;
    const mbedtls_md_info_t* info = mbedtls_md_info_from_type(type);
    if (!info)
        return CKR_MECHANISM_INVALID;
    // The 0 asks for a plain hash without HMAC.
    if (mbedtls_md_setup(&md, info, 0) != 0)
        return CKR_HOST_MEMORY;
    if (mbedtls_md_starts(&md) != 0)
        return CKR_FUNCTION_FAILED;
    md_ready = true;
    return CKR_OK;
}

// Ends the digest once: md_ready is cleared before the finish, so neither a second final nor a
// late update can use it, even if the signature that follows fails. A new init is needed then.
CK_RV pkcs11_hardware_shaxrsa_pkcs_ctx::finish_digest(CK_BYTE* hash)
{
    if (!md_ready)
        return CKR_OPERATION_NOT_INITIALIZED;
    md_ready = false;
    return mbedtls_md_finish(&md, hash) == 0 ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV pkcs11_hardware_shaxrsa_pkcs_ctx::sign_update(const CK_BYTE* in, CK_ULONG in_len)
{
    // Passing md_ready refuses data after the digest has been finished, although the operation may
    // still be active.
    CK_RV rv = update_allowed(in, in_len, md_ready);
    if (rv != CKR_OK)
        return rv;
    return mbedtls_md_update(&md, in, in_len) == 0 ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV pkcs11_hardware_shaxrsa_pkcs_ctx::sign_with(CK_ULONG, CK_BYTE* out, CK_ULONG* out_len)
{
    // 64 bytes hold the longest digest offered here, SHA-512; the handler is told how many of them
    // count.
    CK_BYTE hash[64];
    CK_RV rv = finish_digest(hash);
    if (rv == CKR_OK)
        rv = handler.rsa_sign(key, algo.get_algo(), algo.get_hash_val_size(), hash, out, out_len);
    if (rv != CKR_OK)
        return rv;
    return end_op();
}

CK_RV pkcs11_hardware_shaxrsa_pkcs_ctx::verify_with(CK_ULONG k, const CK_BYTE* sig)
{
    CK_BYTE hash[64];
    CK_RV rv = finish_digest(hash);
    if (rv == CKR_OK)
        rv = handler.rsa_verify(key, algo.get_algo(), algo.get_hash_val_size(), hash, sig, k);
    if (rv != CKR_OK)
        return rv;
    return end_op();
}

// ---- pkcs11_hardware_rsa_raw_ctx

pkcs11_hardware_rsa_raw_ctx::pkcs11_hardware_rsa_raw_ctx(const CK_MECHANISM* m, pkcs11_object* k, pkcs11_token* t)
    : pkcs11_hardware_rsa_base_ctx(m, k, t)
{}

pkcs11_hardware_rsa_raw_ctx::~pkcs11_hardware_rsa_raw_ctx() { input.clear(); }

// One raw RSA operation on a block of k bytes, with the public key for encryption and the private
// key for decryption. No padding is added or removed, so input and output are both exactly k
// bytes.
CK_RV pkcs11_hardware_rsa_raw_ctx::raw_crypt(bool public_op, const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out,
                                             CK_ULONG* out_len)
{
    CK_RV rv = check_op();
    if (rv != CKR_OK)
        return rv;
    CK_ULONG k = 0;
    rv = pkcs11_token_rsa_handler::key_bytes(key, &k);
    if (rv != CKR_OK)
        return rv;
    if (in_len != k || !in)
        return CKR_DATA_LEN_RANGE;
    bool go = false;
    rv = output_room(out, out_len, k, &go);
    if (!go)
        return rv;
    // The handler works in place, so it gets a copy: the caller's input stays as it is, in and out
    // may be the same buffer, and out is written only on success.
    std::vector<CK_BYTE> work(in, in + k);
    rv = public_op ? handler.rsa_public_operation(key, k, work.data())
                   : handler.rsa_private_operation(key, k, work.data());
    // For a decryption, a block the handler rejects is bad ciphertext, not bad data.
    if (!public_op && rv == CKR_DATA_INVALID)
        rv = CKR_ENCRYPTED_DATA_INVALID;
    if (rv == CKR_OK) {
        std::memcpy(out, work.data(), k);
        *out_len = k;
        end_op();
    }
    // The copy may hold plaintext in either direction, so it is wiped on failure too.
    zq_wipe(work.data(), work.size());
    return rv;
}

CK_RV pkcs11_hardware_rsa_raw_ctx::encrypt(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len)
{
    return raw_crypt(true, in, in_len, out, out_len);
}

CK_RV pkcs11_hardware_rsa_raw_ctx::decrypt(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len)
{
    return raw_crypt(false, in, in_len, out, out_len);
}

CK_RV pkcs11_hardware_rsa_raw_ctx::prepare(CK_OBJECT_CLASS)
{
    input.clear();
    return CKR_OK;
}

CK_RV pkcs11_hardware_rsa_raw_ctx::sign_update(const CK_BYTE* in, CK_ULONG in_len)
{
    CK_RV rv = check_op();
    return rv != CKR_OK ? rv : buffer_input(input, in, in_len);
}

CK_RV pkcs11_hardware_rsa_raw_ctx::sign_with(CK_ULONG k, CK_BYTE* out, CK_ULONG* out_len)
{
    // Nothing is padded, so the updates together must have given exactly one block; with k = 256,
    // 255 bytes are refused. The input stays buffered and the missing byte can still be added.
    if (input.get_data_size() != k)
        return CKR_DATA_LEN_RANGE;
    std::vector<CK_BYTE> work(input.get_buffer_ptr(), input.get_buffer_ptr() + k);
    CK_RV rv = handler.rsa_private_sign(key, k, work.data());
    if (rv != CKR_OK)
        return rv;
    // The base class's sign_final has already made sure that out has room for k bytes.
    std::memcpy(out, work.data(), k);
    *out_len = k;
    input.clear();
    return end_op();
}

// Applies the public key to a copy of the signature and compares the recovered block with the
// data, all k bytes of it, leading zeros included.
CK_RV pkcs11_hardware_rsa_raw_ctx::verify_with(CK_ULONG k, const CK_BYTE* sig)
{
    if (input.get_data_size() != k)
        return CKR_DATA_LEN_RANGE;
    std::vector<CK_BYTE> work(sig, sig + k);
    CK_RV rv = handler.rsa_public_operation(key, k, work.data());
    // A signature the public operation rejects as a value is reported as a signature that does not
    // verify, not as bad data.
    if (rv == CKR_DATA_INVALID)
        return CKR_SIGNATURE_INVALID;
    if (rv != CKR_OK)
        return rv;
    // The comparison must come before input.clear(), which drops the expected block.
    bool same = std::memcmp(work.data(), input.get_buffer_ptr(), k) == 0;
    input.clear();
    if (!same)
        return CKR_SIGNATURE_INVALID;
    return end_op();
}

// ---- maker

pkcs11_key_ctx* make_token_rsa_ctx(const CK_MECHANISM* m, pkcs11_object* key, pkcs11_token* token)
{
    // NULL stands for a missing or unsupported mechanism and, through std::nothrow, for failed
    // allocation too; a caller cannot tell these apart.
    if (!m)
        return nullptr;
    switch (m->mechanism) {
    // Key-pair generation shares the context of CKM_RSA_PKCS, whose generate_key_pair passes the
    // work to the handler.
    case CKM_RSA_PKCS_KEY_PAIR_GEN:
    case CKM_RSA_PKCS: return new (std::nothrow) pkcs11_hardware_rsa_pkcs_ctx(m, key, token);
    case CKM_RSA_X_509: return new (std::nothrow) pkcs11_hardware_rsa_raw_ctx(m, key, token);
    case CKM_MD5_RSA_PKCS:
    case CKM_SHA1_RSA_PKCS:
    case CKM_SHA224_RSA_PKCS:
    case CKM_SHA256_RSA_PKCS:
    case CKM_SHA384_RSA_PKCS:
    case CKM_SHA512_RSA_PKCS: return new (std::nothrow) pkcs11_hardware_shaxrsa_pkcs_ctx(m, key, token);
    default: return nullptr;
    }
}

VQ_REGISTER_KEY_CTX_FACTORY(FAMILY_TOKEN_RSA, make_token_rsa_ctx)
