/*
 * Runs AES, DES and triple DES in ECB and CBC on the host for PKCS#11 keys, and generates, wraps
 * and unwraps keys. make_soft_block_ctx picks a context class from the mechanism. The init_key of
 * that class checks the mechanism, the IV and the key length, fills the cipher state st and gives
 * stream a table of block functions working on that state. Key generation goes through
 * vq_generate_secret; wrapping and unwrapping first initialise the context, then pass the bytes
 * through its own one-shot encrypt or decrypt. Local buffers that held key bytes are wiped on
 * success and on failure.
 */
#include "mechanism/soft_block_ctx.h"

#include <string.h>

#include <new>

#include "base/zq_wipe.h"
#include "mechanism/mech_util.h"
#include "pkcs11/pkcs11_object.h"
#include "pkcs11/pkcs11_token.h"

namespace {

// ---- block functions over the primitives ----

const int kPiece = 1 << 30;  // the primitives take int lengths

// ECB a block at a time and CBC in pieces, over the primitives of cipher p
// (p_encrypt, p_decrypt, p_cbc_*_update on p_cbc_state, its key in .p).
#define VQ_ECB_FUNCTIONS(p, block)                                                     \
    void p##_ecb_enc(void* s, const unsigned char* in, unsigned char* out, size_t len) \
    {                                                                                  \
        p##_state* k = &static_cast<p##_cbc_state*>(s)->p;                             \
        for (size_t i = 0; i < len; i += block)                                        \
            p##_encrypt(k, in + i, out + i);                                           \
    }                                                                                  \
    void p##_ecb_dec(void* s, const unsigned char* in, unsigned char* out, size_t len) \
    {                                                                                  \
        p##_state* k = &static_cast<p##_cbc_state*>(s)->p;                             \
        for (size_t i = 0; i < len; i += block)                                        \
            p##_decrypt(k, in + i, out + i);                                           \
    }
// The piece size 2^30 is a multiple of both 8 and 16, so a cut falls on a block boundary and the
// state carries the chain into the next piece. With len = 2^30 + 32 the loop makes two calls, one
// of 2^30 bytes and one of 32. The macro pastes p into the type, function and member names, so a
// new cipher must follow the same naming.
#define VQ_BLOCK_FUNCTIONS(p, block)                                                            \
    void p##_cbc_enc(void* s, const unsigned char* in, unsigned char* out, size_t len)          \
    {                                                                                           \
        for (size_t i = 0; i < len; i += kPiece)                                                \
            p##_cbc_encrypt_update(static_cast<p##_cbc_state*>(s), in + i, out + i,             \
                                   (int)(len - i < (size_t)kPiece ? len - i : (size_t)kPiece)); \
    }                                                                                           \
    void p##_cbc_dec(void* s, const unsigned char* in, unsigned char* out, size_t len)          \
    {                                                                                           \
        for (size_t i = 0; i < len; i += kPiece)                                                \
            p##_cbc_decrypt_update(static_cast<p##_cbc_state*>(s), in + i, out + i,             \
                                   (int)(len - i < (size_t)kPiece ? len - i : (size_t)kPiece)); \
    }                                                                                           \
    void p##_block_dec(void* s, const unsigned char* in, unsigned char* out)                    \
    {                                                                                           \
        p##_decrypt(&static_cast<p##_cbc_state*>(s)->p, in, out);                               \
    }                                                                                           \
    unsigned char* p##_chain(void* s) { return static_cast<p##_cbc_state*>(s)->chain; }

// AES takes just the CBC half from the macros; its ECB pair is written out below. DES and triple
// DES take both halves.
VQ_BLOCK_FUNCTIONS(aes, 16)
VQ_ECB_FUNCTIONS(des3, 8)
VQ_BLOCK_FUNCTIONS(des3, 8)
VQ_ECB_FUNCTIONS(des, 8)
VQ_BLOCK_FUNCTIONS(des, 8)

#undef VQ_ECB_FUNCTIONS
#undef VQ_BLOCK_FUNCTIONS

// AES ECB in one call over all the blocks: the processor's instructions take several at once.
void aes_ecb_enc(void* s, const unsigned char* in, unsigned char* out, size_t len)
{
    // The key schedule is the one inside the CBC state, so ECB and CBC contexts can share one
    // state type and one init call.
    aes_ecb_encrypt(&static_cast<aes_cbc_state*>(s)->aes, in, out, len);
}
void aes_ecb_dec(void* s, const unsigned char* in, unsigned char* out, size_t len)
{
    aes_ecb_decrypt(&static_cast<aes_cbc_state*>(s)->aes, in, out, len);
}

// Entries stand in the order bulk encrypt, bulk decrypt, single-block decrypt, chain access. An
// ECB table differs from its CBC table in the first two alone, since both work on the same state
// type.
const vq_block_cipher kAesEcb = {aes_ecb_enc, aes_ecb_dec, aes_block_dec, aes_chain};
const vq_block_cipher kAesCbc = {aes_cbc_enc, aes_cbc_dec, aes_block_dec, aes_chain};
const vq_block_cipher kDes3Ecb = {des3_ecb_enc, des3_ecb_dec, des3_block_dec, des3_chain};
const vq_block_cipher kDes3Cbc = {des3_cbc_enc, des3_cbc_dec, des3_block_dec, des3_chain};
const vq_block_cipher kDesEcb = {des_ecb_enc, des_ecb_dec, des_block_dec, des_chain};
const vq_block_cipher kDesCbc = {des_cbc_enc, des_cbc_dec, des_block_dec, des_chain};

// Mechanism of a family: 0 key generation, 1 ECB, 2 CBC, 3 CBC_PAD, -1 none.
int role(CK_MECHANISM_TYPE t, CK_MECHANISM_TYPE gen, CK_MECHANISM_TYPE ecb, CK_MECHANISM_TYPE cbc,
         CK_MECHANISM_TYPE pad)
{
    // The results are used in two ways: the factory accepts 0 and above, while init_key accepts
    // only 1 and above, because a key generation mechanism has a context but no cipher to set up.
    return t == gen ? 0 : t == ecb ? 1 : t == cbc ? 2 : t == pad ? 3 : -1;
}
int aes_role(CK_MECHANISM_TYPE t) { return role(t, CKM_AES_KEY_GEN, CKM_AES_ECB, CKM_AES_CBC, CKM_AES_CBC_PAD); }
int des3_role(CK_MECHANISM_TYPE t) { return role(t, CKM_DES3_KEY_GEN, CKM_DES3_ECB, CKM_DES3_CBC, CKM_DES3_CBC_PAD); }
int des_role(CK_MECHANISM_TYPE t) { return role(t, CKM_DES_KEY_GEN, CKM_DES_ECB, CKM_DES_CBC, CKM_DES_CBC_PAD); }

// Whatever is not 1 or 2 comes out as padded CBC, so callers must have turned away 0 and -1
// before.
vq_block_mode mode_of(int r) { return r == 1 ? VQ_ECB : r == 2 ? VQ_CBC : VQ_CBC_PAD; }

// The IV of a CBC mechanism: the parameter of one block, or none (zeros);
// a length without a pointer is no IV at all.
CK_RV iv_of(const pkcs11_key_ctx* ctx, CK_ULONG block, const unsigned char** iv)
{
    *iv = nullptr;
    CK_ULONG len = 0;
    // Four cases follow. No pointer and length 0 succeeds with iv left null; no pointer with a
    // length fails; a pointer with a length other than one block fails; a pointer with exactly one
    // block is passed on without a copy, so it is only good as long as the mechanism parameter.
    const void* param = ctx->get_mechanism_parameter(&len);
    if (!param)
        return len ? CKR_MECHANISM_PARAM_INVALID : CKR_OK;
    if (len != block)
        return CKR_MECHANISM_PARAM_INVALID;
    *iv = static_cast<const unsigned char*>(param);
    return CKR_OK;
}

// CKA_VALUE of the operation's key, loaded from the card first when needed.
CK_RV read_key(pkcs11_token* token, pkcs11_object* key, unsigned char* buf, CK_ULONG size, CK_ULONG* len)
{
    if (!key)
        return CKR_KEY_HANDLE_INVALID;
    // Only a token object whose value is not yet in memory costs a card access; a session object,
    // or a value loaded earlier, goes straight to the read.
    if (token && key->is_token_object() && !key->has_attribute(CKA_VALUE)) {
        CK_RV rv = token->load_object_value(key);
        if (rv != CKR_OK)
            return rv;
    }
    return vq_read_value(key, CKA_VALUE, buf, size, len);
}

}  // namespace

// ---- shared pieces ----

CK_RV vq_generate_secret(pkcs11_token* token, pkcs11_object* object, CK_ULONG default_len, CK_ULONG min_len,
                         CK_ULONG max_len, const CK_ULONG* sizes, int size_count)
{
    if (!object)
        return CKR_ARGUMENTS_BAD;
    CK_ULONG len = 0;
    // A CKA_VALUE_LEN that is present but cannot be read as a number is an error of its own, so
    // that a malformed template does not quietly get the default length.
    if (!object->read_ulong(CKA_VALUE_LEN, &len)) {
        if (object->has_attribute(CKA_VALUE_LEN))
            return CKR_ATTRIBUTE_VALUE_INVALID;
        // A default of 0 makes the attribute compulsory. AES passes 0 because three lengths are
        // possible; triple DES passes 24 and DES passes 8.
        if (!default_len)
            return CKR_ATTRIBUTE_TYPE_INVALID;
        len = default_len;
    }
    if (len < min_len || len > max_len)
        return CKR_KEY_SIZE_RANGE;
    // The range alone is too coarse for some ciphers: an AES length of 20 lies within 16 to 32 but
    // is not in the list 16, 24, 32 and is refused here.
    if (sizes) {
        bool listed = false;
        for (int i = 0; i < size_count; ++i)
            listed |= sizes[i] == len;
        if (!listed)
            return CKR_KEY_SIZE_RANGE;
    }
    if (!token)
        return CKR_DEVICE_REMOVED;
    // This buffer bounds what a caller may pass as max_len: the range check above is all that
    // keeps len within 256 bytes. The callers here go up to 32.
    unsigned char value[256];
    CK_RV rv = token->generate_random(value, len);
    if (rv == CKR_OK)
        rv = object->set_attribute(CKA_VALUE, value, len);
    // Wiped whatever the result, since random bytes may already be in the buffer when storing them
    // fails.
    zq_wipe(value, sizeof value);
    return rv;
}

CK_RV vq_wrap_with(pkcs11_key_ctx* ctx, pkcs11_token* token, pkcs11_object* key_to_wrap, CK_ULONG block, bool padded,
                   CK_BYTE* out, CK_ULONG* out_len)
{
    if (!key_to_wrap || !out_len)
        return CKR_ARGUMENTS_BAD;
    // The value must be in memory before the length query below, which would otherwise find no
    // CKA_VALUE on a key still held by the card.
    if (token && key_to_wrap->is_token_object() && !key_to_wrap->has_attribute(CKA_VALUE)) {
        CK_RV rv = token->load_object_value(key_to_wrap);
        if (rv != CKR_OK)
            return rv;
    }
    CK_ULONG len = 0;
    // First pass with a null buffer, for the length only; the second pass below fetches the bytes
    // into a buffer of that size.
    if (key_to_wrap->get_attribute2(CKA_VALUE, nullptr, &len) != CKR_OK)
        return CKR_ATTRIBUTE_TYPE_INVALID;
    // Without padding the value must fill whole blocks: with a block of 16, a 20-byte value leaves
    // 4 over and is refused, while a padded mode takes it. An empty value is refused in either
    // case, and a block of 0 turns the multiple check off.
    if (!len || (!padded && block && len % block))
        return CKR_KEY_SIZE_RANGE;
    unsigned char* value = new (std::nothrow) unsigned char[len];
    if (!value)
        return CKR_HOST_MEMORY;
    CK_ULONG got = len;
    CK_RV rv = key_to_wrap->get_attribute2(CKA_VALUE, value, &got);
    // Encrypts the length the second read reported. The output buffer and its length go to encrypt
    // as they came, so its rules on them apply here too.
    if (rv == CKR_OK)
        rv = ctx->encrypt(value, got, out, out_len);
    // The whole allocation is wiped, by its allocated length and not by got, before it goes back
    // to the heap.
    zq_wipe(value, len);
    delete[] value;
    return rv;
}

CK_RV vq_unwrap_with(pkcs11_key_ctx* ctx, const CK_BYTE* wrapped, CK_ULONG wrapped_len, pkcs11_object* new_key)
{
    if (!new_key || (wrapped_len && !wrapped))
        return CKR_ARGUMENTS_BAD;
    // Told apart from a missing pointer: an empty wrapped key is a length error, not a bad
    // argument.
    if (!wrapped_len)
        return CKR_WRAPPED_KEY_LEN_RANGE;
    // Room for a block more than the input: some contexts ask for it.
    CK_ULONG room = wrapped_len + 32;
    unsigned char* plain = new (std::nothrow) unsigned char[room];
    if (!plain)
        return CKR_HOST_MEMORY;
    // The class decides below what the plain bytes become: the raw value of a secret key or the
    // encoding of an RSA private key.
    CK_OBJECT_CLASS cls = new_key->get_class();
    CK_ULONG len = room;
    CK_RV rv = ctx->decrypt(wrapped, wrapped_len, plain, &len);
    // To the caller of an unwrap the bad input is the wrapped key, so the data errors of
    // decryption are renamed. Other codes, such as a missing key, pass through unchanged.
    if (rv == CKR_ENCRYPTED_DATA_INVALID || rv == CKR_DATA_LEN_RANGE || rv == CKR_ENCRYPTED_DATA_LEN_RANGE)
        rv = CKR_WRAPPED_KEY_INVALID;
    if (rv == CKR_OK) {
        if (cls == CKO_SECRET_KEY) {
            // Trimming drops filler that an unpadded mode cannot tell from key bytes: with 32
            // bytes deciphered and a CKA_VALUE_LEN of 24, the first 24 are stored.
            CK_ULONG want = 0;
            if (new_key->read_ulong(CKA_VALUE_LEN, &want) && want && want <= len)
                len = want;
            rv = new_key->set_attribute(CKA_VALUE, plain, len);
        } else if (cls == CKO_PRIVATE_KEY) {
            // The deciphered bytes are parsed and spread over the attributes of the new object, so
            // no CKA_VALUE is set here.
            rv = pkcs11_key_ctx::pk_ctx_to_rsa_pri_blob(plain, len, new_key);
        } else {
            rv = CKR_WRAPPING_KEY_TYPE_INCONSISTENT;
        }
    }
    // Covers the full room and not just len, because decryption may have written padding or a
    // partial result beyond the final length.
    zq_wipe(plain, room);
    delete[] plain;
    return rv;
}

// ---- the three contexts ----

// AES

pkcs11_soft_aes_ctx::pkcs11_soft_aes_ctx(const CK_MECHANISM* m, pkcs11_object* k, pkcs11_token* t)
    : pkcs11_soft_stream_ctx(m, k, t)
{
    zq_wipe(&st, sizeof st);  // the library's memset: an inlined one is slow on a state this size
}

pkcs11_soft_aes_ctx::~pkcs11_soft_aes_ctx() { zq_wipe(&st, sizeof st); }

CK_RV pkcs11_soft_aes_ctx::init_key(pkcs11_object* key_object)
{
    // Rejects both a foreign mechanism (-1) and key generation (0), which leaves ECB, CBC and
    // padded CBC.
    int r = aes_role(get_mechansim_type());
    if (r <= 0)
        return CKR_MECHANISM_INVALID;
    const unsigned char* iv = nullptr;
    // ECB has no chaining, so its mechanism parameter is not looked at and iv stays null.
    CK_RV rv = r == 1 ? CKR_OK : iv_of(this, 16, &iv);
    if (rv != CKR_OK)
        return rv;
    unsigned char value[256];
    CK_ULONG len = 0;
    rv = read_key(token, key_object, value, sizeof value, &len);
    // The length is checked before the key setup, which receives a bit count and no other limit:
    // 16 bytes become 128 bits, 32 become 256.
    if (rv == CKR_OK && len != 16 && len != 24 && len != 32)
        rv = CKR_KEY_SIZE_RANGE;
    if (rv == CKR_OK) {
        aes_cbc_crypt_init(&st, value, (int)len * 8, iv);  // clears the state first
        // ECB and CBC differ in the function table, padded and plain CBC only in the mode. The
        // stream works on st, so this must come after the state has been filled.
        stream.setup(r == 1 ? &kAesEcb : &kAesCbc, &st, 16, mode_of(r));
    }
    zq_wipe(value, sizeof value);
    return rv;
}

CK_RV pkcs11_soft_aes_ctx::generate_key()
{
    if (aes_role(get_mechansim_type()) != 0)
        return CKR_MECHANISM_INVALID;
    // No default length is passed on, so an AES template without CKA_VALUE_LEN fails with
    // CKR_ATTRIBUTE_TYPE_INVALID.
    static const CK_ULONG sizes[] = {16, 24, 32};
    return vq_generate_secret(token, key, 0, 16, 32, sizes, 3);
}

CK_RV pkcs11_soft_aes_ctx::wrap_key(pkcs11_object* key_to_wrap, CK_BYTE* out, CK_ULONG* out_len)
{
    if (!key_to_wrap)
        return CKR_ARGUMENTS_BAD;
    // Checked before encrypt_init, so a refused private key leaves the context as it was.
    if (key_to_wrap->get_class() == CKO_PRIVATE_KEY)
        return CKR_FUNCTION_NOT_SUPPORTED;
    // vq_wrap_with expects an initialised context, and stream.padded() is asked only after this
    // has succeeded.
    CK_RV rv = encrypt_init();
    if (rv != CKR_OK)
        return rv;
    return vq_wrap_with(this, token, key_to_wrap, 16, stream.padded(), out, out_len);
}

CK_RV pkcs11_soft_aes_ctx::unwrap_key(const CK_BYTE* wrapped, CK_ULONG wrapped_len, pkcs11_object* new_key)
{
    // Decryption is initialised anew for each unwrap; its error comes back before the new object
    // is touched.
    CK_RV rv = decrypt_init();
    if (rv != CKR_OK)
        return rv;
    return vq_unwrap_with(this, wrapped, wrapped_len, new_key);
}

// Triple DES

pkcs11_soft_des3_ctx::pkcs11_soft_des3_ctx(const CK_MECHANISM* m, pkcs11_object* k, pkcs11_token* t)
    : pkcs11_soft_stream_ctx(m, k, t)
{
    memset(&st, 0, sizeof st);
}

pkcs11_soft_des3_ctx::~pkcs11_soft_des3_ctx() { zq_wipe(&st, sizeof st); }

CK_RV pkcs11_soft_des3_ctx::init_key(pkcs11_object* key_object)
{
    int r = des3_role(get_mechansim_type());
    if (r <= 0)
        return CKR_MECHANISM_INVALID;
    const unsigned char* iv = nullptr;
    CK_RV rv = r == 1 ? CKR_OK : iv_of(this, 8, &iv);
    if (rv != CKR_OK)
        return rv;
    unsigned char value[256];
    CK_ULONG len = 0;
    rv = read_key(token, key_object, value, sizeof value, &len);
    // Sixteen bytes are a two-key triple DES key and 24 a three-key one; a single DES key of 8 is
    // refused.
    if (rv == CKR_OK && len != 16 && len != 24)
        rv = CKR_KEY_SIZE_RANGE;
    if (rv == CKR_OK) {
        // The setup below gets no length, so it must find 24 bytes. For a 16-byte key, bytes 0 to
        // 7 are repeated at 16 to 23; this stays within the 256-byte buffer.
        if (len == 16)
            memcpy(value + 16, value, 8);  // two keys: K3 = K1
        // Clears the schedule and chain of an earlier key before the new ones are written.
        zq_wipe(&st, sizeof st);
        des3_cbc_crypt_init(&st, value, iv);
        stream.setup(r == 1 ? &kDes3Ecb : &kDes3Cbc, &st, 8, mode_of(r));
    }
    zq_wipe(value, sizeof value);
    return rv;
}

CK_RV pkcs11_soft_des3_ctx::generate_key()
{
    if (des3_role(get_mechansim_type()) != 0)
        return CKR_MECHANISM_INVALID;
    static const CK_ULONG sizes[] = {16, 24};
    // The template may ask for 16 or 24 bytes; with no length given, the three-key size of 24 is
    // generated.
    return vq_generate_secret(token, key, 24, 16, 24, sizes, 2);
}

CK_RV pkcs11_soft_des3_ctx::wrap_key(pkcs11_object* key_to_wrap, CK_BYTE* out, CK_ULONG* out_len)
{
    CK_RV rv = encrypt_init();
    if (rv != CKR_OK)
        return rv;
    // The block of 8 means that an unpadded wrap takes values in multiples of 8, so 24 bytes pass
    // here although they would fail with the AES block of 16.
    return vq_wrap_with(this, token, key_to_wrap, 8, stream.padded(), out, out_len);
}

CK_RV pkcs11_soft_des3_ctx::unwrap_key(const CK_BYTE* wrapped, CK_ULONG wrapped_len, pkcs11_object* new_key)
{
    CK_RV rv = decrypt_init();
    if (rv != CKR_OK)
        return rv;
    return vq_unwrap_with(this, wrapped, wrapped_len, new_key);
}

// DES

pkcs11_soft_des_ctx::pkcs11_soft_des_ctx(const CK_MECHANISM* m, pkcs11_object* k, pkcs11_token* t)
    : pkcs11_soft_stream_ctx(m, k, t)
{
    memset(&st, 0, sizeof st);
}

pkcs11_soft_des_ctx::~pkcs11_soft_des_ctx() { zq_wipe(&st, sizeof st); }

CK_RV pkcs11_soft_des_ctx::init_key(pkcs11_object* key_object)
{
    int r = des_role(get_mechansim_type());
    if (r <= 0)
        return CKR_MECHANISM_INVALID;
    const unsigned char* iv = nullptr;
    CK_RV rv = r == 1 ? CKR_OK : iv_of(this, 8, &iv);
    if (rv != CKR_OK)
        return rv;
    unsigned char value[256];
    CK_ULONG len = 0;
    rv = read_key(token, key_object, value, sizeof value, &len);
    // A DES key is exactly 8 bytes, parity bits included, so there is no range to allow.
    if (rv == CKR_OK && len != 8)
        rv = CKR_KEY_SIZE_RANGE;
    if (rv == CKR_OK) {
        zq_wipe(&st, sizeof st);
        des_cbc_crypt_init(&st, value, iv);
        stream.setup(r == 1 ? &kDesEcb : &kDesCbc, &st, 8, mode_of(r));
    }
    zq_wipe(value, sizeof value);
    return rv;
}

CK_RV pkcs11_soft_des_ctx::generate_key()
{
    if (des_role(get_mechansim_type()) != 0)
        return CKR_MECHANISM_INVALID;
    // Minimum, maximum and default are all 8, so no size list is needed: a template either omits
    // the length or must say 8.
    return vq_generate_secret(token, key, 8, 8, 8, nullptr, 0);
}

pkcs11_key_ctx* make_soft_block_ctx(const CK_MECHANISM* m, pkcs11_object* key, pkcs11_token* token)
{
    if (!m)
        return nullptr;
    // Zero counts as a match here, so that key generation mechanisms get a context as well. The
    // families have distinct mechanism numbers, so the order of the tests does not matter.
    if (aes_role(m->mechanism) >= 0)
        return new (std::nothrow) pkcs11_soft_aes_ctx(m, key, token);
    if (des3_role(m->mechanism) >= 0)
        return new (std::nothrow) pkcs11_soft_des3_ctx(m, key, token);
    if (des_role(m->mechanism) >= 0)
        return new (std::nothrow) pkcs11_soft_des_ctx(m, key, token);
    // Null means a mechanism of another family, a missing mechanism or no memory; the result does
    // not tell these apart.
    return nullptr;
}

VQ_REGISTER_KEY_CTX_FACTORY(FAMILY_SOFT_BLOCK, make_soft_block_ctx)
