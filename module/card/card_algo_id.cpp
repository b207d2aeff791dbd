/*
 * Answers questions about algorithm ids from four constant tables: asymmetric, symmetric, hash and
 * MAC. Each public lookup passes its id to find_row, a linear search, and hands back one column of
 * the row found, or 0 when there is no row. The tables are the only state and are never written,
 * so calls may come in any order. An enum constant alone does not make an algorithm known here; it
 * needs a row as well.
 */
#include "card/card_algo_id.h"

#include <stddef.h>

// Rows are filled by position (id, strength in bits, key bits, supported flag), so their order
// must follow the fields of struCipherASYM.
const struCipherASYM Cipher_IDs_ASYMList[4] = {
    {CARD_ALGO_RSA_1024, 80, 1024, 0},
    {CARD_ALGO_RSA_2048, 112, 2048, 1},
    {CARD_ALGO_EC_P256, 128, 256, 1},
    {CARD_ALGO_EC_P521, 256, 521, 1},
};

// Key and block sizes are in bytes. The two-key triple DES rows have flag 0: their sizes can be
// looked up, but a support query with check set refuses them.
const struCipherSYM Cipher_IDs_SYMList[10] = {
    {CARD_ALGO_AES128_ECB, 128, 16, 16, 1},   {CARD_ALGO_AES128_CBC, 128, 16, 16, 1},
    {CARD_ALGO_AES192_ECB, 192, 24, 16, 1},   {CARD_ALGO_AES192_CBC, 192, 24, 16, 1},
    {CARD_ALGO_AES256_ECB, 256, 32, 16, 1},   {CARD_ALGO_AES256_CBC, 256, 32, 16, 1},
    {CARD_ALGO_DES3_2KEY_ECB, 80, 16, 8, 0},  {CARD_ALGO_DES3_2KEY_CBC, 80, 16, 8, 0},
    {CARD_ALGO_DES3_3KEY_ECB, 112, 24, 8, 1}, {CARD_ALGO_DES3_3KEY_CBC, 112, 24, 8, 1},
};

const struCipherHASH Cipher_IDs_HASHList[4] = {
    {CARD_ALGO_SHA1, 20, {0, 0, 0}, 0},
    {CARD_ALGO_SHA256, 32, {0, 0, 0}, 1},
    {CARD_ALGO_SHA384, 48, {0, 0, 0}, 1},
    {CARD_ALGO_SHA512, 64, {0, 0, 0}, 1},
};

// The lower strength comes first. The two are equal in the CMAC rows and span a range in the HMAC
// rows, such as 80 to 256 for CARD_ALGO_HMAC_SHA256.
const struCipherMAC Cipher_IDs_MACList[9] = {
    {CARD_ALGO_CMAC_AES128, 128, 128, 16, 16, {0, 0}, 1},   {CARD_ALGO_CMAC_AES192, 192, 192, 24, 16, {0, 0}, 1},
    {CARD_ALGO_CMAC_AES256, 256, 256, 32, 16, {0, 0}, 1},   {CARD_ALGO_CMAC_DES3_2KEY, 80, 80, 16, 8, {0, 0}, 0},
    {CARD_ALGO_CMAC_DES3_3KEY, 112, 112, 24, 8, {0, 0}, 1}, {CARD_ALGO_HMAC_SHA1, 80, 128, 20, 0, {0, 0}, 0},
    {CARD_ALGO_HMAC_SHA256, 80, 256, 32, 1, {0, 0}, 0},     {CARD_ALGO_HMAC_SHA384, 80, 256, 48, 1, {0, 0}, 0},
    {CARD_ALGO_HMAC_SHA512, 80, 256, 64, 1, {0, 0}, 0},
};

namespace {

template <typename Row, size_t N>
const Row* find_row(const Row (&table)[N], unsigned id)
{
    // Elements missing from an initialiser are zero-filled, so a table declared longer than its
    // rows would otherwise match id 0.
    if (id == 0)
        return nullptr;
    for (size_t i = 0; i < N; i++)
        if (table[i].id == id)
            return &table[i];
    return nullptr;
}

// Strength of an asymmetric or symmetric id, 0 when unknown.
unsigned asym_sym_strength(unsigned id)
{
    // Keeps the marker bit and the family digit and drops the index: 0x40002111 becomes
    // 0x40002000.
    const unsigned family = id & 0x4000F000u;
    if (family == CARD_ALGO_FAMILY_ASYM) {
        const struCipherASYM* r = find_row(Cipher_IDs_ASYMList, id);
        return r ? r->security_strength : 0;
    }
    if (family == CARD_ALGO_FAMILY_SYM) {
        const struCipherSYM* r = find_row(Cipher_IDs_SYMList, id);
        return r ? r->security_strength : 0;
    }
    return 0;
}

template <typename Row, size_t N>
int is_support(const Row (&table)[N], unsigned id, int check)
{
    const Row* r = find_row(table, id);
    if (r == nullptr)
        return 0;
    if (check == 0)
        return 1;
    return r->supported != 0 ? 1 : 0;
}

}  // namespace

// The id is searched for only in the table of the given family, so a valid hash id asked for as
// symmetric gives 0.
int Cipher_Base_IsSupport(unsigned id, unsigned family, int check)
{
    switch (family) {
    case CARD_ALGO_FAMILY_HASH: return is_support(Cipher_IDs_HASHList, id, check);
    case CARD_ALGO_FAMILY_ASYM: return is_support(Cipher_IDs_ASYMList, id, check);
    case CARD_ALGO_FAMILY_SYM: return is_support(Cipher_IDs_SYMList, id, check);
    case CARD_ALGO_FAMILY_MAC: return is_support(Cipher_IDs_MACList, id, check);
    default: return 0;
    }
}

unsigned Cipher_Base_ASYM_GetSecurityStrengths(unsigned id)
{
    const struCipherASYM* r = find_row(Cipher_IDs_ASYMList, id);
    return r ? r->security_strength : 0;
}

unsigned Cipher_Base_SYM_KeySize(unsigned id)
{
    const struCipherSYM* r = find_row(Cipher_IDs_SYMList, id);
    return r ? r->key_size : 0;
}

unsigned Cipher_Base_SYM_BlockSize(unsigned id)
{
    const struCipherSYM* r = find_row(Cipher_IDs_SYMList, id);
    return r ? r->block_size : 0;
}

unsigned Cipher_Base_HASH_HashSize(unsigned id)
{
    const struCipherHASH* r = find_row(Cipher_IDs_HASHList, id);
    return r ? r->digest_size : 0;
}

unsigned Cipher_Base_MAC_MacSize(unsigned id)
{
    const struCipherMAC* r = find_row(Cipher_IDs_MACList, id);
    return r ? r->mac_size : 0;
}

unsigned Cipher_Base_CMAC_KeySize(unsigned id)
{
    const struCipherMAC* r = find_row(Cipher_IDs_MACList, id);
    return r ? r->key_size : 0;
}

unsigned Cipher_Base_CMAC_SecurityStrengths(unsigned id)
{
    const struCipherMAC* r = find_row(Cipher_IDs_MACList, id);
    return r ? r->security_strength : 0;
}

unsigned Cipher_Base_HMAC_MaxSecurityStrengths(unsigned id)
{
    const struCipherMAC* r = find_row(Cipher_IDs_MACList, id);
    return r ? r->security_strength : 0;
}

unsigned Cipher_Base_HMAC_MinSecurityStrengths(unsigned id)
{
    const struCipherMAC* r = find_row(Cipher_IDs_MACList, id);
    return r ? r->min_security_strength : 0;
}

int Cipher_Base_ASYM_SYM_SecurityStrengthsCmp(unsigned a, unsigned b, int enabled)
{
    if (enabled == 0)
        return 0;
    const unsigned sa = asym_sym_strength(a);
    const unsigned sb = asym_sym_strength(b);
    // No row has strength 0, so 0 here can only mean an unknown id or one of another family.
    if (sa == 0 || sb == 0)
        return -1;
    // The unsigned difference wraps and the 16-bit cast restores the sign: 80 against 256 gives
    // -176. Differing strengths in these tables are at least 16 apart, so -1 stays free to mean
    // unknown.
    return (int16_t)(uint16_t)(sa - sb);
}
