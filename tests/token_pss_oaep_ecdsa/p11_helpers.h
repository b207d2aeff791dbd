// Helpers of the tests that drive the exported functions against the
// virtual token and check the results with OpenSSL 3.
#pragma once

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/vq_pkcs11.h"
#include "client.h"
#include "pkcs11/vq_vendor.h"
#include "token_test_card.h"

namespace p11t {

using Bytes = std::vector<unsigned char>;

// Lets unique_ptr give the key back to OpenSSL when it goes out of scope. unique_ptr skips the
// deleter for a null pointer, so a refused key costs nothing.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct CtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// C_Login takes a non-const pointer, so the cast drops const. The bytes may be a literal and must
// not be written through the result.
inline CK_UTF8CHAR_PTR pin(const char* p) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(p)); }

inline Bytes random_bytes(size_t n)
{
    // n may be 0: the result is then an empty vector and RAND_bytes is not called.
    Bytes b(n);
    if (n)
        RAND_bytes(b.data(), (int)n);
    return b;
}

inline const EVP_MD* md_of(CK_MECHANISM_TYPE hash)
{
    // The returned EVP_MD objects belong to OpenSSL and are not freed by the caller. A hash
    // outside the list, CKM_MD5 for instance, gives null.
    switch (hash) {
    case CKM_SHA_1: return EVP_sha1();
    case CKM_SHA224: return EVP_sha224();
    case CKM_SHA256: return EVP_sha256();
    case CKM_SHA384: return EVP_sha384();
    case CKM_SHA512: return EVP_sha512();
    default: return nullptr;
    }
}

inline Bytes digest(const EVP_MD* md, const Bytes& m)
{
    // The buffer starts at the largest digest size and is cut to what EVP_Digest reports: SHA-256
    // shrinks it from 64 to 32 bytes.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned len = 0;
    EVP_Digest(m.data(), m.size(), out.data(), &len, md, nullptr);
    out.resize(len);
    return out;
}

// A formatted card, the module initialised, a read-write session logged in
// as the user.
class TokenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(token_test::reader().empty()) << "not running under vtoken-harness";
        // Formatting comes before start(), so the module first meets the card in its fresh state
        // and no object of an earlier test is left on it.
        ASSERT_EQ(0, token_test::format_card(token_test::reader(), "Mech Test", "SN-MECH-00000002"));
        start();
    }
    void TearDown() override { C_Finalize(nullptr); }

    // The order is fixed by PKCS#11: initialise, open the session, then log in on it. The check
    // for one slot backs the literal slot 0 passed to C_OpenSession.
    void start()
    {
        ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
        CK_ULONG n = 0;
        ASSERT_EQ(CKR_OK, C_GetSlotList(CK_TRUE, nullptr, &n));
        ASSERT_EQ(1u, n);
        ASSERT_EQ(CKR_OK, C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session));
        ASSERT_EQ(CKR_OK, C_Login(session, CKU_USER, pin(token_test::kUserPin), strlen(token_test::kUserPin)));
    }
    // The simulator restarts; the module starts again from nothing.
    void restart()
    {
        // After this the old session and the object handles are void. start() stores a new session
        // in the same field; a test has to look its objects up again with find().
        C_Finalize(nullptr);
        ASSERT_EQ(0, vtoken::harness_command("restart-card"));
        start();
    }

    // Asks for the length with a null pointer, then fetches the value. A refused call or a length
    // of (CK_ULONG)-1, the PKCS#11 mark for an unavailable value, gives an empty vector instead of
    // a test failure.
    Bytes attr(CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE t)
    {
        CK_ATTRIBUTE a = {t, nullptr, 0};
        if (C_GetAttributeValue(session, o, &a, 1) != CKR_OK || a.ulValueLen == (CK_ULONG)-1)
            return {};
        Bytes v(a.ulValueLen);
        a.pValue = v.data();
        EXPECT_EQ(CKR_OK, C_GetAttributeValue(session, o, &a, 1));
        return v;
    }

    // Returns the handles of the class that carry this id. An empty id shortens the template to
    // its first entry, so the search goes by class alone.
    std::vector<CK_OBJECT_HANDLE> find(CK_OBJECT_CLASS cls, const Bytes& id)
    {
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, (void*)id.data(), (CK_ULONG)id.size()}};
        std::vector<CK_OBJECT_HANDLE> out;
        EXPECT_EQ(CKR_OK, C_FindObjectsInit(session, t, id.empty() ? 1 : 2));
        CK_OBJECT_HANDLE buf[16];
        CK_ULONG n = 0;
        // A full batch of 16 may have more behind it, so the loop asks again until a batch comes
        // back short. With 20 objects it reads 16 and then 4; with exactly 16 the second call
        // returns 0.
        do {
            EXPECT_EQ(CKR_OK, C_FindObjects(session, buf, 16, &n));
            out.insert(out.end(), buf, buf + n);
        } while (n == 16);
        EXPECT_EQ(CKR_OK, C_FindObjectsFinal(session));
        return out;
    }

    // One-shot signature, asking for the length first.
    CK_RV sign(CK_MECHANISM* m, CK_OBJECT_HANDLE key, const Bytes& data, Bytes& sig)
    {
        CK_RV rv = C_SignInit(session, m, key);
        if (rv != CKR_OK)
            return rv;
        CK_ULONG n = 0;
        rv = C_Sign(session, (CK_BYTE_PTR)data.data(), data.size(), nullptr, &n);
        if (rv != CKR_OK)
            return rv;
        // The length query leaves the operation active, so the second C_Sign needs no new
        // C_SignInit. The first length may be an upper bound; sig is cut to the real one on
        // success.
        sig.assign(n, 0);
        rv = C_Sign(session, (CK_BYTE_PTR)data.data(), data.size(), sig.data(), &n);
        if (rv == CKR_OK)
            sig.resize(n);
        return rv;
    }
    CK_RV verify(CK_MECHANISM* m, CK_OBJECT_HANDLE key, const Bytes& data, const Bytes& sig)
    {
        // Hands back the first error, whether from the init or from C_Verify, so a test can expect
        // a refusal from either step with one call.
        CK_RV rv = C_VerifyInit(session, m, key);
        if (rv != CKR_OK)
            return rv;
        return C_Verify(session, (CK_BYTE_PTR)data.data(), data.size(), (CK_BYTE_PTR)sig.data(), sig.size());
    }

    CK_SESSION_HANDLE session = 0;
};

// An RSA public key of OpenSSL from its modulus and exponent (null when
// OpenSSL refuses them).
inline Pkey rsa_public(const Bytes& n, const Bytes& e)
{
    // PKCS#11 big integers are big-endian without a sign byte, which is the form BN_bin2bn reads.
    BIGNUM* bn = BN_bin2bn(n.data(), (int)n.size(), nullptr);
    BIGNUM* be = BN_bin2bn(e.data(), (int)e.size(), nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be);
    // The builder only refers to the numbers until this call, so bn and be have to live up to
    // here. They are freed further down, after the key has been built.
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    PCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* k = nullptr;
    if (EVP_PKEY_fromdata_init(ctx.get()) <= 0 || EVP_PKEY_fromdata(ctx.get(), &k, EVP_PKEY_PUBLIC_KEY, params) <= 0)
        k = nullptr;
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(bn);
    BN_free(be);
    return Pkey(k);
}

// The bare 65-byte P-256 point of a CKA_EC_POINT (raw or a DER OCTET
// STRING); empty for anything else.
inline Bytes bare_point(const Bytes& v)
{
    // The length decides first, because a raw uncompressed point also starts with 0x04, the byte
    // that tags an OCTET STRING. The wrapped form is 04 41, then the 65 bytes of the point: 67 in
    // all.
    if (v.size() == 65)
        return v;
    if (v.size() == 67 && v[0] == 0x04 && v[1] == 65)
        return Bytes(v.begin() + 2, v.end());
    return {};
}

// An EC public key of OpenSSL from its bare point (null when OpenSSL refuses it).
inline Pkey ec_public(const Bytes& point, const char* group = "P-256")
{
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    // The length 0 lets OpenSSL measure the name itself. The builder keeps pointers to group and
    // point, so both must stay alive until OSSL_PARAM_BLD_to_param.
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    PCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* k = nullptr;
    EVP_PKEY_fromdata_init(ctx.get());
    EVP_PKEY_fromdata(ctx.get(), &k, EVP_PKEY_PUBLIC_KEY, params);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return Pkey(k);
}

// A P-256 ECDSA signature r||s over the value, checked by OpenSSL with the key.
inline bool ecdsa_verifies(EVP_PKEY* k, const Bytes& value, const Bytes& rs)
{
    // A null key or a signature that is not 32 + 32 bytes counts as not verified, so callers can
    // pass on the result of ec_public unchecked.
    if (!k || rs.size() != 64)
        return false;
    ECDSA_SIG* s = ECDSA_SIG_new();
    // EVP_PKEY_verify wants DER, so r and s are repacked here. set0 takes ownership of both
    // numbers; freeing s frees them too.
    ECDSA_SIG_set0(s, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
    int n = i2d_ECDSA_SIG(s, nullptr);
    // The DER length varies: a half with its top bit set gains a zero byte, so two such halves
    // give 2 + 35 + 35 = 72 bytes. The size is therefore asked for first.
    Bytes der((size_t)n);
    // i2d_ECDSA_SIG moves the pointer it is given past the output, hence a copy of der.data().
    unsigned char* p = der.data();
    i2d_ECDSA_SIG(s, &p);
    ECDSA_SIG_free(s);
    PCtx c(EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr));
    // No digest is set on the context, so value is taken as the finished hash and is not hashed
    // again.
    return EVP_PKEY_verify_init(c.get()) == 1 &&
           EVP_PKEY_verify(c.get(), der.data(), der.size(), value.data(), value.size()) == 1;
}

// The same with the key's bare point.
inline bool ossl_verify(const Bytes& point, const Bytes& value, const Bytes& rs)
{
    // The temporary key lives until the end of the full expression, long enough for the check. A
    // refused point gives a null key and so false.
    return ecdsa_verifies(ec_public(point).get(), value, rs);
}

}  // namespace p11t
