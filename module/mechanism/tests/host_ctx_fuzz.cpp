// Fuzz target of the host cipher, digest and HMAC contexts: a mechanism, a
// key length, a parameter and a sequence of updates, finals, one-shots and
// length queries with output buffers of exactly the size given (so that a
// write past them is caught), on data and ciphertexts from the input.
// Whatever succeeds in parts must equal the one-shot of a fresh context.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include "mechanism/soft_block_ctx.h"
#include "mechanism/soft_hash_ctx.h"
#include "mechanism/soft_rc_ctx.h"
#include "pkcs11/pkcs11_object.h"

namespace {

// One input byte modulo the table's 19 entries picks the mechanism, so byte 20 gives entry 1,
// CKM_AES_CBC. Reordering or inserting rows changes what a stored input means. A digest or MAC
// added here must also join the flags in the fuzz function, or it is driven as a cipher.
const CK_MECHANISM_TYPE kMechs[] = {
    CKM_AES_ECB,  CKM_AES_CBC,      CKM_AES_CBC_PAD, CKM_DES_ECB,  CKM_DES_CBC,     CKM_DES_CBC_PAD, CKM_DES3_ECB,
    CKM_DES3_CBC, CKM_DES3_CBC_PAD, CKM_RC2_ECB,     CKM_RC2_CBC,  CKM_RC2_CBC_PAD, CKM_RC4,         CKM_SHA256,
    CKM_SHA224,   CKM_SHA512_256,   CKM_SHA256_HMAC, CKM_MD5_HMAC, CKM_AES_KEY_GEN,
};

// Consumes the input from front to back and stays inside it: byte() gives 0 at the end, and take()
// hands out fewer bytes than asked.
struct reader {
    const uint8_t* p;
    size_t n;
    uint8_t byte()
    {
        if (!n)
            return 0;
        --n;
        return *p++;
    }
    size_t take(size_t want, const uint8_t** out)
    {
        // With want 40 and 3 bytes left this returns 3; callers copy that many and leave their own
        // fill in the rest.
        size_t k = want < n ? want : n;
        *out = p;
        p += k;
        n -= k;
        return k;
    }
};

pkcs11_key_ctx* maker_for(const CK_MECHANISM* m, pkcs11_object* key)
{
    // The first maker with a non-null result wins, so a maker must return null for a mechanism
    // that is not its own. The caller owns the context.
    pkcs11_key_ctx* c = make_soft_block_ctx(m, key, nullptr);
    if (!c)
        c = make_soft_rc_ctx(m, key, nullptr);
    if (!c)
        c = make_soft_hash_ctx(m, key, nullptr);
    return c;
}

// Calls op with an output of exactly `room` bytes on the heap; null room
// pointer when asked. Copies what was written into out.
template <class F>
CK_RV with_room(bool null_out, CK_ULONG room, std::vector<uint8_t>& out, F op)
{
    // Carries the room into op and the produced or needed length back out.
    CK_ULONG len = room;
    if (null_out)
        return op(nullptr, &len);
    // malloc(0) may return null, which op would take for a length query; len still says 0.
    uint8_t* buf = static_cast<uint8_t*>(malloc(room ? room : 1));
    CK_RV rv = op(buf, &len);
    if (rv == CKR_OK) {
        // Must come before the copy, which would otherwise read past buf.
        if (len > room)
            abort();  // reported more than it had
        // Appending joins the outputs of successive updates and the final in order.
        out.insert(out.end(), buf, buf + len);
    }
    free(buf);
    return rv;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    reader r{data, size};
    CK_MECHANISM_TYPE type = kMechs[r.byte() % (sizeof kMechs / sizeof kMechs[0])];
    bool enc = r.byte() & 1;
    size_t key_len = r.byte() % 40;
    const uint8_t* key_bytes = nullptr;
    // Key bytes the input does not supply stay 0x11, so the key keeps its chosen length, 0 to 39.
    std::vector<uint8_t> key(key_len, 0x11);
    size_t got = r.take(key_len, &key_bytes);
    if (got)
        memcpy(key.data(), key_bytes, got);
    size_t param_len = r.byte() % 24;
    std::vector<uint8_t> param(param_len, 0);
    const uint8_t* pb = nullptr;
    got = r.take(param_len, &pb);
    if (got)
        memcpy(param.data(), pb, got);

    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_VALUE, key.data(), key.size()}};
    pkcs11_object* k = pkcs11_object::create_object(t, 2);
    if (!k)
        return 0;
    // Holds the key while two contexts come and go; destroy_object at the end is its counterpart.
    k->add_reference();
    CK_MECHANISM m = {type, param_len ? param.data() : nullptr, param_len};
    bool digest = type == CKM_SHA256 || type == CKM_SHA224 || type == CKM_SHA512_256;
    bool mac = type == CKM_SHA256_HMAC || type == CKM_MD5_HMAC;

    std::unique_ptr<pkcs11_key_ctx> ctx(maker_for(&m, k));
    // The direction bit counts for ciphers alone; digests and MACs have one init each.
    CK_RV rv = digest ? ctx->digest_init() : mac ? ctx->sign_init() : enc ? ctx->encrypt_init() : ctx->decrypt_init();
    std::vector<uint8_t> fed, out;
    bool ok = rv == CKR_OK, done = false;
    // Each round takes at least one byte from r, so the loop ends.
    while (ok && !done && r.n) {
        uint8_t op = r.byte();
        // Bit 0x80 turns the count into 16-byte units: 5 means 5 or 80 bytes, 255 at most 4080.
        // Bits 0x30 together ask for a null output, and the low two bits choose the call.
        size_t len = (size_t)r.byte() * ((op & 0x80) ? 16 : 1);
        CK_ULONG room = (CK_ULONG)r.byte();
        if (op & 0x40)
            room += 1024;
        bool null_out = (op & 0x30) == 0x30;
        std::vector<uint8_t> in(len, 0);
        const uint8_t* src = nullptr;
        got = r.take(len, &src);
        if (got)
            memcpy(in.data(), src, got);
        switch (op & 3) {
        case 0:  // update
            if (digest)
                rv = ctx->digest_update(in.data(), len);
            else if (mac)
                rv = ctx->sign_update(in.data(), len);
            else
                rv = with_room(null_out, room, out, [&](CK_BYTE* o, CK_ULONG* l) {
                    return enc ? ctx->encrypt_update(in.data(), len, o, l) : ctx->decrypt_update(in.data(), len, o, l);
                });
            // A length query or a short buffer takes nothing.
            if (rv == CKR_OK && (digest || mac || !null_out))
                fed.insert(fed.end(), in.begin(), in.end());
            // A short buffer leaves the operation usable, so the sequence goes on; other errors
            // end it without a comparison.
            if (rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL)
                ok = false;
            break;
        case 1:  // final
            rv = with_room(null_out, room, out, [&](CK_BYTE* o, CK_ULONG* l) {
                return digest ? ctx->digest_final(o, l)
                       : mac  ? ctx->sign_final(o, l)
                       : enc  ? ctx->encrypt_final(o, l)
                              : ctx->decrypt_final(o, l);
            });
            if (rv == CKR_OK && !null_out)
                done = true;
            else if (rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL)
                ok = false;
            break;
        default:  // one-shot, only at the start
            // The operation's bytes are already consumed here, so skipping it just moves on to the
            // next one.
            if (!fed.empty() || !out.empty())
                break;
            rv = with_room(null_out, room, out, [&](CK_BYTE* o, CK_ULONG* l) {
                return digest ? ctx->digest(in.data(), len, o, l)
                       : mac  ? ctx->sign(in.data(), len, o, l)
                       : enc  ? ctx->encrypt(in.data(), len, o, l)
                              : ctx->decrypt(in.data(), len, o, l);
            });
            if (rv == CKR_OK && !null_out) {
                fed = in;
                done = true;
            } else if (rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL) {
                ok = false;
            }
            break;
        }
    }
    if (ok && done) {
        // The same input in one call of a fresh context gives the same output.
        std::unique_ptr<pkcs11_key_ctx> again(maker_for(&m, k));
        CK_RV r2 = digest ? again->digest_init()
                   : mac  ? again->sign_init()
                   : enc  ? again->encrypt_init()
                          : again->decrypt_init();
        std::vector<uint8_t> one;
        if (r2 == CKR_OK)
            r2 = with_room(false, (CK_ULONG)fed.size() + 64, one, [&](CK_BYTE* o, CK_ULONG* l) {
                return digest ? again->digest(fed.data(), fed.size(), o, l)
                       : mac  ? again->sign(fed.data(), fed.size(), o, l)
                       : enc  ? again->encrypt(fed.data(), fed.size(), o, l)
                              : again->decrypt(fed.data(), fed.size(), o, l);
            });
        // A failure counts as a mismatch too: input accepted in parts must be accepted whole.
        if (r2 != CKR_OK || one != out)
            abort();
    }
    // The context goes before the key it was made with.
    ctx.reset();
    pkcs11_object::destroy_object(k);
    return 0;
}
