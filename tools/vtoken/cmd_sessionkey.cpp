// Session keys and the cipher engine (CLA 0x80): key agreement (12), random
// keys (13), keys from a value (14), destroy (15), information (17), save
// (18) and load (19), wrapped import (61) and export (62), cipher init (63),
// encrypt update/final (64/65), decrypt update/final (66/67).
//
// Session-key slots are volatile (a reset clears them); saved keys live in
// the secret-key records of the card state. Keys are wrapped with RFC 3394
// AES key wrap; the cipher engine runs AES and triple DES in ECB and CBC,
// with PKCS#7 padding when the init's P1 is 1. All with OpenSSL.
//
// Algorithm id 0 is the card's generic secret: generated keys are 32 random
// bytes, imported ones 16, 24 or 32 bytes, and the cipher engine runs such a
// key as AES in CTR mode (the init must carry a 16-byte counter block; data
// of any length, output as long as the input, no padding).
#include <openssl/core_names.h>
#include <openssl/param_build.h>

#include <memory>

#include "card_keys.h"

using namespace vtoken;
using namespace vtoken::keys;

namespace {

// Each handler checks P1, P2 and the data length, then works on the card session's key slots, in
// most cases the one that P2 names. Agreement, random generation, a given value, unwrapping and
// loading fill a slot; information, saving, export and cipher init read one. Two jobs span several
// commands and keep their state in session extensions. Key agreement leaves an ephemeral key under
// "sk.ephemeral" for its second step, and cipher init leaves a CipherOp under "sk.cipher" that the
// update and final commands then share. A handler that needs such state answers
// kConditionsNotSatisfied when it is absent.
constexpr uint16_t kRefDataNotFound = 0x6A88;
constexpr uint32_t kAlgP521 = 0x40001011;
constexpr uint32_t kAlgSha512 = 0x40000015;
// A peer point takes 144 bytes: a 4-byte bit count, X and Y in 68-byte fields, and 4 closing bytes
// (4 + 68 + 68 + 4).
constexpr size_t kBlob = 144;
constexpr size_t kField = 68;
// A 521-bit coordinate needs 66 bytes, so it sits at the end of its 68-byte field behind two zero
// bytes.
constexpr size_t kCoord = 66;
constexpr uint32_t kGenericSecret = 0;
constexpr size_t kGenericSecretSize = 32;

// These are the three AES key lengths, the same ones cipher_for accepts for a generic secret, so a
// key that passes here can also be used by the cipher engine.
bool generic_size_ok(size_t n) { return n == 16 || n == 24 || n == 32; }

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Holds the card's own key pair between the two kas steps. The second step moves the key out, so
// it serves one derivation.
struct Ephemeral {
    Pkey key;
};

// Builds a public-only P-521 key from an uncompressed point (04, X, Y). The result is null when
// OpenSSL does not accept the point.
Pkey peer_key(const Bytes& point)
{
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "P-521", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    // The builder holds only references to the pushed values until this call copies them, so
    // `point` has to stay alive up to here.
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* key = nullptr;
    bool ok = ctx && params && EVP_PKEY_fromdata_init(ctx) > 0 &&
              EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) > 0;
    // The free functions accept null, so success and failure share one cleanup path.
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    if (!ok) {
        EVP_PKEY_free(key);
        return nullptr;
    }
    return Pkey(key);
}

// Runs in two steps chosen by P1. Step 0 makes an ephemeral pair and returns its public point;
// step 1 takes the peer's point, derives the shared secret and stores a key in slot P2. Step 1
// data is three 4-byte ids (curve, hash, key algorithm), 0 to 512 bytes of fixed info, then the
// 144-byte point.
Response kas(Card& card, const Command& c)
{
    const Bytes& d = c.data;
    Session& s = card.session();
    if (c.p1 == 0) {
        if (c.p2 != 0)
            return Response(sw::kIncorrectP1P2);
        if (d.size() != 5)
            return Response(sw::kWrongLength);
        if (be32(d.data()) != kAlgP521)
            return Response(sw::kWrongData);
        EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521");
        if (!k)
            return Response(sw::kUnknown);
        // The session owns the key from here on, and `k` stays valid as a plain pointer below.
        // Repeating step 0 frees the earlier pair.
        s.ext<Ephemeral>("sk.ephemeral").key.reset(k);
        // The uncompressed point is 133 bytes: the 04 prefix and two 66-byte coordinates. The
        // prefix is left out of the reply.
        Bytes pt(1 + 2 * kCoord);
        size_t len = 0;
        if (!EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, pt.data(), pt.size(), &len) ||
            len != pt.size())
            return Response(sw::kUnknown);
        // The reply is 148 bytes: curve id, bit count 521 as 00 00 02 09, X and Y each with two
        // leading zeros, and four zero bytes.
        Bytes out;
        put_be32(out, kAlgP521);
        put_be32(out, 521);
        out.insert(out.end(), kField - kCoord, 0);
        out.insert(out.end(), pt.begin() + 1, pt.begin() + 1 + kCoord);
        out.insert(out.end(), kField - kCoord, 0);
        out.insert(out.end(), pt.begin() + 1 + kCoord, pt.end());
        out.insert(out.end(), 4, 0);
        return Response(out, sw::kOk);
    }
    if (c.p1 != 1)
        return Response(sw::kIncorrectP1P2);
    // The minimum of 156 bytes must be tested first, because the unsigned subtraction after it
    // would wrap on shorter data. The longest accepted command is 668 bytes.
    if (d.size() < 12 + kBlob || d.size() - 12 - kBlob > 512)
        return Response(sw::kWrongLength);
    if (be32(d.data()) != kAlgP521 || be32(d.data() + 4) != kAlgSha512)
        return Response(sw::kWrongData);
    uint32_t sym = be32(d.data() + 8);
    size_t k = sym_key_size(sym);
    if (k == 0)
        return Response(sw::kWrongData);
    if (!s.has_ext("sk.ephemeral"))
        return Response(sw::kConditionsNotSatisfied);
    // The pair leaves the session before the point is examined, so any failure from here on needs
    // a new step 0. The length and id errors above leave it in place.
    Pkey own = std::move(s.ext<Ephemeral>("sk.ephemeral").key);
    s.drop_ext("sk.ephemeral");
    if (!own)
        return Response(sw::kConditionsNotSatisfied);
    // What remains between the ids and the point is the fixed info: 200 bytes of data leave 200 -
    // 12 - 144 = 44.
    size_t fixed = d.size() - 12 - kBlob;
    const uint8_t* blob = d.data() + 12 + fixed;
    // 521 is 0x0209, and the count is accepted in little-endian (09 02 00 00) or big-endian (00 00
    // 02 09) order.
    bool bits_ok = (blob[0] == 0x09 && blob[1] == 0x02 && !blob[2] && !blob[3]) ||
                   (!blob[0] && !blob[1] && blob[2] == 0x02 && blob[3] == 0x09);
    if (!bits_ok)
        return Response(sw::kWrongData);
    // Rebuilds 04, X, Y from the last 66 bytes of each field: X from blob offset 6, Y from offset
    // 74.
    Bytes point{0x04};
    point.insert(point.end(), blob + 4 + (kField - kCoord), blob + 4 + kField);
    point.insert(point.end(), blob + 4 + kField + (kField - kCoord), blob + 4 + 2 * kField);
    Pkey peer = peer_key(point);
    if (!peer)
        return Response(sw::kWrongData);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr);
    Secret z{Bytes(kCoord)};
    size_t zl = kCoord;
    // The last argument of set_peer_ex asks OpenSSL to validate the peer key. `zl` goes in as the
    // buffer size and comes back as the secret's length, which must be the full 66 bytes.
    bool ok = ctx && EVP_PKEY_derive_init(ctx) > 0 && EVP_PKEY_derive_set_peer_ex(ctx, peer.get(), 1) > 0 &&
              EVP_PKEY_derive(ctx, z.b.data(), &zl) > 0 && zl == kCoord;
    EVP_PKEY_CTX_free(ctx);
    if (!ok)
        return Response(sw::kWrongData);
    // One round of a counter-based hash derivation: SHA-512 over the counter 00000001, the shared
    // secret and the fixed info. The first `k` of the 64 output bytes become the key.
    Secret in(Bytes{0, 0, 0, 1});
    in.b.insert(in.b.end(), z.b.begin(), z.b.end());
    in.b.insert(in.b.end(), d.begin() + 12, d.begin() + 12 + long(fixed));
    Secret out{Bytes(64)};
    unsigned int ol = 0;
    if (!EVP_Digest(in.b.data(), in.b.size(), out.b.data(), &ol, EVP_sha512(), nullptr))
        return Response(sw::kUnknown);
    // The slot is touched only after the derivation succeeded, so a failed agreement leaves an
    // existing key there unchanged.
    SessionKey& slot = session_keys(card).slots[c.p2];
    slot.alg = sym;
    slot.value = Secret(Bytes(out.b.begin(), out.b.begin() + long(k)));
    return Response(sw::kOk);
}

Response gen_key(Card& card, const Command& c)
{
    if (c.p1 != 0)
        return Response(sw::kIncorrectP1P2);
    if (c.data.size() != 4)
        return Response(sw::kWrongLength);
    uint32_t alg = be32(c.data.data());
    // Id 0 implies no length of its own, so it gets the fixed 32 bytes; for other ids the
    // algorithm decides, and 0 means it is not supported.
    size_t k = alg == kGenericSecret ? kGenericSecretSize : sym_key_size(alg);
    if (k == 0)
        return Response(sw::kWrongData);
    SessionKey& slot = session_keys(card).slots[c.p2];
    slot.alg = alg;
    slot.value = Secret(random_bytes(k));
    return Response(sw::kOk);
}

Response create_key(Card& card, const Command& c)
{
    if (c.p1 != 0)
        return Response(sw::kIncorrectP1P2);
    if (c.data.size() < 4)
        return Response(sw::kWrongLength);
    uint32_t alg = be32(c.data.data());
    size_t k = sym_key_size(alg);
    if (k == 0)
        return Response(sw::kWrongData);
    // The value must fill the data exactly: a 16-byte key makes 20 bytes with its id.
    if (c.data.size() != 4 + k)
        return Response(sw::kWrongLength);
    SessionKey& slot = session_keys(card).slots[c.p2];
    slot.alg = alg;
    slot.value = Secret(Bytes(c.data.begin() + 4, c.data.end()));
    return Response(sw::kOk);
}

Response destroy_key(Card& card, const Command& c)
{
    if (!c.data.empty())
        return Response(sw::kWrongLength);
    auto& slots = session_keys(card).slots;
    // P1 1 with P2 0 empties all slots and succeeds even if there were none. P1 1 with another P2
    // falls through to the P1 check and is refused.
    if (c.p1 == 1 && c.p2 == 0) {
        slots.clear();
        return Response(sw::kOk);
    }
    if (c.p1 != 0)
        return Response(sw::kIncorrectP1P2);
    // erase returns the number of entries removed, so 0 means the slot was not in use.
    if (!slots.erase(c.p2))
        return Response(kRefDataNotFound);
    return Response(sw::kOk);
}

// Reply: algorithm id and the key length.
Response key_info(Card& card, const Command& c)
{
    if (!c.data.empty())
        return Response(sw::kWrongLength);
    SessionKey* k = session_key(card, c.p2);
    if (!k)
        return Response(kRefDataNotFound);
    Bytes out;
    put_be32(out, k->alg);
    out.push_back(uint8_t(k->value.b.size()));
    return Response(out, sw::kOk);
}

// 18 number slot: keeps the session key in secret-key record `number`.
Response save_key(Card& card, const Command& c)
{
    if (!c.data.empty())
        return Response(sw::kWrongLength);
    SessionKey* k = session_key(card, c.p2);
    if (!k)
        return Response(kRefDataNotFound);
    Key* rec = find_secret_key(card, c.p1);
    if (!rec) {
        rec = &card.state().keys[folder_id(current_folder(card), c.p1)];
        set_prop_uint(rec->props, "kind", 0x84, 1);
        set_prop_uint(rec->props, "ac1", ac::kUser, 1);
        set_prop_uint(rec->props, "ac2", ac::kUser, 1);
    }
    require_access(card.session(), uint8_t(prop_uint(rec->props, "ac2", ac::kAlways)));
    rec->type = k->alg;
    rec->value = k->value.b;
    // load_key accepts only records with this mark and reports others as not found.
    set_prop_uint(rec->props, "saved", 1, 1);
    return Response(sw::kOk);
}

// Copies a saved record back into slot P2. The record stays, so it can be loaded again; ac1 guards
// this direction, ac2 guards saving.
Response load_key(Card& card, const Command& c)
{
    if (!c.data.empty())
        return Response(sw::kWrongLength);
    Key* rec = find_secret_key(card, c.p1);
    if (!rec || !prop_uint(rec->props, "saved", 0))
        return Response(kRefDataNotFound);
    require_access(card.session(), uint8_t(prop_uint(rec->props, "ac1", ac::kAlways)));
    SessionKey& slot = session_keys(card).slots[c.p2];
    slot.alg = rec->type;
    slot.value = Secret(rec->value);
    return Response(sw::kOk);
}

// 61 wrap slot: algorithm, the key wrapped under slot `wrap`.
Response sym_import(Card& card, const Command& c)
{
    if (c.data.size() < 4)
        return Response(sw::kWrongLength);
    SessionKey* w = session_key(card, c.p1);
    if (!w)
        return Response(kRefDataNotFound);
    uint32_t alg = be32(c.data.data());
    size_t k = sym_key_size(alg);
    // A generic secret has no length tied to its id, so it passes here and is judged by its
    // unwrapped size below.
    if (k == 0 && alg != kGenericSecret)
        return Response(sw::kWrongData);
    Secret plain;
    // RFC 3394 adds 8 bytes and an integrity check: a 32-byte key arrives as 40 bytes, and a wrong
    // wrapping key makes the unwrap fail.
    if (!aes_key_wrap(false, w->value.b, Bytes(c.data.begin() + 4, c.data.end()), plain.b))
        return Response(sw::kWrongData);
    if (alg == kGenericSecret ? !generic_size_ok(plain.b.size()) : plain.b.size() != k)
        return Response(sw::kWrongData);
    // `w` is no longer needed here, so P1 and P2 may name the same slot; the imported key then
    // replaces the wrapping key.
    SessionKey& slot = session_keys(card).slots[c.p2];
    slot.alg = alg;
    slot.value = plain;
    return Response(sw::kOk);
}

// Wraps slot P2 under slot P1. The reply has the layout sym_import reads, algorithm id then
// wrapped key, so a 24-byte key gives 4 + 32 = 36 bytes.
Response sym_export(Card& card, const Command& c)
{
    if (!c.data.empty())
        return Response(sw::kWrongLength);
    SessionKey* w = session_key(card, c.p1);
    SessionKey* k = session_key(card, c.p2);
    if (!w || !k)
        return Response(kRefDataNotFound);
    Bytes wrapped;
    if (!aes_key_wrap(true, w->value.b, k->value.b, wrapped))
        return Response(sw::kConditionsNotSatisfied);
    Bytes out;
    put_be32(out, k->alg);
    out.insert(out.end(), wrapped.begin(), wrapped.end());
    return Response(out, sw::kOk);
}

// The running cipher operation.
struct CipherOp {
    struct CtxFree {
        void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
    };
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx;
    // A copy of the slot's key, so replacing or destroying the slot after init does not disturb
    // the operation.
    Secret key;
    // Empty for ECB, which uses no IV.
    Bytes iv;
    const EVP_CIPHER* cipher = nullptr;
    bool padding = false;
    int direction = -1;  // -1 not started, 1 encrypt, 0 decrypt
};

// Returns null for an algorithm the engine cannot run. Only the generic secret is chosen by key
// length; the other ids fix both key size and mode, and `key_size` is ignored for them.
const EVP_CIPHER* cipher_for(uint32_t alg, size_t key_size)
{
    if (alg == kGenericSecret)
        return key_size == 16   ? EVP_aes_128_ctr()
               : key_size == 24 ? EVP_aes_192_ctr()
               : key_size == 32 ? EVP_aes_256_ctr()
                                : nullptr;
    switch (alg) {
    case 0x40002000: return EVP_aes_128_ecb();
    case 0x40002001: return EVP_aes_128_cbc();
    case 0x40002010: return EVP_aes_192_ecb();
    case 0x40002011: return EVP_aes_192_cbc();
    case 0x40002020: return EVP_aes_256_ecb();
    case 0x40002021: return EVP_aes_256_cbc();
    // The "ede" ciphers take two-key triple DES (16 bytes), the "ede3" ones three-key (24 bytes).
    case 0x40002110: return EVP_des_ede_ecb();
    case 0x40002111: return EVP_des_ede_cbc();
    case 0x40002120: return EVP_des_ede3_ecb();
    case 0x40002121: return EVP_des_ede3_cbc();
    default: return nullptr;
    }
}

Response crypt_init(Card& card, const Command& c)
{
    if (c.p1 > 1)
        return Response(sw::kIncorrectP1P2);
    SessionKey* k = session_key(card, c.p2);
    if (!k)
        return Response(kRefDataNotFound);
    const EVP_CIPHER* ci = cipher_for(k->alg, k->value.b.size());
    if (!ci)
        return Response(sw::kConditionsNotSatisfied);
    // This is 0 for ECB, 8 for triple-DES CBC, and 16 for AES CBC and CTR, where it is the counter
    // block.
    size_t ivlen = size_t(EVP_CIPHER_get_iv_length(ci));
    if (ivlen && c.data.size() != ivlen)
        return Response(sw::kWrongLength);
    // A new init takes over the same extension, so it abandons an operation still in progress.
    CipherOp& op = card.session().ext<CipherOp>("sk.cipher");
    op.ctx.reset();
    op.key = k->value;
    op.iv = ivlen ? c.data : Bytes();
    op.cipher = ci;
    op.padding = c.p1 == 1;
    // Init does not know whether encryption or decryption follows, so the context is created by
    // the first data command.
    op.direction = -1;
    return Response(sw::kOk);
}

// Shared body of the four data commands. Output is returned as OpenSSL releases it, so an update
// can give fewer bytes than it received, or none, while a block is incomplete.
Response crypt_step(Card& card, const Command& c, bool encrypt, bool final)
{
    Session& s = card.session();
    if (!s.has_ext("sk.cipher"))
        return Response(sw::kConditionsNotSatisfied);
    CipherOp& op = s.ext<CipherOp>("sk.cipher");
    if (!op.cipher)
        return Response(sw::kConditionsNotSatisfied);
    // The first data command fixes the direction. A later one in the other direction is refused,
    // but the operation stays usable.
    if (op.direction == -1) {
        op.ctx.reset(EVP_CIPHER_CTX_new());
        if (!op.ctx ||
            !EVP_CipherInit_ex(op.ctx.get(), op.cipher, nullptr, op.key.b.data(),
                               op.iv.empty() ? nullptr : op.iv.data(), encrypt ? 1 : 0) ||
            !EVP_CIPHER_CTX_set_padding(op.ctx.get(), op.padding ? 1 : 0))
            return Response(sw::kUnknown);
        op.direction = encrypt ? 1 : 0;
    } else if (op.direction != (encrypt ? 1 : 0)) {
        return Response(sw::kConditionsNotSatisfied);
    }
    // Update can add part of a held-back block and final one more block, at most 16 bytes each.
    // Encrypting 16 bytes with padding gives 32, well within the 48 reserved.
    Bytes out(c.data.size() + 32);
    int n1 = 0, n2 = 0;
    bool ok = EVP_CipherUpdate(op.ctx.get(), out.data(), &n1, c.data.data(), int(c.data.size())) == 1;
    // Final fails on bad padding, or on an incomplete block when ECB or CBC runs without padding.
    if (ok && final)
        ok = EVP_CipherFinal_ex(op.ctx.get(), out.data() + n1, &n2) == 1;
    // This destroys the object behind `op`, so nothing after it may use that reference. After a
    // failure a new init is needed.
    if (final || !ok)
        s.drop_ext("sk.cipher");
    if (!ok) {
        // A failed decryption may already have written plaintext here.
        wipe(out);
        return Response(sw::kWrongData);
    }
    out.resize(size_t(n1 + n2));
    return Response(out, sw::kOk);
}

}  // namespace

VTOKEN_COMMANDS(cmd_sessionkey)
{
    registry.add(0x80, 0x12, "SessionKeyKAS", kas);
    registry.add(0x80, 0x13, "GenSessionKey", gen_key);
    registry.add(0x80, 0x14, "CreateSessionKey", create_key);
    registry.add(0x80, 0x15, "DestroySessionKey", destroy_key);
    registry.add(0x80, 0x17, "GetSessionInfo", key_info);
    registry.add(0x80, 0x18, "SaveSession", save_key);
    registry.add(0x80, 0x19, "LoadSession", load_key);
    registry.add(0x80, 0x61, "SymImportSessionKey", sym_import);
    registry.add(0x80, 0x62, "SymExportSessionKey", sym_export);
    registry.add(0x80, 0x63, "SymCryptInit", crypt_init);
    // The two flags passed to crypt_step are `encrypt` and `final`.
    registry.add(0x80, 0x64, "SymEncryptUpdate",
                 [](Card& card, const Command& c) { return crypt_step(card, c, true, false); });
    registry.add(0x80, 0x65, "SymEncryptFinal",
                 [](Card& card, const Command& c) { return crypt_step(card, c, true, true); });
    registry.add(0x80, 0x66, "SymDecryptUpdate",
                 [](Card& card, const Command& c) { return crypt_step(card, c, false, false); });
    registry.add(0x80, 0x67, "SymDecryptFinal",
                 [](Card& card, const Command& c) { return crypt_step(card, c, false, true); });
}
