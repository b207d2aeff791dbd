// OAEP, PSS and X9.31 encodings against OpenSSL 3.
// OpenSSL's X9.31 block layout is only reachable through its older calls.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "mechanism/rsa_padding.h"
#include "test_hex.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <string.h>
#include <memory>
#include <vector>

#include "base/vq_pkcs11.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The same numeric ids go to the module directly and to OpenSSL through md_of, so both sides of a
// comparison use the same hash.
const unsigned long kSha1 = 0x40000011, kSha224 = 0x40000012, kSha256 = 0x40000013, kSha384 = 0x40000014,
                    kSha512 = 0x40000015, kMd5 = 0x40000000;

// Gives null for an id outside the list, which the OpenSSL calls here are not prepared for, so a
// new hash id needs a case here before a test can use it.
const EVP_MD* md_of(unsigned long id)
{
    switch (id) {
    case kMd5: return EVP_md5();
    case kSha1: return EVP_sha1();
    case kSha224: return EVP_sha224();
    case kSha256: return EVP_sha256();
    case kSha384: return EVP_sha384();
    case kSha512: return EVP_sha512();
    default: return nullptr;
    }
}

int code_of(unsigned long id) { return rsa_oaep_hash_code(id); }

// MGF1 of PKCS#1 written out with OpenSSL digests.
void ref_mgf1(unsigned char* mask, size_t len, const unsigned char* seed, size_t seed_len, const EVP_MD* md)
{
    std::vector<unsigned char> in(seed, seed + seed_len);
    // Leaves the last 4 bytes for the counter, which is rewritten in each round while the seed in
    // front stays put.
    in.resize(seed_len + 4);
    size_t done = 0;
    for (uint32_t c = 0; done < len; ++c) {
        in[seed_len] = (unsigned char)(c >> 24);
        in[seed_len + 1] = (unsigned char)(c >> 16);
        in[seed_len + 2] = (unsigned char)(c >> 8);
        in[seed_len + 3] = (unsigned char)c;
        unsigned char h[EVP_MAX_MD_SIZE];
        unsigned hl = 0;
        EVP_Digest(in.data(), in.size(), h, &hl, md, nullptr);
        for (unsigned i = 0; i < hl && done < len; ++i)
            mask[done++] = h[i];
    }
}

// An RSA key pair with its modulus length k in bytes and the modulus n as exactly k big-endian
// bytes, the form in which the X9.31 calls take it.
struct Key {
    EVP_PKEY* pkey = nullptr;
    size_t k = 0;
    Bytes n;
};

// Generates a key on first use and returns the same one afterwards, since RSA key generation is
// slow and several tests share the two sizes. Any value other than 1024 selects the second slot,
// so callers must keep to 1024 and 2048.
Key& key(int bits)
{
    static Key k1024, k2048;
    Key& k = bits == 1024 ? k1024 : k2048;
    if (!k.pkey) {
        k.pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", (size_t)bits);
        k.k = (size_t)bits / 8;
        // Starting from null makes OpenSSL allocate the number, so it has to be freed below once
        // its bytes are copied.
        BIGNUM* n = nullptr;
        EVP_PKEY_get_bn_param(k.pkey, OSSL_PKEY_PARAM_RSA_N, &n);
        k.n.resize(k.k);
        BN_bn2binpad(n, k.n.data(), (int)k.k);
        BN_free(n);
    }
    return k;
}

// Lets unique_ptr release a context on each way out, including the early return that a failed
// ASSERT takes.
struct CtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

PCtx ctx_of(EVP_PKEY* p) { return PCtx(EVP_PKEY_CTX_new_from_pkey(nullptr, p, nullptr)); }

// m^d mod n and m^e mod n through OpenSSL without padding.
Bytes raw_private(Key& k, const Bytes& in)
{
    PCtx c = ctx_of(k.pkey);
    EXPECT_EQ(1, EVP_PKEY_decrypt_init(c.get()));
    EXPECT_EQ(1, EVP_PKEY_CTX_set_rsa_padding(c.get(), RSA_NO_PADDING));
    Bytes out(k.k);
    size_t n = out.size();
    EXPECT_EQ(1, EVP_PKEY_decrypt(c.get(), out.data(), &n, in.data(), in.size()));
    out.resize(n);
    return out;
}

// The counterpart of raw_private: it turns a signature back into its encoded block, or an OAEP
// block into a ciphertext. The leading zero bytes are kept, so the result can go straight to the
// module's checks.
Bytes raw_public(Key& k, const Bytes& in)
{
    PCtx c = ctx_of(k.pkey);
    EXPECT_EQ(1, EVP_PKEY_encrypt_init(c.get()));
    EXPECT_EQ(1, EVP_PKEY_CTX_set_rsa_padding(c.get(), RSA_NO_PADDING));
    Bytes out(k.k);
    size_t n = out.size();
    EXPECT_EQ(1, EVP_PKEY_encrypt(c.get(), out.data(), &n, in.data(), in.size()));
    out.resize(n);
    return out;
}

// A length of 0 gives an empty vector without calling RAND_bytes; the empty message cases depend
// on this.
Bytes random_bytes(size_t n)
{
    Bytes b(n);
    if (n)
        RAND_bytes(b.data(), (int)n);
    return b;
}

Bytes digest(unsigned long id, const Bytes& m)
{
    // Sized for the largest digest first, then cut to the length OpenSSL reports.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned len = 0;
    EVP_Digest(m.data(), m.size(), out.data(), &len, md_of(id), nullptr);
    out.resize(len);
    return out;
}

// The hashes run through OAEP. SHA-224 is left out because rsa_oaep_hash_code gives 0 for it, as
// the Mgf1 test checks.
const unsigned long kOaepHashes[] = {kSha1, kSha256, kSha384, kSha512};

}  // namespace

TEST(Mgf1, MatchesOpenSsl)
{
    for (unsigned long id : {kMd5, kSha1, kSha256, kSha384, kSha512}) {
        // The lengths sit around digest boundaries: 20 is one SHA-1 block, and 64 is two SHA-256
        // blocks or one SHA-512 block, with 63 and 65 on either side to exercise the cut-off last
        // block.
        for (size_t len : {1u, 20u, 63u, 64u, 65u, 200u}) {
            Bytes seed = random_bytes(33), ours(len), ref(len);
            ASSERT_EQ(0, MY_PKCS1_MGF1(ours.data(), len, seed.data(), seed.size(), code_of(id)));
            ref_mgf1(ref.data(), len, seed.data(), seed.size(), md_of(id));
            EXPECT_EQ(hexstr(ref), hexstr(ours)) << id << " " << len;
        }
    }
    unsigned char m[4];
    // 3 is not a hash code the module knows, so the call reports 1, the same result the OAEP check
    // gives for code 0.
    EXPECT_EQ(1, MY_PKCS1_MGF1(m, 4, m, 4, 3));
    EXPECT_EQ(0, rsa_oaep_hash_code(kSha224));
}

// OpenSSL encrypts, the raw private operation exposes the encoded block, and the module's check
// must return the original message. This tests decoding apart from the module's own encoder, so an
// error made the same way in both could not hide.
TEST(Oaep, OpenSslCiphertextsDecode)
{
    for (int bits : {1024, 2048}) {
        Key& k = key(bits);
        for (unsigned long id : kOaepHashes) {
            size_t hlen = (size_t)EVP_MD_get_size(md_of(id));
            // OAEP needs two digests and two more bytes. SHA-512 needs 130, which a 128-byte
            // modulus cannot hold, so that pair is skipped.
            if (k.k < 2 * hlen + 2)
                continue;
            // The longest message that fits: with k = 128 and SHA-256 it is 128 - 64 - 2 = 62
            // bytes. The loop takes the empty message, one byte, half of this and all of it.
            size_t max = k.k - 2 * hlen - 2;
            for (size_t len : {(size_t)0, (size_t)1, max / 2, max}) {
                Bytes msg = random_bytes(len);
                PCtx c = ctx_of(k.pkey);
                ASSERT_EQ(1, EVP_PKEY_encrypt_init(c.get()));
                ASSERT_EQ(1, EVP_PKEY_CTX_set_rsa_padding(c.get(), RSA_PKCS1_OAEP_PADDING));
                ASSERT_EQ(1, EVP_PKEY_CTX_set_rsa_oaep_md(c.get(), md_of(id)));
                ASSERT_EQ(1, EVP_PKEY_CTX_set_rsa_mgf1_md(c.get(), md_of(id)));
                Bytes ct(k.k);
                size_t n = ct.size();
                ASSERT_EQ(1, EVP_PKEY_encrypt(c.get(), ct.data(), &n, msg.data(), msg.size()));
                Bytes em = raw_private(k, ct);
                ASSERT_EQ(k.k, em.size());
                Bytes out(k.k);
                // out_len goes in as the capacity of out and comes back as the message length.
                size_t out_len = out.size();
                ASSERT_EQ(0, QX_RSA_padding_check_PKCS1_OAEP_mgf1(em.data(), em.size(), code_of(id), nullptr, 0,
                                                                  out.data(), &out_len))
                    << bits << " " << id << " " << len;
                out.resize(out_len);
                EXPECT_EQ(hexstr(msg), hexstr(out));
            }
        }
    }
}

// The opposite direction: the module encodes, the raw public operation encrypts and OpenSSL
// removes the padding. It also covers the encoder's refusals, which return 2 both for a modulus
// too small for the hash and for a message too long for the block.
TEST(Oaep, EncodingsDecryptInOpenSsl)
{
    for (int bits : {1024, 2048}) {
        Key& k = key(bits);
        for (unsigned long id : kOaepHashes) {
            size_t hlen = (size_t)EVP_MD_get_size(md_of(id));
            // Where the decoding test skips SHA-512 with 1024 bits, this one requires the encoder
            // to refuse it, even for an empty message.
            if (k.k < 2 * hlen + 2) {
                Bytes em(k.k);
                EXPECT_EQ(2, QX_RSA_padding_add_PKCS1_OAEP_mgf1(em.data(), em.size(), nullptr, 0, code_of(id), nullptr,
                                                                0));
                continue;
            }
            size_t max = k.k - 2 * hlen - 2;
            Bytes em(k.k);
            // One byte over the limit must be refused, while the loop below shows that max itself
            // is accepted.
            Bytes too_long = random_bytes(max + 1);
            EXPECT_EQ(2, QX_RSA_padding_add_PKCS1_OAEP_mgf1(em.data(), em.size(), too_long.data(), max + 1, code_of(id),
                                                            nullptr, 0));
            for (size_t len : {(size_t)0, max}) {
                Bytes msg = random_bytes(len);
                ASSERT_EQ(0, QX_RSA_padding_add_PKCS1_OAEP_mgf1(em.data(), em.size(), msg.data(), len, code_of(id),
                                                                nullptr, 0));
                Bytes ct = raw_public(k, em);
                PCtx c = ctx_of(k.pkey);
                ASSERT_EQ(1, EVP_PKEY_decrypt_init(c.get()));
                ASSERT_EQ(1, EVP_PKEY_CTX_set_rsa_padding(c.get(), RSA_PKCS1_OAEP_PADDING));
                ASSERT_EQ(1, EVP_PKEY_CTX_set_rsa_oaep_md(c.get(), md_of(id)));
                ASSERT_EQ(1, EVP_PKEY_CTX_set_rsa_mgf1_md(c.get(), md_of(id)));
                Bytes out(k.k);
                size_t n = out.size();
                ASSERT_EQ(1, EVP_PKEY_decrypt(c.get(), out.data(), &n, ct.data(), ct.size())) << bits << " " << id;
                out.resize(n);
                EXPECT_EQ(hexstr(msg), hexstr(out));
            }
        }
    }
}

namespace {

// An encoded block with a chosen first byte and DB, masked with a random seed
// by OpenSSL's MGF1.
Bytes make_em(unsigned long id, unsigned char first, const Bytes& db)
{
    const EVP_MD* md = md_of(id);
    size_t hlen = (size_t)EVP_MD_get_size(md);
    Bytes seed = random_bytes(hlen), masked_db = db, mask(db.size()), seed_mask(hlen);
    ref_mgf1(mask.data(), mask.size(), seed.data(), hlen, md);
    for (size_t i = 0; i < db.size(); ++i)
        masked_db[i] ^= mask[i];
    // The seed mask is computed over the already masked DB, so this step has to follow the loop
    // above. A decoder goes the other way: it recovers the seed first, then the DB.
    ref_mgf1(seed_mask.data(), hlen, masked_db.data(), masked_db.size(), md);
    for (size_t i = 0; i < hlen; ++i)
        seed[i] ^= seed_mask[i];
    Bytes em{first};
    em.insert(em.end(), seed.begin(), seed.end());
    em.insert(em.end(), masked_db.begin(), masked_db.end());
    return em;
}

// DB = lHash, zeros, 01, message.
Bytes good_db(unsigned long id, size_t db_len, const Bytes& msg, const Bytes& label = {})
{
    Bytes db = digest(id, label);
    db.resize(db_len - msg.size() - 1, 0);
    db.push_back(0x01);
    db.insert(db.end(), msg.begin(), msg.end());
    return db;
}

}  // namespace

// Each case is a block with one thing changed, next to the valid forms at the edges. A refusal
// must return 2 and leave both the output buffer and the length as they were.
TEST(Oaep, MalformedBlocksAreRefused)
{
    const size_t k = 128;
    const unsigned long id = kSha256;
    // DB is what remains after the first byte and the masked seed: 128 - 32 - 1 = 95 bytes.
    const size_t hlen = 32, db_len = k - hlen - 1;
    Bytes msg = H("48656c6c6f");
    struct Case {
        const char* what;
        Bytes em;
        int want;
        size_t capacity;
    };
    Bytes db = good_db(id, db_len, msg);
    Bytes stray = db;
    // Index 35 lies inside the zeros, which run from 32 to 88.
    stray[hlen + 3] = 0x02;  // a byte other than 00 before the 01
    Bytes no_one = digest(id, {});
    no_one.resize(db_len, 0);  // zeros to the end
    Bytes bad_lhash = db;
    bad_lhash[5] ^= 0x01;
    Bytes labelled = good_db(id, db_len, msg, H("6c6162656c"));
    // A message of 95 - 32 - 1 = 62 bytes leaves no zeros at all, so the 01 comes straight after
    // lHash. The empty message below is the other extreme, with the 01 as the last byte of DB.
    Bytes one_first = good_db(id, db_len, random_bytes(db_len - hlen - 1));
    Bytes one_last = good_db(id, db_len, {});
    Bytes flipped = make_em(id, 0, db);
    flipped[1] ^= 0x80;  // masked seed
    Bytes flipped_db = make_em(id, 0, db);
    // The seed mask depends on the whole masked DB, so a single flipped bit at its end changes the
    // recovered seed and with it the entire unmasked DB.
    flipped_db[k - 1] ^= 0x01;  // masked DB: the seed unmasks to other bytes
    Case cases[] = {
        {"valid", make_em(id, 0, db), 0, k},
        {"first byte 01", make_em(id, 0x01, db), 2, k},
        {"first byte 80", make_em(id, 0x80, db), 2, k},
        {"stray byte in padding", make_em(id, 0, stray), 2, k},
        {"no 01 separator", make_em(id, 0, no_one), 2, k},
        {"lHash differs", make_em(id, 0, bad_lhash), 2, k},
        {"made with a label", make_em(id, 0, labelled), 2, k},
        {"masked seed altered", flipped, 2, k},
        {"masked DB altered", flipped_db, 2, k},
        {"01 right after lHash", make_em(id, 0, one_first), 0, k},
        {"empty message", make_em(id, 0, one_last), 0, k},
        {"capacity below message", make_em(id, 0, db), 2, msg.size() - 1},
        {"capacity equal to message", make_em(id, 0, db), 0, msg.size()},
        {"block too short", Bytes(2 * hlen + 1, 0), 2, k},
    };
    for (const Case& c : cases) {
        // The 0xEE fill makes a write to the first output byte visible after a refusal.
        Bytes out(k, 0xEE);
        size_t out_len = c.capacity;
        int rc = QX_RSA_padding_check_PKCS1_OAEP_mgf1(c.em.data(), c.em.size(), code_of(id), nullptr, 0, out.data(),
                                                      &out_len);
        EXPECT_EQ(c.want, rc) << c.what;
        if (rc != 0) {
            EXPECT_EQ(c.capacity, out_len) << c.what;
            EXPECT_EQ(0xEE, out[0]) << c.what;
        }
    }
    Bytes out(k);
    size_t out_len = k;
    // The label is part of the check.
    Bytes em = make_em(id, 0, labelled);
    // The same block that the table refuses with an empty label must pass once its own label is
    // supplied.
    out_len = k;
    Bytes label = H("6c6162656c");
    EXPECT_EQ(0, QX_RSA_padding_check_PKCS1_OAEP_mgf1(em.data(), k, code_of(id), label.data(), label.size(), out.data(),
                                                      &out_len));
    // Hash code 0 is refused with 1, unlike the 2 that a malformed block gets.
    EXPECT_EQ(1, QX_RSA_padding_check_PKCS1_OAEP_mgf1(em.data(), k, 0, nullptr, 0, out.data(), &out_len));
}

// The module encodes, the raw private operation signs and OpenSSL verifies. The size argument is
// the full modulus length in bits, here 1024 or 2048, and the salt is as long as the digest, which
// is what OpenSSL is told to expect.
TEST(Pss, EncodingsVerifyInOpenSsl)
{
    for (int bits : {1024, 2048}) {
        Key& k = key(bits);
        for (unsigned long id : {kSha1, kSha224, kSha256, kSha384, kSha512}) {
            Bytes m_hash = digest(id, random_bytes(77));
            Bytes em(k.k);
            int rc = rsa_pss_encode(id, m_hash.data(), m_hash.size(), (size_t)bits, em.data(), em.size());
            // PSS needs digest, salt and two more bytes. With SHA-512 that is 64 + 64 + 2 = 130,
            // more than the 128 available, so the encoder must refuse.
            if (bits == 1024 && id == kSha512) {
                EXPECT_EQ(2, rc);
                continue;
            }
            ASSERT_EQ(0, rc) << bits << " " << id;
            EXPECT_EQ(0xBC, em.back());
            Bytes sig = raw_private(k, em);
            PCtx c = ctx_of(k.pkey);
            ASSERT_EQ(1, EVP_PKEY_verify_init(c.get()));
            ASSERT_EQ(1, EVP_PKEY_CTX_set_rsa_padding(c.get(), RSA_PKCS1_PSS_PADDING));
            ASSERT_EQ(1, EVP_PKEY_CTX_set_signature_md(c.get(), md_of(id)));
            ASSERT_EQ(1, EVP_PKEY_CTX_set_rsa_mgf1_md(c.get(), md_of(id)));
            ASSERT_EQ(1, EVP_PKEY_CTX_set_rsa_pss_saltlen(c.get(), (int)m_hash.size()));
            EXPECT_EQ(1, EVP_PKEY_verify(c.get(), sig.data(), sig.size(), m_hash.data(), m_hash.size()))
                << bits << " " << id;
            // Our own check agrees, and the salt makes each encoding new.
            EXPECT_EQ(0, rsa_pss_verify(id, m_hash.data(), m_hash.size(), (size_t)bits, em.data(), em.size()));
            Bytes em2(k.k);
            ASSERT_EQ(0, rsa_pss_encode(id, m_hash.data(), m_hash.size(), (size_t)bits, em2.data(), em2.size()));
            EXPECT_NE(hexstr(em), hexstr(em2));
        }
    }
}

// OpenSSL signs, the raw public operation recovers the encoded block and the module's check judges
// it. A good block is then damaged in several places, each of which must lead to a refusal.
TEST(Pss, OpenSslSignaturesVerify)
{
    for (int bits : {1024, 2048}) {
        Key& k = key(bits);
        for (unsigned long id : {kSha1, kSha256, kSha384, kSha512}) {
            if (bits == 1024 && id == kSha512)
                continue;
            Bytes m_hash = digest(id, random_bytes(50));
            // OpenSSL reads -1 as the digest length. The salts of 0 and 10 bytes give valid
            // signatures, but they match no digest length in use, so the module must refuse them.
            for (int salt : {-1 /* digest length */, 0, 10}) {
                PCtx c = ctx_of(k.pkey);
                ASSERT_EQ(1, EVP_PKEY_sign_init(c.get()));
                ASSERT_EQ(1, EVP_PKEY_CTX_set_rsa_padding(c.get(), RSA_PKCS1_PSS_PADDING));
                ASSERT_EQ(1, EVP_PKEY_CTX_set_signature_md(c.get(), md_of(id)));
                ASSERT_EQ(1, EVP_PKEY_CTX_set_rsa_mgf1_md(c.get(), md_of(id)));
                ASSERT_EQ(1, EVP_PKEY_CTX_set_rsa_pss_saltlen(c.get(), salt));
                Bytes sig(k.k);
                size_t n = sig.size();
                ASSERT_EQ(1, EVP_PKEY_sign(c.get(), sig.data(), &n, m_hash.data(), m_hash.size()));
                Bytes em = raw_public(k, sig);
                int want = salt == -1 ? 0 : 1;  // the salt length is the hash length
                EXPECT_EQ(want,
                          rsa_pss_verify(id, m_hash.data(), m_hash.size(), (size_t)bits, em.data(), em.size()) != 0)
                    << bits << " " << id << " " << salt;
                // The damage cases below mean something only for a block that verified to begin
                // with.
                if (salt != -1)
                    continue;
                // One altered position per part of the block. H ends just before the trailer, at k
                // - 2. Byte 10 falls in the zero padding of DB in each combination, the shortest
                // being 30 bytes for SHA-384 with 1024 bits.
                struct Bad {
                    const char* what;
                    size_t at;
                    unsigned char x;
                } bad[] = {{"trailer", k.k - 1, 0x01},
                           {"top bit", 0, 0x80},
                           {"H", k.k - 2, 0x01},
                           {"masked DB", 10, 0x01}};
                for (const Bad& b : bad) {
                    Bytes e = em;
                    e[b.at] ^= b.x;
                    EXPECT_NE(0, rsa_pss_verify(id, m_hash.data(), m_hash.size(), (size_t)bits, e.data(), e.size()))
                        << b.what;
                }
                Bytes other = m_hash;
                other[0] ^= 1;
                EXPECT_NE(0, rsa_pss_verify(id, other.data(), other.size(), (size_t)bits, em.data(), em.size()));
                // A hash one byte short must be refused, though the bytes that are there are
                // correct.
                EXPECT_NE(0, rsa_pss_verify(id, m_hash.data(), m_hash.size() - 1, (size_t)bits, em.data(), em.size()));
            }
        }
    }
}

// Compares whole blocks with the layout written out by hand. A hash id adds its trailer byte after
// the digest, while id 0 takes the data as it is.
TEST(X931, BlocksAsTheStandardLaysThemOut)
{
    Bytes hash = random_bytes(20), block(128);
    ASSERT_EQ(CKR_OK, construct_x931_data(kSha1, hash.data(), hash.size(), block.data(), 128));
    Bytes want{0x6B};
    // The filler count comes from 128 bytes less the header, BA, 20 bytes of digest, the hash byte
    // 33 and the trailer CC: 128 - 24 = 104.
    want.insert(want.end(), 104, 0xBB);
    want.push_back(0xBA);
    want.insert(want.end(), hash.begin(), hash.end());
    want.push_back(0x33);
    want.push_back(0xCC);
    EXPECT_EQ(hexstr(want), hexstr(block));

    // 126 is the most a 128-byte block can carry, leaving just the header and the trailer. With no
    // room for padding the header becomes 6A instead of 6B.
    Bytes d126 = random_bytes(126);
    ASSERT_EQ(CKR_OK, construct_x931_data(0, d126.data(), 126, block.data(), 128));
    EXPECT_EQ(0x6A, block[0]);
    EXPECT_EQ(0xCC, block[127]);
    EXPECT_EQ(0, memcmp(block.data() + 1, d126.data(), 126));
    Bytes d127 = random_bytes(127);
    // The 0x55 fill shows that a refused call leaves the start of the block untouched.
    block.assign(128, 0x55);
    EXPECT_EQ(CKR_DATA_INVALID, construct_x931_data(0, d127.data(), 127, block.data(), 128));
    EXPECT_EQ(0x55, block[0]);
    EXPECT_EQ(CKR_DATA_INVALID, construct_x931_data(kSha1, d126.data(), 126, block.data(), 128));
    // One byte below the maximum leaves a single padding byte, which is BA with no BB before it.
    Bytes d125 = random_bytes(125);
    ASSERT_EQ(CKR_OK, rsa_padding_add_X931(block.data(), 128, d125.data(), 125));
    EXPECT_EQ(0x6B, block[0]);
    EXPECT_EQ(0xBA, block[1]);
    Bytes out(128);
    size_t out_len = 0;
    ASSERT_EQ(CKR_OK, rsa_padding_check_X931(out.data(), out.size(), block.data(), 128, 128, &out_len));
    ASSERT_EQ(125u, out_len);
    EXPECT_EQ(0, memcmp(out.data(), d125.data(), 125));

    EXPECT_EQ(0x33, get_rsa_x931_hash_id(kSha1));
    EXPECT_EQ(0x34, get_rsa_x931_hash_id(kSha256));
    EXPECT_EQ(0x36, get_rsa_x931_hash_id(kSha384));
    EXPECT_EQ(0x35, get_rsa_x931_hash_id(kSha512));
    EXPECT_EQ(-1, get_rsa_x931_hash_id(kSha224));
}

// Changes one byte of a good block at a time, then tries wrong lengths, a block without a
// separator and the shortest padding.
TEST(X931, MalformedBlocksAreRefused)
{
    const size_t k = 128;
    Bytes data = random_bytes(40), good(k);
    // The content must not start with BB or BA. Otherwise, when the case below replaces the
    // separator with BB, the scan could run on into the data and find a padding that looks
    // complete.
    data[0] = 0x11;  // not a filler byte
    ASSERT_EQ(CKR_OK, rsa_padding_add_X931(good.data(), k, data.data(), data.size()));
    // With 40 content bytes, the BB filler covers indexes 1 to 85, BA sits at 86 and the content
    // starts at 87. The positions in the table rest on that, so they change with the data size.
    struct Case {
        const char* what;
        size_t at;
        unsigned char value;
        bool ok;
    } cases[] = {
        {"as made", 0, 0x6B, true},
        {"header 6C", 0, 0x6C, false},
        {"header 00", 0, 0x00, false},
        {"filler byte BC", 5, 0xBC, false},
        {"no BA after the filler", 86, 0xBB, false},
        {"trailer CD", k - 1, 0xCD, false},
    };
    for (const Case& c : cases) {
        Bytes b = good;
        b[c.at] = c.value;
        Bytes out(k);
        size_t out_len = 0;
        unsigned long rv = rsa_padding_check_X931(out.data(), out.size(), b.data(), k, k, &out_len);
        EXPECT_EQ(c.ok ? CKR_OK : CKR_DATA_INVALID, rv) << c.what;
        if (c.ok) {
            ASSERT_EQ(data.size() + 0, out_len);
            EXPECT_EQ(0, memcmp(out.data(), data.data(), out_len));
        }
    }
    Bytes out(k);
    size_t out_len = 0;
    // The block is one byte shorter than the modulus length passed with it. The next call offers
    // 39 bytes of output for 40 bytes of content.
    EXPECT_EQ(CKR_DATA_INVALID, rsa_padding_check_X931(out.data(), out.size(), good.data(), k - 1, k, &out_len));
    EXPECT_EQ(CKR_DATA_INVALID, rsa_padding_check_X931(out.data(), 39, good.data(), k, k, &out_len));
    // Header and trailer are right, but the filler runs up to the trailer without a BA to end it.
    Bytes all_bb(k, 0xBB);
    all_bb[0] = 0x6B;
    all_bb[k - 1] = 0xCC;
    EXPECT_EQ(CKR_DATA_INVALID, rsa_padding_check_X931(out.data(), out.size(), all_bb.data(), k, k, &out_len));
    // A BA right after the header is the shortest padding: what follows,
    // up to the trailer, is the content.
    Bytes shortest = good;
    shortest[1] = 0xBA;
    ASSERT_EQ(CKR_OK, rsa_padding_check_X931(out.data(), out.size(), shortest.data(), k, k, &out_len));
    // Header, BA and trailer take 3 bytes, so the old filler now counts as content and 125 bytes
    // come back.
    EXPECT_EQ(k - 3, out_len);
    EXPECT_EQ(0, memcmp(out.data(), shortest.data() + 2, k - 3));
    Bytes j0(k), full = random_bytes(k - 2);
    ASSERT_EQ(CKR_OK, rsa_padding_add_X931(j0.data(), k, full.data(), k - 2));
    EXPECT_EQ(CKR_OK, rsa_padding_check_X931(out.data(), out.size(), j0.data(), k, k, &out_len));
    EXPECT_EQ(k - 2, out_len);
}

// Every content length a block can carry, so every padding length from
// none (6A) through the shortest (6B BA) to the longest: the block is
// OpenSSL's byte for byte and the check gives the content back.
TEST(X931, EveryPaddingLengthAsOpenSslLaysItOut)
{
    for (size_t k : {128, 256}) {
        // Written as a sum so that nothing is subtracted from an unsigned value. For k = 128 the
        // lengths run from 0 to 126.
        for (size_t len = 0; len + 2 <= k; ++len) {
            // The 0x55 fill makes a byte that the module fails to write differ from the block
            // OpenSSL builds.
            Bytes data = random_bytes(len), theirs(k), ours(k, 0x55);
            ASSERT_EQ(1, RSA_padding_add_X931(theirs.data(), (int)k, data.data(), (int)len)) << k << " " << len;
            ASSERT_EQ(CKR_OK, rsa_padding_add_X931(ours.data(), k, data.data(), len)) << k << " " << len;
            EXPECT_EQ(theirs, ours) << k << " " << len;
            Bytes out(k);
            size_t out_len = 0;
            ASSERT_EQ(CKR_OK, rsa_padding_check_X931(out.data(), out.size(), theirs.data(), k, k, &out_len))
                << k << " " << len;
            ASSERT_EQ(len, out_len);
            EXPECT_EQ(data, Bytes(out.begin(), out.begin() + len)) << k << " " << len;
        }
    }
}

// Signatures made the module's way (block, raw private operation, the
// smaller of s and n - s) are byte for byte OpenSSL's X9.31 signatures, and
// OpenSSL's verify through the module's recovery and check.
TEST(X931, AgreesWithOpenSslBothWays)
{
    for (int bits : {1024, 2048}) {
        Key& k = key(bits);
        for (unsigned long id : {kSha1, kSha256, kSha384, kSha512}) {
            // s falls in the lower or the upper half of the range depending on the digest, so
            // fresh rounds make it likely that both outcomes of the minimum step occur.
            for (int round = 0; round < 4; ++round) {
                Bytes hash = digest(id, random_bytes(30));
                Bytes block(k.k);
                ASSERT_EQ(CKR_OK, construct_x931_data(id, hash.data(), hash.size(), block.data(), k.k));
                Bytes s = raw_private(k, block);
                // Replaces s in place. Without this step the bytes would differ from OpenSSL's
                // whenever n - s is the smaller value.
                ASSERT_EQ(0, rsa_x931_min_signature(s.data(), k.n.data(), k.k));

                PCtx c = ctx_of(k.pkey);
                ASSERT_EQ(1, EVP_PKEY_sign_init(c.get()));
                ASSERT_EQ(1, EVP_PKEY_CTX_set_signature_md(c.get(), md_of(id)));
                ASSERT_EQ(1, EVP_PKEY_CTX_set_rsa_padding(c.get(), RSA_X931_PADDING));
                Bytes ref(k.k);
                size_t n = ref.size();
                ASSERT_EQ(1, EVP_PKEY_sign(c.get(), ref.data(), &n, hash.data(), hash.size()));
                ref.resize(n);
                EXPECT_EQ(hexstr(ref), hexstr(s)) << bits << " " << id;

                PCtx v = ctx_of(k.pkey);
                ASSERT_EQ(1, EVP_PKEY_verify_init(v.get()));
                ASSERT_EQ(1, EVP_PKEY_CTX_set_signature_md(v.get(), md_of(id)));
                ASSERT_EQ(1, EVP_PKEY_CTX_set_rsa_padding(v.get(), RSA_X931_PADDING));
                EXPECT_EQ(1, EVP_PKEY_verify(v.get(), s.data(), s.size(), hash.data(), hash.size()));

                // Both s and n - s verify the module's way.
                for (int flip = 0; flip < 2; ++flip) {
                    Bytes sig = s;
                    if (flip) {
                        BIGNUM* bn = BN_bin2bn(k.n.data(), (int)k.k, nullptr);
                        BIGNUM* bs = BN_bin2bn(s.data(), (int)k.k, nullptr);
                        BN_sub(bs, bn, bs);
                        // Padding to k bytes matters because n - s can have leading zeros, and
                        // raw_public needs an input of the full modulus length.
                        BN_bn2binpad(bs, sig.data(), (int)k.k);
                        BN_free(bn);
                        BN_free(bs);
                    }
                    Bytes m = raw_public(k, sig);
                    ASSERT_EQ(0, rsa_x931_recover_block(m.data(), k.n.data(), k.k));
                    Bytes out(k.k);
                    size_t out_len = 0;
                    ASSERT_EQ(CKR_OK, rsa_padding_check_X931(out.data(), out.size(), m.data(), k.k, k.k, &out_len));
                    Bytes want = hash;
                    // The check strips just the padding and the CC trailer, so the hash byte is
                    // still the last byte of the content and a caller has to compare it as well.
                    want.push_back((unsigned char)get_rsa_x931_hash_id(id));
                    out.resize(out_len);
                    EXPECT_EQ(hexstr(want), hexstr(out));
                }
            }
        }
    }
    Key& k = key(1024);
    // A signature value must be below n. Here s equals n, and the call has to report failure.
    Bytes big = k.n;
    EXPECT_NE(0, rsa_x931_min_signature(big.data(), k.n.data(), k.k));
}
