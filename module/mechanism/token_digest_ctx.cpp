/*
 * Computes digests through the card's hash calls. The context keeps the PKCS#11 operation state
 * and answers size queries, while the handler splits the data and talks to the device. The handler
 * holds just a token pointer and no hash state, so digest_init has to come before the updates, and
 * either digest_final or the one-shot digest ends the sequence. Card return codes are translated
 * by vq_card_rv, and the context closes the operation once a digest has been delivered.
 */
#include "mechanism/token_digest_ctx.h"

#include "card/tavrik_hash.h"
#include "cardapp/card_result.h"
#include "mechanism/mech_util.h"
#include "mechanism/soft_hash_ctx.h"
#include "pkcs11/pkcs11_token.h"

namespace {

const CK_ULONG kPiece = 1024;

}  // namespace

CK_RV pkcs11_token_digest_handler::digest_init(const pkcs11_algo& algorithm)
{
    // The handle is fetched again in each call rather than kept, so a handle that is gone between
    // two steps ends in CKR_DEVICE_REMOVED.
    device_base* dev = token ? token->get_token_handle() : nullptr;
    if (!dev)
        return CKR_DEVICE_REMOVED;
    return vq_card_rv(Tavrik_HashInit(dev, algorithm.get_algo()), VQ_CARD_KEY_USE);
}

CK_RV pkcs11_token_digest_handler::digest_update(CK_ULONG length, const CK_BYTE* data)
{
    if (length && !data)
        return CKR_ARGUMENTS_BAD;
    device_base* dev = token ? token->get_token_handle() : nullptr;
    if (!dev)
        return CKR_DEVICE_REMOVED;
    for (CK_ULONG off = 0; off < length; off += kPiece) {
        // 2500 bytes go out as 1024, 1024 and 452. With length 0 the loop does not run and the
        // result is CKR_OK.
        CK_ULONG n = length - off < kPiece ? length - off : kPiece;
        int rc = Tavrik_HashUpdate(dev, const_cast<CK_BYTE*>(data + off), (unsigned)n);
        if (rc)
            return vq_card_rv(rc, VQ_CARD_KEY_USE);
    }
    return CKR_OK;
}

CK_RV pkcs11_token_digest_handler::digest_final(CK_ULONG* length, CK_BYTE* out)
{
    if (!length || !out)
        return CKR_ARGUMENTS_BAD;
    device_base* dev = token ? token->get_token_handle() : nullptr;
    if (!dev)
        return CKR_DEVICE_REMOVED;
    // The card call takes an int, so the caller's CK_ULONG is capped before it is narrowed: 64
    // stays 64, 4096 becomes 256.
    int len = *length > 256 ? 256 : (int)*length;
    int rc = Tavrik_HashFinal(dev, nullptr, 0, out, &len);
    if (rc)
        return vq_card_rv(rc, VQ_CARD_KEY_USE);
    if (len < 0 || (CK_ULONG)len > *length)
        return CKR_DEVICE_ERROR;
    *length = (CK_ULONG)len;
    return CKR_OK;
}

CK_RV pkcs11_token_digest_handler::digest(const CK_BYTE* data, CK_ULONG length, CK_BYTE* out, CK_ULONG* out_len)
{
    if (!out || !out_len || (length && !data))
        return CKR_ARGUMENTS_BAD;
    device_base* dev = token ? token->get_token_handle() : nullptr;
    if (!dev)
        return CKR_DEVICE_REMOVED;
    // For 2500 bytes head is 2048 and the final carries 452. For 2048 the final carries none and
    // gets a null pointer; for 1000 head is 0 and the final carries everything.
    CK_ULONG head = length / kPiece * kPiece;
    for (CK_ULONG off = 0; off < head; off += kPiece) {
        int rc = Tavrik_HashUpdate(dev, const_cast<CK_BYTE*>(data + off), (unsigned)kPiece);
        if (rc)
            return vq_card_rv(rc, VQ_CARD_KEY_USE);
    }
    int len = *out_len > 256 ? 256 : (int)*out_len;
    unsigned rest = (unsigned)(length - head);
    int rc = Tavrik_HashFinal(dev, rest ? const_cast<CK_BYTE*>(data + head) : nullptr, rest, out, &len);
    if (rc)
        return vq_card_rv(rc, VQ_CARD_KEY_USE);
    if (len < 0 || (CK_ULONG)len > *out_len)
        return CKR_DEVICE_ERROR;
    *out_len = (CK_ULONG)len;
    return CKR_OK;
}

pkcs11_dornave_hash_ctx::pkcs11_dornave_hash_ctx(const CK_MECHANISM* m, pkcs11_object* k, pkcs11_token* t)
    : pkcs11_key_ctx(m, k, t), handler(t)
{
    algorithm.init_from_P11_mech(m, k);
}

CK_RV pkcs11_dornave_hash_ctx::digest_init()
{
    // The constructor does not report how the mechanism was parsed, so an unusable one is refused
    // here, before the card is asked.
    if (algorithm.get_hash_val_size() == 0 || algorithm.get_algo() == 0)
        return CKR_MECHANISM_INVALID;
    CK_RV rv = handler.digest_init(algorithm);
    if (rv != CKR_OK)
        return rv;
    return begin_op();
}

CK_RV pkcs11_dornave_hash_ctx::digest_update(const CK_BYTE* in, CK_ULONG in_len)
{
    CK_RV rv = check_op();
    return rv != CKR_OK ? rv : handler.digest_update(in_len, in);
}

CK_RV pkcs11_dornave_hash_ctx::digest_final(CK_BYTE* out, CK_ULONG* out_len)
{
    if (!out_len)
        return CKR_ARGUMENTS_BAD;
    CK_ULONG size = algorithm.get_hash_val_size();
    CK_RV answer = CKR_OK;
    // Answered ahead of check_op and the card, so a size query neither needs nor consumes a
    // running hash.
    if (vq_size_answer(out, out_len, size, &answer))
        return answer;
    CK_RV rv = check_op();
    if (rv == CKR_OK)
        rv = handler.digest_final(out_len, out);
    if (rv == CKR_OK)
        end_op();
    return rv;
}

CK_RV pkcs11_dornave_hash_ctx::digest(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len)
{
    if (!out_len)
        return CKR_ARGUMENTS_BAD;
    CK_ULONG size = algorithm.get_hash_val_size();
    CK_RV answer = CKR_OK;
    if (vq_size_answer(out, out_len, size, &answer))
        return answer;
    CK_RV rv = check_op();
    if (rv == CKR_OK)
        rv = handler.digest(in, in_len, out, out_len);
    if (rv == CKR_OK)
        end_op();
    return rv;
}

CK_RV pkcs11_dornave_hash_ctx::derive_key(pkcs11_object* new_key)
{
    return vq_derive_by_digest(this, key, new_key, algorithm.get_hash_val_size());
}
