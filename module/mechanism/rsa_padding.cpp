/*
 * Builds and checks the padded blocks for RSA with OAEP, PSS and X9.31, with mbedTLS doing the
 * hashing. No RSA operation runs here: the encoders produce the block that goes into one, and the
 * checkers take the block that comes out. Hashes arrive under two numberings, card algorithm ids
 * and the OAEP codes, and are turned into an mbedTLS descriptor first. OAEP and PSS share an
 * in-place XOR mask, so the same call masks and unmasks. For X9.31, rsa_x931_recover_block belongs
 * before rsa_padding_check_X931, since the RSA result may be n minus the block.
 */
#include "mechanism/rsa_padding.h"

#include "base/pkcs11_utility.h"
#include "base/vq_pkcs11.h"
#include "base/zq_wipe.h"
#include "card/card_algo_id.h"

#include <mbedtls/bignum.h>
#include <mbedtls/md.h>

#include <string.h>
#include <vector>

namespace {

const mbedtls_md_info_t* md_of_card_id(unsigned long id)
{
    switch (id) {
    case CARD_ALGO_MD5: return mbedtls_md_info_from_type(MBEDTLS_MD_MD5);
    case CARD_ALGO_SHA1: return mbedtls_md_info_from_type(MBEDTLS_MD_SHA1);
    case CARD_ALGO_SHA224: return mbedtls_md_info_from_type(MBEDTLS_MD_SHA224);
    case CARD_ALGO_SHA256: return mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
    case CARD_ALGO_SHA384: return mbedtls_md_info_from_type(MBEDTLS_MD_SHA384);
    case CARD_ALGO_SHA512: return mbedtls_md_info_from_type(MBEDTLS_MD_SHA512);
    default: return nullptr;
    }
}

// Takes the codes that rsa_oaep_hash_code hands out, so the two tables must change together. There
// is no code for SHA-224.
const mbedtls_md_info_t* md_of_code(int code)
{
    switch (code) {
    case 2: return mbedtls_md_info_from_type(MBEDTLS_MD_SHA1);
    case 4: return mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
    case 129: return mbedtls_md_info_from_type(MBEDTLS_MD_MD5);
    case 130: return mbedtls_md_info_from_type(MBEDTLS_MD_SHA384);
    case 131: return mbedtls_md_info_from_type(MBEDTLS_MD_SHA512);
    default: return nullptr;
    }
}

// XORs MGF1(seed) into buf.
bool mgf1_xor(const mbedtls_md_info_t* md, uint8_t* buf, size_t len, const uint8_t* seed, size_t seed_len)
{
    mbedtls_md_context_t ctx;
    mbedtls_md_init(&ctx);
    bool ok = mbedtls_md_setup(&ctx, md, 0) == 0;
    unsigned char h[MBEDTLS_MD_MAX_SIZE];
    size_t hlen = mbedtls_md_get_size(md);
    // Each round hashes the seed and a 4-byte big-endian counter, and the last digest is cut to
    // fit: 107 bytes with SHA-1 take six rounds, the sixth giving only 7 bytes. A failure leaves
    // buf partly masked, so callers must drop it.
    uint32_t counter = 0;
    for (size_t done = 0; ok && done < len; ++counter) {
        unsigned char c[4] = {(unsigned char)(counter >> 24), (unsigned char)(counter >> 16),
                              (unsigned char)(counter >> 8), (unsigned char)counter};
        ok = mbedtls_md_starts(&ctx) == 0 && mbedtls_md_update(&ctx, seed, seed_len) == 0 &&
             mbedtls_md_update(&ctx, c, 4) == 0 && mbedtls_md_finish(&ctx, h) == 0;
        size_t n = len - done < hlen ? len - done : hlen;
        for (size_t i = 0; ok && i < n; ++i)
            buf[done + i] ^= h[i];
        done += n;
    }
    zq_wipe(h, sizeof h);
    mbedtls_md_free(&ctx);
    return ok;
}

bool hash(const mbedtls_md_info_t* md, const uint8_t* in, size_t len, uint8_t* out)
{
    // Gives mbedtls_md a valid pointer when the input is null, so an absent label hashes as the
    // empty string.
    static const uint8_t empty = 0;
    return mbedtls_md(md, in ? in : &empty, in ? len : 0, out) == 0;
}

// Constant-time helpers: all ones when the condition holds, else 0.
inline size_t ct_nonzero_bit(size_t x) { return (x | (0 - x)) >> (sizeof(size_t) * 8 - 1); }
// Equal inputs give bit 0, and 0 - 1 wraps to all ones; different inputs give 1 - 1 = 0. No branch
// depends on the values.
inline size_t ct_eq_mask(size_t a, size_t b) { return ct_nonzero_bit(a ^ b) - 1; }

// H = Hash(8 zero bytes || m_hash || salt).
bool pss_h(const mbedtls_md_info_t* md, const uint8_t* m_hash, size_t hlen, const uint8_t* salt, size_t slen,
           uint8_t* out)
{
    static const uint8_t zeros[8] = {0};
    mbedtls_md_context_t ctx;
    mbedtls_md_init(&ctx);
    bool ok = mbedtls_md_setup(&ctx, md, 0) == 0 && mbedtls_md_starts(&ctx) == 0 &&
              mbedtls_md_update(&ctx, zeros, 8) == 0 && mbedtls_md_update(&ctx, m_hash, hlen) == 0 &&
              (slen == 0 || mbedtls_md_update(&ctx, salt, slen) == 0) && mbedtls_md_finish(&ctx, out) == 0;
    mbedtls_md_free(&ctx);
    return ok;
}

}  // namespace

// Returns 0 for an id without a known hash.
size_t rsa_hash_len(unsigned long card_hash_id)
{
    const mbedtls_md_info_t* md = md_of_card_id(card_hash_id);
    return md ? mbedtls_md_get_size(md) : 0;
}

// The 0 for an unsupported hash is no valid code either, so the OAEP functions and MY_PKCS1_MGF1
// answer it with 1.
int rsa_oaep_hash_code(unsigned long card_hash_id)
{
    switch (card_hash_id) {
    case CARD_ALGO_SHA1: return 2;
    case CARD_ALGO_SHA256: return 4;
    case CARD_ALGO_MD5: return 129;
    case CARD_ALGO_SHA384: return 130;
    case CARD_ALGO_SHA512: return 131;
    default: return 0;
    }
}

int MY_PKCS1_MGF1(uint8_t* mask, size_t mask_len, const uint8_t* seed, size_t seed_len, int hash_code)
{
    const mbedtls_md_info_t* md = md_of_code(hash_code);
    if (!md)
        return 1;
    // XOR into zeros leaves the bare mask.
    memset(mask, 0, mask_len);
    return mgf1_xor(md, mask, mask_len, seed, seed_len) ? 0 : 1;
}

// Lays out 00, seed, then db, where db is the label hash, zeros, 01 and the message. Returns 1 for
// a hash problem, 2 for a bad length and 3 when no random bytes are available.
int QX_RSA_padding_add_PKCS1_OAEP_mgf1(uint8_t* em, size_t em_len, const uint8_t* msg, size_t msg_len, int hash_code,
                                       const uint8_t* label, size_t label_len)
{
    const mbedtls_md_info_t* md = md_of_code(hash_code);
    if (!md)
        return 1;
    size_t hlen = mbedtls_md_get_size(md);
    // The first test must come first, or the subtraction in the second would wrap. A 128-byte
    // block with SHA-1 leaves room for 128 - 40 - 2 = 86 message bytes.
    if (em_len < 2 * hlen + 2 || msg_len > em_len - 2 * hlen - 2)
        return 2;
    uint8_t* seed = em + 1;
    uint8_t* db = em + 1 + hlen;
    size_t db_len = em_len - hlen - 1;
    em[0] = 0;
    if (!hash(md, label_len ? label : nullptr, label_len, db))
        return 1;
    memset(db + hlen, 0, db_len - hlen - msg_len - 1);
    db[db_len - msg_len - 1] = 0x01;
    if (msg_len)
        memcpy(db + db_len - msg_len, msg, msg_len);
    if (!vq_random_bytes(seed, (unsigned long)hlen))
        return 3;
    // The order matters: db is masked from the clear seed, then the seed from the already masked
    // db. The check function undoes the steps in reverse.
    if (!mgf1_xor(md, db, db_len, seed, hlen) || !mgf1_xor(md, seed, hlen, db, db_len))
        return 1;
    return 0;
}

// On entry *out_len is the capacity of out, on success the message length. A wrong label, bad
// padding and a short output buffer share the code 2, so the caller cannot tell them apart.
int QX_RSA_padding_check_PKCS1_OAEP_mgf1(const uint8_t* em, size_t em_len, int hash_code, const uint8_t* label,
                                         size_t label_len, uint8_t* out, size_t* out_len)
{
    const mbedtls_md_info_t* md = md_of_code(hash_code);
    if (!md)
        return 1;
    size_t hlen = mbedtls_md_get_size(md);
    // Public facts only: the lengths.
    if (!em || !out || !out_len || em_len < 2 * hlen + 2)
        return 2;
    // Unmasking happens in this copy, which leaves the caller's block unchanged.
    std::vector<uint8_t> buf(em, em + em_len);
    uint8_t* seed = buf.data() + 1;
    uint8_t* db = buf.data() + 1 + hlen;
    size_t db_len = em_len - hlen - 1;
    uint8_t lhash[MBEDTLS_MD_MAX_SIZE];
    bool ok = mgf1_xor(md, seed, hlen, db, db_len) && mgf1_xor(md, db, db_len, seed, hlen) &&
              hash(md, label_len ? label : nullptr, label_len, lhash);
    // Faults are collected here instead of returning at the first one, so that timing does not
    // reveal which check failed.
    size_t bad = ok ? 0 : 1;
    bad |= buf[0];
    for (size_t i = 0; i < hlen; ++i)
        bad |= (size_t)(db[i] ^ lhash[i]);
    // After lHash: zero bytes, then 01. Every byte is looked at.
    size_t found = 0, index = 0, stray = 0;
    for (size_t i = hlen; i < db_len; ++i) {
        size_t one = ct_eq_mask(db[i], 1);
        size_t zero = ct_eq_mask(db[i], 0);
        // All ones only at the first 01 byte; later 01 bytes belong to the message and must not
        // move index. With a 20-byte hash and 00 00 01 41 after it, index becomes 22 and db_len 24
        // leaves one message byte.
        size_t first = one & ~found;
        index = (first & i) | (~first & index);
        // Catches a byte other than 00 or 01 ahead of the separator.
        stray |= ~found & ~zero & ~one;
        found |= one;
    }
    // found is either 0 or all ones, so a missing separator sets every bit of bad.
    bad |= stray | ~found;
    size_t msg_len = db_len - index - 1;  // meaningful only when found
    bad |= ct_nonzero_bit(msg_len > *out_len ? 1 : 0);
    int rc = 2;
    if (bad == 0) {
        if (msg_len)
            memcpy(out, db + index + 1, msg_len);
        *out_len = msg_len;
        rc = 0;
    }
    // The copy holds the recovered message, so it is wiped on success and failure alike.
    zq_wipe(buf.data(), buf.size());
    return rc;
}

// Writes a k-byte block with a salt as long as the hash. Returns 1 for bad hash input or a hashing
// failure, 2 for sizes that do not fit and 3 when no random bytes are available.
int rsa_pss_encode(unsigned long card_hash_id, const uint8_t* m_hash, size_t m_hash_len, size_t mod_bits, uint8_t* out,
                   size_t k)
{
    const mbedtls_md_info_t* md = md_of_card_id(card_hash_id);
    if (!md || !m_hash || m_hash_len != mbedtls_md_get_size(md))
        return 1;
    size_t hlen = m_hash_len, slen = hlen;
    if (mod_bits < 2 || k != (mod_bits + 7) / 8)
        return 2;
    // The encoding has one bit less than the modulus so that its value stays below it. For 1024
    // bits em_len is 128, equal to k; for 1025 bits k is 129 and em_len 128, which leaves one
    // leading zero byte.
    size_t em_bits = mod_bits - 1, em_len = (em_bits + 7) / 8;
    if (em_len < hlen + slen + 2)
        return 2;
    // Supplies both that leading byte and the zero run in front of the 01 separator.
    memset(out, 0, k);
    uint8_t* em = out + (k - em_len);
    size_t db_len = em_len - hlen - 1;
    uint8_t* db = em;
    uint8_t* h = em + db_len;
    uint8_t salt[MBEDTLS_MD_MAX_SIZE];
    if (!vq_random_bytes(salt, (unsigned long)slen))
        return 3;
    bool ok = pss_h(md, m_hash, hlen, salt, slen, h);
    db[db_len - slen - 1] = 0x01;
    memcpy(db + db_len - slen, salt, slen);
    zq_wipe(salt, sizeof salt);
    ok = ok && mgf1_xor(md, db, db_len, h, hlen);
    // Clears the unused top bits after masking, as the mask may have set them: 1024 bits leave one
    // unused bit and the mask 7F.
    em[0] &= (uint8_t)(0xFF >> (8 * em_len - em_bits));
    em[em_len - 1] = 0xBC;
    return ok ? 0 : 1;
}

// Returns 0 only for a matching encoding; bad arguments, malformed blocks and hashing failures all
// give 1. The salt must be as long as the hash.
int rsa_pss_verify(unsigned long card_hash_id, const uint8_t* m_hash, size_t m_hash_len, size_t mod_bits,
                   const uint8_t* em_in, size_t k)
{
    const mbedtls_md_info_t* md = md_of_card_id(card_hash_id);
    if (!md || !m_hash || !em_in || m_hash_len != mbedtls_md_get_size(md))
        return 1;
    size_t hlen = m_hash_len, slen = hlen;
    if (mod_bits < 2 || k != (mod_bits + 7) / 8)
        return 1;
    size_t em_bits = mod_bits - 1, em_len = (em_bits + 7) / 8;
    if (em_len < hlen + slen + 2)
        return 1;
    // A leading byte outside the encoding (em_len < k) must be zero.
    if (em_len < k && em_in[0] != 0)
        return 1;
    std::vector<uint8_t> em(em_in + (k - em_len), em_in + k);
    // Covers the same unused bits that the encoder clears: with one unused bit this is 80. With
    // none the value is 0 and the test below is skipped.
    uint8_t top_mask = (uint8_t)(0xFF << (8 - (8 * em_len - em_bits)));
    if (em[em_len - 1] != 0xBC || (8 * em_len > em_bits && (em[0] & top_mask)))
        return 1;
    size_t db_len = em_len - hlen - 1;
    uint8_t* db = em.data();
    const uint8_t* h = em.data() + db_len;
    if (!mgf1_xor(md, db, db_len, h, hlen))
        return 1;
    // Unmasking puts mask bits into the positions the encoder had cleared, so they are cleared
    // again before the zero run is checked.
    db[0] &= (uint8_t)(0xFF >> (8 * em_len - em_bits));
    // Number of zero bytes before 01. A 128-byte encoding with SHA-256 has a db of 95 bytes, so 62
    // zeros, the 01 and 32 salt bytes.
    size_t ps = db_len - slen - 1;
    int bad = 0;
    for (size_t i = 0; i < ps; ++i)
        bad |= db[i];
    bad |= db[ps] ^ 0x01;
    uint8_t h2[MBEDTLS_MD_MAX_SIZE];
    if (!pss_h(md, m_hash, hlen, db + ps + 1, slen, h2))
        return 1;
    for (size_t i = 0; i < hlen; ++i)
        bad |= h[i] ^ h2[i];
    return bad ? 1 : 0;
}

// This byte stands just before the final CC. The values do not follow the digest size: SHA-384 is
// 36 and SHA-512 is 35.
int get_rsa_x931_hash_id(unsigned long card_hash_id)
{
    switch (card_hash_id) {
    case CARD_ALGO_SHA1: return 0x33;
    case CARD_ALGO_SHA256: return 0x34;
    case CARD_ALGO_SHA384: return 0x36;
    case CARD_ALGO_SHA512: return 0x35;
    default: return -1;
    }
}

// Builds 6B, a run of BB, BA, the data, an optional hash id and CC. A 20-byte digest with an id in
// 128 bytes gives j = 105, so 104 BB bytes; when the content fills k - 2 bytes, a single 6A
// replaces the whole header.
unsigned long construct_x931_data(unsigned long card_hash_id, const uint8_t* data, size_t data_len, uint8_t* out,
                                  size_t k)
{
    size_t content = data_len + (card_hash_id ? 1 : 0);
    if (k < 2 || content > k - 2 || (data_len && !data) || !out)
        return CKR_DATA_INVALID;
    size_t j = k - content - 2;
    uint8_t* p = out;
    if (j == 0) {
        *p++ = 0x6A;
    } else {
        *p++ = 0x6B;
        memset(p, 0xBB, j - 1);
        p += j - 1;
        *p++ = 0xBA;
    }
    if (data_len)
        memcpy(p, data, data_len);
    p += data_len;
    if (card_hash_id)
        *p++ = (uint8_t)get_rsa_x931_hash_id(card_hash_id);
    *p = 0xCC;
    return CKR_OK;
}

// Id 0 means no hash id byte, so data sits directly before CC.
unsigned long rsa_padding_add_X931(uint8_t* out, size_t k, const uint8_t* data, size_t data_len)
{
    return construct_x931_data(0, data, data_len, out, k);
}

// Returns everything between header and CC, so a hash id byte, if present, is the last byte of the
// output and left to the caller to check. *out_len is written only on success.
unsigned long rsa_padding_check_X931(uint8_t* out, size_t out_size, const uint8_t* block, size_t block_len, size_t k,
                                     size_t* out_len)
{
    if (!block || !out_len || block_len != k || k < 2)
        return CKR_DATA_INVALID;
    const uint8_t* p = block;
    size_t content;
    if (p[0] == 0x6A) {
        content = k - 2;
        p += 1;
    } else if (p[0] == 0x6B) {
        if (k < 3)
            return CKR_DATA_INVALID;
        size_t fill = 0;
        p += 1;
        // The bound leaves space for BA and CC, so p never runs past the block. For k = 8, the
        // bytes 6B BB BB BA give fill 2 and 8 - 3 - 2 = 3 content bytes.
        while (fill < k - 3 && *p == 0xBB) {
            ++fill;
            ++p;
        }
        // No BB at all is the shortest padding: 6B BA.
        if (fill >= k - 2 || *p != 0xBA)
            return CKR_DATA_INVALID;
        ++p;
        content = k - 3 - fill;
    } else {
        return CKR_DATA_INVALID;
    }
    if (block[k - 1] != 0xCC)
        return CKR_DATA_INVALID;
    if (content > out_size || (content && !out))
        return CKR_DATA_INVALID;
    if (content)
        memcpy(out, p, content);
    *out_len = content;
    return CKR_OK;
}

namespace {

// v = n - v when pick(v) says so; v and n are k bytes big-endian.
template <typename Pick>
int x931_reflect(uint8_t* v, const uint8_t* n, size_t k, Pick pick)
{
    mbedtls_mpi a, m, d;
    mbedtls_mpi_init(&a);
    mbedtls_mpi_init(&m);
    mbedtls_mpi_init(&d);
    int rc = 1;
    // v must be below n so that the difference is positive; it then also fits in k bytes, and the
    // write pads it with leading zeros.
    if (v && n && k && mbedtls_mpi_read_binary(&a, v, k) == 0 && mbedtls_mpi_read_binary(&m, n, k) == 0 &&
        mbedtls_mpi_cmp_mpi(&a, &m) < 0 && mbedtls_mpi_sub_mpi(&d, &m, &a) == 0) {
        // Declining to reflect is a success too, with v left as it was.
        rc = 0;
        if (pick(a, d))
            rc = mbedtls_mpi_write_binary(&d, v, k) == 0 ? 0 : 1;
    }
    mbedtls_mpi_free(&a);
    mbedtls_mpi_free(&m);
    mbedtls_mpi_free(&d);
    return rc;
}

}  // namespace

// Replaces s by the smaller of s and n - s: with n = 55, 40 becomes 15 and 10 stays.
int rsa_x931_min_signature(uint8_t* s, const uint8_t* n, size_t k)
{
    return x931_reflect(s, n, k,
                        [](const mbedtls_mpi& a, const mbedtls_mpi& d) { return mbedtls_mpi_cmp_mpi(&d, &a) < 0; });
}

// A valid block ends in CC, so a low nibble other than C means that n - m is the block. The two
// cannot be confused, because an RSA modulus is odd and n minus an even block is odd.
int rsa_x931_recover_block(uint8_t* m, const uint8_t* n, size_t k)
{
    uint8_t last = m && k ? m[k - 1] : 0;
    return x931_reflect(m, n, k, [last](const mbedtls_mpi&, const mbedtls_mpi&) { return (last & 0x0F) != 0x0C; });
}
