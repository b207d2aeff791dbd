/*
 * Runs RC2 and RC4 on the host through OpenSSL. For RC2, init_key reads the key object, expands
 * the schedule into st and points the inherited stream at one of two callback tables; the
 * inherited steps then drive those callbacks, which get st back as an untyped pointer. RC4 has no
 * blocks to collect, so its context checks, runs and closes the operation itself, with crypt doing
 * the work for both directions. The factory at the end picks the class from the mechanism, and key
 * generation goes through the same two classes.
 */
#include "mechanism/soft_rc_ctx.h"

#include <string.h>

#include <new>

#include "base/zq_wipe.h"
#include "mechanism/mech_util.h"
#include "mechanism/soft_block_ctx.h"
#include "pkcs11/pkcs11_object.h"

namespace {

// The length must be a multiple of 8: the loop steps by whole blocks, so a length of 12 would run
// a second block and touch bytes 12 to 15.
void rc2_ecb_enc(void* s, const unsigned char* in, unsigned char* out, size_t len)
{
    RC2_KEY* k = &static_cast<vq_rc2_state*>(s)->schedule;
    for (size_t i = 0; i < len; i += 8)
        RC2_ecb_encrypt(in + i, out + i, k, RC2_ENCRYPT);
}
void rc2_ecb_dec(void* s, const unsigned char* in, unsigned char* out, size_t len)
{
    RC2_KEY* k = &static_cast<vq_rc2_state*>(s)->schedule;
    for (size_t i = 0; i < len; i += 8)
        RC2_ecb_encrypt(in + i, out + i, k, RC2_DECRYPT);
}
void rc2_cbc_enc(void* s, const unsigned char* in, unsigned char* out, size_t len)
{
    vq_rc2_state* st = static_cast<vq_rc2_state*>(s);
    // OpenSSL writes the last cipher block back into chain, so the next call carries on where this
    // one stopped.
    RC2_cbc_encrypt(in, out, (long)len, &st->schedule, st->chain, RC2_ENCRYPT);
}
void rc2_cbc_dec(void* s, const unsigned char* in, unsigned char* out, size_t len)
{
    vq_rc2_state* st = static_cast<vq_rc2_state*>(s);
    RC2_cbc_encrypt(in, out, (long)len, &st->schedule, st->chain, RC2_DECRYPT);
}
// Decrypts one block without reading or changing the chain, which is why both tables can share it.
void rc2_block_dec(void* s, const unsigned char* in, unsigned char* out)
{
    RC2_ecb_encrypt(in, out, &static_cast<vq_rc2_state*>(s)->schedule, RC2_DECRYPT);
}
unsigned char* rc2_chain(void* s) { return static_cast<vq_rc2_state*>(s)->chain; }

// The entries are positional and must follow the field order of vq_block_cipher. Both tables
// expect the state pointer to be a vq_rc2_state.
const vq_block_cipher kRc2Ecb = {rc2_ecb_enc, rc2_ecb_dec, rc2_block_dec, rc2_chain};
const vq_block_cipher kRc2Cbc = {rc2_cbc_enc, rc2_cbc_dec, rc2_block_dec, rc2_chain};

// Effective key bits of a vq_rc2_params or vq_rc2_cbc_params: their low 32 bits, at most 1024.
int effective_bits(CK_ULONG v)
{
    // The cap also makes the narrowing to int lossless: 0x100000080 gives 128 and 5000 gives 1024.
    // Zero passes through, and RC2_set_key takes it as 1024 bits.
    v &= 0xFFFFFFFFUL;
    return v > 1024 ? 1024 : (int)v;
}

}  // namespace

// ---- RC2 ----

pkcs11_soft_rc2_ctx::pkcs11_soft_rc2_ctx(const CK_MECHANISM* m, pkcs11_object* k, pkcs11_token* t)
    : pkcs11_soft_stream_ctx(m, k, t)
{
    memset(&st, 0, sizeof st);
}

// Runs before the inherited stream is destroyed, so the stream must not touch its cipher state
// during its own destruction.
pkcs11_soft_rc2_ctx::~pkcs11_soft_rc2_ctx() { zq_wipe(&st, sizeof st); }

// Checks the mechanism and its parameter before the key, so a wrong parameter is reported even
// when there is no key. Calling it again rekeys from scratch and restarts the chain from the IV.
CK_RV pkcs11_soft_rc2_ctx::init_key(pkcs11_object* key_object)
{
    CK_ULONG parameter_len = 0;
    const void* parameter = get_mechanism_parameter(&parameter_len);
    int bits = 0;
    const unsigned char* iv = nullptr;
    vq_block_mode mode;
    switch (get_mechansim_type()) {
    case CKM_RC2_ECB:
        mode = VQ_ECB;
        // The parameter is optional for ECB; without one, bits stays 0 and OpenSSL uses its
        // maximum of 1024 effective bits.
        if (parameter) {
            if (parameter_len != sizeof(vq_rc2_params))
                return CKR_MECHANISM_PARAM_INVALID;
            bits = effective_bits(*static_cast<const vq_rc2_params*>(parameter));
        }
        break;
    case CKM_RC2_CBC:
    case CKM_RC2_CBC_PAD:
        mode = get_mechansim_type() == CKM_RC2_CBC ? VQ_CBC : VQ_CBC_PAD;
        // CBC cannot do without the parameter, since it carries the IV as well as the key bits.
        if (!parameter || parameter_len != sizeof(vq_rc2_cbc_params))
            return CKR_MECHANISM_PARAM_INVALID;
        {
            const vq_rc2_cbc_params* p = static_cast<const vq_rc2_cbc_params*>(parameter);
            bits = effective_bits(p->ulEffectiveBits);
            iv = p->iv;
        }
        break;
    // The key generation mechanism ends here too, so a context made for it cannot start encryption
    // or decryption.
    default: return CKR_MECHANISM_INVALID;
    }
    if (!key_object)
        return CKR_KEY_HANDLE_INVALID;
    // Larger than the longest RC2 key, so a value of 129 to 256 bytes can be read and then refused
    // as a wrong key size.
    unsigned char value[256];
    CK_ULONG len = 0;
    CK_RV rv = vq_read_value(key_object, CKA_VALUE, value, sizeof value, &len);
    if (rv == CKR_OK && (len < 1 || len > 128))
        rv = CKR_KEY_SIZE_RANGE;
    // From here on errors stay in rv instead of returning at once, so that every path reaches the
    // wipe of the key copy below.
    if (rv == CKR_OK) {
        // Clears the old schedule and chain first; in ECB mode nothing else sets the chain, so it
        // stays zero.
        zq_wipe(&st, sizeof st);
        RC2_set_key(&st.schedule, (int)len, value, bits);
        if (iv)
            memcpy(st.chain, iv, 8);
        // The stream is given the address of st, so st has to stay in place for as long as the
        // stream is used.
        stream.setup(mode == VQ_ECB ? &kRc2Ecb : &kRc2Cbc, &st, 8, mode);
    }
    zq_wipe(value, sizeof value);
    return rv;
}

CK_RV pkcs11_soft_rc2_ctx::generate_key()
{
    if (get_mechansim_type() != CKM_RC2_KEY_GEN)
        return CKR_MECHANISM_INVALID;
    // 1 and 128 are the same limits in bytes that init_key puts on a key value.
    return vq_generate_secret(token, key, 0, 1, 128, nullptr, 0);
}

// ---- RC4 ----

pkcs11_soft_rc4_ctx::pkcs11_soft_rc4_ctx(const CK_MECHANISM* m, pkcs11_object* k, pkcs11_token* t)
    : pkcs11_key_ctx(m, k, t)
{
    memset(&st, 0, sizeof st);
}

pkcs11_soft_rc4_ctx::~pkcs11_soft_rc4_ctx() { zq_wipe(&st, sizeof st); }

// RC4_set_key also resets the keystream position, so each init starts again at the first keystream
// byte.
CK_RV pkcs11_soft_rc4_ctx::init_key(pkcs11_object* key_object)
{
    if (get_mechansim_type() != CKM_RC4)
        return CKR_MECHANISM_INVALID;
    if (!key_object)
        return CKR_KEY_HANDLE_INVALID;
    unsigned char value[256];
    CK_ULONG len = 0;
    CK_RV rv = vq_read_value(key_object, CKA_VALUE, value, sizeof value, &len);
    if (rv == CKR_OK && len < 1)
        rv = CKR_KEY_SIZE_RANGE;
    if (rv == CKR_OK) {
        zq_wipe(&st, sizeof st);
        RC4_set_key(&st, (int)len, value);
    }
    zq_wipe(value, sizeof value);
    return rv;
}

CK_RV pkcs11_soft_rc4_ctx::encrypt_init()
{
    // The operation is opened only after the key is set up; a failed init does not reach begin_op.
    CK_RV rv = init_key(key);
    return rv != CKR_OK ? rv : begin_op();
}
// Same as encrypt_init, because RC4 XORs the same keystream in both directions.
CK_RV pkcs11_soft_rc4_ctx::decrypt_init()
{
    CK_RV rv = init_key(key);
    return rv != CKR_OK ? rv : begin_op();
}

// Output is as long as input. Each byte handled moves the keystream in st forward, so the pieces
// of a message must come in order and exactly once.
CK_RV pkcs11_soft_rc4_ctx::crypt(const CK_BYTE* in, CK_ULONG n, CK_BYTE* out, CK_ULONG* out_len)
{
    if (!out_len || (n && !in))
        return CKR_ARGUMENTS_BAD;
    CK_RV answer = CKR_OK;
    // When this helper gives the answer, the call ends before the keystream moves, so the caller
    // can repeat it with the same input.
    if (vq_size_answer(out, out_len, n, &answer))
        return answer;
    // With n equal to 0, in may be null, so the cipher is not called.
    if (n)
        RC4(&st, n, in, out);
    *out_len = n;
    return CKR_OK;
}

CK_RV pkcs11_soft_rc4_ctx::encrypt_update(const CK_BYTE* in, CK_ULONG n, CK_BYTE* out, CK_ULONG* out_len)
{
    CK_RV rv = check_op();
    return rv != CKR_OK ? rv : crypt(in, n, out, out_len);
}
CK_RV pkcs11_soft_rc4_ctx::decrypt_update(const CK_BYTE* in, CK_ULONG n, CK_BYTE* out, CK_ULONG* out_len)
{
    CK_RV rv = check_op();
    return rv != CKR_OK ? rv : crypt(in, n, out, out_len);
}
// RC4 holds no bytes back, so the final length is 0. The out pointer is never written; it only
// tells a size query, which leaves the operation open, from the real call.
CK_RV pkcs11_soft_rc4_ctx::encrypt_final(CK_BYTE* out, CK_ULONG* out_len)
{
    if (!out_len)
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = check_op();
    if (rv != CKR_OK)
        return rv;
    *out_len = 0;
    if (out)
        end_op();
    return CKR_OK;
}
CK_RV pkcs11_soft_rc4_ctx::decrypt_final(CK_BYTE* out, CK_ULONG* out_len)
{
    if (!out_len)
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = check_op();
    if (rv != CKR_OK)
        return rv;
    *out_len = 0;
    if (out)
        end_op();
    return CKR_OK;
}
CK_RV pkcs11_soft_rc4_ctx::encrypt(const CK_BYTE* in, CK_ULONG n, CK_BYTE* out, CK_ULONG* out_len)
{
    CK_RV rv = check_op();
    if (rv == CKR_OK)
        rv = crypt(in, n, out, out_len);
    // A null out was only a size query, so the operation stays open for the call that fetches the
    // data.
    if (rv == CKR_OK && out)
        end_op();
    return rv;
}
CK_RV pkcs11_soft_rc4_ctx::decrypt(const CK_BYTE* in, CK_ULONG n, CK_BYTE* out, CK_ULONG* out_len)
{
    CK_RV rv = check_op();
    if (rv == CKR_OK)
        rv = crypt(in, n, out, out_len);
    if (rv == CKR_OK && out)
        end_op();
    return rv;
}
CK_RV pkcs11_soft_rc4_ctx::generate_key()
{
    if (get_mechansim_type() != CKM_RC4_KEY_GEN)
        return CKR_MECHANISM_INVALID;
    return vq_generate_secret(token, key, 0, 1, 256, nullptr, 0);
}

// A null result can mean no mechanism, one of another family, or no memory, since the allocation
// does not throw.
pkcs11_key_ctx* make_soft_rc_ctx(const CK_MECHANISM* m, pkcs11_object* key, pkcs11_token* token)
{
    if (!m)
        return nullptr;
    switch (m->mechanism) {
    case CKM_RC2_KEY_GEN:
    case CKM_RC2_ECB:
    case CKM_RC2_CBC:
    case CKM_RC2_CBC_PAD: return new (std::nothrow) pkcs11_soft_rc2_ctx(m, key, token);
    case CKM_RC4_KEY_GEN:
    case CKM_RC4: return new (std::nothrow) pkcs11_soft_rc4_ctx(m, key, token);
    default: return nullptr;
    }
}

VQ_REGISTER_KEY_CTX_FACTORY(FAMILY_SOFT_RC, make_soft_rc_ctx)
