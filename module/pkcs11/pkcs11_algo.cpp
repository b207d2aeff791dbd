#include "pkcs11/pkcs11_algo.h"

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

const CK_ULONG MD5_ID = 0x40000000, SHA1_ID = 0x40000011, SHA224_ID = 0x40000012, SHA256_ID = 0x40000013,
               SHA384_ID = 0x40000014, SHA512_ID = 0x40000015, SHA512_224_ID = 0x40000016,
               SHA512_256_ID = 0x40000017, DES_ID = 0x40002100, DES3_ECB_ID = 0x40002120,
               DES3_CBC_ID = 0x40002121, AES_ECB_ID = 0x40002000, AES_CBC_ID = 0x40002001;

const algo_row kRows[] = {
    {CKM_MD5_RSA_PKCS, MD5_ID, 0, 16, 0, 2},
    {CKM_MD5, MD5_ID, 0, 16, 0, 2},
    {CKM_MD5_KEY_DERIVATION, MD5_ID, 0, 16, 0, 2},
    {CKM_SHA1_RSA_PKCS, SHA1_ID, 0, 20, 0, 3},
    {CKM_SHA1_RSA_X9_31, SHA1_ID, 0, 20, 0, 3},
    {CKM_SHA_1, SHA1_ID, 0, 20, 0, 3},
    {CKM_SHA1_KEY_DERIVATION, SHA1_ID, 0, 20, 0, 3},
    {CKM_ECDSA_SHA1, SHA1_ID, 0, 20, 0, 3},
    {CKM_RSA_PKCS_PSS, SHA1_ID, 0, 20, 0, 2},
    {CKM_SHA1_RSA_PKCS_PSS, SHA1_ID, 0, 20, 0, 2},
    {CKM_SHA224_RSA_PKCS, SHA224_ID, 0, 28, 0, 3},
    {CKM_SHA224, SHA224_ID, 0, 28, 0, 3},
    {CKM_SHA224_RSA_PKCS_PSS, SHA224_ID, 0, 28, 0, 2},
    {CKM_SHA256_RSA_PKCS, SHA256_ID, 0, 32, 0, 3},
    {CKM_SHA256, SHA256_ID, 0, 32, 0, 3},
    {CKM_SHA256_KEY_DERIVATION, SHA256_ID, 0, 32, 0, 3},
    {CKM_ECDSA_SHA256, SHA256_ID, 0, 32, 0, 3},
    {CKM_SHA256_RSA_PKCS_PSS, SHA256_ID, 0, 32, 0, 2},
    {CKM_SHA384_RSA_PKCS, SHA384_ID, 0, 48, 0, 3},
    {CKM_SHA384, SHA384_ID, 0, 48, 0, 3},
    {CKM_SHA384_KEY_DERIVATION, SHA384_ID, 0, 48, 0, 3},
    {CKM_ECDSA_SHA384, SHA384_ID, 0, 48, 0, 3},
    {CKM_SHA384_RSA_PKCS_PSS, SHA384_ID, 0, 48, 0, 2},
    {CKM_SHA512_RSA_PKCS, SHA512_ID, 0, 64, 0, 3},
    {CKM_SHA512, SHA512_ID, 0, 64, 0, 3},
    {CKM_SHA512_KEY_DERIVATION, SHA512_ID, 0, 64, 0, 3},
    {CKM_ECDSA_SHA512, SHA512_ID, 0, 64, 0, 3},
    {CKM_SHA512_RSA_PKCS_PSS, SHA512_ID, 0, 64, 0, 2},
    {CKM_SHA512_224, SHA512_224_ID, 0, 28, 0, 3},
    {CKM_SHA512_256, SHA512_256_ID, 0, 32, 0, 3},
    {CKM_DES_KEY_GEN, DES_ID, 8, 0, 0, 1},
    {CKM_DES_ECB, DES_ID, 8, 0, 0, 1},
    {CKM_DES_CBC, DES_ID, 8, 0, 0, 1},
    {CKM_DES_CBC_PAD, DES_ID, 8, 0, 1, 1},
    {CKM_DES3_KEY_GEN, DES3_ECB_ID, 8, 0, 0, 1},
    {CKM_DES3_ECB, DES3_ECB_ID, 8, 0, 0, 1},
    {CKM_DES3_CBC, DES3_CBC_ID, 8, 0, 0, 1},
    {CKM_DES3_CBC_PAD, DES3_CBC_ID, 8, 0, 1, 1},
    {CKM_AES_KEY_GEN, AES_ECB_ID, 16, 0, 0, 1},
    {CKM_AES_ECB, AES_ECB_ID, 16, 0, 0, 1},
    {CKM_AES_CBC, AES_CBC_ID, 16, 0, 0, 1},
    {CKM_AES_CBC_PAD, AES_CBC_ID, 16, 0, 1, 1},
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
