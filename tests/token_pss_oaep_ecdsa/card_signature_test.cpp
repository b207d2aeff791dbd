// Signatures of the card under faults of the signing command's reply: a
// reply changed on the link, cut short, dropped, or carrying another
// message's signature never gives CKR_OK, and the caller's buffer keeps its
// bytes. Every signature that is returned verifies in OpenSSL.
#include <openssl/rsa.h>

#include <unistd.h>

#include <algorithm>

#include "p11_helpers.h"

using namespace p11t;

namespace {

const Bytes kP256 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
const Bytes kP521 = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23};

// The card's signing commands: 80 89 signs a value or a hash, 80 88 00 is
// the private-key operation on a block the host encoded.
const char* const kSigningCommands[] = {"8089", "808800"};

struct Family {
    const char* name;
    CK_MECHANISM_TYPE type;
    bool ec;
    const EVP_MD* md;  // the hash of the data; null: the data is signed as it is
    size_t data;       // bytes given to C_Sign
    CK_RSA_PKCS_PSS_PARAMS pss;
};

const Family kFamilies[] = {
    {"RSA PKCS#1 raw", CKM_RSA_PKCS, false, nullptr, 36, {}},
    {"RSA X.509", CKM_RSA_X_509, false, nullptr, 0, {}},
    {"MD5 RSA", CKM_MD5_RSA_PKCS, false, EVP_md5(), 90, {}},
    {"SHA-1 RSA", CKM_SHA1_RSA_PKCS, false, EVP_sha1(), 90, {}},
    {"SHA-224 RSA", CKM_SHA224_RSA_PKCS, false, EVP_sha224(), 90, {}},
    {"SHA-256 RSA", CKM_SHA256_RSA_PKCS, false, EVP_sha256(), 90, {}},
    {"SHA-384 RSA", CKM_SHA384_RSA_PKCS, false, EVP_sha384(), 90, {}},
    {"SHA-512 RSA", CKM_SHA512_RSA_PKCS, false, EVP_sha512(), 90, {}},
    {"RSA PSS raw", CKM_RSA_PKCS_PSS, false, nullptr, 32, {CKM_SHA256, CKG_MGF1_SHA256, 32}},
    {"SHA-1 PSS", CKM_SHA1_RSA_PKCS_PSS, false, EVP_sha1(), 90, {CKM_SHA_1, CKG_MGF1_SHA1, 20}},
    {"SHA-256 PSS", CKM_SHA256_RSA_PKCS_PSS, false, EVP_sha256(), 90, {CKM_SHA256, CKG_MGF1_SHA256, 32}},
    {"SHA-512 PSS", CKM_SHA512_RSA_PKCS_PSS, false, EVP_sha512(), 90, {CKM_SHA512, CKG_MGF1_SHA512, 64}},
    {"X9.31 raw", CKM_RSA_X9_31, false, nullptr, 20, {}},
    {"SHA-1 X9.31", CKM_SHA1_RSA_X9_31, false, EVP_sha1(), 90, {}},
    {"ECDSA raw", CKM_ECDSA, true, nullptr, 32, {}},
    {"ECDSA SHA-1", CKM_ECDSA_SHA1, true, EVP_sha1(), 90, {}},
    {"ECDSA SHA-256", CKM_ECDSA_SHA256, true, EVP_sha256(), 90, {}},
    {"ECDSA SHA-384", CKM_ECDSA_SHA384, true, EVP_sha384(), 90, {}},
    {"ECDSA SHA-512", CKM_ECDSA_SHA512, true, EVP_sha512(), 90, {}},
};

struct Key {
    explicit Key(const char* n) : name(n) {}
    const char* name;
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    Pkey ossl;
    size_t sig_len = 0;
    Bytes id;
};

// CKA_EC_POINT (a DER OCTET STRING) as an OpenSSL public key.
Pkey ec_key(const char* group, const Bytes& ec_point)
{
    size_t hdr = ec_point.size() > 1 && ec_point[1] == 0x81 ? 3 : 2;
    Bytes point(ec_point.begin() + (long)hdr, ec_point.end());
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* k = nullptr;
    if (EVP_PKEY_fromdata_init(ctx) <= 0 || EVP_PKEY_fromdata(ctx, &k, EVP_PKEY_PUBLIC_KEY, params) <= 0)
        k = nullptr;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return Pkey(k);
}

// OpenSSL's verdict on a signature the module returned.
bool ossl_verifies(const Family& f, const Key& k, const Bytes& data, const Bytes& sig)
{
    Bytes value = f.md ? digest(f.md, data) : data;
    PCtx c(EVP_PKEY_CTX_new(k.ossl.get(), nullptr));
    if (!c)
        return false;
    if (f.ec) {
        // r || s as a DER ECDSA-Sig-Value.
        size_t half = sig.size() / 2;
        ECDSA_SIG* es = ECDSA_SIG_new();
        ECDSA_SIG_set0(es, BN_bin2bn(sig.data(), (int)half, nullptr), BN_bin2bn(sig.data() + half, (int)half, nullptr));
        unsigned char* der = nullptr;
        int der_len = i2d_ECDSA_SIG(es, &der);
        ECDSA_SIG_free(es);
        bool ok = der_len > 0 && EVP_PKEY_verify_init(c.get()) > 0 &&
                  EVP_PKEY_verify(c.get(), der, (size_t)der_len, value.data(), value.size()) == 1;
        OPENSSL_free(der);
        return ok;
    }
    if (f.type == CKM_RSA_X_509 || f.type == CKM_RSA_X9_31 || f.type == CKM_SHA1_RSA_X9_31) {
        // m = s^e mod n; an X9.31 block is m or n - m, whichever ends in the
        // nibble C, and ends with the content, its hash id and CC.
        if (EVP_PKEY_verify_recover_init(c.get()) <= 0 || EVP_PKEY_CTX_set_rsa_padding(c.get(), RSA_NO_PADDING) <= 0)
            return false;
        Bytes m(sig.size());
        size_t n = m.size();
        if (EVP_PKEY_verify_recover(c.get(), m.data(), &n, sig.data(), sig.size()) <= 0 || n != sig.size())
            return false;
        if (f.type == CKM_RSA_X_509)
            return m == value;
        if ((m.back() & 0x0F) != 0x0C) {
            BIGNUM* mod = nullptr;
            if (EVP_PKEY_get_bn_param(k.ossl.get(), OSSL_PKEY_PARAM_RSA_N, &mod) != 1)
                return false;
            BIGNUM* bm = BN_bin2bn(m.data(), (int)m.size(), nullptr);
            BN_sub(bm, mod, bm);
            BN_bn2binpad(bm, m.data(), (int)m.size());
            BN_free(bm);
            BN_free(mod);
        }
        Bytes tail = value;
        if (f.md)
            tail.push_back(0x33);  // SHA-1
        tail.push_back(0xCC);
        return m[0] == 0x6B && m.size() > tail.size() &&
               std::equal(tail.begin(), tail.end(), m.end() - (long)tail.size());
    }
    if (EVP_PKEY_verify_init(c.get()) <= 0)
        return false;
    if (f.type == CKM_RSA_PKCS) {
        if (EVP_PKEY_CTX_set_rsa_padding(c.get(), RSA_PKCS1_PADDING) <= 0)
            return false;
    } else if (f.pss.hashAlg) {
        const EVP_MD* md = md_of(f.pss.hashAlg);
        if (EVP_PKEY_CTX_set_rsa_padding(c.get(), RSA_PKCS1_PSS_PADDING) <= 0 ||
            EVP_PKEY_CTX_set_signature_md(c.get(), md) <= 0 || EVP_PKEY_CTX_set_rsa_mgf1_md(c.get(), md) <= 0 ||
            EVP_PKEY_CTX_set_rsa_pss_saltlen(c.get(), RSA_PSS_SALTLEN_DIGEST) <= 0)
            return false;
    } else {
        if (EVP_PKEY_CTX_set_rsa_padding(c.get(), RSA_PKCS1_PADDING) <= 0 ||
            EVP_PKEY_CTX_set_signature_md(c.get(), f.md) <= 0)
            return false;
    }
    return EVP_PKEY_verify(c.get(), sig.data(), sig.size(), value.data(), value.size()) == 1;
}

class CardSignatures : public TokenTest {
protected:
    void rsa(Key& k, CK_ULONG bits)
    {
        CK_MECHANISM m = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE pt[] = {{CKA_TOKEN, &yes, 1}, {CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_VERIFY, &yes, 1}};
        CK_ATTRIBUTE st[] = {{CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}, {CKA_SIGN, &yes, 1}};
        ASSERT_EQ(CKR_OK, C_GenerateKeyPair(session, &m, pt, 3, st, 3, &k.pub, &k.priv));
        k.id = attr(k.priv, CKA_ID);
        k.ossl = rsa_public(attr(k.pub, CKA_MODULUS), attr(k.pub, CKA_PUBLIC_EXPONENT));
        ASSERT_TRUE(k.ossl);
        k.sig_len = bits / 8;
    }
    void ec(Key& k, const Bytes& oid, const char* group, size_t field)
    {
        CK_MECHANISM m = {CKM_EC_KEY_PAIR_GEN, nullptr, 0};
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE pt[] = {{CKA_TOKEN, &yes, 1},
                             {CKA_VERIFY, &yes, 1},
                             {CKA_EC_PARAMS, (void*)oid.data(), (CK_ULONG)oid.size()}};
        CK_ATTRIBUTE st[] = {{CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}, {CKA_SIGN, &yes, 1}};
        ASSERT_EQ(CKR_OK, C_GenerateKeyPair(session, &m, pt, 3, st, 3, &k.pub, &k.priv));
        k.id = attr(k.priv, CKA_ID);
        k.ossl = ec_key(group, attr(k.pub, CKA_EC_POINT));
        ASSERT_TRUE(k.ossl);
        k.sig_len = 2 * field;
    }
    Bytes data_for(const Family& f, const Key& k)
    {
        Bytes d = random_bytes(f.data ? f.data : k.sig_len);
        if (f.type == CKM_RSA_X_509)
            d[0] = 0;  // below the modulus
        return d;
    }
    // One signature with a fault armed on the signing commands; the buffer
    // starts as 0xEE bytes. The fault is cleared afterwards.
    CK_RV faulted_sign(const Family& f, const Key& k, const std::string& fault, const Bytes& data, Bytes& out)
    {
        CK_MECHANISM m = {f.type, f.pss.hashAlg ? (void*)&f.pss : nullptr, f.pss.hashAlg ? (CK_ULONG)sizeof f.pss : 0};
        CK_RV rv = C_SignInit(session, &m, k.priv);
        EXPECT_EQ(CKR_OK, rv);
        if (rv != CKR_OK)
            return rv;
        for (const char* cmd : kSigningCommands) {
            std::string answer;
            EXPECT_TRUE(vtoken::control_command("fault " + fault + " on " + cmd, answer)) << answer;
        }
        out.assign(k.sig_len, 0xEE);
        CK_ULONG n = out.size();
        rv = C_Sign(session, (CK_BYTE_PTR)data.data(), data.size(), out.data(), &n);
        vtoken::control_ok("fault clear");
        if (rv == CKR_OK)
            out.resize(n);
        return rv;
    }
    // After a dropped connection the token was away: a new session logs in
    // and finds the key again.
    void reopen()
    {
        C_Finalize(nullptr);
        ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
        CK_RV rv = CKR_SLOT_ID_INVALID;
        for (int i = 0; i < 100 && rv != CKR_OK; ++i) {
            rv = C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
            if (rv != CKR_OK)
                usleep(100000);
        }
        ASSERT_EQ(CKR_OK, rv) << "the token is back";
        ASSERT_EQ(CKR_OK, C_Login(session, CKU_USER, pin(token_test::kUserPin), strlen(token_test::kUserPin)));
        for (Key* k : all) {
            std::vector<CK_OBJECT_HANDLE> found = find(CKO_PRIVATE_KEY, k->id);
            ASSERT_EQ(1u, found.size());
            k->priv = found[0];
        }
    }
    std::vector<Key*> all;  // the keys found again by reopen
};

}  // namespace

TEST_F(CardSignatures, FaultyRepliesNeverGiveASignatureThatDoesNotVerify)
{
    Key keys[4] = {Key("RSA-2048"), Key("RSA-1024"), Key("P-256"), Key("P-521")};
    rsa(keys[0], 2048);
    rsa(keys[1], 1024);
    ec(keys[2], kP256, "P-256", 32);
    ec(keys[3], kP521, "P-521", 66);
    for (Key& k : keys)
        all.push_back(&k);
    for (Key& k : keys) {
        bool is_ec = k.name[0] == 'P';
        for (const Family& f : kFamilies) {
            if (f.ec != is_ec)
                continue;
            if (f.type == CKM_SHA512_RSA_PKCS_PSS && k.sig_len < 130)
                continue;  // no room for the encoding
            SCOPED_TRACE(testing::Message() << k.name << " " << f.name);
            // Without a fault: a signature OpenSSL accepts.
            Bytes data = data_for(f, k), good, out;
            ASSERT_EQ(CKR_OK, faulted_sign(f, k, "delay 0", data, good));
            ASSERT_TRUE(ossl_verifies(f, k, data, good));
            // Another message's signature, handed back as this one's.
            Bytes other = data_for(f, k);
            std::string foreign = "reply 00000000" + token_test::hex(good) + "9000";
            // Correct length, random bytes.
            std::string noise = "reply 00000000" + token_test::hex(random_bytes(k.sig_len)) + "9000";
            struct Case {
                const char* what;
                std::string fault;
                bool device_error;  // the answer must be CKR_DEVICE_ERROR
            } cases[] = {
                {"a bit flipped in the reply", "corrupt mac", true},
                {"another message's signature", foreign, true},
                {"random bytes of the right length", noise, true},
                {"status word changed", "corrupt last", false},
                {"cut short", "reply 00000000" + token_test::hex(Bytes(good.begin(), good.begin() + 10)) + "9000",
                 false},
                {"no signature", "reply 000000009000", false},
                {"two bytes", "reply 9000", false},
                {"dropped", "drop", false},
            };
            for (const Case& c : cases) {
                CK_RV rv = faulted_sign(f, k, c.fault, other, out);
                if (c.fault == "drop")
                    reopen();
                if (rv == CKR_OK) {
                    EXPECT_TRUE(ossl_verifies(f, k, other, out)) << c.what << ": CKR_OK with a bad signature";
                    EXPECT_FALSE(c.device_error) << c.what << ": the fault did not show";
                    continue;
                }
                EXPECT_EQ(Bytes(k.sig_len, 0xEE), out) << c.what << ": written on failure";
                EXPECT_TRUE(rv < 0x6000 || rv >= CKR_VENDOR_DEFINED) << c.what << std::hex << rv;
                if (c.device_error) {
                    EXPECT_EQ(CKR_DEVICE_ERROR, rv) << c.what;
                }
            }
            // The token signs again afterwards.
            ASSERT_EQ(CKR_OK, faulted_sign(f, k, "delay 0", data, out));
            EXPECT_TRUE(ossl_verifies(f, k, data, out));
        }
    }
}

// The check costs no card command: one signing command and no verification
// by the card.
TEST_F(CardSignatures, CheckedSignaturesNeedNoFurtherCardCommands)
{
    Key k("RSA-2048");
    rsa(k, 2048);
    CK_MECHANISM m = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    Bytes data = random_bytes(50), sig;
    ASSERT_EQ(CKR_OK, sign(&m, k.priv, data, sig));
    ASSERT_EQ(CKR_OK, C_SignInit(session, &m, k.priv));
    vtoken::control_ok("trace clear");
    sig.assign(256, 0);
    CK_ULONG n = 256;
    ASSERT_EQ(CKR_OK, C_Sign(session, data.data(), data.size(), sig.data(), &n));
    std::string trace;
    ASSERT_TRUE(vtoken::control_command("trace", trace));
    size_t signs = 0;
    for (size_t at = trace.find("80.89"); at != std::string::npos; at = trace.find("80.89", at + 1))
        ++signs;
    EXPECT_EQ(1u, signs) << trace;
    EXPECT_EQ(std::string::npos, trace.find("80.8A")) << "verified on the host, not by the card: " << trace;
}

// The check refuses no good signature: raw ECDSA values shorter and longer
// than the curve's order (taken by their leftmost bits) and raw RSA blocks
// right below the modulus.
TEST_F(CardSignatures, GoodSignaturesOfEveryLengthPass)
{
    Key p256("P-256"), p521("P-521"), r("RSA-1024");
    ec(p256, kP256, "P-256", 32);
    ec(p521, kP521, "P-521", 66);
    rsa(r, 1024);
    const Family& raw_ec = kFamilies[14];
    ASSERT_EQ((CK_MECHANISM_TYPE)CKM_ECDSA, raw_ec.type);
    for (Key* k : {&p256, &p521}) {
        for (size_t len : {1u, 20u, 32u, 33u, 65u, 66u, 67u, 100u, 256u}) {
            Bytes data = random_bytes(len), sig;
            data[0] |= 0x80;  // the leftmost bits count
            ASSERT_EQ(CKR_OK, faulted_sign(raw_ec, *k, "delay 0", data, sig)) << k->name << " " << len;
            EXPECT_TRUE(ossl_verifies(raw_ec, *k, data, sig)) << k->name << " " << len;
        }
    }
    const Family& x509 = kFamilies[1];
    ASSERT_EQ((CK_MECHANISM_TYPE)CKM_RSA_X_509, x509.type);
    Bytes n = attr(r.pub, CKA_MODULUS);
    ASSERT_EQ(128u, n.size());
    for (int i = 0; i < 3; ++i) {
        Bytes data = n, sig;
        data[127] -= (unsigned char)(1 + i);  // n - 1 - i, as long as the last byte allows
        if (n[127] < 3)
            data[126] -= 1;
        ASSERT_EQ(CKR_OK, faulted_sign(x509, r, "delay 0", data, sig)) << i;
        EXPECT_TRUE(ossl_verifies(x509, r, data, sig)) << i;
    }
    // A block not below the modulus is no signature.
    Bytes over = n, sig;
    EXPECT_NE(CKR_OK, faulted_sign(x509, r, "delay 0", over, sig));
}
