// The host mechanism contexts driven as a session drives them, checked
// against published vectors (FIPS 180-4, RFC 4231, SP 800-38A) and OpenSSL 3.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "mechanism/soft_block_ctx.h"
#include "mechanism/soft_hash_ctx.h"
#include "mechanism/soft_rc_ctx.h"
#include "pkcs11/pkcs11_key_ctx.h"
#include "pkcs11/pkcs11_object.h"
#include "ossl_ref_ctx.h"
#include "test_hex.h"

namespace {

using bytes = std::vector<unsigned char>;

// Random bytes, new in each run. For n = 0 the vector's data pointer may be null, so RAND_bytes is
// not called.
bytes rnd(size_t n)
{
    bytes b(n);
    if (n)
        RAND_bytes(b.data(), (int)n);
    return b;
}
bytes str(const std::string& s) { return bytes(s.begin(), s.end()); }

// The expected digest, fetched from the library context of ossl_ref_ctx() instead of the default
// one. The checks here are EXPECT, since gtest's ASSERT macros need a function that returns void.
bytes ref_digest(const char* name, const bytes& in)
{
    EVP_MD* md = EVP_MD_fetch(ossl_ref_ctx(), name, nullptr);
    bytes out(EVP_MAX_MD_SIZE);
    unsigned n = 0;
    EXPECT_EQ(1, EVP_Digest(in.data(), in.size(), out.data(), &n, md, nullptr)) << name;
    EVP_MD_free(md);
    // The buffer starts at OpenSSL's largest digest size and is cut to the length written, so
    // callers can also read the digest's size from the result.
    out.resize(n);
    return out;
}

// The expected MAC in one call; md is the digest's OpenSSL name, and the result is cut to that
// digest's length.
bytes ref_hmac(const char* name, const bytes& key, const bytes& in)
{
    bytes out(EVP_MAX_MD_SIZE);
    size_t n = 0;
    EXPECT_NE(nullptr, EVP_Q_mac(ossl_ref_ctx(), "HMAC", nullptr, name, nullptr, key.data(), key.size(), in.data(),
                                 in.size(), out.data(), out.size(), &n));
    out.resize(n);
    return out;
}

// Cipher with OpenSSL; rc2_bits > 0 sets RC2's effective key bits.
bytes ref_cipher(const char* name, const bytes& key, const bytes& iv, const bytes& in, bool enc, bool pad,
                 int rc2_bits = 0)
{
    EVP_CIPHER* c = EVP_CIPHER_fetch(ossl_ref_ctx(), name, nullptr);
    EXPECT_NE(nullptr, c) << name;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Chooses cipher and direction without a key. The key length and RC2's effective bits shape
    // the key schedule, so they must be set before the second init below supplies the key.
    EVP_CipherInit_ex2(ctx, c, nullptr, nullptr, enc, nullptr);
    EVP_CIPHER_CTX_set_key_length(ctx, (int)key.size());
    if (rc2_bits) {
        size_t b = (size_t)rc2_bits;
        // The parameter array points at b and does not hold its value, so b has to live until
        // set_params has returned.
        OSSL_PARAM p[] = {OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_RC2_KEYBITS, &b), OSSL_PARAM_END};
        EVP_CIPHER_CTX_set_params(ctx, p);
    }
    // ECB and RC4 callers pass an empty iv, which becomes null here.
    EXPECT_EQ(1, EVP_CipherInit_ex2(ctx, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), enc, nullptr));
    // With padding off, input must be whole blocks for a block cipher. The padding tests use this
    // to encrypt a hand-made last block.
    EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0);
    // Padding adds at most one block, 16 bytes for AES, so 32 spare bytes hold what update and
    // final write together.
    bytes out(in.size() + 32);
    int n1 = 0, n2 = 0;
    EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), (int)in.size());
    EXPECT_EQ(1, EVP_CipherFinal_ex(ctx, out.data() + n1, &n2));
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(c);
    out.resize((size_t)(n1 + n2));
    return out;
}

// Lets unique_ptr give an object back through destroy_object. unique_ptr does not call its deleter
// for null, so no check is needed.
struct obj_free {
    void operator()(pkcs11_object* o) const { pkcs11_object::destroy_object(o); }
};
using obj_ptr = std::unique_ptr<pkcs11_object, obj_free>;

// A bare object with one reference of the test's own (contexts take theirs).
obj_ptr held(pkcs11_object* o)
{
    // A null from create_object passes through as an empty pointer.
    if (o)
        o->add_reference();
    return obj_ptr(o);
}

// A secret key with class and value but no key type, so the mechanism alone decides how the bytes
// are used. The const_cast is needed because CK_ATTRIBUTE has a non-const value pointer.
obj_ptr secret_key(const bytes& value)
{
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_VALUE, const_cast<unsigned char*>(value.data()), value.size()}};
    return held(pkcs11_object::create_object(t, 2));
}

// An object with just the attributes given. Tests use it for keys without a value, for targets of
// unwrap and derive, and with an empty list.
obj_ptr bare(std::vector<CK_ATTRIBUTE> t) { return held(pkcs11_object::create_object(t.data(), t.size())); }

// Reads the value in two calls, length first and then bytes. A failed query gives an empty vector,
// so a missing value looks like an empty one; tests that care ask has_attribute.
bytes value_of(pkcs11_object* o)
{
    CK_ULONG n = 0;
    if (o->get_attribute2(CKA_VALUE, nullptr, &n) != CKR_OK)
        return {};
    bytes b(n);
    o->get_attribute2(CKA_VALUE, b.data(), &n);
    return b;
}

using maker = pkcs11_key_ctx* (*)(const CK_MECHANISM*, pkcs11_object*, pkcs11_token*);

// Builds a context the way a session would, but without a token. mech lives only until the return,
// while the bytes at param stay the caller's and are kept alive by the tests as long as the
// context.
std::unique_ptr<pkcs11_key_ctx> make(maker m, CK_MECHANISM_TYPE t, pkcs11_object* key, const void* param = nullptr,
                                     CK_ULONG param_len = 0)
{
    CK_MECHANISM mech = {t, const_cast<void*>(param), param_len};
    return std::unique_ptr<pkcs11_key_ctx>(m(&mech, key, nullptr));
}

// Splits n into uneven parts: 1, 63, 64, 7, 200, then the rest.
std::vector<size_t> parts(size_t n)
{
    std::vector<size_t> p;
    // The first two steps sum to 64, so the second ends on a block border; 64 is then a whole
    // block, 7 leaves a partial one and 200 runs across several. A length of 100 gives 1, 63, 36,
    // and 1000 gives 1, 63, 64, 7, 200, 665.
    const size_t steps[] = {1, 63, 64, 7, 200};
    size_t done = 0;
    for (size_t s : steps) {
        // For n = 0 the list stays empty, so a multi-part run goes from init straight to final
        // with no update.
        if (done >= n)
            break;
        size_t take = std::min(s, n - done);
        p.push_back(take);
        done += take;
    }
    if (done < n)
        p.push_back(n - done);
    return p;
}

// ---- digests ----

struct digest_case {
    CK_MECHANISM_TYPE mech;
    const char* ossl;
};
// Pairs each PKCS#11 digest with the OpenSSL name that computes the expected value; the digest
// tests loop over this table, so a new row is covered by them at once.
const digest_case kDigests[] = {
    {CKM_MD5, "MD5"},       {CKM_SHA_1, "SHA1"},    {CKM_SHA256, "SHA256"},         {CKM_SHA384, "SHA384"},
    {CKM_SHA512, "SHA512"}, {CKM_SHA224, "SHA224"}, {CKM_SHA512_224, "SHA512-224"}, {CKM_SHA512_256, "SHA512-256"},
};

bytes run_digest(CK_MECHANISM_TYPE m, const bytes& in, bool multi)
{
    auto ctx = make(make_soft_hash_ctx, m, nullptr);
    EXPECT_TRUE(ctx);
    // EXPECT_TRUE records the failure but goes on, so this return keeps a null context from being
    // used.
    if (!ctx)
        return {};
    EXPECT_EQ(CKR_OK, ctx->digest_init());
    // 64 bytes fit the longest digest here, SHA-512. The call sets n to the real length, and the
    // result is cut to it.
    bytes out(64);
    CK_ULONG n = out.size();
    if (multi) {
        size_t off = 0;
        // off follows the parts through the input, so the updates together cover each byte once
        // and in order.
        for (size_t p : parts(in.size())) {
            EXPECT_EQ(CKR_OK, ctx->digest_update(in.data() + off, p));
            off += p;
        }
        EXPECT_EQ(CKR_OK, ctx->digest_final(out.data(), &n));
    } else {
        EXPECT_EQ(CKR_OK, ctx->digest(in.data(), in.size(), out.data(), &n));
    }
    out.resize(n);
    return out;
}

}  // namespace

// The mechanism table names, for each mechanism, the one family whose maker
// builds its contexts: with every family linked, a row has a context exactly
// when it names a family, and a maker added later does not come first.
TEST(MechanismTable, EachRowsFamilyMakesItsContext)
{
    for (CK_ULONG i = 0; i < kMechanismRows; ++i) {
        const CK_MECHANISM_ITEM& r = myMechanismList[i];
        // Checks both directions: a row that names a family must have a context, and a row with
        // FAMILY_NONE must have none.
        EXPECT_EQ(r.family != FAMILY_NONE, pkcs11_key_manager::has_context(r.type)) << "row " << i;
        // Compares addresses, not contents. A type listed twice would fail for one of its rows,
        // since the lookup can return just one of them.
        EXPECT_EQ(&r, vq_mechanism_row(r.type)) << "row " << i;
    }
    // A maker that accepts any mechanism. If it were asked before the real one, the result would
    // be a plain pkcs11_key_ctx.
    struct local {
        static pkcs11_key_ctx* maker(const CK_MECHANISM* m, pkcs11_object* k, pkcs11_token* t)
        {
            return new pkcs11_key_ctx(m, k, t);
        }
    };
    // Added after the linked families, so for SHA-256 the hash family has to win although this
    // maker would take it as well.
    pkcs11_key_manager::add_factory(local::maker);
    pkcs11_key_manager km;
    CK_MECHANISM sha256 = {CKM_SHA256, nullptr, 0};
    pkcs11_key_ctx* ctx = nullptr;
    ASSERT_EQ(CKR_OK, km.create_key_ctx(&sha256, nullptr, nullptr, 0, &ctx));
    // The dynamic type tells which maker ran: the local one's plain base object would make this
    // cast null.
    EXPECT_NE(nullptr, dynamic_cast<pkcs11_soft_hash_ctx*>(ctx));
    // The factory list is shared through static calls, so leaving this maker in would affect tests
    // that run later.
    pkcs11_key_manager::remove_factory(local::maker);
}

TEST(HostDigest, Fips180Vectors)
{
    struct {
        CK_MECHANISM_TYPE m;
        const char* msg;
        const char* want;
    } cases[] = {
        {CKM_SHA224, "abc", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
        {CKM_SHA224, "", "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f"},
        {CKM_SHA512_224, "abc", "4634270f707b6a54daae7530460842e20e37ed265ceee9a43e8924aa"},
        {CKM_SHA512_224, "", "6ed0dd02806fa89e25de060c19d3ac86cabb87d6a0ddd05c333b84f4"},
        {CKM_SHA512_256, "abc", "53048e2681941ef99b2e29b76b4c7dabe4c2d0c634fc6d46e0e2f13107e7af23"},
        {CKM_SHA512_256, "", "c672b8d1ef56ed28ab87c3622c5114069bdd3ad7b8f9737498d0c01ecef0967a"},
        {CKM_SHA224, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525"},
    };
    // Every vector runs both whole and in parts: "abc" is split into 1 and 2 bytes, the empty
    // message makes no update, and the 56-byte message needs a second block for its padding.
    for (auto& c : cases) {
        EXPECT_EQ(c.want, hexstr(run_digest(c.m, str(c.msg), false))) << c.msg;
        EXPECT_EQ(c.want, hexstr(run_digest(c.m, str(c.msg), true))) << c.msg;
    }
}

TEST(HostDigest, AgreesWithOpenSslOneShotAndInParts)
{
    // The sizes sit on the padding borders. With 64-byte blocks, 55 + 1 + 8 = 64 still fits one
    // block and 56 spills into a second; with 128-byte blocks, 111 + 1 + 16 = 128 fits and 112
    // spills. 70001 gives a long last part of 69666 bytes.
    for (size_t n : {0, 1, 55, 56, 63, 64, 65, 111, 112, 127, 128, 129, 1000, 70001}) {
        bytes in = rnd(n);
        for (const digest_case& d : kDigests) {
            bytes want = ref_digest(d.ossl, in);
            EXPECT_EQ(hexstr(want), hexstr(run_digest(d.mech, in, false))) << d.ossl << " " << n;
            EXPECT_EQ(hexstr(want), hexstr(run_digest(d.mech, in, true))) << d.ossl << " " << n;
        }
    }
}

TEST(HostDigest, LengthsAndStates)
{
    for (const digest_case& d : kDigests) {
        auto ctx = make(make_soft_hash_ctx, d.mech, nullptr);
        ASSERT_TRUE(ctx);
        bytes out(64);
        CK_ULONG n = 0;
        // An update without an init must be refused, not start an operation by itself.
        EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, ctx->digest_update(out.data(), 1));
        ASSERT_EQ(CKR_OK, ctx->digest_init());
        size_t size = ref_digest(d.ossl, {}).size();
        // A null output asks for the length and must leave the operation open, because the same
        // context goes on below.
        EXPECT_EQ(CKR_OK, ctx->digest_final(nullptr, &n));
        EXPECT_EQ(size, n);
        n = size - 1;
        // One byte too little: the call reports the needed length in n and also keeps the
        // operation open.
        EXPECT_EQ(CKR_BUFFER_TOO_SMALL, ctx->digest_final(out.data(), &n));
        EXPECT_EQ(size, n);
        n = out.size();  // a larger buffer gets the digest's length
        EXPECT_EQ(CKR_OK, ctx->digest_final(out.data(), &n));
        EXPECT_EQ(size, n);
        EXPECT_EQ(hexstr(ref_digest(d.ossl, {})), hexstr(out.data(), n));
        // The successful final above ended the operation, so the context is back in its
        // uninitialized state.
        EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, ctx->digest_update(out.data(), 1));
    }
    // HMAC mechanisms do not digest.
    auto h = make(make_soft_hash_ctx, CKM_SHA256_HMAC, nullptr);
    EXPECT_EQ(CKR_MECHANISM_INVALID, h->digest_init());
}

// ---- HMAC ----

TEST(HostHmac, Rfc4231)
{
    // Hex key and message with the expected MAC under SHA-256 and SHA-512. A null key stands for
    // the long key built in the loop.
    struct {
        const char* key;
        const char* data;
        const char* sha256;
        const char* sha512;
    } cases[] = {
        {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "4869205468657265",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
         "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb6"
         "1f1702e696c203a126854"},
        {"4a656665", "7768617420646f2079612077616e7420666f72206e6f7468696e673f",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
         "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4"
         "a6b4b636e070a38bce737"},
        {nullptr,
         "54657374205573696e67204c6172676572205468616e20426c6f636b2d53697a65204b6579202d2048617368204b6579204669727374",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
         "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f"
         "0aec8b915a985d786598"},
    };
    for (auto& c : cases) {
        // The same key and message go through both hashes. 131 bytes exceed the 64-byte block of
        // SHA-256 as well as the 128-byte block of SHA-512, so both have to shorten that key.
        for (CK_MECHANISM_TYPE m : {CKM_SHA256_HMAC, CKM_SHA512_HMAC}) {
            // Case 6: a key of 131 bytes 0xaa, longer than the block.
            auto key = secret_key(c.key ? H(c.key) : bytes(131, 0xaa));
            auto ctx = make(make_soft_hash_ctx, m, key.get());
            bytes data = H(c.data), mac(64);
            CK_ULONG n = mac.size();
            ASSERT_EQ(CKR_OK, ctx->sign_init());
            ASSERT_EQ(CKR_OK, ctx->sign(data.data(), data.size(), mac.data(), &n));
            mac.resize(n);  // the MAC's length is written
            EXPECT_EQ(m == CKM_SHA256_HMAC ? c.sha256 : c.sha512, hexstr(mac));
        }
    }
}

TEST(HostHmac, AgreesWithOpenSslAndVerifies)
{
    struct {
        CK_MECHANISM_TYPE m;
        const char* md;
    } macs[] = {{CKM_MD5_HMAC, "MD5"},
                {CKM_SHA_1_HMAC, "SHA1"},
                {CKM_SHA256_HMAC, "SHA256"},
                {CKM_SHA512_HMAC, "SHA512"}};
    for (auto& h : macs) {
        for (size_t n : {0, 1, 64, 1000}) {
            // n = 0 gets a 32-byte key; 1, 64 and 1000 each leave remainder 1 when divided by 3
            // and get 200 bytes. So keys shorter and longer than either block size occur.
            bytes k = rnd(n % 3 == 0 ? 32 : 200), in = rnd(n);
            auto key = secret_key(k);
            bytes want = ref_hmac(h.md, k, in);
            // in parts
            auto ctx = make(make_soft_hash_ctx, h.m, key.get());
            ASSERT_EQ(CKR_OK, ctx->sign_init());
            size_t off = 0;
            for (size_t p : parts(in.size())) {
                ASSERT_EQ(CKR_OK, ctx->sign_update(in.data() + off, p));
                off += p;
            }
            bytes mac(64);
            // The three finals follow one set of updates: a query, a buffer one byte short and a
            // full one. The last can match only if the first two left the hash state alone.
            CK_ULONG ml = 0;
            EXPECT_EQ(CKR_OK, ctx->sign_final(nullptr, &ml));
            EXPECT_EQ(want.size(), ml);
            ml = want.size() - 1;
            EXPECT_EQ(CKR_BUFFER_TOO_SMALL, ctx->sign_final(mac.data(), &ml));
            EXPECT_EQ(want.size(), ml);
            ml = mac.size();
            ASSERT_EQ(CKR_OK, ctx->sign_final(mac.data(), &ml));
            EXPECT_EQ(want.size(), ml);
            EXPECT_EQ(hexstr(want), hexstr(mac.data(), ml));

            // verification: good, changed, short, long
            auto v = make(make_soft_hash_ctx, h.m, key.get());
            // One context serves several verifications, with a new verify_init before each. The
            // first is the good case, so the refusals after it cannot come from a verify that
            // rejects everything.
            ASSERT_EQ(CKR_OK, v->verify_init());
            EXPECT_EQ(CKR_OK, v->verify(in.data(), in.size(), want.data(), want.size()));
            bytes bad = want;
            // Flips one bit in the middle, so a comparison of just the first or last bytes would
            // not notice.
            bad[bad.size() / 2] ^= 1;
            ASSERT_EQ(CKR_OK, v->verify_init());
            EXPECT_EQ(CKR_SIGNATURE_INVALID, v->verify(in.data(), in.size(), bad.data(), bad.size()));
            ASSERT_EQ(CKR_OK, v->verify_init());
            // The bytes given are right but one is missing: a matching prefix must not pass.
            EXPECT_EQ(CKR_SIGNATURE_INVALID, v->verify(in.data(), in.size(), want.data(), want.size() - 1));
            bytes longer = want;
            // The correct MAC with an extra zero byte. It goes through update and final, so a
            // wrong length is tried on the multi-part path too.
            longer.push_back(0);
            ASSERT_EQ(CKR_OK, v->verify_init());
            off = 0;
            for (size_t p : parts(in.size())) {
                ASSERT_EQ(CKR_OK, v->verify_update(in.data() + off, p));
                off += p;
            }
            EXPECT_EQ(CKR_SIGNATURE_INVALID, v->verify_final(longer.data(), longer.size()));
        }
    }
}

TEST(HostHmac, RefusalsAndLengthQueryThenOneShot)
{
    auto key = secret_key(rnd(32));
    // A plain digest is no MAC: C_SignInit and C_VerifyInit refuse it.
    for (CK_MECHANISM_TYPE m : {CKM_SHA256, CKM_SHA512, CKM_SHA256_KEY_DERIVATION, CKM_MD5}) {
        auto ctx = make(make_soft_hash_ctx, m, key.get());
        EXPECT_EQ(CKR_MECHANISM_INVALID, ctx->sign_init());
        EXPECT_EQ(CKR_MECHANISM_INVALID, ctx->verify_init());
    }
    auto sha2 = make(make_soft_hash_ctx, CKM_SHA224, key.get());
    // Called without an init and with null pointers: the refusal must come before any argument is
    // used.
    EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, sha2->sign(nullptr, 0, nullptr, nullptr));
    // No CKA_VALUE.
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    auto empty = bare({{CKA_CLASS, &cls, sizeof cls}});
    auto none = make(make_soft_hash_ctx, CKM_SHA256_HMAC, empty.get());
    // The missing value shows at init, because init already needs the key bytes.
    EXPECT_EQ(CKR_ATTRIBUTE_TYPE_INVALID, none->sign_init());
    // A length query keeps the operation; the one-shot then gives the MAC.
    bytes in = rnd(64), k = value_of(key.get());
    auto ctx = make(make_soft_hash_ctx, CKM_SHA256_HMAC, key.get());
    ASSERT_EQ(CKR_OK, ctx->sign_init());
    CK_ULONG n = 0;
    // The query passes the whole message, yet it must not count as signed: the next call passes it
    // again and has to give the MAC of a single copy.
    ASSERT_EQ(CKR_OK, ctx->sign(in.data(), in.size(), nullptr, &n));
    EXPECT_EQ(32u, n);
    bytes mac(32);
    // n still holds the 32 from the query and serves as the room for this call.
    ASSERT_EQ(CKR_OK, ctx->sign(in.data(), in.size(), mac.data(), &n));
    EXPECT_EQ(hexstr(ref_hmac("SHA256", k, in)), hexstr(mac));
}

// ---- key derivation ----

TEST(HostDerive, LengthFromTemplate)
{
    // The base value is hashed and the new key takes the leading bytes of that digest. The base is
    // 40 bytes long, so no expected result can be mistaken for the base key itself.
    bytes base = rnd(40);
    auto key = secret_key(base);
    bytes d256 = ref_digest("SHA256", base), d224 = ref_digest("SHA224", base), d512 = ref_digest("SHA512", base);
    CK_KEY_TYPE des3 = CKK_DES3, des = CKK_DES, aes = CKK_AES, gen = CKK_GENERIC_SECRET;
    // The templates store pointers to these variables, so they must outlive the table of cases.
    CK_ULONG l10 = 10, l32 = 32, l33 = 33, l24 = 24, l16 = 16, l64 = 64;
    // tmpl describes the key to be made, rv and len are what derive_key should give, and digest is
    // the hash whose first len bytes become the value, null where the derivation is refused. A
    // fixed-size type sets the length itself, CKA_VALUE_LEN may shorten the digest but not exceed
    // it, and the two must agree.
    struct {
        CK_MECHANISM_TYPE m;
        std::vector<CK_ATTRIBUTE> tmpl;
        CK_RV rv;
        size_t len;
        const bytes* digest;
    } cases[] = {
        {CKM_SHA256_KEY_DERIVATION, {{CKA_KEY_TYPE, &des3, sizeof des3}}, CKR_OK, 24, &d256},
        {CKM_SHA256_KEY_DERIVATION, {}, CKR_OK, 32, &d256},
        {CKM_SHA256_KEY_DERIVATION, {{CKA_VALUE_LEN, &l10, sizeof l10}}, CKR_OK, 10, &d256},
        {CKM_SHA256_KEY_DERIVATION,
         {{CKA_KEY_TYPE, &aes, sizeof aes}, {CKA_VALUE_LEN, &l32, sizeof l32}},
         CKR_OK,
         32,
         &d256},
        {CKM_SHA256_KEY_DERIVATION, {{CKA_KEY_TYPE, &aes, sizeof aes}}, CKR_OK, 16, &d256},
        {CKM_SHA256_KEY_DERIVATION, {{CKA_KEY_TYPE, &des, sizeof des}}, CKR_OK, 8, &d256},
        {CKM_SHA256_KEY_DERIVATION, {{CKA_VALUE_LEN, &l33, sizeof l33}}, CKR_TEMPLATE_INCONSISTENT, 0, nullptr},
        {CKM_SHA256_KEY_DERIVATION,
         {{CKA_KEY_TYPE, &des3, sizeof des3}, {CKA_VALUE_LEN, &l16, sizeof l16}},
         CKR_TEMPLATE_INCONSISTENT,
         0,
         nullptr},
        {CKM_SHA512_KEY_DERIVATION,
         {{CKA_KEY_TYPE, &gen, sizeof gen}, {CKA_VALUE_LEN, &l64, sizeof l64}},
         CKR_OK,
         64,
         &d512},
        {CKM_SHA224, {{CKA_VALUE_LEN, &l24, sizeof l24}}, CKR_OK, 24, &d224},
        {CKM_SHA224, {{CKA_VALUE_LEN, &l32, sizeof l32}}, CKR_TEMPLATE_INCONSISTENT, 0, nullptr},
    };
    for (auto& c : cases) {
        auto ctx = make(make_soft_hash_ctx, c.m, key.get());
        // The target already carries the template's attributes, and derive_key reads the wanted
        // length from it. No init call is needed.
        auto out = bare(c.tmpl);
        EXPECT_EQ(c.rv, ctx->derive_key(out.get())) << c.m << " " << c.len;
        if (c.rv != CKR_OK) {
            // A refused derivation must leave no value behind in the target.
            EXPECT_FALSE(out->has_attribute(CKA_VALUE));
            continue;
        }
        // Exact equality with the digest's bytes also means that DES keys keep their parity bits
        // as the hash gave them.
        EXPECT_EQ(hexstr(bytes(c.digest->begin(), c.digest->begin() + (long)c.len)), hexstr(value_of(out.get())));
    }
    // HMAC mechanisms do not derive; a base key without a value cannot.
    auto out = bare({});
    // Each refusal has its own code: the wrong kind of mechanism here, a base key without a value
    // below.
    EXPECT_EQ(CKR_MECHANISM_INVALID, make(make_soft_hash_ctx, CKM_SHA256_HMAC, key.get())->derive_key(out.get()));
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    auto empty = bare({{CKA_CLASS, &cls, sizeof cls}});
    EXPECT_EQ(CKR_ATTRIBUTE_TYPE_INVALID,
              make(make_soft_hash_ctx, CKM_SHA256_KEY_DERIVATION, empty.get())->derive_key(out.get()));
}

// ---- block ciphers ----

namespace {

// One row of the comparison with OpenSSL. block is also the IV length for CBC, pad selects the
// input sizes and OpenSSL's padding, and m is the maker that must accept the mechanism.
struct cipher_case {
    CK_MECHANISM_TYPE mech;
    size_t key_len;
    const char* ossl;  // OpenSSL name
    size_t block;
    bool cbc, pad;
    maker m;
};

// CBC and CBC_PAD rows share an OpenSSL name and differ in the pad flag. A row with block 16 is
// also run on the AES table code, so the block size must stay 16 for AES rows and 8 for the
// others.
const cipher_case kCiphers[] = {
    {CKM_AES_ECB, 16, "AES-128-ECB", 16, false, false, make_soft_block_ctx},
    {CKM_AES_CBC, 16, "AES-128-CBC", 16, true, false, make_soft_block_ctx},
    {CKM_AES_CBC_PAD, 16, "AES-128-CBC", 16, true, true, make_soft_block_ctx},
    {CKM_AES_ECB, 24, "AES-192-ECB", 16, false, false, make_soft_block_ctx},
    {CKM_AES_CBC_PAD, 24, "AES-192-CBC", 16, true, true, make_soft_block_ctx},
    {CKM_AES_CBC, 32, "AES-256-CBC", 16, true, false, make_soft_block_ctx},
    {CKM_AES_CBC_PAD, 32, "AES-256-CBC", 16, true, true, make_soft_block_ctx},
    {CKM_DES_ECB, 8, "DES-ECB", 8, false, false, make_soft_block_ctx},
    {CKM_DES_CBC, 8, "DES-CBC", 8, true, false, make_soft_block_ctx},
    {CKM_DES_CBC_PAD, 8, "DES-CBC", 8, true, true, make_soft_block_ctx},
    {CKM_DES3_ECB, 24, "DES-EDE3-ECB", 8, false, false, make_soft_block_ctx},
    {CKM_DES3_CBC, 24, "DES-EDE3-CBC", 8, true, false, make_soft_block_ctx},
    {CKM_DES3_CBC_PAD, 24, "DES-EDE3-CBC", 8, true, true, make_soft_block_ctx},
    {CKM_DES3_ECB, 16, "DES-EDE-ECB", 8, false, false, make_soft_block_ctx},  // two keys: K3 = K1
    {CKM_DES3_CBC_PAD, 16, "DES-EDE-CBC", 8, true, true, make_soft_block_ctx},
};

// One cipher pass through a context: one-shot or updates of uneven sizes
// (and in place when asked).
bytes run_cipher(maker mk, CK_MECHANISM_TYPE m, pkcs11_object* key, const void* param, CK_ULONG plen, const bytes& in,
                 bool enc, bool multi, bool in_place, CK_RV* rv_out = nullptr)
{
    auto ctx = make(mk, m, key, param, plen);
    CK_RV rv = enc ? ctx->encrypt_init() : ctx->decrypt_init();
    EXPECT_EQ(CKR_OK, rv);
    // The input is copied into a buffer with 32 spare bytes, since an in-place encryption may
    // write a pad block beyond the input's end.
    bytes buf = in;
    buf.resize(in.size() + 32);
    bytes out(in.size() + 32);
    unsigned char* dst = in_place ? buf.data() : out.data();
    // Counts the output bytes so far. It can differ from the input offset, because a block cipher
    // keeps incomplete blocks back.
    size_t made = 0;
    if (!multi) {
        CK_ULONG n = 0;
        // A length query comes first and its answer is the only room the real call gets, so a
        // query that reports too little fails the test. An error from the query becomes the
        // result.
        rv = enc ? ctx->encrypt(buf.data(), in.size(), nullptr, &n) : ctx->decrypt(buf.data(), in.size(), nullptr, &n);
        if (rv == CKR_OK) {
            rv = enc ? ctx->encrypt(buf.data(), in.size(), dst, &n) : ctx->decrypt(buf.data(), in.size(), dst, &n);
            made = n;
        }
    } else {
        size_t off = 0;
        for (size_t p : parts(in.size())) {
            CK_ULONG n = 0;
            // The query repeats before each part, since the output length depends on what is held
            // back: for AES a first part of 1 byte gives 0, and the following 63 give 64 without
            // padding.
            rv = enc ? ctx->encrypt_update(buf.data() + off, p, nullptr, &n)
                     : ctx->decrypt_update(buf.data() + off, p, nullptr, &n);
            // This holds even when the caller passes rv_out: an error case run in parts must fail
            // in the final, not in an update.
            EXPECT_EQ(CKR_OK, rv);
            // In place, output goes to made while input is read at off, and the two differ by the
            // bytes held back. With 1 and then 63 bytes, output starts at 0 and input at 1, so the
            // context must cope with an overlap that is not aligned.
            rv = enc ? ctx->encrypt_update(buf.data() + off, p, dst + made, &n)
                     : ctx->decrypt_update(buf.data() + off, p, dst + made, &n);
            EXPECT_EQ(CKR_OK, rv);
            off += p;
            made += n;
        }
        CK_ULONG n = 0;
        rv = enc ? ctx->encrypt_final(nullptr, &n) : ctx->decrypt_final(nullptr, &n);
        // As in the one-shot, an error from the query is kept as the result and the second call is
        // left out.
        if (rv == CKR_OK) {
            rv = enc ? ctx->encrypt_final(dst + made, &n) : ctx->decrypt_final(dst + made, &n);
            made += n;
        }
    }
    // A caller that passes rv_out checks the code itself; for the others anything but CKR_OK is a
    // failure.
    if (rv_out)
        *rv_out = rv;
    else
        EXPECT_EQ(CKR_OK, rv);
    return bytes(dst, dst + made);
}

}  // namespace

TEST(HostBlockCipher, Sp80038aVectors)
{
    bytes key = H("2b7e151628aed2a6abf7158809cf4f3c");
    // Four blocks, 64 bytes. The three checks take different routes: ECB in parts, CBC with
    // AES-128 in one call, and CBC with AES-256 in parts and in place.
    bytes pt = H("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                 "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    bytes iv = H("000102030405060708090a0b0c0d0e0f");
    auto k = secret_key(key);
    EXPECT_EQ("3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
              "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4",
              hexstr(run_cipher(make_soft_block_ctx, CKM_AES_ECB, k.get(), nullptr, 0, pt, true, true, false)));
    EXPECT_EQ("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
              "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7",
              hexstr(run_cipher(make_soft_block_ctx, CKM_AES_CBC, k.get(), iv.data(), 16, pt, true, false, false)));
    bytes key256 = H("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    auto k256 = secret_key(key256);
    EXPECT_EQ("f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
              "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b",
              hexstr(run_cipher(make_soft_block_ctx, CKM_AES_CBC, k256.get(), iv.data(), 16, pt, true, true, true)));
}

// One cipher case against OpenSSL: one-shot, in updates and in place.
void agrees_with_openssl(const cipher_case& c)
{
    // Key and IV are made once per case and reused for all sizes. Each size is compared in three
    // ways and in both directions.
    bytes key = rnd(c.key_len), iv = rnd(c.block);
    auto k = secret_key(key);
    std::vector<size_t> sizes;
    if (c.pad)
        sizes = {0, 1, c.block - 1, c.block, c.block + 1, 100, 1000, 4099};
    else
        sizes = {0, c.block, 3 * c.block, 1024, 4096 + c.block};
    // Padded modes get sizes around one block, such as 0, 15, 16 and 17 for AES, where 0 and 16
    // each add a whole pad block. Unpadded modes get multiples of the block, as other lengths are
    // refused.
    for (size_t n : sizes) {
        bytes in = rnd(n);
        bytes want = ref_cipher(c.ossl, key, c.cbc ? iv : bytes(), in, true, c.pad);
        // ECB gets no parameter at all, while CBC gets the IV with the block's length.
        const void* p = c.cbc ? iv.data() : nullptr;
        CK_ULONG pl = c.cbc ? (CK_ULONG)c.block : 0;
        // Way 0 is one call, way 1 uses parts with a separate output, and way 2 uses parts in
        // place.
        for (int way = 0; way < 3; ++way) {
            bool multi = way != 0, in_place = way == 2;
            bytes got = run_cipher(c.m, c.mech, k.get(), p, pl, in, true, multi, in_place);
            EXPECT_EQ(hexstr(want), hexstr(got)) << c.ossl << " n=" << n << " way=" << way;
            // Decrypts OpenSSL's ciphertext and not the context's own, so an error that encryption
            // and decryption share cannot cancel out.
            bytes back = run_cipher(c.m, c.mech, k.get(), p, pl, want, false, multi, in_place);
            EXPECT_EQ(hexstr(in), hexstr(back)) << c.ossl << " n=" << n << " way=" << way;
        }
    }
}

TEST(HostBlockCipher, AgreesWithOpenSslEveryMode)
{
    for (const cipher_case& c : kCiphers)
        agrees_with_openssl(c);
}

// The AES contexts on the table code, which processors without AES instructions run.
TEST(HostBlockCipher, AesOnTableCodeAgreesWithOpenSsl)
{
    // The switch is global and has to be on before run_cipher makes its contexts. It is turned off
    // again after the loop so that later tests get the normal choice; the checks in between are
    // EXPECT, which do not leave the function early.
    aes_use_table_code(1);
    for (const cipher_case& c : kCiphers)
        if (c.block == 16)
            agrees_with_openssl(c);
    aes_use_table_code(0);
}

TEST(HostBlockCipher, NoParameterMeansZeroIv)
{
    bytes key = rnd(16), in = rnd(48), zero(16, 0);
    auto k = secret_key(key);
    // A null parameter of length 0 is accepted for CBC and works as sixteen zero bytes. A
    // parameter of the wrong length is an error instead, as the key and parameter test checks.
    EXPECT_EQ(hexstr(ref_cipher("AES-128-CBC", key, zero, in, true, false)),
              hexstr(run_cipher(make_soft_block_ctx, CKM_AES_CBC, k.get(), nullptr, 0, in, true, false, false)));
}

TEST(HostBlockCipher, LengthAndPaddingErrors)
{
    bytes k16 = rnd(16), iv = rnd(16), k8 = rnd(8), iv8 = rnd(8);
    auto aes = secret_key(k16), des = secret_key(k8);
    // A CBC_PAD ciphertext whose last block does not unpad.
    bytes plain = rnd(32);
    bytes raw = ref_cipher("AES-128-CBC", k16, iv, plain, true, false);  // no pad block at all
    // The bad paddings are written by hand after 32 plain bytes and encrypted with OpenSSL's
    // padding off, so decryption gives back exactly these 48 bytes and then has to judge the last
    // block.
    bytes zero_pad = plain;
    zero_pad.insert(zero_pad.end(), 16, 0);  // last byte 0
    bytes zero_ct = ref_cipher("AES-128-CBC", k16, iv, zero_pad, true, false);
    bytes big = plain;
    // Fifteen bytes of 1 and a last byte of 17, one more than a 16-byte block can hold.
    big.insert(big.end(), 15, 1);
    big.push_back(17);  // pad count above the block
    bytes big_ct = ref_cipher("AES-128-CBC", k16, iv, big, true, false);
    bytes mixed = plain;
    for (int i = 0; i < 15; ++i)
        mixed.push_back(4);
    mixed.push_back(4);
    // The last byte says four pad bytes, but the final four are now 4, 5, 4, 4. A check of the
    // last byte alone would accept this.
    mixed[mixed.size() - 3] = 5;  // one pad byte differs
    bytes mixed_ct = ref_cipher("AES-128-CBC", k16, iv, mixed, true, false);

    // A null iv means no parameter, and a null key stands for the 3DES key made after the table.
    struct {
        const char* what;
        CK_MECHANISM_TYPE m;
        pkcs11_object* key;
        const bytes* iv;
        bytes in;
        bool enc, multi;
        CK_RV want;
    } cases[] = {
        {"AES-ECB 15 bytes", CKM_AES_ECB, aes.get(), nullptr, rnd(15), true, false, CKR_DATA_LEN_RANGE},
        {"AES-ECB 15 bytes in parts", CKM_AES_ECB, aes.get(), nullptr, rnd(15), true, true, CKR_DATA_LEN_RANGE},
        {"AES-CBC 33 bytes", CKM_AES_CBC, aes.get(), &iv, rnd(33), true, true, CKR_DATA_LEN_RANGE},
        {"AES-CBC decrypt 17", CKM_AES_CBC, aes.get(), &iv, rnd(17), false, false, CKR_DATA_LEN_RANGE},
        {"AES-CBC_PAD decrypt 17", CKM_AES_CBC_PAD, aes.get(), &iv, rnd(17), false, true, CKR_DATA_LEN_RANGE},
        {"AES-CBC_PAD decrypt empty", CKM_AES_CBC_PAD, aes.get(), &iv, {}, false, false, CKR_DATA_LEN_RANGE},
        {"pad byte 0", CKM_AES_CBC_PAD, aes.get(), &iv, zero_ct, false, false, CKR_ENCRYPTED_DATA_INVALID},
        {"pad byte 0 in parts", CKM_AES_CBC_PAD, aes.get(), &iv, zero_ct, false, true, CKR_ENCRYPTED_DATA_INVALID},
        {"pad above block", CKM_AES_CBC_PAD, aes.get(), &iv, big_ct, false, false, CKR_ENCRYPTED_DATA_INVALID},
        {"pad bytes differ", CKM_AES_CBC_PAD, aes.get(), &iv, mixed_ct, false, true, CKR_ENCRYPTED_DATA_INVALID},
        {"DES-CBC 10 bytes", CKM_DES_CBC, des.get(), &iv8, rnd(10), true, true, CKR_DATA_LEN_RANGE},
        {"3DES-ECB 15 bytes", CKM_DES3_ECB, nullptr, nullptr, rnd(15), true, false, CKR_DATA_LEN_RANGE},
    };
    auto des3 = secret_key(rnd(24));
    for (auto& c : cases) {
        pkcs11_object* key = c.key ? c.key : des3.get();
        CK_RV rv = CKR_OK;
        bytes out = run_cipher(make_soft_block_ctx, c.m, key, c.iv ? c.iv->data() : nullptr,
                               c.iv ? (CK_ULONG)c.iv->size() : 0, c.in, c.enc, c.multi, false, &rv);
        // Only the return code is compared; what run_cipher collected before the error does not
        // matter.
        EXPECT_EQ(c.want, rv) << c.what;
    }
    (void)raw;
}

TEST(HostBlockCipher, ExactBuffersAndShortOnes)
{
    bytes key = rnd(16), iv = rnd(16), in = rnd(37);
    auto k = secret_key(key);
    // 37 bytes plus 11 of padding make three blocks.
    bytes ct = ref_cipher("AES-128-CBC", key, iv, in, true, true);  // 48 bytes
    // one-shot decryption: 37 bytes of room are enough
    auto ctx = make(make_soft_block_ctx, CKM_AES_CBC_PAD, k.get(), iv.data(), 16);
    ASSERT_EQ(CKR_OK, ctx->decrypt_init());
    bytes out(37);
    // One byte less than the plaintext. The needed length is reported as 37, the exact size
    // without padding, although the ciphertext has 48 bytes.
    CK_ULONG n = 36;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, ctx->decrypt(ct.data(), ct.size(), out.data(), &n));
    EXPECT_EQ(37u, n);
    n = 0;
    EXPECT_EQ(CKR_OK, ctx->decrypt(ct.data(), ct.size(), nullptr, &n));
    EXPECT_EQ(37u, n);
    // There was no new init since the short attempt and the query, so both must have left the
    // operation and its IV unchanged.
    EXPECT_EQ(CKR_OK, ctx->decrypt(ct.data(), ct.size(), out.data(), &n));
    EXPECT_EQ(hexstr(in), hexstr(out));
    // multi-part: the final needs exactly the last plaintext bytes
    ctx = make(make_soft_block_ctx, CKM_AES_CBC_PAD, k.get(), iv.data(), 16);
    ASSERT_EQ(CKR_OK, ctx->decrypt_init());
    n = 48;
    ASSERT_EQ(CKR_OK, ctx->decrypt_update(ct.data(), ct.size(), out.data(), &n));
    // The last block may be padding, so the update holds it back: 48 bytes in, 32 out.
    EXPECT_EQ(32u, n);
    // 37 - 32 = 5 bytes remain for the final, and 4 are refused.
    CK_ULONG m = 4;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, ctx->decrypt_final(out.data() + 32, &m));
    EXPECT_EQ(5u, m);
    // m was set to 5 by the refused call, so this one has exactly the room it needs.
    EXPECT_EQ(CKR_OK, ctx->decrypt_final(out.data() + 32, &m));
    EXPECT_EQ(5u, m);
    EXPECT_EQ(hexstr(in), hexstr(out));
    // encryption: a short update takes nothing and can be repeated
    ctx = make(make_soft_block_ctx, CKM_AES_CBC_PAD, k.get(), iv.data(), 16);
    ASSERT_EQ(CKR_OK, ctx->encrypt_init());
    bytes got(48);
    // 37 bytes hold two whole blocks, so the update needs 32 bytes of room and keeps 5 bytes back.
    n = 31;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, ctx->encrypt_update(in.data(), in.size(), got.data(), &n));
    EXPECT_EQ(32u, n);
    // The same input again, now with n = 32 from the refused call. If that call had absorbed
    // anything, the final comparison with ct would fail.
    ASSERT_EQ(CKR_OK, ctx->encrypt_update(in.data(), in.size(), got.data(), &n));
    // The 5 bytes left are padded to a full block, so the final needs 16.
    m = 15;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, ctx->encrypt_final(got.data() + 32, &m));
    EXPECT_EQ(16u, m);
    ASSERT_EQ(CKR_OK, ctx->encrypt_final(got.data() + 32, &m));
    EXPECT_EQ(hexstr(ct), hexstr(got));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, ctx->encrypt_update(in.data(), 1, got.data(), &n));
}

TEST(HostBlockCipher, KeysAndParameters)
{
    bytes iv = rnd(16);
    // An iv_len of 0 means no parameter. Each bad row breaks one thing, the key size, the
    // parameter length or the mechanism, so the expected code points to a single cause; the last
    // row is a valid one.
    struct {
        CK_MECHANISM_TYPE m;
        size_t key_len;
        CK_ULONG iv_len;
        CK_RV want;
    } cases[] = {
        {CKM_AES_CBC, 20, 16, CKR_KEY_SIZE_RANGE},
        {CKM_AES_ECB, 0, 0, CKR_KEY_SIZE_RANGE},
        {CKM_AES_ECB, 33, 0, CKR_KEY_SIZE_RANGE},
        {CKM_AES_CBC, 16, 15, CKR_MECHANISM_PARAM_INVALID},
        {CKM_DES3_CBC, 20, 8, CKR_KEY_SIZE_RANGE},
        {CKM_DES3_ECB, 8, 0, CKR_KEY_SIZE_RANGE},
        {CKM_DES_CBC, 16, 8, CKR_KEY_SIZE_RANGE},
        {CKM_DES_CBC, 8, 16, CKR_MECHANISM_PARAM_INVALID},
        {CKM_AES_KEY_GEN, 16, 0, CKR_MECHANISM_INVALID},
        {CKM_DES3_KEY_GEN, 24, 0, CKR_MECHANISM_INVALID},
        {CKM_AES_CBC, 24, 16, CKR_OK},
    };
    for (auto& c : cases) {
        auto k = secret_key(rnd(c.key_len));
        auto ctx = make(make_soft_block_ctx, c.m, k.get(), c.iv_len ? iv.data() : nullptr, c.iv_len);
        EXPECT_EQ(c.want, ctx->encrypt_init()) << c.m << " " << c.key_len;
        // Both directions are tried on the same context and must give the same code. For the valid
        // row this also shows that a second init is accepted after the first.
        EXPECT_EQ(c.want, ctx->decrypt_init()) << c.m << " " << c.key_len;
    }
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    auto empty = bare({{CKA_CLASS, &cls, sizeof cls}});
    EXPECT_EQ(CKR_ATTRIBUTE_TYPE_INVALID, make(make_soft_block_ctx, CKM_AES_ECB, empty.get())->encrypt_init());
}

TEST(HostBlockCipher, WrapAndUnwrap)
{
    // The secret's 32 bytes are whole blocks for AES and for 3DES, so the unpadded mechanisms can
    // wrap it too.
    bytes kek = rnd(32), iv = rnd(16), secret = rnd(32);
    auto wrapping = secret_key(kek);
    auto target = secret_key(secret);
    for (CK_MECHANISM_TYPE m : {CKM_AES_CBC_PAD, CKM_AES_ECB, CKM_DES3_CBC_PAD, CKM_DES3_ECB}) {
        bool aes = m == CKM_AES_CBC_PAD || m == CKM_AES_ECB;
        // 3DES takes the first 24 bytes of the same key material, and its IV is the first 8 bytes
        // of iv.
        auto w = secret_key(aes ? kek : bytes(kek.begin(), kek.begin() + 24));
        const void* p = m == CKM_AES_CBC_PAD ? iv.data() : m == CKM_DES3_CBC_PAD ? iv.data() : nullptr;
        CK_ULONG pl = m == CKM_AES_CBC_PAD ? 16 : m == CKM_DES3_CBC_PAD ? 8 : 0;
        auto ctx = make(make_soft_block_ctx, m, w.get(), p, pl);
        CK_ULONG n = 0;
        // Wrapping needs no init call. The query's answer sizes the buffer: 32 bytes for ECB, 48
        // for padded AES and 40 for padded 3DES.
        ASSERT_EQ(CKR_OK, ctx->wrap_key(target.get(), nullptr, &n)) << m;
        bytes wrapped(n);
        ASSERT_EQ(CKR_OK, ctx->wrap_key(target.get(), wrapped.data(), &n)) << m;
        wrapped.resize(n);
        const char* name = m == CKM_AES_CBC_PAD    ? "AES-256-CBC"
                           : m == CKM_AES_ECB      ? "AES-256-ECB"
                           : m == CKM_DES3_CBC_PAD ? "DES-EDE3-CBC"
                                                   : "DES-EDE3-ECB";
        bool pad = m == CKM_AES_CBC_PAD || m == CKM_DES3_CBC_PAD;
        bytes kv = aes ? kek : bytes(kek.begin(), kek.begin() + 24);
        bytes ivv = pad ? bytes(iv.begin(), iv.begin() + (aes ? 16 : 8)) : bytes();
        // The wrapped key is plain encryption of the value with no header, so OpenSSL's output for
        // the value alone must match.
        EXPECT_EQ(hexstr(ref_cipher(name, kv, ivv, secret, true, pad)), hexstr(wrapped)) << m;
        CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
        // The target has a class but no value yet; unwrap_key must add the value.
        auto fresh = bare({{CKA_CLASS, &cls, sizeof cls}});
        auto un = make(make_soft_block_ctx, m, w.get(), p, pl);
        ASSERT_EQ(CKR_OK, un->unwrap_key(wrapped.data(), wrapped.size(), fresh.get())) << m;
        EXPECT_EQ(hexstr(secret), hexstr(value_of(fresh.get())));
        // into a certificate: refused
        CK_OBJECT_CLASS cert = CKO_CERTIFICATE;
        auto c = bare({{CKA_CLASS, &cert, sizeof cert}});
        auto un2 = make(make_soft_block_ctx, m, w.get(), p, pl);
        // The ciphertext is the one that unwrapped well above, so the target's class alone causes
        // the refusal.
        EXPECT_EQ(CKR_WRAPPING_KEY_TYPE_INCONSISTENT, un2->unwrap_key(wrapped.data(), wrapped.size(), c.get()));
    }
    // A key value that is not whole blocks under an unpadded mechanism.
    auto odd = secret_key(rnd(20));
    auto ecb = make(make_soft_block_ctx, CKM_AES_ECB, wrapping.get());
    CK_ULONG n = 64;
    bytes out(64);
    // 20 bytes are not a multiple of 16. The buffer has room to spare, so the error concerns the
    // key's size and not the output.
    EXPECT_EQ(CKR_KEY_SIZE_RANGE, ecb->wrap_key(odd.get(), out.data(), &n));
    // AES does not wrap private keys; DES offers no wrapping.
    CK_OBJECT_CLASS priv = CKO_PRIVATE_KEY;
    bytes v = rnd(16);
    // 16 bytes, a whole block, so that the object's class is the reason for the refusal and not
    // its length.
    auto pk = bare({{CKA_CLASS, &priv, sizeof priv}, {CKA_VALUE, v.data(), v.size()}});
    EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED,
              make(make_soft_block_ctx, CKM_AES_ECB, wrapping.get())->wrap_key(pk.get(), out.data(), &n));
    auto dk = secret_key(rnd(8));
    // 32 bytes would fit DES blocks, so here it is the mechanism that is refused.
    EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED,
              make(make_soft_block_ctx, CKM_DES_ECB, dk.get())->wrap_key(target.get(), out.data(), &n));
}

// ---- RC2 and RC4 ----

TEST(HostRc2, EffectiveKeyBitsAgainstLegacyProvider)
{
    // Key length and effective bits vary independently, so a 5-byte key also runs with 1024 bits
    // and a 16-byte key with 40. Deriving one from the other would fail.
    for (size_t key_len : {5, 8, 16}) {
        for (int bits : {40, 64, 128, 1024}) {
            bytes key = rnd(key_len), iv = rnd(8), in = rnd(8 * 9);
            auto k = secret_key(key);
            // ECB: CK_RC2_PARAMS
            vq_rc2_params ep = (CK_ULONG)bits;
            bytes want = ref_cipher("RC2-ECB", key, {}, in, true, false, bits);
            EXPECT_EQ(hexstr(want),
                      hexstr(run_cipher(make_soft_rc_ctx, CKM_RC2_ECB, k.get(), &ep, sizeof ep, in, true, true, false)))
                << key_len << "/" << bits;
            // CBC and CBC_PAD: CK_RC2_CBC_PARAMS
            vq_rc2_cbc_params cp;
            // The CBC parameter carries the effective bits and the IV together, so a mistake in
            // either shows in the ciphertext.
            cp.ulEffectiveBits = (CK_ULONG)bits;
            memcpy(cp.iv, iv.data(), 8);
            want = ref_cipher("RC2-CBC", key, iv, in, true, false, bits);
            EXPECT_EQ(hexstr(want), hexstr(run_cipher(make_soft_rc_ctx, CKM_RC2_CBC, k.get(), &cp, sizeof cp, in, true,
                                                      false, false)));
            // 43 bytes, which padding brings to 48.
            bytes odd = rnd(8 * 5 + 3);
            want = ref_cipher("RC2-CBC", key, iv, odd, true, true, bits);
            bytes got = run_cipher(make_soft_rc_ctx, CKM_RC2_CBC_PAD, k.get(), &cp, sizeof cp, odd, true, true, false);
            EXPECT_EQ(hexstr(want), hexstr(got));
            // got was just compared with OpenSSL's result, so decrypting it checks the way back as
            // well.
            EXPECT_EQ(hexstr(odd), hexstr(run_cipher(make_soft_rc_ctx, CKM_RC2_CBC_PAD, k.get(), &cp, sizeof cp, got,
                                                     false, false, false)));
        }
    }
    // Effective bits above 1024 are capped.
    bytes key = rnd(16), in = rnd(16);
    auto k = secret_key(key);
    // 2000 must behave like 1024, which is what the reference is given; the parameter is accepted
    // and not refused.
    vq_rc2_params big = 2000;
    EXPECT_EQ(hexstr(ref_cipher("RC2-ECB", key, {}, in, true, false, 1024)),
              hexstr(run_cipher(make_soft_rc_ctx, CKM_RC2_ECB, k.get(), &big, sizeof big, in, true, false, false)));
}

TEST(HostRc2, ParametersAndLengths)
{
    auto k = secret_key(rnd(16));
    // The parameter must have exactly its type's size. With an 8-byte CK_ULONG the CBC one is 8 +
    // 8 = 16 bytes and the ECB one 8, so 12 here and 4 below are refused.
    unsigned char twelve[12] = {0};
    auto bad = make(make_soft_rc_ctx, CKM_RC2_CBC, k.get(), twelve, sizeof twelve);
    EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID, bad->encrypt_init());
    vq_rc2_params four = 64;
    auto bad_ecb = make(make_soft_rc_ctx, CKM_RC2_ECB, k.get(), &four, 4);
    EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID, bad_ecb->encrypt_init());
    EXPECT_EQ(CKR_MECHANISM_INVALID, make(make_soft_rc_ctx, CKM_RC2_KEY_GEN, k.get())->encrypt_init());
    // CBC_PAD one-shot of 8 bytes: 16 bytes, and a query says so.
    vq_rc2_cbc_params cp = {64, {0}};
    auto ctx = make(make_soft_rc_ctx, CKM_RC2_CBC_PAD, k.get(), &cp, sizeof cp);
    ASSERT_EQ(CKR_OK, ctx->encrypt_init());
    bytes in = rnd(8), out(16);
    CK_ULONG n = 0;
    ASSERT_EQ(CKR_OK, ctx->encrypt(in.data(), 8, nullptr, &n));
    EXPECT_EQ(16u, n);
    ASSERT_EQ(CKR_OK, ctx->encrypt(in.data(), 8, out.data(), &n));
    EXPECT_EQ(16u, n);
    // unpadded data of a partial block
    CK_RV rv = CKR_OK;
    // The 9 bytes go in as 1 and 8, which the updates accept; the single byte left over makes the
    // final fail.
    run_cipher(make_soft_rc_ctx, CKM_RC2_CBC, k.get(), &cp, sizeof cp, rnd(9), true, true, false, &rv);
    EXPECT_EQ(CKR_DATA_LEN_RANGE, rv);
}

TEST(HostRc4, StreamAgreesWithOpenSsl)
{
    // Runs from a single key byte up to 256, the longest key RC4 can use.
    for (size_t key_len : {1, 5, 16, 256}) {
        bytes key = rnd(key_len), in = rnd(1000);
        auto k = secret_key(key);
        bytes want = ref_cipher("RC4", key, {}, in, true, false);
        EXPECT_EQ(hexstr(want),
                  hexstr(run_cipher(make_soft_rc_ctx, CKM_RC4, k.get(), nullptr, 0, in, true, true, false)));
        // RC4 decrypts with the same keystream. This direction runs in one call and in place, the
        // other in parts.
        EXPECT_EQ(hexstr(in),
                  hexstr(run_cipher(make_soft_rc_ctx, CKM_RC4, k.get(), nullptr, 0, want, false, false, true)));
    }
    // 3 + 5 bytes equal one call of 8; the final gives nothing.
    bytes key = rnd(16), in = rnd(8);
    auto k = secret_key(key);
    auto ctx = make(make_soft_rc_ctx, CKM_RC4, k.get());
    ASSERT_EQ(CKR_OK, ctx->encrypt_init());
    bytes out(8);
    // Two bytes of room for three bytes of input: a stream cipher gives one byte out for each byte
    // in. The refused call must not advance the keystream, or the comparison at the end would
    // fail.
    CK_ULONG n = 2;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, ctx->encrypt_update(in.data(), 3, out.data(), &n));
    EXPECT_EQ(3u, n);
    ASSERT_EQ(CKR_OK, ctx->encrypt_update(in.data(), 3, out.data(), &n));
    n = 5;
    ASSERT_EQ(CKR_OK, ctx->encrypt_update(in.data() + 3, 5, out.data() + 3, &n));
    // Starts at a value that cannot be right, so the check sees that the final really wrote 0.
    CK_ULONG f = 99;
    ASSERT_EQ(CKR_OK, ctx->encrypt_final(out.data(), &f));
    EXPECT_EQ(0u, f);
    EXPECT_EQ(hexstr(ref_cipher("RC4", key, {}, in, true, false)), hexstr(out));
}

TEST(HostBlockCipher, UnwrapsAnRsaPrivateKey)
{
    EVP_PKEY* pk = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", (size_t)1024);
    ASSERT_NE(nullptr, pk);
    unsigned char* der = nullptr;
    // With a null der, OpenSSL allocates the buffer, which is why it is copied and then freed with
    // OPENSSL_free.
    int len = i2d_PrivateKey(pk, &der);  // PKCS#1 RSAPrivateKey
    ASSERT_GT(len, 0);
    bytes plain(der, der + len);
    OPENSSL_free(der);
    BIGNUM* n = nullptr;
    ASSERT_EQ(1, EVP_PKEY_get_bn_param(pk, "n", &n));
    bytes modulus(128);
    // 1024 bits are 128 bytes, written big-endian at that fixed width.
    BN_bn2binpad(n, modulus.data(), 128);
    BN_free(n);
    EVP_PKEY_free(pk);
    bytes kek = rnd(16), iv = rnd(16);
    auto w = secret_key(kek);
    bytes wrapped = ref_cipher("AES-128-CBC", kek, iv, plain, true, true);
    CK_OBJECT_CLASS priv = CKO_PRIVATE_KEY;
    // The object starts with its class alone; the RSA attributes must come from the key that was
    // unwrapped.
    auto obj = bare({{CKA_CLASS, &priv, sizeof priv}});
    auto ctx = make(make_soft_block_ctx, CKM_AES_CBC_PAD, w.get(), iv.data(), 16);
    // Unwrapping has to decrypt, strip the padding and parse the DER key before it can set the
    // modulus.
    ASSERT_EQ(CKR_OK, ctx->unwrap_key(wrapped.data(), wrapped.size(), obj.get()));
    CK_ULONG ml = 0;
    ASSERT_EQ(CKR_OK, obj->get_attribute2(CKA_MODULUS, nullptr, &ml));
    bytes got(ml);
    obj->get_attribute2(CKA_MODULUS, got.data(), &ml);
    // The encoded key puts a zero byte before the modulus because its top bit is set. The
    // attribute must leave that byte out, giving 128 bytes and not 129.
    EXPECT_EQ(hexstr(modulus), hexstr(got));
    // Bytes that are no private key: CKR_DATA_INVALID, no key material.
    bytes junk = ref_cipher("AES-128-CBC", kek, iv, rnd(100), true, true);
    auto obj2 = bare({{CKA_CLASS, &priv, sizeof priv}});
    auto ctx2 = make(make_soft_block_ctx, CKM_AES_CBC_PAD, w.get(), iv.data(), 16);
    EXPECT_EQ(CKR_DATA_INVALID, ctx2->unwrap_key(junk.data(), junk.size(), obj2.get()));
    // The failed unwrap must not leave a partly filled key in the object.
    EXPECT_FALSE(obj2->has_attribute(CKA_MODULUS));
}
