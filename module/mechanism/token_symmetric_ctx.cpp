/*
 * Runs symmetric encryption and decryption on a token's card through session key 2, and creates
 * secret keys in the card's slots. The context checks the key and the operation state, then passes
 * the work to its handler, which buffers input and sends it to the card in pieces. An init call
 * must come first: start() loads the key, starts the cipher and enters the handler in
 * cipher_holders(), the shared map by which handlers on one token exclude each other. The entry
 * goes with the final step, a one-shot call or release().
 */
#include "mechanism/token_symmetric_ctx.h"

#include <limits.h>
#include <string.h>

#include <map>
#include <new>

#include "base/pkcs11_utility.h"
#include "base/zq_wipe.h"
#include "card/card_algo_id.h"
#include "card/tavrik_keys.h"
#include "cardapp/card_result.h"
#include "mechanism/mech_util.h"
#include "mechanism/soft_block_ctx.h"
#include "pkcs11/pkcs11_object.h"
#include "pkcs11/pkcs11_token.h"
#include "pkcs11/storage_records.h"
#include "pkcs11/vq_vendor.h"

namespace {

const int kSessionKey = 2;
const int kWrapKey = 1;
const int kSlotBase = 3;
// Most input bytes one update command carries. It is a multiple of 8 and 16, so cutting at 1024
// keeps cipher blocks of those sizes whole.
const size_t kPiece = 1024;

// Which handler runs the card cipher of a token (under the module lock).
std::map<const pkcs11_token*, const pkcs11_token_cryption_handler*>& cipher_holders()
{
    // Built on first use and shared by all handlers. It holds plain pointers and owns nothing, so
    // a handler must take its entry out before it is destroyed.
    static std::map<const pkcs11_token*, const pkcs11_token_cryption_handler*> holders;
    return holders;
}

// Card results of the cipher commands as PKCS#11 results.
CK_RV cipher_result(int rc, bool decrypting_final)
{
    // 0x9000 is the smart-card status word for success, accepted beside a plain 0. A failed last
    // decryption step gets its own mapping, as padding can be judged only there.
    if (rc == 0 || rc == 0x9000)
        return CKR_OK;
    return decrypting_final ? vq_card_rv(rc, VQ_CARD_DECRYPTION) : vq_card_rv(rc, VQ_CARD_KEY_USE);
}

}  // namespace

// ---- handler ----

pkcs11_token_cryption_handler::pkcs11_token_cryption_handler(pkcs11_token* t)
    : token(t), session_key(kSessionKey), block(0), holds_cipher(false)
{}

pkcs11_token_cryption_handler::~pkcs11_token_cryption_handler()
{
    clear_stream();
    release();
}

void pkcs11_token_cryption_handler::clear_stream()
{
    if (!stream.empty())
        zq_wipe(stream.data(), stream.size());
    stream.clear();
}

// Does nothing when the flag is not set, so repeated calls are harmless. Buffered input stays in
// the stream until finish(), the next start() or the destructor clears it.
void pkcs11_token_cryption_handler::release()
{
    if (!holds_cipher)
        return;
    auto& h = cipher_holders();
    auto it = h.find(token);
    if (it != h.end() && it->second == this)
        h.erase(it);
    holds_cipher = false;
}

// Index 0 gives slot 3. The bound also refuses the all-ones index, which would wrap round when
// kSlotBase is added. *slot is written only on success.
CK_RV pkcs11_token_cryption_handler::get_secret_id(const pkcs11_object* object, CK_ULONG* slot) const
{
    if (!object || !slot)
        return CKR_ARGUMENTS_BAD;
    CK_ULONG index = 0;
    // Session objects carry no record index (or the unassigned all-ones one).
    if (!object->read_ulong(CKA_SECRET_KEY_INDEX, &index) || index >= SECRET_RECORDS)
        return CKR_ATTRIBUTE_TYPE_INVALID;
    *slot = index + kSlotBase;
    return CKR_OK;
}

// Makes the key in session key 2, then saves it into the slot; no key value is handled here. The
// handler is not entered in the map, as the session key is needed just for these calls.
CK_RV pkcs11_token_cryption_handler::generate_new_secret(CK_ULONG slot, CK_ULONG card_algorithm)
{
    device_base* dev = token ? token->get_token_handle() : nullptr;
    if (!dev)
        return CKR_DEVICE_REMOVED;
    auto& h = cipher_holders();
    auto it = h.find(token);
    if (it != h.end() && it->second != this)
        return CKR_OPERATION_ACTIVE;  // session key 2 is in use
    int count = 8;
    unsigned long algs[8];
    int bytes[8];
    int rc = Tavrik_GetSecretKeysInfo(dev, kSlotBase, &count, algs, bytes);
    if (rc == 0)
        rc = Tavrik_GenSessionKey(dev, session_key, card_algorithm);
    if (rc == 0)
        rc = Tavrik_SymSaveSessionKey(dev, session_key, (int)slot);
    return vq_card_rv(rc, VQ_CARD_KEY_USE);
}

CK_RV pkcs11_token_cryption_handler::generate_symmetric_key(pkcs11_object* object, const pkcs11_algo& algorithm)
{
    CK_ULONG slot = 0;
    CK_RV rv = get_secret_id(object, &slot);
    if (rv != CKR_OK)
        return rv;
    rv = generate_new_secret(slot, algorithm.get_algo());
    if (rv != CKR_OK)
        return rv;
    CK_ULONG len = algorithm.get_key_size();
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE t[] = {{CKA_VALUE_LEN, &len, sizeof len}, {CKA_LOCAL, &yes, 1}};
    return object->set_attribute(t, 2);
}

// Common start of both directions. The cipher init is not told the direction; the later encrypt or
// decrypt step chooses it. The handler enters the map only at the end, so a failed start by a
// handler that held nothing leaves the token free for others.
CK_RV pkcs11_token_cryption_handler::start(const pkcs11_algo& algorithm, const CK_BYTE* iv, CK_ULONG iv_len,
                                           pkcs11_object* key)
{
    if (!key)
        return CKR_KEY_HANDLE_INVALID;
    device_base* dev = token ? token->get_token_handle() : nullptr;
    if (!dev)
        return CKR_DEVICE_REMOVED;
    auto& h = cipher_holders();
    auto it = h.find(token);
    if (it != h.end() && it->second != this)
        return CKR_OPERATION_ACTIVE;
    block = algorithm.get_block_size();
    // Input left from an abandoned operation must not run into the new one.
    clear_stream();
    CK_ULONG card_algorithm = algorithm.get_algo();
    // A token key may have its value in storage but not yet in the object. Loading comes before
    // the branch below because that branch asks for CKA_VALUE again: a key that now has one is
    // sent to the card by value.
    if (key->is_token_object() && !key->has_attribute(CKA_VALUE)) {
        CK_RV rv = token->load_object_value(key);
        if (rv != CKR_OK)
            return rv;
    }
    CK_ULONG slot = 0;
    int rc;
    // A key that fails one of these tests, such as a local one without a usable index, goes to the
    // other branch, where its value is read. The generate call comes first and is the one given
    // the algorithm; the load names just the session key and slot.
    if (key->is_local() && !key->has_attribute(CKA_VALUE) && get_secret_id(key, &slot) == CKR_OK) {
        // Generated on the card: its value lives in the key slot.
        rc = Tavrik_GenSessionKey(dev, session_key, card_algorithm);
        if (rc == 0)
            rc = Tavrik_SymLoadSessionKey(dev, session_key, (int)slot);
    } else {
        unsigned char value[64];
        memset(value, 0, sizeof value);
        CK_ULONG len = 0;
        CK_RV rv = vq_read_value(key, CKA_VALUE, value, sizeof value, &len);
        if (rv != CKR_OK)
            return rv;
        // Each DES key byte carries a parity bit that has no effect on the cipher. A three-key
        // value is 24 bytes, so parity is set at offsets 0, 8 and 16 before the card gets it.
        if (card_algorithm == CARD_ALGO_DES3_3KEY_ECB || card_algorithm == CARD_ALGO_DES3_3KEY_CBC) {
            pkcs11_utility u;
            for (int part = 0; part < 3; ++part)
                u.DES_set_odd_parity(value + 8 * part);
        }
        rc = Tavrik_SetSessionKey(dev, kWrapKey, session_key, card_algorithm, value, (unsigned)len);
        zq_wipe(value, sizeof value);
    }
    if (rc == 0)
        rc = Tavrik_SymCryptInit(dev, session_key, (int)algorithm.get_padding_mode(), const_cast<CK_BYTE*>(iv),
                                 iv ? (int)iv_len : 0);
    if (rc == 0x6700)
        return CKR_MECHANISM_PARAM_INVALID;  // the card's IV rule
    CK_RV rv = vq_card_rv(rc, VQ_CARD_KEY_USE);
    if (rv != CKR_OK)
        return rv;
    h[token] = this;
    holds_cipher = true;
    return CKR_OK;
}

CK_RV pkcs11_token_cryption_handler::encrypt_init(const pkcs11_algo& algorithm, const CK_BYTE* iv, CK_ULONG iv_len,
                                                  pkcs11_object* key, CK_ULONG* out_value)
{
    if (out_value)
        *out_value = kPiece;
    return start(algorithm, iv, iv_len, key);
}

CK_RV pkcs11_token_cryption_handler::decrypt_init(const pkcs11_algo& algorithm, const CK_BYTE* iv, CK_ULONG iv_len,
                                                  pkcs11_object* key, CK_ULONG* out_value)
{
    if (out_value)
        *out_value = kPiece;
    return start(algorithm, iv, iv_len, key);
}

// Whole 1024-byte pieces count first; the remainder adds its whole blocks only if it is longer
// than one block. With 16-byte blocks, 40 bytes to encrypt send 32, and exactly 16 send none.
// Decryption sets one block aside before that: 48 bytes send 32, and 32 send none.
size_t pkcs11_token_cryption_handler::sendable(bool enc, size_t avail) const
{
    if (block == 0)
        return avail;  // no block: everything goes
    size_t d = avail;
    if (!enc) {
        if (avail < block)
            return 0;
        d = avail - block;  // one block always waits for the final step
    }
    size_t whole = d / kPiece * kPiece;
    size_t r = d - whole;
    if (r > block)
        whole += r / block * block;
    return whole;
}

// Worked out from the new input alone, with a block added for what is still buffered. With 16-byte
// blocks, 40 bytes give 48 for encryption and 56 for decryption.
CK_ULONG pkcs11_token_cryption_handler::update_length(bool encrypting, CK_ULONG n) const
{
    if (block == 0)
        return n;
    return encrypting ? n / block * block + block : n + block;
}

// Encryption may add up to a block of padding, so 16 buffered bytes ask for 32 with 16-byte
// blocks. Decryption asks for the buffered length, but for no less than one block.
CK_ULONG pkcs11_token_cryption_handler::final_length(bool encrypting) const
{
    size_t p = stream.size();
    if (block == 0)
        return (CK_ULONG)p;
    return (CK_ULONG)(encrypting ? p / block * block + block : (p > block ? p : block));
}

// Runs one card command. *produced is zeroed before anything can fail, which lets one_shot() add
// it to its total before looking at the result.
CK_RV pkcs11_token_cryption_handler::card_step(bool enc, bool final, const CK_BYTE* in, size_t n, CK_BYTE* out,
                                               size_t room, size_t* produced)
{
    *produced = 0;
    device_base* dev = token ? token->get_token_handle() : nullptr;
    if (!dev)
        return CKR_DEVICE_REMOVED;
    int len = room > (size_t)INT_MAX ? INT_MAX : (int)room;
    unsigned char* data = const_cast<unsigned char*>(in);
    int rc = enc ? (final ? Tavrik_SymEncryptFinal(dev, data, (int)n, out, &len)
                          : Tavrik_SymEncryptUpdate(dev, data, (int)n, out, &len))
                 : (final ? Tavrik_SymDecryptFinal(dev, data, (int)n, out, &len)
                          : Tavrik_SymDecryptUpdate(dev, data, (int)n, out, &len));
    CK_RV rv = cipher_result(rc, !enc && final);
    if (rv != CKR_OK)
        return rv;
    // Callers advance their output position by this length, so one outside the given room is
    // refused.
    if (len < 0 || (size_t)len > room)
        return CKR_DEVICE_ERROR;
    *produced = (size_t)len;
    return CKR_OK;
}

// Appends the input to the stream, sends what sendable() allows and keeps the rest. Sizes are
// settled before the append, so after a length query or CKR_BUFFER_TOO_SMALL the caller can repeat
// the call with the same input.
CK_RV pkcs11_token_cryption_handler::update(bool enc, const CK_BYTE* in, CK_ULONG n, CK_BYTE* out, CK_ULONG* out_len)
{
    if (!out_len || (n && !in))
        return CKR_ARGUMENTS_BAD;
    size_t send = sendable(enc, stream.size() + n);
    if (!out) {
        *out_len = update_length(enc, n);
        return CKR_OK;
    }
    if (*out_len < send) {
        *out_len = (CK_ULONG)send;
        return CKR_BUFFER_TOO_SMALL;
    }
    size_t room = *out_len;
    stream.insert(stream.end(), in, in + n);
    size_t sent = 0, made = 0;
    CK_RV rv = CKR_OK;
    while (sent < send) {
        size_t piece = send - sent < kPiece ? send - sent : kPiece;
        size_t got = 0;
        rv = card_step(enc, false, stream.data() + sent, piece, out + made, room - made, &got);
        if (rv != CKR_OK)
            break;
        sent += piece;
        made += got;
    }
    // Pieces the card has taken leave the stream even if a later one failed, so they are not sent
    // twice.
    if (sent) {
        zq_wipe(stream.data(), sent);
        stream.erase(stream.begin(), stream.begin() + (long)sent);
    }
    if (rv == CKR_OK)
        *out_len = (CK_ULONG)made;
    return rv;
}

// A length query or a short buffer returns before the card is called and leaves stream and cipher
// as they were. Once the card step has run, both are given up whatever its result, so a failed
// final needs a new init.
CK_RV pkcs11_token_cryption_handler::finish(bool enc, CK_BYTE* out, CK_ULONG* out_len)
{
    if (!out_len)
        return CKR_ARGUMENTS_BAD;
    CK_ULONG need = final_length(enc);
    CK_RV answer = CKR_OK;
    if (vq_size_answer(out, out_len, need, &answer))
        return answer;
    size_t got = 0;
    CK_RV rv = card_step(enc, true, stream.data(), stream.size(), out, *out_len, &got);
    clear_stream();
    if (rv == CKR_OK)
        *out_len = (CK_ULONG)got;
    release();
    return rv;
}

CK_RV pkcs11_token_cryption_handler::one_shot(bool enc, const CK_BYTE* in, CK_ULONG n, CK_BYTE* out, CK_ULONG* out_len)
{
    if (!out_len || (n && !in))
        return CKR_ARGUMENTS_BAD;
    CK_ULONG need = block == 0 ? n : enc ? n / block * block + block : n + block;
    CK_RV answer = CKR_OK;
    if (vq_size_answer(out, out_len, need, &answer))
        return answer;
    // Whole pieces as updates, the rest in the final; a decryption never
    // ends with an empty final.
    size_t last = n % kPiece;
    // For 2048 bytes, encryption sends two updates and an empty final, while decryption sends one
    // update and a final of 1024. For 1500 bytes both send one update and a final of 476.
    if (!enc && n && last == 0)
        last = kPiece;
    size_t head = n - last;
    size_t room = *out_len, made = 0, got = 0;
    CK_RV rv = CKR_OK;
    for (size_t off = 0; off < head && rv == CKR_OK; off += kPiece) {
        rv = card_step(enc, false, in + off, kPiece, out + made, room - made, &got);
        made += got;
    }
    if (rv == CKR_OK) {
        rv = card_step(enc, true, in + head, last, out + made, room - made, &got);
        made += got;
    }
    if (rv == CKR_OK)
        *out_len = (CK_ULONG)made;
    release();
    return rv;
}

CK_RV pkcs11_token_cryption_handler::encrypt_update(pkcs11_object*, const CK_BYTE* in, CK_ULONG n, CK_BYTE* out,
                                                    CK_ULONG* out_len)
{
    return update(true, in, n, out, out_len);
}
CK_RV pkcs11_token_cryption_handler::decrypt_update(pkcs11_object*, const CK_BYTE* in, CK_ULONG n, CK_BYTE* out,
                                                    CK_ULONG* out_len)
{
    return update(false, in, n, out, out_len);
}
CK_RV pkcs11_token_cryption_handler::encrypt_final(pkcs11_object*, CK_BYTE* out, CK_ULONG* out_len)
{
    return finish(true, out, out_len);
}
CK_RV pkcs11_token_cryption_handler::decrypt_final(pkcs11_object*, CK_BYTE* out, CK_ULONG* out_len)
{
    return finish(false, out, out_len);
}
CK_RV pkcs11_token_cryption_handler::encrypt(pkcs11_object*, const CK_BYTE* in, CK_ULONG n, CK_BYTE* out,
                                             CK_ULONG* out_len)
{
    return one_shot(true, in, n, out, out_len);
}
CK_RV pkcs11_token_cryption_handler::decrypt(pkcs11_object*, const CK_BYTE* in, CK_ULONG n, CK_BYTE* out,
                                             CK_ULONG* out_len)
{
    return one_shot(false, in, n, out, out_len);
}
CK_RV pkcs11_token_cryption_handler::wrap_key(pkcs11_object*, CK_BYTE*, CK_ULONG*)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// ---- context ----

pkcs11_dornave_symetric_ctx::pkcs11_dornave_symetric_ctx(const CK_MECHANISM* m, pkcs11_object* k, pkcs11_token* t)
    : pkcs11_key_ctx(m, k, t), handler(t)
{
    algorithm.init_from_P11_mech(m, k);
}

pkcs11_dornave_symetric_ctx::~pkcs11_dornave_symetric_ctx() { handler.release(); }

CK_RV pkcs11_dornave_symetric_ctx::init(bool enc)
{
    if (!key)
        return CKR_KEY_HANDLE_INVALID;
    if (key->get_class() != CKO_SECRET_KEY)
        return CKR_KEY_TYPE_INCONSISTENT;
    CK_ULONG iv_len = 0;
    const CK_BYTE* iv = static_cast<const CK_BYTE*>(get_mechanism_parameter(&iv_len));
    // A null IV of length 0 is passed on, and the card's answer decides whether the mode accepts
    // that.
    if (!iv && iv_len)
        return CKR_MECHANISM_PARAM_INVALID;
    CK_ULONG unused = 0;
    CK_RV rv = enc ? handler.encrypt_init(algorithm, iv, iv_len, key, &unused)
                   : handler.decrypt_init(algorithm, iv, iv_len, key, &unused);
    if (rv != CKR_OK)
        return rv;
    // Comes last, so the operation opens only once the card has the key and the cipher is started.
    return begin_op();
}

CK_RV pkcs11_dornave_symetric_ctx::encrypt_init() { return init(true); }
CK_RV pkcs11_dornave_symetric_ctx::decrypt_init() { return init(false); }

CK_RV pkcs11_dornave_symetric_ctx::encrypt_update(const CK_BYTE* in, CK_ULONG n, CK_BYTE* out, CK_ULONG* out_len)
{
    CK_RV rv = check_op();
    return rv != CKR_OK ? rv : handler.encrypt_update(key, in, n, out, out_len);
}
CK_RV pkcs11_dornave_symetric_ctx::decrypt_update(const CK_BYTE* in, CK_ULONG n, CK_BYTE* out, CK_ULONG* out_len)
{
    CK_RV rv = check_op();
    return rv != CKR_OK ? rv : handler.decrypt_update(key, in, n, out, out_len);
}
CK_RV pkcs11_dornave_symetric_ctx::encrypt_final(CK_BYTE* out, CK_ULONG* out_len)
{
    CK_RV rv = check_op();
    if (rv == CKR_OK)
        rv = handler.encrypt_final(key, out, out_len);
    // After a length query (out is null) or a short buffer the operation stays open for another
    // call; other results end it, failures included. decrypt_final() and the one-shot calls keep
    // the same rule.
    if (out && rv != CKR_BUFFER_TOO_SMALL)
        end_op();
    return rv;
}
CK_RV pkcs11_dornave_symetric_ctx::decrypt_final(CK_BYTE* out, CK_ULONG* out_len)
{
    CK_RV rv = check_op();
    if (rv == CKR_OK)
        rv = handler.decrypt_final(key, out, out_len);
    if (out && rv != CKR_BUFFER_TOO_SMALL)
        end_op();
    return rv;
}
CK_RV pkcs11_dornave_symetric_ctx::encrypt(const CK_BYTE* in, CK_ULONG n, CK_BYTE* out, CK_ULONG* out_len)
{
    CK_RV rv = check_op();
    if (rv == CKR_OK)
        rv = handler.encrypt(key, in, n, out, out_len);
    if (out && rv != CKR_BUFFER_TOO_SMALL)
        end_op();
    return rv;
}
CK_RV pkcs11_dornave_symetric_ctx::decrypt(const CK_BYTE* in, CK_ULONG n, CK_BYTE* out, CK_ULONG* out_len)
{
    CK_RV rv = check_op();
    if (rv == CKR_OK)
        rv = handler.decrypt(key, in, n, out, out_len);
    if (out && rv != CKR_BUFFER_TOO_SMALL)
        end_op();
    return rv;
}

CK_RV pkcs11_dornave_symetric_ctx::generate_key()
{
    if (!key)
        return CKR_ARGUMENTS_BAD;
    return handler.generate_symmetric_key(key, algorithm);
}

CK_RV pkcs11_dornave_symetric_ctx::wrap_key(pkcs11_object* key_to_wrap, CK_BYTE* out, CK_ULONG* out_len)
{
    if (!key_to_wrap || !out_len)
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = encrypt_init();
    if (rv != CKR_OK)
        return rv;
    if (!key_to_wrap->is_token_object()) {
        handler.release();
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    rv = vq_wrap_with(this, token, key_to_wrap, 0, true, out, out_len);
    // If vq_wrap_with() stops before a final step has run, the card is still held. After a
    // completed one this call does nothing.
    handler.release();
    return rv;
}

CK_RV pkcs11_dornave_symetric_ctx::unwrap_key(const CK_BYTE* wrapped, CK_ULONG wrapped_len, pkcs11_object* new_key)
{
    CK_RV rv = decrypt_init();
    if (rv != CKR_OK)
        return rv;
    rv = vq_unwrap_with(this, wrapped, wrapped_len, new_key);
    handler.release();
    return rv;
}

// Null can mean a null mechanism, a different mechanism or failed allocation; the caller cannot
// tell which.
pkcs11_key_ctx* make_token_symmetric_ctx(const CK_MECHANISM* m, pkcs11_object* key, pkcs11_token* token)
{
    if (!m || m->mechanism != CKM_GENERIC_SECRET_KEY_GEN)
        return nullptr;
    return new (std::nothrow) pkcs11_dornave_symetric_ctx(m, key, token);
}

VQ_REGISTER_KEY_CTX_FACTORY(FAMILY_TOKEN_SYMMETRIC, make_token_symmetric_ctx)
