/*
 * Splits RSA for token keys between host and card: a private-key call goes through on_card, a
 * public-key call through a vq_rsa_public filled by load_public_key. The signing and decryption
 * paths share one order: key_bytes fixes the block size k, lengths are checked, the card answers
 * into a scratch buffer, the answer is checked, and the caller's buffer is written last. Key
 * generation first brings the two templates into line, then opens a container, has the card
 * generate the pair and copies the exported public key into both templates. The handler's one
 * piece of state is its token pointer, which card calls and key generation need set.
 */
#include "mechanism/token_rsa_handler.h"

#include <mbedtls/bignum.h>
#include <mbedtls/md.h>

#include <cstring>
#include <vector>

#include "base/pkcs11_utility.h"
#include "base/zq_wipe.h"
#include "card/zumi_key_records.h"
#include "cardapp/velquist_mscp.h"
#include "cardapp/card_result.h"
#include "mechanism/mech_util.h"
#include "pkcs11/pkcs11_object.h"
#include "pkcs11/pkcs11_token.h"
#include "pkcs11/pkcs11_token_storage.h"

namespace {

CK_RV host_rv(int ret)
{
    if (ret == 0)
        return CKR_OK;
    if (ret == MBEDTLS_ERR_MPI_ALLOC_FAILED)
        return CKR_HOST_MEMORY;
    return CKR_FUNCTION_FAILED;
}

// Reads an attribute of at most `size` bytes; its length through `len`.
CK_RV read_bytes(const pkcs11_object* o, CK_ATTRIBUTE_TYPE type, unsigned char* buf, CK_ULONG size, CK_ULONG* len)
{
    // n goes in as the room in buf and comes back as the attribute's length. *len is written on
    // success alone, so a caller's own value survives a failure.
    CK_ULONG n = size;
    CK_RV rv = o->get_attribute2(type, buf, &n);
    if (rv != CKR_OK)
        return rv;
    // A length above the buffer is refused even when the read reported success, so callers may use
    // *len as a bound for copies out of buf.
    if (n > size)
        return CKR_BUFFER_TOO_SMALL;
    *len = n;
    return CKR_OK;
}

// The public-key operation on the card's result gives the block back.
bool gives_back(vq_rsa_public* pub, const unsigned char* result, const unsigned char* block, CK_ULONG k)
{
    // back has k bytes because mbed TLS writes as many bytes as the modulus has. load_public_key
    // has already refused a key whose modulus length differs from k.
    std::vector<unsigned char> back(k);
    if (mbedtls_rsa_public(&pub->rsa, result, back.data()) != 0)
        return false;
    return std::memcmp(back.data(), block, k) == 0;
}

// The key's length k, for an operation on exactly k bytes in place; with
// `pub`, the key's public half too.
CK_RV block_size(pkcs11_token_rsa_handler& h, pkcs11_object* key, CK_ULONG length, const CK_BYTE* data, CK_ULONG* k,
                 vq_rsa_public* pub = nullptr)
{
    CK_RV rv = pkcs11_token_rsa_handler::key_bytes(key, k);
    if (rv != CKR_OK)
        return rv;
    // A null block gets the same code as a wrong length. This comes before the key is loaded, so a
    // bad call costs no card traffic.
    if (length != *k || !data)
        return CKR_DATA_LEN_RANGE;
    return pub ? h.load_public_key(key, pub) : CKR_OK;
}

// A card call with the key's private half: the key's container, the card
// application selected, then call(app, index, key_spec); the result of a
// refused call mapped in the context `refused`.
template <class Call>
CK_RV on_card(pkcs11_token_rsa_handler& h, pkcs11_object* key, Call call, vq_card_context refused = VQ_CARD_KEY_USE)
{
    // container_index fails on a handler without a token, so the token can be used without a test
    // once it has succeeded. The key itself must be non-null here; callers make sure of that
    // through key_bytes.
    unsigned index = 0;
    CK_RV rv = h.container_index(key, &index);
    if (rv != CKR_OK)
        return rv;
    device_base* dev = h.get_token_ptr()->get_token_handle();
    if (!dev)
        return CKR_DEVICE_REMOVED;
    velquist_mscp app(dev);
    int rc = app.NavigateToMscp();
    // A failed selection is mapped as a key-use error whatever `refused` says. Otherwise a card
    // that cannot select the application would be reported to a decrypting caller as bad
    // ciphertext.
    if (rc)
        return vq_card_rv(rc, VQ_CARD_KEY_USE);
    rc = call(app, index, static_cast<unsigned>(key->get_key_spec()));
    return rc ? vq_card_rv(rc, refused) : CKR_OK;
}

}  // namespace

int pkcs11_token_rsa_handler::random(void*, unsigned char* out, size_t length)
{
    // mbed TLS expects zero for success from this callback. A request for no bytes succeeds
    // without asking the system source.
    if (length == 0)
        return 0;
    return vq_random_bytes(out, static_cast<unsigned long>(length)) ? 0 : MBEDTLS_ERR_RSA_RNG_FAILED;
}

// *md is written on both outcomes. The signing and verifying callers go on using it after false,
// when MBEDTLS_MD_NONE makes mbed TLS compare the bytes as they are, without a DigestInfo.
bool pkcs11_token_rsa_handler::md_of_hash_id(CK_ULONG id, mbedtls_md_type_t* md)
{
    switch (id) {
    case CARD_ALGO_MD5: *md = MBEDTLS_MD_MD5; return true;
    case CARD_ALGO_SHA1: *md = MBEDTLS_MD_SHA1; return true;
    case CARD_ALGO_SHA224: *md = MBEDTLS_MD_SHA224; return true;
    case CARD_ALGO_SHA256: *md = MBEDTLS_MD_SHA256; return true;
    case CARD_ALGO_SHA384: *md = MBEDTLS_MD_SHA384; return true;
    case CARD_ALGO_SHA512: *md = MBEDTLS_MD_SHA512; return true;
    default: *md = MBEDTLS_MD_NONE; return false;
    }
}

CK_RV pkcs11_token_rsa_handler::open_signature(pkcs11_object* key, const CK_BYTE* signature, CK_ULONG signature_len,
                                               CK_ULONG* k, std::vector<CK_BYTE>* block)
{
    if (!signature)
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = key_bytes(key, k);
    if (rv != CKR_OK)
        return rv;
    if (signature_len != *k)
        return CKR_SIGNATURE_LEN_RANGE;
    // Without a block the caller wants k and the length check alone, so no public key is loaded.
    if (!block)
        return CKR_OK;
    // rsa_public_operation works in place, so it gets a copy and the caller's const signature
    // stays as it was.
    block->assign(signature, signature + *k);
    rv = rsa_public_operation(key, *k, block->data());
    // The value being raised is the signature itself, so "data not below the modulus" is turned
    // into a verdict on the signature. Other errors pass through unchanged.
    return rv == CKR_DATA_INVALID ? CKR_SIGNATURE_INVALID : rv;
}

CK_RV pkcs11_token_rsa_handler::key_bytes(const pkcs11_object* key, CK_ULONG* k)
{
    if (!key)
        return CKR_KEY_HANDLE_INVALID;
    // The size comes from the key object in bits: 1024 gives k = 128 and 2048 gives k = 256.
    CK_ULONG bits = 0;
    CK_RV rv = key->get_rsa_key_size(&bits);
    if (rv != CKR_OK)
        return rv;
    *k = bits / 8;
    return CKR_OK;
}

CK_RV pkcs11_token_rsa_handler::container_index(pkcs11_object* key, unsigned* index)
{
    if (!token)
        return CKR_DEVICE_REMOVED;
    CK_RV rv = CKR_OK;
    pkcs11_container* c = token->get_container_mgr()->open_container(key, &rv);
    // The key's container is no longer on the token: so is the key.
    if (!c)
        return CKR_KEY_HANDLE_INVALID;
    *index = c->get_index();
    return CKR_OK;
}

CK_RV pkcs11_token_rsa_handler::load_public_key(pkcs11_object* key, vq_rsa_public* out)
{
    if (!key)
        return CKR_KEY_HANDLE_INVALID;
    // With a token, the object's value is loaded before its attributes are read. Without one, the
    // modulus and exponent must already be in the object.
    if (token) {
        CK_RV rv = token->load_object_value(key);
        if (rv != CKR_OK)
            return rv;
    }
    struRSAPublicBlob blob;
    // The zero fill matters: the numbers are copied to the right end of their fields, and the
    // bytes left in front must read as leading zeros.
    std::memset(&blob, 0, sizeof blob);
    unsigned char n[257];
    CK_ULONG n_len = 0, e_len = 0;
    CK_RV rv = read_bytes(key, CKA_MODULUS, n, sizeof n, &n_len);
    if (rv != CKR_OK)
        return rv;
    // n can hold more than the blob's field. Without this check the offset of the copy below would
    // wrap below zero and write in front of the field.
    if (n_len > sizeof blob.Modulus)
        return CKR_KEY_SIZE_RANGE;
    unsigned char e[4];
    rv = read_bytes(key, CKA_PUBLIC_EXPONENT, e, sizeof e, &e_len);
    if (rv != CKR_OK)
        return rv;
    if (n_len == 0 || e_len == 0)
        return CKR_KEY_SIZE_RANGE;
    blob.BitLen = static_cast<unsigned int>(n_len * 8);
    // Big-endian numbers are aligned to the right. A 128-byte modulus fills the last 128 bytes of
    // its field, and an exponent 01 00 01 fills the last three of its own, so the values do not
    // change.
    std::memcpy(blob.Modulus + sizeof blob.Modulus - n_len, n, n_len);
    std::memcpy(blob.PublicExponent + sizeof blob.PublicExponent - e_len, e, e_len);
    mbedtls_rsa_context* r = &out->rsa;
    if (mbedtls_rsa_import_raw(r, blob.Modulus, sizeof blob.Modulus, nullptr, 0, nullptr, 0, nullptr, 0,
                               blob.PublicExponent, sizeof blob.PublicExponent) != 0 ||
        mbedtls_rsa_complete(r) != 0 || mbedtls_rsa_check_pubkey(r) != 0)
        return CKR_KEY_SIZE_RANGE;
    // The key size the object reports is the size every operation uses.
    CK_ULONG k = 0;
    rv = key_bytes(key, &k);
    if (rv != CKR_OK)
        return rv;
    // mbed TLS counts the significant bytes of the modulus and reads and writes blocks of that
    // length, while callers allocate k. A 1024-bit key whose modulus starts with a zero byte would
    // count 127 against k = 128 and is refused.
    if (mbedtls_rsa_get_len(r) != k)
        return CKR_KEY_SIZE_RANGE;
    return CKR_OK;
}

CK_RV pkcs11_token_rsa_handler::rsa_sign(pkcs11_object* key, CK_ULONG hash_id, CK_ULONG hash_len, const CK_BYTE* hash,
                                         CK_BYTE* signature, CK_ULONG* signature_len)
{
    if (!signature_len)
        return CKR_ARGUMENTS_BAD;
    CK_ULONG k = 0;
    CK_RV rv = key_bytes(key, &k);
    if (rv != CKR_OK)
        return rv;
    CK_RV answer = CKR_OK;
    // The size question is answered before the hash is looked at and before the card is used, so a
    // caller can ask for the length without valid data.
    if (vq_size_answer(signature, signature_len, k, &answer))
        return answer;
    // PKCS#1 v1.5 needs 11 bytes of the block: three fixed ones and at least eight of padding.
    // That leaves 117 bytes for k = 128 and 245 for k = 256. A null hash is accepted with length
    // 0.
    if (hash_len > k - 11 || (hash_len && !hash))
        return CKR_DATA_LEN_RANGE;
    mbedtls_md_type_t md;
    // A known hash id fixes the length, so SHA-256 must come with 32 bytes. For other ids the
    // bound above is the only limit.
    if (md_of_hash_id(hash_id, &md) && hash_len != mbedtls_md_get_size(mbedtls_md_info_from_type(md)))
        return CKR_DATA_LEN_RANGE;
    // The public half is loaded before the card signs, so a key that could not be used for the
    // check afterwards fails without a private-key operation.
    vq_rsa_public pub;
    rv = load_public_key(key, &pub);
    if (rv != CKR_OK)
        return rv;
    std::vector<unsigned char> out(k);
    unsigned n = static_cast<unsigned>(k);
    rv = on_card(*this, key, [&](velquist_mscp& app, unsigned index, unsigned spec) {
        return app.RSASign(index, spec, hash_id, hash, static_cast<unsigned>(hash_len), out.data(), &n);
    });
    if (rv != CKR_OK)
        return rv;
    if (n != k)
        return CKR_DEVICE_ERROR;
    // A signature changed on the link, or a faulty one of the card, is not passed on.
    static const unsigned char empty = 0;
    // `empty` stands in for a null hash of length 0, so that mbed TLS gets a real pointer.
    if (mbedtls_rsa_rsassa_pkcs1_v15_verify(&pub.rsa, nullptr, nullptr, MBEDTLS_RSA_PUBLIC, md,
                                            static_cast<unsigned int>(hash_len), hash ? hash : &empty, out.data()) != 0)
        return CKR_DEVICE_ERROR;
    std::memcpy(signature, out.data(), k);
    *signature_len = k;
    return CKR_OK;
}

CK_RV pkcs11_token_rsa_handler::rsa_sign(pkcs11_object* key, CK_BYTE* buffer, CK_ULONG* length)
{
    if (!length)
        return CKR_ARGUMENTS_BAD;
    CK_ULONG k = 0;
    CK_RV rv = key_bytes(key, &k);
    if (rv != CKR_OK)
        return rv;
    CK_RV answer = CKR_OK;
    if (vq_size_answer(buffer, length, k, &answer))
        return answer;
    vq_rsa_public pub;
    rv = load_public_key(key, &pub);
    if (rv != CKR_OK)
        return rv;
    // The card works on a copy. The untouched block in buffer is needed for the comparison in
    // gives_back, and it also stays intact for the caller when a step fails.
    std::vector<unsigned char> work(buffer, buffer + k);
    unsigned n = static_cast<unsigned>(k);
    rv = on_card(*this, key, [&](velquist_mscp& app, unsigned index, unsigned spec) {
        return app.RSASign(index, spec, work.data(), &n);
    });
    if (rv != CKR_OK)
        return rv;
    if (n != k)
        return CKR_DEVICE_ERROR;
    if (!gives_back(&pub, work.data(), buffer, k))
        return CKR_DEVICE_ERROR;
    std::memcpy(buffer, work.data(), k);
    *length = k;
    return CKR_OK;
}

CK_RV pkcs11_token_rsa_handler::rsa_verify(pkcs11_object* key, CK_ULONG hash_id, CK_ULONG hash_len, const CK_BYTE* hash,
                                           const CK_BYTE* signature, CK_ULONG signature_len)
{
    CK_ULONG k = 0;
    CK_RV rv = key_bytes(key, &k);
    if (rv != CKR_OK)
        return rv;
    if (hash_len > k - 11 || (hash_len && !hash))
        return CKR_DATA_LEN_RANGE;
    // A missing signature counts here as one of the wrong length, while open_signature reports it
    // as a bad argument.
    if (!signature || signature_len != k)
        return CKR_SIGNATURE_LEN_RANGE;
    mbedtls_md_type_t md;
    if (md_of_hash_id(hash_id, &md) && hash_len != mbedtls_md_get_size(mbedtls_md_info_from_type(md)))
        return CKR_DATA_LEN_RANGE;
    vq_rsa_public pub;
    rv = load_public_key(key, &pub);
    if (rv != CKR_OK)
        return rv;
    static const unsigned char empty = 0;
    int ret = mbedtls_rsa_rsassa_pkcs1_v15_verify(&pub.rsa, nullptr, nullptr, MBEDTLS_RSA_PUBLIC, md,
                                                  static_cast<unsigned int>(hash_len), hash ? hash : &empty, signature);
    if (ret == 0)
        return CKR_OK;
    // mbed TLS may return the allocation error alone or added to its public-operation error. Both
    // are caught here, because a host short of memory says nothing about the signature and must
    // not end as CKR_SIGNATURE_INVALID.
    if (ret == MBEDTLS_ERR_MPI_ALLOC_FAILED || ret == MBEDTLS_ERR_RSA_PUBLIC_FAILED + MBEDTLS_ERR_MPI_ALLOC_FAILED)
        return CKR_HOST_MEMORY;
    return CKR_SIGNATURE_INVALID;
}

CK_RV pkcs11_token_rsa_handler::rsa_public_operation(pkcs11_object* key, CK_ULONG length, CK_BYTE* data)
{
    CK_ULONG k = 0;
    vq_rsa_public pub;
    CK_RV rv = block_size(*this, key, length, data, &k, &pub);
    if (rv != CKR_OK)
        return rv;
    // The result goes to a second buffer, so data keeps its input when the operation fails.
    std::vector<unsigned char> out(k);
    int ret = mbedtls_rsa_public(&pub.rsa, data, out.data());
    // mbed TLS adds the low-level code to the high-level one: -0x4280 and -0x0004 give -0x4284.
    // This sum marks a value not below the modulus, which open_signature relies on to tell a bad
    // signature from a host failure.
    if (ret == MBEDTLS_ERR_RSA_PUBLIC_FAILED + MBEDTLS_ERR_MPI_BAD_INPUT_DATA)
        return CKR_DATA_INVALID;
    if (ret != 0)
        return host_rv(ret);
    std::memcpy(data, out.data(), k);
    return CKR_OK;
}

CK_RV pkcs11_token_rsa_handler::rsa_private_operation(pkcs11_object* key, CK_ULONG length, CK_BYTE* data)
{
    CK_ULONG k = 0;
    CK_RV rv = block_size(*this, key, length, data, &k);
    if (rv != CKR_OK)
        return rv;
    // The result may be a decrypted block, so it is held in zq_secure_bytes, where the signature
    // paths use a plain vector.
    zq_secure_bytes out(k);
    unsigned n = static_cast<unsigned>(k);
    rv = on_card(*this, key, [&](velquist_mscp& app, unsigned index, unsigned spec) {
        return app.RSAPrivate(index, spec, data, static_cast<unsigned>(k), out.data(), &n);
    });
    if (rv != CKR_OK)
        return rv;
    if (n != k)
        return CKR_DEVICE_ERROR;
    std::memcpy(data, out.data(), k);
    return CKR_OK;
}

CK_RV pkcs11_token_rsa_handler::rsa_private_sign(pkcs11_object* key, CK_ULONG length, CK_BYTE* data)
{
    CK_ULONG k = 0;
    vq_rsa_public pub;
    CK_RV rv = block_size(*this, key, length, data, &k, &pub);
    if (rv != CKR_OK)
        return rv;
    // data must keep the original block until gives_back has compared it with the public-key
    // operation on the card's result, so the private step runs on a copy.
    std::vector<unsigned char> work(data, data + k);
    rv = rsa_private_operation(key, k, work.data());
    if (rv != CKR_OK)
        return rv;
    if (!gives_back(&pub, work.data(), data, k))
        return CKR_DEVICE_ERROR;
    std::memcpy(data, work.data(), k);
    return CKR_OK;
}

CK_RV pkcs11_token_rsa_handler::rsa_pkcs1_enc(pkcs11_object* key, CK_ULONG length, const CK_BYTE* data,
                                              CK_ULONG* out_len, CK_BYTE* out)
{
    if (!out_len)
        return CKR_ARGUMENTS_BAD;
    CK_ULONG k = 0;
    CK_RV rv = key_bytes(key, &k);
    if (rv != CKR_OK)
        return rv;
    // Unlike in rsa_sign, the data length is checked before the size question is answered: 246
    // bytes for k = 256 are refused even when the caller asks only for the output length.
    if (length > k - 11 || (length && !data))
        return CKR_DATA_LEN_RANGE;
    CK_RV answer = CKR_OK;
    if (vq_size_answer(out, out_len, k, &answer))
        return answer;
    vq_rsa_public pub;
    rv = load_public_key(key, &pub);
    if (rv != CKR_OK)
        return rv;
    static const unsigned char empty = 0;
    // The padding is random, so the same data encrypts differently on each call. mbed TLS writes k
    // bytes straight into out, which is why the size answer has to come first.
    int ret =
        mbedtls_rsa_pkcs1_encrypt(&pub.rsa, random, nullptr, MBEDTLS_RSA_PUBLIC, length, data ? data : &empty, out);
    if (ret != 0)
        return host_rv(ret);
    *out_len = k;
    return CKR_OK;
}

CK_RV pkcs11_token_rsa_handler::rsa_pkcs1_decrypt(pkcs11_object* key, CK_ULONG length, const CK_BYTE* data,
                                                  CK_ULONG* out_len, CK_BYTE* out)
{
    // There is no size question here: a null output is an error, and the caller must bring a
    // buffer.
    if (!out_len || !out)
        return CKR_ARGUMENTS_BAD;
    CK_ULONG k = 0;
    CK_RV rv = key_bytes(key, &k);
    if (rv != CKR_OK)
        return rv;
    // The output must have room for the longest possible plaintext, 245 bytes for k = 256, even if
    // the real one is shorter. This is settled before the card is asked to decrypt.
    if (length != k || !data || *out_len < k - 11)
        return CKR_DATA_LEN_RANGE;
    zq_secure_bytes plain(k);
    unsigned n = static_cast<unsigned>(k);
    rv = on_card(
        *this, key,
        [&](velquist_mscp& app, unsigned index, unsigned spec) {
            return app.RSADecrypt(index, spec, data, static_cast<unsigned>(k), plain.data(), &n);
        },
        VQ_CARD_DECRYPTION);
    if (rv != CKR_OK)
        return rv;
    // A correctly padded block cannot hold more than k - 11 bytes of data, so a longer answer is
    // treated as a device fault and not copied.
    if (n > k - 11)
        return CKR_DEVICE_ERROR;
    if (*out_len < n) {
        *out_len = n;
        return CKR_BUFFER_TOO_SMALL;
    }
    std::memcpy(out, plain.data(), n);
    *out_len = n;
    return CKR_OK;
}

CK_RV pkcs11_token_rsa_handler::rsa_wrap_session_key(pkcs11_object* wrapping_key, pkcs11_object* key, CK_BYTE* out,
                                                     CK_ULONG* out_len)
{
    if (!wrapping_key || !key)
        return CKR_KEY_HANDLE_INVALID;
    if (!out_len)
        return CKR_ARGUMENTS_BAD;
    if (key->get_class() != CKO_SECRET_KEY)
        return CKR_KEY_NOT_WRAPPABLE;
    // Both objects are loaded first, since the modulus of one and the CKA_VALUE of the other are
    // read below.
    if (token) {
        CK_RV rv = token->load_object_value(wrapping_key);
        if (rv == CKR_OK)
            rv = token->load_object_value(key);
        if (rv != CKR_OK)
            return rv;
    }
    zq_secure_bytes value(64);
    CK_ULONG len = 64;
    CK_RV rv = key->get_attribute2(CKA_VALUE, value.data(), &len);
    if (rv == CKR_ATTRIBUTE_TYPE_INVALID)
        return CKR_KEY_NOT_WRAPPABLE;
    // This test comes before the general one so that a key value over 64 bytes is reported as a
    // key size error. CKR_BUFFER_TOO_SMALL would tell the caller that its own output buffer is too
    // short.
    if (rv == CKR_BUFFER_TOO_SMALL || len > 64)
        return CKR_KEY_SIZE_RANGE;
    if (rv != CKR_OK)
        return rv;
    // A null out passes through as a size question. The longest value, 64 bytes, fits even a
    // 1024-bit wrapping key, which takes 117.
    return rsa_pkcs1_enc(wrapping_key, len, value.data(), out_len, out);
}

CK_RV pkcs11_token_rsa_handler::check_keypair_container(pkcs11_object* pub, pkcs11_object* pri)
{
    unsigned char a[256], b[256];
    CK_ULONG al = 0, bl = 0;
    bool has_a = read_bytes(pub, CKA_CONTAINER_NAME, a, sizeof a, &al) == CKR_OK;
    bool has_b = read_bytes(pri, CKA_CONTAINER_NAME, b, sizeof b, &bl) == CKR_OK;
    // Two names are not compared. generate_key_pair opens the container from the public template,
    // and rsa_generate_key_pairs then writes that container's name into both.
    if (has_a && has_b)
        return CKR_OK;
    if (has_a)
        return pri->set_attribute(CKA_CONTAINER_NAME, a, al);
    if (has_b)
        return pub->set_attribute(CKA_CONTAINER_NAME, b, bl);
    char name[32] = "cont_";
    pkcs11_utility util;
    if (!util.generate_rand_string(name, 20))
        return CKR_FUNCTION_FAILED;
    // The new name goes into the public template alone, the one the container is opened from. The
    // private template gets its name after generation.
    return pub->set_attribute(CKA_CONTAINER_NAME, name, static_cast<CK_ULONG>(std::strlen(name)));
}

CK_RV pkcs11_token_rsa_handler::check_keypair_cka_id(pkcs11_object* pub, pkcs11_object* pri)
{
    unsigned char a[256], b[256];
    CK_ULONG al = 0, bl = 0;
    bool has_a = read_bytes(pub, CKA_ID, a, sizeof a, &al) == CKR_OK;
    bool has_b = read_bytes(pri, CKA_ID, b, sizeof b, &bl) == CKR_OK;
    // Two given ids must agree in length and content: 01 with 01 passes, 01 with 02 or with 01 00
    // is refused. The id is what ties the two objects together for an application.
    if (has_a && has_b)
        return al == bl && std::memcmp(a, b, al) == 0 ? CKR_OK : CKR_TEMPLATE_INCONSISTENT;
    if (has_a)
        return pri->set_attribute(CKA_ID, a, al);
    if (has_b)
        return pub->set_attribute(CKA_ID, b, bl);
    char id[40] = "";
    pkcs11_utility util;
    if (!util.generate_rand_string(id, 32))
        return CKR_FUNCTION_FAILED;
    // The id is stored as exactly 32 bytes, without a terminating zero.
    CK_RV rv = pub->set_attribute(CKA_ID, id, 32);
    if (rv == CKR_OK)
        rv = pri->set_attribute(CKA_ID, id, 32);
    return rv;
}

CK_RV pkcs11_token_rsa_handler::check_keypair_keyspec(pkcs11_object* pub, pkcs11_object* pri)
{
    CK_ULONG a = 0, b = 0;
    bool has_a = pub->read_ulong(CKA_KEY_SPEC, &a);
    bool has_b = pri->read_ulong(CKA_KEY_SPEC, &b);
    // Two given values are not compared: rsa_generate_key_pairs takes the public template's and
    // writes it into both.
    if (has_a && has_b)
        return CKR_OK;
    if (has_a)
        return pri->set_attribute(CKA_KEY_SPEC, &a, sizeof a);
    if (has_b)
        return pub->set_attribute(CKA_KEY_SPEC, &b, sizeof b);
    CK_RV rv = pub->update_key_spec();
    if (rv == CKR_OK)
        rv = pri->update_key_spec();
    return rv;
}

CK_RV pkcs11_token_rsa_handler::rsa_generate_key_pairs(pkcs11_container* container, pkcs11_object* pub,
                                                       pkcs11_object* pri)
{
    if (!container || !pub || !pri)
        return CKR_ARGUMENTS_BAD;
    CK_ULONG spec = pub->get_key_spec();
    CK_ULONG bits = 0;
    // Size and key spec are checked before the card is touched, so a bad template leaves the
    // container as it was.
    if (pub->get_rsa_key_size(&bits) != CKR_OK || (bits != 1024 && bits != 2048))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    if (spec != 1 && spec != 2)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    if (!token)
        return CKR_DEVICE_REMOVED;
    device_base* dev = token->get_token_handle();
    if (!dev)
        return CKR_DEVICE_REMOVED;
    velquist_mscp app(dev);
    unsigned index = container->get_index();
    int rc = app.GenerateContainerKeys(index, static_cast<unsigned>(spec), static_cast<unsigned>(bits));
    if (rc)
        return vq_card_rv(rc, VQ_CARD_KEY_USE);
    // The size is recorded as soon as the card has generated the pair, before the export, which
    // may still fail.
    container->set_generated_bits(static_cast<unsigned>(bits));
    struRSAPublicBlob blob;
    std::memset(&blob, 0, sizeof blob);
    unsigned len = sizeof blob;
    rc = app.ExportPublicKey(index, static_cast<unsigned>(spec), reinterpret_cast<unsigned char*>(&blob), &len);
    if (rc)
        return vq_card_rv(rc, VQ_CARD_KEY_USE);
    // The card's answer is written straight over the structure, so a shorter one would leave
    // fields partly zero and is refused.
    if (len != sizeof blob)
        return CKR_DEVICE_ERROR;
    CK_ULONG k = bits / 8;
    // The exported modulus is aligned to the right in its field: for 1024 bits it is the last 128
    // bytes.
    const unsigned char* modulus = blob.Modulus + sizeof blob.Modulus - k;
    if (modulus[0] == 0)
        return CKR_DEVICE_ERROR;  // not a key of the size asked for

    CK_OBJECT_CLASS pub_class = CKO_PUBLIC_KEY, pri_class = CKO_PRIVATE_KEY;
    CK_KEY_TYPE kt = CKK_RSA;
    CK_BBOOL yes = CK_TRUE;
    // The entries point at locals and into blob, so the list is valid only during this call.
    CK_ATTRIBUTE pt[] = {
        {CKA_CLASS, &pub_class, sizeof pub_class},
        {CKA_MODULUS_BITS, &bits, sizeof bits},
        {CKA_KEY_TYPE, &kt, sizeof kt},
        {CKA_MODULUS, const_cast<unsigned char*>(modulus), k},
        {CKA_PUBLIC_EXPONENT, blob.PublicExponent, sizeof blob.PublicExponent},
        {CKA_LOCAL, &yes, 1},
        {CKA_TOKEN, &yes, 1},
        {CKA_KEY_SPEC, &spec, sizeof spec},
        {CKA_CONTAINER_NAME, const_cast<char*>(container->get_name()),
         static_cast<CK_ULONG>(container->get_name_length())},
    };
    CK_RV rv = pub->set_attribute(pt, sizeof pt / sizeof pt[0]);
    if (rv != CKR_OK)
        return rv;
    // The private object gets the modulus and exponent too, because load_public_key reads them
    // from the signing key to check the card's signatures.
    CK_ATTRIBUTE kt2[] = {
        {CKA_CLASS, &pri_class, sizeof pri_class},
        {CKA_KEY_TYPE, &kt, sizeof kt},
        {CKA_MODULUS, const_cast<unsigned char*>(modulus), k},
        {CKA_PUBLIC_EXPONENT, blob.PublicExponent, sizeof blob.PublicExponent},
        {CKA_LOCAL, &yes, 1},
        {CKA_TOKEN, &yes, 1},
        {CKA_KEY_SPEC, &spec, sizeof spec},
        {CKA_CONTAINER_NAME, const_cast<char*>(container->get_name()),
         static_cast<CK_ULONG>(container->get_name_length())},
    };
    return pri->set_attribute(kt2, sizeof kt2 / sizeof kt2[0]);
}

CK_RV pkcs11_token_rsa_handler::generate_key_pair(pkcs11_object* pub, pkcs11_object* pri)
{
    if (!pub || !pri)
        return CKR_TEMPLATE_INCOMPLETE;
    if (!token)
        return CKR_DEVICE_REMOVED;
    // The steps stop at the first failure, before a container is opened. After the first one
    // succeeds the public template has a container name, which the opening below depends on.
    CK_RV rv = check_keypair_container(pub, pri);
    if (rv == CKR_OK)
        rv = check_keypair_cka_id(pub, pri);
    if (rv == CKR_OK)
        rv = check_keypair_keyspec(pub, pri);
    if (rv != CKR_OK)
        return rv;
    pkcs11_container* c = token->get_container_mgr()->open_reserve_container(pub, &rv);
    // No container could be made for the pair: the vendor's code stays inside.
    if (!c)
        return rv != CKR_OK && rv != CKR_CONTAINER_NOT_FOUND ? rv : CKR_DEVICE_ERROR;
    return rsa_generate_key_pairs(c, pub, pri);
}
