/*
 * Copies the card parameters of a mechanism out of its table row and answers length questions from
 * the resulting block size. The length methods depend on a prior init call, because until a row
 * supplies a block size they return their input unchanged. The two padding functions share no
 * state with the class and work in place on a caller's buffer.
 */
#include "pkcs11/pkcs11_algo.h"

#include "pkcs11/pkcs11_mechanism.h"
#include "pkcs11/pkcs11_object.h"

CK_RV pkcs11_algo::init_from_P11_mech(const CK_MECHANISM* mechanism, const pkcs11_object* key)
{
    CK_ULONG len = 0;
    if (key && key->read_ulong(CKA_VALUE_LEN, &len))
        key_size = len;
    // Cleared first because a mechanism without a usable row returns before padding_mode is
    // written.
    padding_mode = 0;
    if (mechanism)
        init_from_international_mech(mechanism->mechanism);
    // Must follow the row lookup, which supplies block_size: with no readable key length, a
    // 16-byte block gives a key size of 16.
    if (key_size == 0)
        key_size = block_size;
    return CKR_OK;
}

void pkcs11_algo::init_from_international_mech(CK_MECHANISM_TYPE type)
{
    const CK_MECHANISM_ITEM* row = vq_mechanism_row(type);
    if (!row || row->algo.kind == KIND_NONE) {
        algo = 0;
        return;
    }
    const pkcs11_algo_facts& r = row->algo;
    algo = r.algo;
    if (r.block)
        block_size = r.block;
    if (r.hash)
        hash_val_size = r.hash;
    padding_mode = r.padding;
    algo_type = r.kind;
}

// With a 16-byte block, 15 gives 16 but 16 gives 32, since padding adds at least one byte.
CK_ULONG pkcs11_algo::get_padding_len(CK_ULONG n) const { return block_size ? block_size * (n / block_size + 1) : n; }

CK_ULONG pkcs11_algo::get_alignment_len(CK_ULONG n) const
{
    return block_size ? (n + block_size - 1) / block_size * block_size : n;
}

CK_ULONG pkcs11_algo::get_block_alignment_len(CK_ULONG n) const { return block_size ? n / block_size * block_size : n; }

CK_ULONG pkcs11_algo::get_key_size_by_type(CK_KEY_TYPE type)
{
    switch (type) {
    case CKK_DES: return 8;
    case CKK_DES3: return 24;
    default: return 16;
    }
}

int pkcs11_pkcs5_padding(CK_ULONG block, CK_BYTE* buffer, CK_ULONG length, CK_ULONG* padded_length)
{
    if (block == 0 || block > 255)
        return 1;
    // Block 8 and length 5 give 8, so three bytes of value 3 follow; length 8 gives 16 and eight
    // bytes of value 8.
    CK_ULONG padded = block * (length / block + 1);
    if (padded_length)
        *padded_length = padded;
    if (buffer) {
        CK_BYTE pad = static_cast<CK_BYTE>(padded - length);
        for (CK_ULONG i = length; i < padded; ++i)
            buffer[i] = pad;
    }
    return 0;
}

int pkcs11_pkcs5_unpadding(CK_ULONG block, CK_BYTE* buffer, CK_ULONG length, CK_ULONG* out_length)
{
    if (block == 0 || block > 255 || length % block != 0)
        return 1;
    if (!buffer || length == 0)
        return 2;
    CK_BYTE pad = buffer[length - 1];
    if (pad == 0 || pad > block)
        return 2;
    // Since pad <= block <= length, the index cannot run below zero. Bytes are zeroed as they are
    // checked, so a mismatch further in leaves the ones already passed at zero.
    for (CK_ULONG i = 0; i < pad; ++i) {
        CK_BYTE& b = buffer[length - 1 - i];
        if (b != pad)
            return 2;
        b = 0;
    }
    if (out_length)
        *out_length = length - pad;
    return 0;
}
