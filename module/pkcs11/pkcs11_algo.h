#pragma once
// Card algorithm parameters of a PKCS#11 mechanism (the card algorithm id
// sent with card commands, key, block and hash sizes, padding, kind) and the
// PKCS#5 block padding of the host block-cipher contexts.
#include "base/vq_pkcs11.h"

class pkcs11_object;

class pkcs11_algo {
public:
    enum kind { KIND_NONE = 0, KIND_BLOCK_CIPHER = 1, KIND_HASH = 2, KIND_HASH_DIGEST = 3 };

    pkcs11_algo() : algo(0), key_size(0), block_size(0), hash_val_size(0), padding_mode(0), algo_type(0) {}
    virtual ~pkcs11_algo() {}

    // Key size from the key's CKA_VALUE_LEN when it can be read, then the
    // mechanism's row; a key size still 0 takes the block size. Always 0.
    CK_RV init_from_P11_mech(const CK_MECHANISM* mechanism, const pkcs11_object* key);
    // Applies the mechanism's row; fields the row does not name stay.
    void init_from_international_mech(CK_MECHANISM_TYPE type);

    CK_ULONG get_algo() const { return algo; }
    CK_ULONG get_key_size() const { return key_size; }
    CK_ULONG get_block_size() const { return block_size; }
    CK_ULONG get_hash_val_size() const { return hash_val_size; }
    CK_ULONG get_padding_mode() const { return padding_mode; }
    CK_ULONG get_algo_type() const { return algo_type; }

    // block * (n / block + 1); n for a mechanism without a block.
    CK_ULONG get_padding_len(CK_ULONG n) const;
    // n rounded up / down to a multiple of the block (n without a block).
    CK_ULONG get_alignment_len(CK_ULONG n) const;
    CK_ULONG get_block_alignment_len(CK_ULONG n) const;
    // 8 for CKK_DES, 24 for CKK_DES3, 16 for any other key type.
    static CK_ULONG get_key_size_by_type(CK_KEY_TYPE type);

private:
    CK_ULONG algo;
    CK_ULONG key_size;
    CK_ULONG block_size;
    CK_ULONG hash_val_size;
    CK_ULONG padding_mode;
    CK_ULONG algo_type;
};

// Padded length block * (length / block + 1) (1 to block bytes added); a
// non-null buffer (holding the padded length) gets the pad bytes behind the
// data. 0, or 1 for a block outside 1..255.
int pkcs11_pkcs5_padding(CK_ULONG block, CK_BYTE* buffer, CK_ULONG length, CK_ULONG* padded_length);
// 0 with the unpadded length (the pad bytes zeroed); 1 length not a multiple
// of the block (or no block); 2 bad padding (empty, last byte 0 or above the
// block, a pad byte that differs).
int pkcs11_pkcs5_unpadding(CK_ULONG block, CK_BYTE* buffer, CK_ULONG length, CK_ULONG* out_length);
