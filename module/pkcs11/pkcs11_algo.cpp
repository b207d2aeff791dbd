#include "pkcs11/pkcs11_algo.h"

#include "card/card_algo_id.h"
#include "pkcs11/pkcs11_object.h"

namespace {

struct algo_row {
    CK_MECHANISM_TYPE type;
    CK_ULONG algo;
    CK_ULONG block;
    CK_ULONG hash;
    CK_ULONG padding;
    CK_ULONG kind;
};

const algo_row kRows[] = {
    {CKM_MD5_RSA_PKCS, CARD_ALGO_MD5, 0, 16, 0, 2},
    {CKM_MD5, CARD_ALGO_MD5, 0, 16, 0, 2},
    {CKM_MD5_KEY_DERIVATION, CARD_ALGO_MD5, 0, 16, 0, 2},
    {CKM_SHA1_RSA_PKCS, CARD_ALGO_SHA1, 0, 20, 0, 3},
    {CKM_SHA1_RSA_X9_31, CARD_ALGO_SHA1, 0, 20, 0, 3},
    {CKM_SHA_1, CARD_ALGO_SHA1, 0, 20, 0, 3},
    {CKM_SHA1_KEY_DERIVATION, CARD_ALGO_SHA1, 0, 20, 0, 3},
    {CKM_ECDSA_SHA1, CARD_ALGO_SHA1, 0, 20, 0, 3},
    {CKM_RSA_PKCS_PSS, CARD_ALGO_SHA1, 0, 20, 0, 2},
    {CKM_SHA1_RSA_PKCS_PSS, CARD_ALGO_SHA1, 0, 20, 0, 2},
    {CKM_SHA224_RSA_PKCS, CARD_ALGO_SHA224, 0, 28, 0, 3},
    {CKM_SHA224, CARD_ALGO_SHA224, 0, 28, 0, 3},
    {CKM_SHA224_RSA_PKCS_PSS, CARD_ALGO_SHA224, 0, 28, 0, 2},
    {CKM_SHA256_RSA_PKCS, CARD_ALGO_SHA256, 0, 32, 0, 3},
    {CKM_SHA256, CARD_ALGO_SHA256, 0, 32, 0, 3},
    {CKM_SHA256_KEY_DERIVATION, CARD_ALGO_SHA256, 0, 32, 0, 3},
    {CKM_ECDSA_SHA256, CARD_ALGO_SHA256, 0, 32, 0, 3},
    {CKM_SHA256_RSA_PKCS_PSS, CARD_ALGO_SHA256, 0, 32, 0, 2},
    {CKM_SHA384_RSA_PKCS, CARD_ALGO_SHA384, 0, 48, 0, 3},
    {CKM_SHA384, CARD_ALGO_SHA384, 0, 48, 0, 3},
    {CKM_SHA384_KEY_DERIVATION, CARD_ALGO_SHA384, 0, 48, 0, 3},
    {CKM_ECDSA_SHA384, CARD_ALGO_SHA384, 0, 48, 0, 3},
    {CKM_SHA384_RSA_PKCS_PSS, CARD_ALGO_SHA384, 0, 48, 0, 2},
    {CKM_SHA512_RSA_PKCS, CARD_ALGO_SHA512, 0, 64, 0, 3},
    {CKM_SHA512, CARD_ALGO_SHA512, 0, 64, 0, 3},
    {CKM_SHA512_KEY_DERIVATION, CARD_ALGO_SHA512, 0, 64, 0, 3},
    {CKM_ECDSA_SHA512, CARD_ALGO_SHA512, 0, 64, 0, 3},
    {CKM_SHA512_RSA_PKCS_PSS, CARD_ALGO_SHA512, 0, 64, 0, 2},
    {CKM_SHA512_224, CARD_ALGO_SHA512_224, 0, 28, 0, 3},
    {CKM_SHA512_256, CARD_ALGO_SHA512_256, 0, 32, 0, 3},
    {CKM_DES_KEY_GEN, CARD_ALGO_DES_ECB, 8, 0, 0, 1},
    {CKM_DES_ECB, CARD_ALGO_DES_ECB, 8, 0, 0, 1},
    {CKM_DES_CBC, CARD_ALGO_DES_ECB, 8, 0, 0, 1},
    {CKM_DES_CBC_PAD, CARD_ALGO_DES_ECB, 8, 0, 1, 1},
    {CKM_DES3_KEY_GEN, CARD_ALGO_DES3_3KEY_ECB, 8, 0, 0, 1},
    {CKM_DES3_ECB, CARD_ALGO_DES3_3KEY_ECB, 8, 0, 0, 1},
    {CKM_DES3_CBC, CARD_ALGO_DES3_3KEY_CBC, 8, 0, 0, 1},
    {CKM_DES3_CBC_PAD, CARD_ALGO_DES3_3KEY_CBC, 8, 0, 1, 1},
    {CKM_AES_KEY_GEN, CARD_ALGO_AES128_ECB, 16, 0, 0, 1},
    {CKM_AES_ECB, CARD_ALGO_AES128_ECB, 16, 0, 0, 1},
    {CKM_AES_CBC, CARD_ALGO_AES128_CBC, 16, 0, 0, 1},
    {CKM_AES_CBC_PAD, CARD_ALGO_AES128_CBC, 16, 0, 1, 1},
};

}  // namespace

CK_RV pkcs11_algo::init_from_P11_mech(const CK_MECHANISM* mechanism, const pkcs11_object* key) {
    CK_ULONG len = 0;
    if (key && key->read_ulong(CKA_VALUE_LEN, &len)) key_size = len;
    padding_mode = 0;
    if (mechanism) init_from_international_mech(mechanism->mechanism);
    if (key_size == 0) key_size = block_size;
    return CKR_OK;
}

void pkcs11_algo::init_from_international_mech(CK_MECHANISM_TYPE type) {
    for (const algo_row& r : kRows) {
        if (r.type != type) continue;
        algo = r.algo;
        if (r.block) block_size = r.block;
        if (r.hash) hash_val_size = r.hash;
        padding_mode = r.padding;
        algo_type = r.kind;
        return;
    }
    algo = 0;
}

CK_ULONG pkcs11_algo::get_padding_len(CK_ULONG n) const {
    return block_size ? block_size * (n / block_size + 1) : n;
}

CK_ULONG pkcs11_algo::get_alignment_len(CK_ULONG n) const {
    return block_size ? (n + block_size - 1) / block_size * block_size : n;
}

CK_ULONG pkcs11_algo::get_block_alignment_len(CK_ULONG n) const {
    return block_size ? n / block_size * block_size : n;
}

CK_ULONG pkcs11_algo::get_key_size_by_type(CK_KEY_TYPE type) {
    switch (type) {
    case CKK_DES: return 8;
    case CKK_DES3: return 24;
    default: return 16;
    }
}

int pkcs11_pkcs5_padding(CK_ULONG block, CK_BYTE* buffer, CK_ULONG length, CK_ULONG* padded_length) {
    if (block == 0 || block > 255) return 1;
    CK_ULONG padded = block * (length / block + 1);
    if (padded_length) *padded_length = padded;
    if (buffer) {
        CK_BYTE pad = static_cast<CK_BYTE>(padded - length);
        for (CK_ULONG i = length; i < padded; ++i) buffer[i] = pad;
    }
    return 0;
}

int pkcs11_pkcs5_unpadding(CK_ULONG block, CK_BYTE* buffer, CK_ULONG length, CK_ULONG* out_length) {
    if (block == 0 || block > 255 || length % block != 0) return 1;
    if (!buffer || length == 0) return 2;
    CK_BYTE pad = buffer[length - 1];
    if (pad == 0 || pad > block) return 2;
    for (CK_ULONG i = 0; i < pad; ++i) {
        CK_BYTE& b = buffer[length - 1 - i];
        if (b != pad) return 2;
        b = 0;
    }
    if (out_length) *out_length = length - pad;
    return 0;
}
