// RSA keys on the virtual token through the exported functions, every
// result checked with OpenSSL: hash-and-sign and CKM_RSA_PKCS signatures,
// PKCS#1 v1.5 encryption both ways, raw RSA both ways, key pairs generated in
// containers (and still usable after the card restarts), secret keys wrapped
// and unwrapped, and the session rules with real contexts.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/vq_pkcs11.h"
#include "cert_parse_ossl.h"
#include "cardapp/card_records.h"
#include "cardapp/container_mgr.h"
#include "cardapp/file_manager.h"
#include "client.h"
#include "pkcs11/pkcs11_core.h"
#include "pkcs11/pkcs11_object.h"
#include "pkcs11/pkcs11_token.h"
#include "pkcs11/pkcs11_token_storage.h"
#include "pkcs11/vq_vendor.h"
#include "token_test_card.h"

using namespace token_test;
using ossl::bytes;

namespace {

// PKCS#11 declares the PIN argument as a pointer to non-const characters, so the literal needs
// both casts.
CK_UTF8CHAR_PTR pin(const char* p) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(p)); }
// Attribute templates take the address of a value, so the two booleans have to be objects; the
// casts at each use drop the const that CK_ATTRIBUTE cannot hold.
const CK_BBOOL T = CK_TRUE, F = CK_FALSE;

bytes random_bytes(size_t n)
{
    bytes b(n);
    RAND_bytes(b.data(), static_cast<int>(n));
    return b;
}

// Lets unique_ptr release a context through OpenSSL's own free function, so ossl_rsa() can return
// early without leaking it.
struct pctx_free {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using pctx_ptr = std::unique_ptr<EVP_PKEY_CTX, pctx_free>;

// OpenSSL RSA operation with a padding and an optional digest:
// op 0 verify (returns {1} when valid), 1 encrypt, 2 decrypt, 3 sign.
bytes ossl_rsa(EVP_PKEY* k, int op, int padding, const EVP_MD* md, const bytes& in, const bytes& sig = bytes())
{
    pctx_ptr c(EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr));
    int ok = op == 0   ? EVP_PKEY_verify_init(c.get())
             : op == 1 ? EVP_PKEY_encrypt_init(c.get())
             : op == 2 ? EVP_PKEY_decrypt_init(c.get())
                       : EVP_PKEY_sign_init(c.get());
    EXPECT_EQ(1, ok);
    EXPECT_EQ(1, EVP_PKEY_CTX_set_rsa_padding(c.get(), padding));
    // With a digest set, OpenSSL takes the input as a finished hash and puts the DigestInfo around
    // it itself. Without one the input is padded as it stands. Callers pass a digest for signing
    // and verifying only, since encryption has no signature digest to set.
    if (md) {
        EXPECT_EQ(1, EVP_PKEY_CTX_set_signature_md(c.get(), md));
    }
    // For a verification "in" is the signed data or its hash and "sig" the signature. An invalid
    // signature and an OpenSSL error both come back as one zero byte, so callers compare with
    // bytes(1, 1), which is a single byte of value 1.
    if (op == 0)
        return bytes(1, EVP_PKEY_verify(c.get(), sig.data(), sig.size(), in.data(), in.size()) == 1);
    size_t n = 0;
    auto run = [&](unsigned char* out, size_t* len) {
        return op == 1   ? EVP_PKEY_encrypt(c.get(), out, len, in.data(), in.size())
               : op == 2 ? EVP_PKEY_decrypt(c.get(), out, len, in.data(), in.size())
                         : EVP_PKEY_sign(c.get(), out, len, in.data(), in.size());
    };
    // The first run has no output buffer and yields an upper bound for the length, the second
    // yields the real one. Decrypting a 16-byte message under a 1024-bit key may ask for 128 bytes
    // first and then shrink to 16. A failure in either run gives an empty vector.
    if (run(nullptr, &n) != 1)
        return bytes();
    bytes out(n);
    if (run(out.data(), &n) != 1)
        return bytes();
    out.resize(n);
    return out;
}

bytes digest(const EVP_MD* md, const bytes& data)
{
    bytes out(EVP_MAX_MD_SIZE);
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
    out.resize(n);
    return out;
}

// Placed in front of a 32-byte SHA-256 hash by the CKM_RSA_PKCS test, which makes an input of 19 +
// 32 = 51 bytes.
const unsigned char kSha256Info[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

// One key seen from both sides: the token's handles, and the OpenSSL key that checks the token's
// results independently. A handle stays 0 when its creation failed.
struct key_pair {
    CK_OBJECT_HANDLE pub = 0, pri = 0;
    ossl::pkey_ptr ossl;  // the public key, or the whole key when imported
    // Modulus length in bytes, which is also the length of a signature or ciphertext: 256 for a
    // 2048-bit key.
    CK_ULONG k = 0;
};

// Every test starts from a freshly formatted card with one read/write session logged in as the
// user, so no key of an earlier test is left. A test that calls C_Finalize itself has to call
// start() again, because TearDown() expects a library that is still initialized.
class RsaVtoken : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp() makes GoogleTest skip the test body, so no test goes on
        // against a missing reader.
        ASSERT_FALSE(reader().empty()) << "not running under vtoken-harness";
        ASSERT_EQ(0, format_card(reader(), "RSA Test", "SN-RSA-000000001"));
        start();
    }
    void TearDown() override { EXPECT_EQ(CKR_OK, C_Finalize(nullptr)); }

    // Separate from SetUp() because tests also call it to begin again on the same card without
    // formatting it. It replaces h, so the old session handle must not be used afterwards, and
    // objects have to be searched for again.
    void start()
    {
        ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
        CK_ULONG n = 0;
        // A null list asks for the number of slots only. The tests rely on there being exactly
        // one, and open slot 0 directly.
        ASSERT_EQ(CKR_OK, C_GetSlotList(CK_TRUE, nullptr, &n));
        ASSERT_EQ(1u, n);
        // Token objects can only be created in a read/write session, and private ones need the
        // user login that follows.
        ASSERT_EQ(CKR_OK, C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h));
        ASSERT_EQ(CKR_OK, C_Login(h, CKU_USER, pin(kUserPin), std::strlen(kUserPin)));
    }

    // An OpenSSL key pair stored on the token through C_CreateObject.
    key_pair import(unsigned bits, const std::string& id, bool wrap = true, bool sign = true)
    {
        // The pair is generated by OpenSSL and then stored as two objects with the same CKA_ID, so
        // kp.ossl also holds the private half. That lets a test decrypt or sign outside the token,
        // which a pair from generate() does not allow.
        key_pair kp;
        kp.ossl = ossl::rsa_key(bits);
        ossl::rsa_parts p = ossl::parts_of(kp.ossl.get());
        // The modulus and private exponent take the full length, the primes and the other CRT
        // values half of it. For 2048 bits that is 256 and 128 bytes.
        int k = static_cast<int>(bits / 8), half = k / 2;
        kp.k = static_cast<CK_ULONG>(k);
        // Three bytes are enough for the common public exponent 65537.
        bytes n = ossl::bn_bytes(p.n.get(), k), e = ossl::bn_bytes(p.e.get(), 3), d = ossl::bn_bytes(p.d.get(), k);
        bytes pp = ossl::bn_bytes(p.p.get(), half), q = ossl::bn_bytes(p.q.get(), half),
              dp = ossl::bn_bytes(p.dp.get(), half), dq = ossl::bn_bytes(p.dq.get(), half),
              qi = ossl::bn_bytes(p.qinv.get(), half);
        CK_OBJECT_CLASS pri_class = CKO_PRIVATE_KEY, pub_class = CKO_PUBLIC_KEY;
        CK_KEY_TYPE rsa = CKK_RSA;
        // The template passes all the CRT values besides the private exponent. CKA_SIGN follows
        // the parameter, so that a test can store a key which is complete but not allowed to sign.
        CK_ATTRIBUTE pt[] = {{CKA_CLASS, &pri_class, sizeof pri_class},
                             {CKA_KEY_TYPE, &rsa, sizeof rsa},
                             {CKA_TOKEN, (void*)&T, 1},
                             {CKA_PRIVATE, (void*)&T, 1},
                             {CKA_SIGN, (void*)(sign ? &T : &F), 1},
                             {CKA_DECRYPT, (void*)&T, 1},
                             {CKA_UNWRAP, (void*)&T, 1},
                             {CKA_ID, (void*)id.data(), id.size()},
                             {CKA_MODULUS, n.data(), n.size()},
                             {CKA_PUBLIC_EXPONENT, e.data(), e.size()},
                             {CKA_PRIVATE_EXPONENT, d.data(), d.size()},
                             {CKA_PRIME_1, pp.data(), pp.size()},
                             {CKA_PRIME_2, q.data(), q.size()},
                             {CKA_EXPONENT_1, dp.data(), dp.size()},
                             {CKA_EXPONENT_2, dq.data(), dq.size()},
                             {CKA_COEFFICIENT, qi.data(), qi.size()}};
        EXPECT_EQ(CKR_OK, C_CreateObject(h, pt, sizeof pt / sizeof pt[0], &kp.pri));
        // Carries only the modulus and public exponent of the same key. CKA_WRAP can be switched
        // off on its own while encryption stays allowed.
        CK_ATTRIBUTE ut[] = {{CKA_CLASS, &pub_class, sizeof pub_class},
                             {CKA_KEY_TYPE, &rsa, sizeof rsa},
                             {CKA_TOKEN, (void*)&T, 1},
                             {CKA_VERIFY, (void*)&T, 1},
                             {CKA_ENCRYPT, (void*)&T, 1},
                             {CKA_WRAP, (void*)(wrap ? &T : &F), 1},
                             {CKA_ID, (void*)id.data(), id.size()},
                             {CKA_MODULUS, n.data(), n.size()},
                             {CKA_PUBLIC_EXPONENT, e.data(), e.size()}};
        EXPECT_EQ(CKR_OK, C_CreateObject(h, ut, sizeof ut / sizeof ut[0], &kp.pub));
        return kp;
    }

    // A key pair made by the card.
    key_pair generate(CK_ULONG bits, const char* label)
    {
        key_pair kp;
        CK_MECHANISM gen = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        // The exponent is given with its most significant byte first: 01 00 01 is 65537.
        CK_BYTE e[] = {1, 0, 1};
        // Class and key type are left out of both templates, because the generation mechanism
        // already implies them.
        CK_ATTRIBUTE ut[] = {{CKA_TOKEN, (void*)&T, 1},
                             {CKA_MODULUS_BITS, &bits, sizeof bits},
                             {CKA_PUBLIC_EXPONENT, e, sizeof e},
                             {CKA_LABEL, (void*)label, (CK_ULONG)std::strlen(label)}};
        CK_ATTRIBUTE pt[] = {{CKA_TOKEN, (void*)&T, 1},
                             {CKA_PRIVATE, (void*)&T, 1},
                             {CKA_LABEL, (void*)label, (CK_ULONG)std::strlen(label)}};
        EXPECT_EQ(CKR_OK, C_GenerateKeyPair(h, &gen, ut, 4, pt, 3, &kp.pub, &kp.pri));
        kp.k = bits / 8;
        // Only the public half can be read back, so kp.ossl serves for verifying and encrypting
        // (op 0 and 1 of ossl_rsa()), not for decrypting or signing.
        kp.ossl = public_of(kp.pub);
        return kp;
    }

    // Reads an attribute in two calls, first for its length and then for its value. An attribute
    // that cannot be read, or is reported as unavailable, gives an empty vector, so callers that
    // need a value have to check for that.
    bytes attr(CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type)
    {
        CK_ATTRIBUTE a = {type, nullptr, 0};
        if (C_GetAttributeValue(h, o, &a, 1) != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION)
            return bytes();
        bytes v(a.ulValueLen);
        a.pValue = v.data();
        EXPECT_EQ(CKR_OK, C_GetAttributeValue(h, o, &a, 1));
        return v;
    }

    // An OpenSSL public key from the object's modulus and exponent.
    ossl::pkey_ptr public_of(CK_OBJECT_HANDLE o)
    {
        bytes n = attr(o, CKA_MODULUS), e = attr(o, CKA_PUBLIC_EXPONENT);
        EXPECT_FALSE(n.empty());
        ossl::bn_ptr bn_n(BN_bin2bn(n.data(), (int)n.size(), nullptr));
        ossl::bn_ptr bn_e(BN_bin2bn(e.data(), (int)e.size(), nullptr));
        // The builder keeps references to the two numbers until OSSL_PARAM_BLD_to_param() has run,
        // so bn_n and bn_e must live at least that long.
        OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n.get());
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e.get());
        OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
        EVP_PKEY* k = nullptr;
        EXPECT_EQ(1, EVP_PKEY_fromdata_init(ctx));
        // The key takes its own copy of the parameters, which is why they can be freed before the
        // key is used. The caller owns the returned key.
        EXPECT_EQ(1, EVP_PKEY_fromdata(ctx, &k, EVP_PKEY_PUBLIC_KEY, params));
        EVP_PKEY_CTX_free(ctx);
        OSSL_PARAM_free(params);
        OSSL_PARAM_BLD_free(bld);
        return ossl::pkey_ptr(k);
    }

    // Runs a whole one-shot signature: init, length query, then the signing itself. The code
    // returned is that of the first step to fail, so a test using this helper does not learn at
    // which step a refusal came. A refusal at init leaves the signature argument untouched.
    CK_RV sign(CK_MECHANISM_TYPE m, CK_OBJECT_HANDLE key, const bytes& data, bytes* sig)
    {
        CK_MECHANISM mech = {m, nullptr, 0};
        CK_RV rv = C_SignInit(h, &mech, key);
        if (rv != CKR_OK)
            return rv;
        CK_ULONG len = 0;
        // With a null buffer C_Sign only reports the length and keeps the operation active, which
        // is what allows the second call without another init.
        rv = C_Sign(h, const_cast<CK_BYTE*>(data.data()), data.size(), nullptr, &len);
        if (rv != CKR_OK)
            return rv;
        sig->assign(len, 0);
        rv = C_Sign(h, const_cast<CK_BYTE*>(data.data()), data.size(), sig->data(), &len);
        sig->resize(len);
        return rv;
    }

    // Returns either the refusal of the init or the verdict of C_Verify, so a key that may not
    // verify and a wrong signature differ only in the code.
    CK_RV verify(CK_MECHANISM_TYPE m, CK_OBJECT_HANDLE key, const bytes& data, const bytes& sig)
    {
        CK_MECHANISM mech = {m, nullptr, 0};
        CK_RV rv = C_VerifyInit(h, &mech, key);
        if (rv != CKR_OK)
            return rv;
        return C_Verify(h, const_cast<CK_BYTE*>(data.data()), data.size(), const_cast<CK_BYTE*>(sig.data()),
                        sig.size());
    }

    // Encrypts or decrypts in a single call, without a length query. The output is cut to the
    // length reported, or emptied when the call failed.
    CK_RV crypt(bool enc, CK_MECHANISM_TYPE m, CK_OBJECT_HANDLE key, const bytes& in, bytes* out)
    {
        CK_MECHANISM mech = {m, nullptr, 0};
        CK_RV rv = enc ? C_EncryptInit(h, &mech, key) : C_DecryptInit(h, &mech, key);
        if (rv != CKR_OK)
            return rv;
        // Room for twice the largest result here, as a 2048-bit key gives at most 256 bytes; the
        // call therefore cannot fail for want of space.
        CK_ULONG len = 512;
        out->assign(len, 0);
        // The data() pointer of an empty vector may be null, which a call could take for a missing
        // argument. An empty message therefore points at a real byte and passes length 0.
        CK_BYTE none = 0;
        CK_BYTE* p = in.empty() ? &none : const_cast<CK_BYTE*>(in.data());
        rv = enc ? C_Encrypt(h, p, in.size(), out->data(), &len) : C_Decrypt(h, p, in.size(), out->data(), &len);
        out->resize(rv == CKR_OK ? len : 0);
        return rv;
    }

    // The one session that every helper works in. An operation left active in it makes the next
    // init fail with CKR_OPERATION_ACTIVE, so a test has to finish or break off what it starts.
    CK_SESSION_HANDLE h = 0;
};

// Checks each hash mechanism in both directions: the token signs and OpenSSL verifies, then
// OpenSSL signs and the token verifies. An error made alike in the token's signing and verifying
// would pass a round trip but not this.
TEST_F(RsaVtoken, HashAndSignSignaturesVerifyWithOpenSsl)
{
    key_pair kp = import(2048, "sig");
    struct row {
        CK_MECHANISM_TYPE mech;
        const EVP_MD* md;
    } rows[] = {{CKM_MD5_RSA_PKCS, EVP_md5()},       {CKM_SHA1_RSA_PKCS, EVP_sha1()},
                {CKM_SHA224_RSA_PKCS, EVP_sha224()}, {CKM_SHA256_RSA_PKCS, EVP_sha256()},
                {CKM_SHA384_RSA_PKCS, EVP_sha384()}, {CKM_SHA512_RSA_PKCS, EVP_sha512()}};
    bytes data = random_bytes(1000);
    for (const row& r : rows) {
        bytes sig;
        ASSERT_EQ(CKR_OK, sign(r.mech, kp.pri, data, &sig)) << std::hex << r.mech;
        ASSERT_EQ(256u, sig.size());
        EXPECT_EQ(bytes(1, 1), ossl_rsa(kp.ossl.get(), 0, RSA_PKCS1_PADDING, r.md, digest(r.md, data), sig))
            << std::hex << r.mech;
        EXPECT_EQ(CKR_OK, verify(r.mech, kp.pub, data, sig)) << std::hex << r.mech;
        // One flipped bit with the length unchanged, so the refusal has to come from the signature
        // check and not from a length check.
        bytes bad = sig;
        bad[100] ^= 1;
        EXPECT_EQ(CKR_SIGNATURE_INVALID, verify(r.mech, kp.pub, data, bad)) << std::hex << r.mech;
        // OpenSSL's signature verifies on the token, in parts.
        bytes theirs = ossl_rsa(kp.ossl.get(), 3, RSA_PKCS1_PADDING, r.md, digest(r.md, data));
        CK_MECHANISM m = {r.mech, nullptr, 0};
        ASSERT_EQ(CKR_OK, C_VerifyInit(h, &m, kp.pub));
        // 300 and 700 bytes make up the 1000 signed. 300 is a multiple of neither the 64-byte nor
        // the 128-byte hash block (44 bytes remain in both cases), so a partial block has to be
        // carried over to the second call.
        EXPECT_EQ(CKR_OK, C_VerifyUpdate(h, data.data(), 300));
        EXPECT_EQ(CKR_OK, C_VerifyUpdate(h, data.data() + 300, 700));
        EXPECT_EQ(CKR_OK, C_VerifyFinal(h, theirs.data(), theirs.size())) << std::hex << r.mech;
    }
}

TEST_F(RsaVtoken, RsaPkcsSignsADigestInfoAndRawBytes)
{
    // A 1024-bit key has a 128-byte modulus, so CKM_RSA_PKCS takes at most 128 - 11 = 117 bytes.
    key_pair kp = import(1024, "pkcs");
    bytes data = random_bytes(77);
    bytes info(kSha256Info, kSha256Info + sizeof kSha256Info);
    bytes hash = digest(EVP_sha256(), data);
    info.insert(info.end(), hash.begin(), hash.end());
    bytes sig;
    ASSERT_EQ(CKR_OK, sign(CKM_RSA_PKCS, kp.pri, info, &sig));
    // OpenSSL gets the bare hash and builds the DigestInfo itself, so this matches only if the
    // token padded the 51 bytes of "info" without wrapping them again.
    EXPECT_EQ(bytes(1, 1), ossl_rsa(kp.ossl.get(), 0, RSA_PKCS1_PADDING, EVP_sha256(), hash, sig));
    EXPECT_EQ(CKR_OK, verify(CKM_RSA_PKCS, kp.pub, info, sig));
    // Bytes that are not a DigestInfo, and a DigestInfo prefix followed by
    // fewer bytes than the hash: signed as they are.
    bytes prefix_short(kSha256Info, kSha256Info + sizeof kSha256Info);
    // 19 + 31 = 50 bytes, one short of a complete DigestInfo.
    prefix_short.insert(prefix_short.end(), hash.begin(), hash.end() - 1);
    // 19 random bytes have the length of the prefix without being one, and 117 is the longest
    // input allowed.
    for (const bytes& in : {random_bytes(19), prefix_short, random_bytes(117)}) {
        ASSERT_EQ(CKR_OK, sign(CKM_RSA_PKCS, kp.pri, in, &sig)) << in.size();
        EXPECT_EQ(bytes(1, 1), ossl_rsa(kp.ossl.get(), 0, RSA_PKCS1_PADDING, nullptr, in, sig)) << in.size();
        EXPECT_EQ(CKR_OK, verify(CKM_RSA_PKCS, kp.pub, in, sig));
    }
    // At most k - 11 bytes.
    EXPECT_EQ(CKR_DATA_LEN_RANGE, sign(CKM_RSA_PKCS, kp.pri, random_bytes(118), &sig));
    // Two parts of 200 bytes: the second overflows the buffer.
    CK_MECHANISM m = {CKM_RSA_PKCS, nullptr, 0};
    // 200 bytes are already more than the 117 that can be signed, yet the first update is
    // accepted: the padding limit is not applied at that point. The refusal is expected when the
    // total reaches 400.
    bytes part = random_bytes(200);
    ASSERT_EQ(CKR_OK, C_SignInit(h, &m, kp.pri));
    EXPECT_EQ(CKR_OK, C_SignUpdate(h, part.data(), part.size()));
    EXPECT_EQ(CKR_DATA_LEN_RANGE, C_SignUpdate(h, part.data(), part.size()));
}

TEST_F(RsaVtoken, Pkcs1EncryptionBothWaysAndTheLengthRules)
{
    key_pair kp = import(2048, "enc");
    // The longest message for a 256-byte modulus, 256 - 11 = 245.
    bytes secret = random_bytes(245);
    bytes ct = ossl_rsa(kp.ossl.get(), 1, RSA_PKCS1_PADDING, nullptr, secret);
    ASSERT_EQ(256u, ct.size());
    // A short buffer is answered with the needed length and keeps the operation.
    CK_MECHANISM m = {CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(CKR_OK, C_DecryptInit(h, &m, kp.pri));
    EXPECT_EQ(CKR_OPERATION_ACTIVE, C_DecryptInit(h, &m, kp.pri));
    EXPECT_EQ(CKR_OPERATION_ACTIVE, C_EncryptInit(h, &m, kp.pub));
    // The fill value shows whether a refused call wrote into the buffer.
    bytes out(256, 0xEE);
    CK_ULONG len = 200;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, C_Decrypt(h, ct.data(), ct.size(), out.data(), &len));
    // The needed length reported is that of the modulus, not the 245 bytes the message really has.
    EXPECT_EQ(256u, len);
    EXPECT_EQ(0xEE, out[0]);
    len = 0;
    EXPECT_EQ(CKR_OK, C_Decrypt(h, ct.data(), ct.size(), nullptr, &len));
    EXPECT_EQ(256u, len);
    // The query left 256 in len, which here states the size of the buffer; the call then replaces
    // it with 245.
    EXPECT_EQ(CKR_OK, C_Decrypt(h, ct.data(), ct.size(), out.data(), &len));
    EXPECT_EQ(secret, bytes(out.begin(), out.begin() + len));
    // A successful decryption ends the operation, unlike the short buffer and the length query
    // before it.
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, C_Decrypt(h, ct.data(), ct.size(), out.data(), &len));

    // Covers the empty message, the shortest, a middle one and the longest. PKCS#1 v1.5 encryption
    // pads with random bytes, so ciphertexts cannot be compared; each is decrypted instead, by
    // OpenSSL and by the token.
    for (size_t n : {0, 1, 100, 245}) {
        bytes msg = random_bytes(n);
        bytes mine;
        ASSERT_EQ(CKR_OK, crypt(true, CKM_RSA_PKCS, kp.pub, msg, &mine)) << n;
        ASSERT_EQ(256u, mine.size());
        EXPECT_EQ(msg, ossl_rsa(kp.ossl.get(), 2, RSA_PKCS1_PADDING, nullptr, mine)) << n;
        bytes back;
        ASSERT_EQ(CKR_OK, crypt(false, CKM_RSA_PKCS, kp.pri, mine, &back)) << n;
        EXPECT_EQ(msg, back);
    }
    bytes none;
    // 246 is one byte over the limit for a message, and 255 one byte under the only length a
    // ciphertext can have.
    EXPECT_EQ(CKR_DATA_LEN_RANGE, crypt(true, CKM_RSA_PKCS, kp.pub, random_bytes(246), &none));
    EXPECT_EQ(CKR_DATA_LEN_RANGE, crypt(false, CKM_RSA_PKCS, kp.pri, random_bytes(255), &none));
    // Single-part only; a key of the wrong class is refused at init.
    ASSERT_EQ(CKR_OK, C_EncryptInit(h, &m, kp.pub));
    EXPECT_EQ(CKR_MECHANISM_INVALID, C_EncryptUpdate(h, secret.data(), 10, out.data(), &len));
    // The final call is expected to answer with the same code rather than
    // CKR_OPERATION_NOT_INITIALIZED, so the refused update must leave the operation in place.
    EXPECT_EQ(CKR_MECHANISM_INVALID, C_EncryptFinal(h, out.data(), &len));
    // A public key does not decrypt.
    EXPECT_EQ(CKR_KEY_FUNCTION_NOT_PERMITTED, C_DecryptInit(h, &m, kp.pub));
}

// A bad padding and a card error must both end in CKR_ENCRYPTED_DATA_INVALID with the output
// untouched. Separate codes would tell the caller what went wrong inside the decryption.
TEST_F(RsaVtoken, EveryDecryptionFailureLooksTheSame)
{
    key_pair kp = import(1024, "oracle");
    bytes good = ossl_rsa(kp.ossl.get(), 1, RSA_PKCS1_PADDING, nullptr, random_bytes(16));
    // Not a PKCS#1 v1.5 block: the raw public operation of random bytes.
    bytes block = random_bytes(128);
    // The leading zero also keeps the number below the modulus, without which the raw operation
    // would refuse it.
    block[0] = 0;
    block[1] = 3;  // never a valid block type, whatever the random rest
    bytes bad = ossl_rsa(kp.ossl.get(), 1, RSA_NO_PADDING, nullptr, block);
    ASSERT_EQ(128u, bad.size());
    bytes out;
    EXPECT_EQ(CKR_ENCRYPTED_DATA_INVALID, crypt(false, CKM_RSA_PKCS, kp.pri, bad, &out));
    // Whatever the card answers, the caller learns the same.
    for (const char* sw : {"6A80", "6700", "6F00", "6985", "6A86"}) {
        CK_MECHANISM m = {CKM_RSA_PKCS, nullptr, 0};
        ASSERT_EQ(CKR_OK, C_DecryptInit(h, &m, kp.pri));
        // The decryption is the second command (after the folder selection).
        ASSERT_TRUE(vtoken::control_ok(std::string("fault sw ") + sw + " after 1"));
        // As long as the modulus, so that the call cannot be answered with CKR_BUFFER_TOO_SMALL
        // instead.
        bytes buf(128, 0xEE);
        CK_ULONG len = buf.size();
        // The ciphertext is a good one, so the injected status word is the only cause of the
        // failure.
        EXPECT_EQ(CKR_ENCRYPTED_DATA_INVALID, C_Decrypt(h, good.data(), good.size(), buf.data(), &len)) << sw;
        EXPECT_EQ(bytes(128, 0xEE), buf) << sw;
        vtoken::control_ok("fault clear");
    }
    // The same ciphertext decrypts once the fault is gone, so the failures damaged neither the key
    // nor the session.
    EXPECT_EQ(CKR_OK, crypt(false, CKM_RSA_PKCS, kp.pri, good, &out));
    EXPECT_EQ(16u, out.size());
}

TEST_F(RsaVtoken, RawRsaAgreesWithOpenSslBothWays)
{
    key_pair kp = import(2048, "raw");
    bytes x = random_bytes(256);
    // Clearing the two top bits leaves x below 2^2046, while a 2048-bit modulus is at least
    // 2^2047.
    x[0] &= 0x3F;  // below the modulus
    bytes sig;
    ASSERT_EQ(CKR_OK, sign(CKM_RSA_X_509, kp.pri, x, &sig));
    // Raw RSA has no random padding, so both sides must produce the same bytes and can be compared
    // directly.
    EXPECT_EQ(ossl_rsa(kp.ossl.get(), 3, RSA_NO_PADDING, nullptr, x), sig);
    EXPECT_EQ(CKR_OK, verify(CKM_RSA_X_509, kp.pub, x, sig));
    bytes other = x;
    // Changes only the lowest bit, so the value stays below the modulus and keeps its length; only
    // the comparison itself can refuse it.
    other[255] ^= 1;
    EXPECT_EQ(CKR_SIGNATURE_INVALID, verify(CKM_RSA_X_509, kp.pub, other, sig));
    bytes enc;
    ASSERT_EQ(CKR_OK, crypt(true, CKM_RSA_X_509, kp.pub, x, &enc));
    EXPECT_EQ(ossl_rsa(kp.ossl.get(), 1, RSA_NO_PADDING, nullptr, x), enc);
    bytes dec;
    ASSERT_EQ(CKR_OK, crypt(false, CKM_RSA_X_509, kp.pri, enc, &dec));
    EXPECT_EQ(x, dec);
    // Raw input of another length than the modulus.
    EXPECT_EQ(CKR_DATA_LEN_RANGE, sign(CKM_RSA_X_509, kp.pri, random_bytes(255), &sig));
    EXPECT_EQ(CKR_DATA_LEN_RANGE, crypt(true, CKM_RSA_X_509, kp.pub, random_bytes(255), &enc));
    EXPECT_EQ(CKR_DATA_LEN_RANGE, crypt(false, CKM_RSA_X_509, kp.pri, random_bytes(257), &enc));
    // 256 bytes of 0xFF have the right length but are 2^2048 - 1, larger than any 2048-bit
    // modulus. That is why the code is CKR_DATA_INVALID and not CKR_DATA_LEN_RANGE.
    bytes ones(256, 0xFF);  // not below the modulus
    EXPECT_EQ(CKR_DATA_INVALID, crypt(true, CKM_RSA_X_509, kp.pub, ones, &enc));
}

TEST_F(RsaVtoken, GeneratedPairsWorkAndSurviveARestart)
{
    // Object handles do not outlast C_Finalize, so the CKA_ID of each pair is kept to find it
    // again after the restart.
    std::vector<bytes> ids;
    for (CK_ULONG bits : {1024UL, 2048UL}) {
        key_pair kp = generate(bits, bits == 1024 ? "gen1024" : "gen2048");
        ASSERT_NE(0u, kp.pri);
        bytes name = attr(kp.pub, CKA_CONTAINER_NAME), id = attr(kp.pub, CKA_ID);
        // The 5 characters of "cont_" and 20 more. The private key must carry the same name and
        // the same CKA_ID as the public one, since these tie the two halves together.
        ASSERT_EQ(25u, name.size());
        EXPECT_EQ("cont_", std::string(name.begin(), name.begin() + 5));
        EXPECT_EQ(name, attr(kp.pri, CKA_CONTAINER_NAME));
        EXPECT_EQ(32u, id.size());
        EXPECT_EQ(id, attr(kp.pri, CKA_ID));
        EXPECT_EQ(kp.k, attr(kp.pub, CKA_MODULUS).size());
        ids.push_back(id);
        bytes data = random_bytes(50), sig;
        ASSERT_EQ(CKR_OK, sign(CKM_SHA256_RSA_PKCS, kp.pri, data, &sig));
        EXPECT_EQ(bytes(1, 1),
                  ossl_rsa(kp.ossl.get(), 0, RSA_PKCS1_PADDING, EVP_sha256(), digest(EVP_sha256(), data), sig));
        // 50 bytes fit both keys, as the smaller one takes up to 117.
        bytes ct = ossl_rsa(kp.ossl.get(), 1, RSA_PKCS1_PADDING, nullptr, data), back;
        ASSERT_EQ(CKR_OK, crypt(false, CKM_RSA_PKCS, kp.pri, ct, &back));
        EXPECT_EQ(data, back);
    }
    // The key-generating mechanism of another family is refused.
    CK_MECHANISM sha = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_OBJECT_HANDLE a = 0, b = 0;
    CK_ULONG bits = 1024;
    CK_OBJECT_CLASS pub_class = CKO_PUBLIC_KEY, pri_class = CKO_PRIVATE_KEY;
    CK_KEY_TYPE rsa = CKK_RSA;
    // Unlike in generate(), the templates spell out class and key type, so nothing is missing from
    // them and the signing mechanism is left as the reason for the refusal.
    CK_ATTRIBUTE ut[] = {{CKA_CLASS, &pub_class, sizeof pub_class},
                         {CKA_KEY_TYPE, &rsa, sizeof rsa},
                         {CKA_TOKEN, (void*)&T, 1},
                         {CKA_MODULUS_BITS, &bits, sizeof bits}};
    CK_ATTRIBUTE pt[] = {{CKA_CLASS, &pri_class, sizeof pri_class},
                         {CKA_KEY_TYPE, &rsa, sizeof rsa},
                         {CKA_TOKEN, (void*)&T, 1}};
    EXPECT_EQ(CKR_MECHANISM_INVALID, C_GenerateKeyPair(h, &sha, ut, 4, pt, 3, &a, &b));

    // The library is shut down before the card restarts, so start() has to read the pairs back
    // from the card.
    EXPECT_EQ(CKR_OK, C_Finalize(nullptr));
    ASSERT_EQ(0, vtoken::harness_command("restart-card"));
    start();
    for (const bytes& id : ids) {
        CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, (void*)id.data(), id.size()}};
        CK_OBJECT_HANDLE pri = 0, pub = 0;
        CK_ULONG n = 0;
        ASSERT_EQ(CKR_OK, C_FindObjectsInit(h, t, 2));
        // Asks for one object at most, so n == 1 shows that a match exists, not that it is the
        // only one.
        ASSERT_EQ(CKR_OK, C_FindObjects(h, &pri, 1, &n));
        ASSERT_EQ(1u, n);
        C_FindObjectsFinal(h);
        // The template holds the address of cls, so changing the variable turns the same template
        // into a search for the public key.
        cls = CKO_PUBLIC_KEY;
        ASSERT_EQ(CKR_OK, C_FindObjectsInit(h, t, 2));
        ASSERT_EQ(CKR_OK, C_FindObjects(h, &pub, 1, &n));
        ASSERT_EQ(1u, n);
        C_FindObjectsFinal(h);
        // The public key is rebuilt from what the token reports after the restart, so the stored
        // modulus and exponent are checked along with the private key.
        ossl::pkey_ptr k = public_of(pub);
        bytes data = random_bytes(20), sig;
        ASSERT_EQ(CKR_OK, sign(CKM_SHA1_RSA_PKCS, pri, data, &sig));
        EXPECT_EQ(bytes(1, 1), ossl_rsa(k.get(), 0, RSA_PKCS1_PADDING, EVP_sha1(), digest(EVP_sha1(), data), sig));
        EXPECT_EQ(CKR_OK, verify(CKM_SHA1_RSA_PKCS, pub, data, sig));
    }
}

TEST_F(RsaVtoken, KeysOfAContainerWithoutObjectRecordsStayUsable)
{
    key_pair kp = generate(1024, "bare");
    bytes id = attr(kp.pub, CKA_ID);
    // The container's object record is blanked, as on a card whose key pair
    // another program made.
    pkcs11_token* token = g_pkcs11_core.tokens().find_token_by_slot(0);
    // From here the test goes past the exported functions to the library's own objects in the same
    // process, because it needs the index of the container behind the private key.
    ASSERT_NE(nullptr, token);
    CK_RV rv = CKR_OK;
    pkcs11_container* c = token->get_container_mgr()->open_container(token->find_object(kp.pri), &rv);
    ASSERT_NE(nullptr, c) << rv;
    {
        // These helpers work on the card handle of the token that the library has open. The inner
        // block ends their lives before C_Finalize gives that token up.
        file_manager files(token->get_token_handle());
        ASSERT_EQ(0, files.NavigateToMscp());
        container_mgr records(&files);
        _ContInfo blank;
        std::memset(&blank, 0, sizeof blank);
        // Overwrites the record at the container's own index with zeros. The key pair itself must
        // remain, as the signature at the end of the test is checked against it.
        ASSERT_EQ(0, records.save_container(c->get_index(), &blank));
    }
    // Starting again makes the library build its object list from the card, where the record is
    // now blank, and not from what it held in memory.
    EXPECT_EQ(CKR_OK, C_Finalize(nullptr));
    start();
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}};
    // Room for more than the one key expected, so a key listed twice would show up in n.
    CK_OBJECT_HANDLE found[4];
    CK_ULONG n = 0;
    ASSERT_EQ(CKR_OK, C_FindObjectsInit(h, t, 1));
    ASSERT_EQ(CKR_OK, C_FindObjects(h, found, 4, &n));
    C_FindObjectsFinal(h);
    ASSERT_EQ(1u, n);
    bytes data = random_bytes(30), sig;
    ASSERT_EQ(CKR_OK, sign(CKM_SHA256_RSA_PKCS, found[0], data, &sig));
    // kp.ossl was read before the record was blanked, so a match proves that the object found
    // belongs to the same key pair.
    EXPECT_EQ(bytes(1, 1),
              ossl_rsa(kp.ossl.get(), 0, RSA_PKCS1_PADDING, EVP_sha256(), digest(EVP_sha256(), data), sig));
}

TEST_F(RsaVtoken, WorkingModeOneRefusesMd5AndSha1Signatures)
{
    key_pair kp = import(1024, "mode");
    bytes data = random_bytes(40), sig;
    for (const char* mode : {"01000000", "02000000"}) {
        // The setting is changed while the library stays initialized, so it has to take effect on
        // the next signature without a restart. The second pass shows that the refusal is lifted
        // again.
        ASSERT_TRUE(vtoken::control_ok(std::string("config set do.0104 ") + mode));
        bool refused = std::string(mode) == "01000000";
        for (CK_MECHANISM_TYPE m : {CKM_SHA1_RSA_PKCS, CKM_MD5_RSA_PKCS}) {
            // sign() passes on the code of either the init or the signing, so the test leaves open
            // which of the two refuses.
            EXPECT_EQ(refused ? CKR_MECHANISM_INVALID : CKR_OK, sign(m, kp.pri, data, &sig)) << mode << " " << m;
        }
        // The other RSA mechanisms work in every mode.
        EXPECT_EQ(CKR_OK, sign(CKM_SHA256_RSA_PKCS, kp.pri, data, &sig)) << mode;
        EXPECT_EQ(CKR_OK, verify(CKM_SHA256_RSA_PKCS, kp.pub, data, sig)) << mode;
    }
}

TEST_F(RsaVtoken, MalformedCardRepliesGiveNoResult)
{
    key_pair kp = import(1024, "replies");
    bytes data = random_bytes(40);
    CK_MECHANISM m = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    // Signature replies cut short, too long, empty, or a bare status word.
    const std::string id = "40000013";
    // The first two replies carry 200 and 258 hex digits, which is 100 and 129 bytes where a
    // 1024-bit key gives 128. Two others end in the success status 9000 without any signature
    // bytes, and "6F" is only half a status word.
    for (const std::string& reply : {id + std::string(200, 'A') + "9000", id + std::string(258, 'B') + "9000",
                                     std::string("9000"), id + "9000", std::string("6F")}) {
        // The fault is armed after the init, so that the command count starts at C_Sign. The init
        // must succeed in every round, which it can only do if the failed signature of the round
        // before ended its operation.
        ASSERT_EQ(CKR_OK, C_SignInit(h, &m, kp.pri));
        ASSERT_TRUE(vtoken::control_ok("fault reply " + reply + " after 1"));
        bytes sig(128, 0xEE);
        CK_ULONG len = sig.size();
        CK_RV rv = C_Sign(h, data.data(), data.size(), sig.data(), &len);
        EXPECT_NE(CKR_OK, rv) << reply;
        EXPECT_LT(rv, (CK_RV)0x6000) << std::hex << rv;  // a PKCS#11 code, not a status word
        EXPECT_EQ(bytes(128, 0xEE), sig) << reply;
        // Cleared in every round, so a fault that was not used up cannot hit the commands of the
        // next.
        vtoken::control_ok("fault clear");
    }
    // A status word of the card becomes a PKCS#11 code.
    for (const char* sw : {"6982", "6A82", "6F00", "6581"}) {
        ASSERT_EQ(CKR_OK, C_SignInit(h, &m, kp.pri));
        ASSERT_TRUE(vtoken::control_ok(std::string("fault sw ") + sw + " after 1"));
        bytes sig(128);
        CK_ULONG len = sig.size();
        CK_RV rv = C_Sign(h, data.data(), data.size(), sig.data(), &len);
        EXPECT_NE(CKR_OK, rv) << sw;
        // A raw status word such as 0x6982 lies between the two ranges and would fail here. Codes
        // from CKR_VENDOR_DEFINED upwards are accepted as the library's own.
        EXPECT_TRUE(rv < 0x6000 || rv >= CKR_VENDOR_DEFINED) << std::hex << rv;
        vtoken::control_ok("fault clear");
    }
}

// Measures how many card commands one good generation takes, then repeats it with a failure at
// each of them in turn. Each attempt must either fail and leave the number of private keys
// unchanged, or succeed and give a pair that works.
TEST_F(RsaVtoken, AGenerationFailingAtAnyCardCommandLeavesNoObject)
{
    CK_OBJECT_CLASS pri_class = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE all[] = {{CKA_CLASS, &pri_class, sizeof pri_class}};
    // Counts the private keys visible in the session, up to 16; the tests below compare the result
    // with the number before the generation.
    auto count = [&] {
        CK_OBJECT_HANDLE o[16];
        CK_ULONG n = 0;
        EXPECT_EQ(CKR_OK, C_FindObjectsInit(h, all, 1));
        EXPECT_EQ(CKR_OK, C_FindObjects(h, o, 16, &n));
        C_FindObjectsFinal(h);
        return n;
    };
    CK_MECHANISM gen = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_ULONG bits = 1024;
    CK_ATTRIBUTE ut[] = {{CKA_TOKEN, (void*)&T, 1}, {CKA_MODULUS_BITS, &bits, sizeof bits}};
    CK_ATTRIBUTE pt[] = {{CKA_TOKEN, (void*)&T, 1}, {CKA_PRIVATE, (void*)&T, 1}};
    CK_OBJECT_HANDLE a = 0, b = 0;
    CK_ULONG before = count();
    long start_count = commands_seen();
    // The public handle comes back in a and the private one in b.
    ASSERT_EQ(CKR_OK, C_GenerateKeyPair(h, &gen, ut, 2, pt, 2, &a, &b));
    long used = commands_seen() - start_count;
    ASSERT_GT(used, 2);
    // Removes the trial pair, so that the loop starts from the same number of keys as "before".
    EXPECT_EQ(CKR_OK, C_DestroyObject(h, b));
    EXPECT_EQ(CKR_OK, C_DestroyObject(h, a));
    ASSERT_EQ(before, count());
    int failed = 0;
    // "after n" lets n commands through first, so n from 0 to used - 1 reaches every command of
    // the measured run.
    for (long n = 0; n < used; ++n) {
        ASSERT_TRUE(vtoken::control_ok("fault sw 6F00 after " + std::to_string(n)));
        CK_RV rv = C_GenerateKeyPair(h, &gen, ut, 2, pt, 2, &a, &b);
        // Has to come before count(), whose own card access might otherwise meet the fault.
        vtoken::control_ok("fault clear");
        EXPECT_TRUE(rv < 0x6000 || rv >= CKR_VENDOR_DEFINED) << std::hex << rv;
        // Success is allowed too, because the library may get over the failure of a command it
        // does not depend on. In that case the pair is tested below instead of counted.
        if (rv != CKR_OK) {
            ++failed;
            EXPECT_EQ(before, count()) << "fault at command " << n;
            continue;
        }
        // A generation that succeeded gives a working pair.
        ossl::pkey_ptr k = public_of(a);
        bytes data = random_bytes(16), sig;
        EXPECT_EQ(CKR_OK, sign(CKM_SHA256_RSA_PKCS, b, data, &sig)) << n;
        EXPECT_EQ(bytes(1, 1), ossl_rsa(k.get(), 0, RSA_PKCS1_PADDING, EVP_sha256(), digest(EVP_sha256(), data), sig))
            << n;
        // Without this the pair would raise the count and make the next failing round look as if
        // it had left an object.
        EXPECT_EQ(CKR_OK, C_DestroyObject(h, b));
        EXPECT_EQ(CKR_OK, C_DestroyObject(h, a));
    }
    // Guards against an empty pass: if no fault ever took effect, the checks in the loop would
    // prove nothing about failures.
    EXPECT_GT(failed, 0);
}

TEST_F(RsaVtoken, SecretKeysWrappedAndUnwrapped)
{
    key_pair kp = import(2048, "wrap");
    CK_OBJECT_CLASS sk = CKO_SECRET_KEY;
    CK_KEY_TYPE gen = CKK_GENERIC_SECRET;
    bytes value = random_bytes(32);
    // Makes session keys with the same value that differ only in CKA_EXTRACTABLE, so a different
    // outcome when wrapping can only come from that attribute.
    auto secret = [&](bool extractable) {
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &sk, sizeof sk},
                            {CKA_KEY_TYPE, &gen, sizeof gen},
                            {CKA_TOKEN, (void*)&F, 1},
                            {CKA_SENSITIVE, (void*)&F, 1},
                            {CKA_EXTRACTABLE, (void*)(extractable ? &T : &F), 1},
                            {CKA_VALUE, value.data(), value.size()}};
        CK_OBJECT_HANDLE o = 0;
        EXPECT_EQ(CKR_OK, C_CreateObject(h, t, 6, &o));
        return o;
    };
    CK_OBJECT_HANDLE s = secret(true), sealed = secret(false);
    CK_MECHANISM m = {CKM_RSA_PKCS, nullptr, 0};
    CK_ULONG len = 0;
    // The wrapped key is one RSA block, so the length asked for is that of the modulus, 256,
    // although the secret has 32 bytes.
    ASSERT_EQ(CKR_OK, C_WrapKey(h, &m, kp.pub, s, nullptr, &len));
    EXPECT_EQ(256u, len);
    bytes wrapped(len);
    len = 100;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, C_WrapKey(h, &m, kp.pub, s, wrapped.data(), &len));
    EXPECT_EQ(256u, len);
    // The refused call left the needed 256 in len, which is the true size of the buffer again.
    ASSERT_EQ(CKR_OK, C_WrapKey(h, &m, kp.pub, s, wrapped.data(), &len));
    EXPECT_EQ(value, ossl_rsa(kp.ossl.get(), 2, RSA_PKCS1_PADDING, nullptr, wrapped));
    EXPECT_EQ(CKR_KEY_UNEXTRACTABLE, C_WrapKey(h, &m, kp.pub, sealed, wrapped.data(), &len));

    // There is no CKA_VALUE, as unwrapping supplies it. CKA_SENSITIVE is false so that attr() can
    // read the value back for comparison.
    CK_ATTRIBUTE ut[] = {{CKA_CLASS, &sk, sizeof sk},
                         {CKA_KEY_TYPE, &gen, sizeof gen},
                         {CKA_TOKEN, (void*)&F, 1},
                         {CKA_SENSITIVE, (void*)&F, 1},
                         {CKA_EXTRACTABLE, (void*)&T, 1}};
    // OpenSSL's wrapping of another value unwraps on the token.
    bytes other = random_bytes(24);
    // 24 bytes where the first secret has 32, so the length of the new key has to come from the
    // decrypted block and not from the template.
    bytes theirs = ossl_rsa(kp.ossl.get(), 1, RSA_PKCS1_PADDING, nullptr, other);
    CK_OBJECT_HANDLE u = 0;
    ASSERT_EQ(CKR_OK, C_UnwrapKey(h, &m, kp.pri, theirs.data(), theirs.size(), ut, 5, &u));
    EXPECT_EQ(other, attr(u, CKA_VALUE));
    ASSERT_EQ(CKR_OK, C_UnwrapKey(h, &m, kp.pri, wrapped.data(), wrapped.size(), ut, 5, &u));
    EXPECT_EQ(value, attr(u, CKA_VALUE));
    bytes junk = random_bytes(256);
    junk[0] = 0;
    EXPECT_NE(CKR_OK, C_UnwrapKey(h, &m, kp.pri, junk.data(), junk.size(), ut, 5, &u));
    // A public key that may not wrap.
    key_pair nowrap = import(1024, "nowrap", false);
    // The secret is the extractable one that was wrapped before, so only the missing CKA_WRAP
    // permission can be the reason.
    EXPECT_EQ(CKR_KEY_FUNCTION_NOT_PERMITTED, C_WrapKey(h, &m, nowrap.pub, s, wrapped.data(), &len));
}

TEST_F(RsaVtoken, KeyChecksAtInit)
{
    // The last argument stores the private key with CKA_SIGN false; everything else about the pair
    // is usable.
    key_pair kp = import(1024, "checks", true, false);
    CK_MECHANISM m = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    // CKA_SIGN false.
    EXPECT_EQ(CKR_KEY_FUNCTION_NOT_PERMITTED, C_SignInit(h, &m, kp.pri));
    // A public key does not sign, a private key does not verify.
    key_pair ok = import(1024, "ok");
    // This pair has its normal permissions, so the refusals come from using the wrong half:
    // import() gives the public key no CKA_SIGN and the private key no CKA_VERIFY.
    EXPECT_EQ(CKR_KEY_FUNCTION_NOT_PERMITTED, C_SignInit(h, &m, ok.pub));
    EXPECT_EQ(CKR_KEY_FUNCTION_NOT_PERMITTED, C_VerifyInit(h, &m, ok.pri));
    // A key of another type is neither used nor restamped.
    CK_OBJECT_CLASS sk = CKO_SECRET_KEY;
    CK_KEY_TYPE aes = CKK_AES;
    bytes value = random_bytes(16);
    // CKA_SIGN is true, so the key cannot be refused for lack of permission and the key type is
    // what remains to be checked.
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &sk, sizeof sk},
                        {CKA_KEY_TYPE, &aes, sizeof aes},
                        {CKA_TOKEN, (void*)&F, 1},
                        {CKA_SIGN, (void*)&T, 1},
                        {CKA_VALUE, value.data(), 16}};
    CK_OBJECT_HANDLE a = 0;
    ASSERT_EQ(CKR_OK, C_CreateObject(h, t, 5, &a));
    CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0};
    EXPECT_EQ(CKR_KEY_TYPE_INCONSISTENT, C_SignInit(h, &pkcs, a));
    // Zero is the value of CKK_RSA, so the comparison fails both if the refused init changed the
    // object to an RSA key and if nothing was written here.
    CK_KEY_TYPE kt = 0;
    CK_ATTRIBUTE q = {CKA_KEY_TYPE, &kt, sizeof kt};
    EXPECT_EQ(CKR_OK, C_GetAttributeValue(h, a, &q, 1));
    EXPECT_EQ((CK_KEY_TYPE)CKK_AES, kt);
}

// Follows one operation at a time through its states: what keeps it active, what ends it, and what
// data it still holds in between.
TEST_F(RsaVtoken, SessionRulesWithRealContexts)
{
    key_pair kp = import(1024, "rules");
    CK_MECHANISM m = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    bytes data = random_bytes(64);
    ASSERT_EQ(CKR_OK, C_SignInit(h, &m, kp.pri));
    EXPECT_EQ(CKR_OPERATION_ACTIVE, C_SignInit(h, &m, kp.pri));
    // Signing and verifying shut each other out here as well: a running signature also blocks the
    // start of a verification.
    EXPECT_EQ(CKR_OPERATION_ACTIVE, C_VerifyInit(h, &m, kp.pub));
    ASSERT_EQ(CKR_OK, C_SignUpdate(h, data.data(), 10));
    // 10 + 54 bytes are the 64 of "data", so the result can be checked against a hash of the whole
    // buffer.
    ASSERT_EQ(CKR_OK, C_SignUpdate(h, data.data() + 10, 54));
    CK_ULONG len = 0;
    EXPECT_EQ(CKR_OK, C_SignFinal(h, nullptr, &len));
    EXPECT_EQ(128u, len);
    bytes sig(128, 0xEE);
    // One byte short. The call must report 128, write nothing and keep the operation, so that the
    // next call can still finish it.
    len = 127;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, C_SignFinal(h, sig.data(), &len));
    EXPECT_EQ(128u, len);
    EXPECT_EQ(bytes(128, 0xEE), sig);
    EXPECT_EQ(CKR_OK, C_SignFinal(h, sig.data(), &len));
    // Also shows that neither the length query nor the refused call disturbed the hash: the
    // signature covers exactly the 64 bytes.
    EXPECT_EQ(bytes(1, 1),
              ossl_rsa(kp.ossl.get(), 0, RSA_PKCS1_PADDING, EVP_sha256(), digest(EVP_sha256(), data), sig));
    // After the final step the operation is over.
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, C_SignUpdate(h, data.data(), 1));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, C_SignFinal(h, sig.data(), &len));
    // A null signature is refused and leaves the verification running.
    ASSERT_EQ(CKR_OK, C_VerifyInit(h, &m, kp.pub));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_Verify(h, data.data(), data.size(), nullptr, 128));
    // A wrong length, unlike the null pointer, ends the verification; the next call shows this
    // even though its signature is good.
    EXPECT_EQ(CKR_SIGNATURE_LEN_RANGE, C_Verify(h, data.data(), data.size(), sig.data(), 127));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, C_Verify(h, data.data(), data.size(), sig.data(), 128));
    ASSERT_EQ(CKR_OK, C_VerifyInit(h, &m, kp.pub));
    EXPECT_EQ(CKR_OK, C_VerifyUpdate(h, data.data(), data.size()));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_VerifyFinal(h, nullptr, 128));
    // Succeeds without the data being passed again, so the refused null signature left the hash as
    // it was.
    EXPECT_EQ(CKR_OK, C_VerifyFinal(h, sig.data(), 128));
    // A one-shot after a kept length query starts clean.
    ASSERT_EQ(CKR_OK, C_SignInit(h, &m, kp.pri));
    EXPECT_EQ(CKR_OK, C_SignUpdate(h, data.data(), 5));
    len = 0;
    EXPECT_EQ(CKR_OK, C_SignFinal(h, nullptr, &len));
    len = 128;
    // The signature must cover the 64 bytes passed here. Had the 5 bytes of the update been kept,
    // it would cover 69 and the verification that follows would fail.
    EXPECT_EQ(CKR_OK, C_Sign(h, data.data(), data.size(), sig.data(), &len));
    EXPECT_EQ(CKR_OK, verify(CKM_SHA256_RSA_PKCS, kp.pub, data, sig));
}

}  // namespace
