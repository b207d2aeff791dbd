// ECDSA on P-256 and P-521 through the exported functions against the
// virtual token, checked with OpenSSL 3.
#include <openssl/ecdsa.h>

#include "p11_helpers.h"

using namespace p11t;

namespace {

// The field width fixes the other lengths used here: an uncompressed point takes 1 + 2 * field
// bytes and a signature 2 * field, so 65 and 64 for P-256, 133 and 132 for P-521.
struct Curve {
    const char* name;  // OpenSSL group name
    Bytes oid;         // CKA_EC_PARAMS
    size_t field;      // bytes of r and of s
};

// Keep P-256 first: the refusal and fault tests use kCurves[0] and count on its 64-byte
// signatures. P-521 needs 66 bytes per number because 521 bits do not fit in 65.
const Curve kCurves[] = {
    {"P-256", {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}, 32},
    {"P-521", {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23}, 66},
};

struct Mech {
    CK_MECHANISM_TYPE type;
    const EVP_MD* md;  // null: the data is the value signed
};

// Some hashes are longer than the P-256 order. ECDSA then signs only the leftmost bits, so SHA-384
// on P-256 counts with its first 32 bytes, and card, module and OpenSSL must cut alike to agree.
const Mech kMechs[] = {{CKM_ECDSA, nullptr},
                       {CKM_ECDSA_SHA1, EVP_sha1()},
                       {CKM_ECDSA_SHA256, EVP_sha256()},
                       {CKM_ECDSA_SHA384, EVP_sha384()},
                       {CKM_ECDSA_SHA512, EVP_sha512()}};

// Wraps a point as tag 0x04, length, contents. A P-256 point of 65 bytes starts 04 41; a P-521
// point of 133 bytes is past 0x7F and starts 04 81 85. Only one length byte is written, so the
// input must stay below 256 bytes.
Bytes der_octets(const Bytes& point)
{
    Bytes der{0x04};
    if (point.size() >= 0x80)
        der.push_back(0x81);
    der.push_back((unsigned char)point.size());
    der.insert(der.end(), point.begin(), point.end());
    return der;
}

// The bare point of CKA_EC_POINT (a DER OCTET STRING or the point itself).
Bytes bare_point(const Bytes& v, size_t field)
{
    // The length has to decide, because an uncompressed point and a DER OCTET STRING both begin
    // with 0x04.
    if (v.size() == 1 + 2 * field)
        return v;
    // A second byte of 0x81 means the long length form and a header of 3 bytes: 136 bytes for
    // P-521 leave 133. Otherwise the header is 2, and 67 bytes for P-256 leave 65. The min keeps
    // the iterator inside a value shorter than its header.
    size_t hdr = v.size() > 1 && v[1] == 0x81 ? 3 : 2;
    return Bytes(v.begin() + (long)std::min(hdr, v.size()), v.end());
}

Bytes point_of(EVP_PKEY* k)
{
    // Room for the largest point used, 133 bytes on P-521; the resize then cuts the buffer to the
    // length OpenSSL reports.
    Bytes p(200);
    size_t n = 0;
    EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, p.data(), p.size(), &n);
    p.resize(n);
    return p;
}

// PKCS#11 signatures are r and s at fixed width, one after the other, while OpenSSL takes a DER
// sequence of two integers. This turns the first form into the second, and der_to_rs goes back.
Bytes rs_to_der(const Bytes& rs)
{
    size_t f = rs.size() / 2;
    ECDSA_SIG* s = ECDSA_SIG_new();
    // ECDSA_SIG_set0 takes over both numbers, so freeing s frees them too and they must not be
    // freed here.
    ECDSA_SIG_set0(s, BN_bin2bn(rs.data(), (int)f, nullptr), BN_bin2bn(rs.data() + f, (int)f, nullptr));
    // The call with a null output only measures. The DER length varies with the values, since
    // leading zeros are dropped and a zero byte is added when the top bit is set.
    int n = i2d_ECDSA_SIG(s, nullptr);
    Bytes der((size_t)n);
    // i2d moves the pointer past what it wrote, so it gets a copy and not the vector's own
    // pointer.
    unsigned char* p = der.data();
    i2d_ECDSA_SIG(s, &p);
    ECDSA_SIG_free(s);
    return der;
}

Bytes der_to_rs(const Bytes& der, size_t f)
{
    const unsigned char* p = der.data();
    ECDSA_SIG* s = d2i_ECDSA_SIG(nullptr, &p, (long)der.size());
    Bytes rs(2 * f);
    // Padding on the left to f bytes keeps s at offset f. Without it an r with a leading zero byte
    // would come out shorter and the halves would no longer line up.
    BN_bn2binpad(ECDSA_SIG_get0_r(s), rs.data(), (int)f);
    BN_bn2binpad(ECDSA_SIG_get0_s(s), rs.data() + f, (int)f);
    ECDSA_SIG_free(s);
    return rs;
}

// The value ECDSA signs for a mechanism: the hash, or the data itself.
Bytes tbs(const Mech& m, const Bytes& data) { return m.md ? digest(m.md, data) : data; }

// EVP_PKEY_verify does no hashing, so value must already be what tbs returns. A failed set-up and
// a signature that does not match both give false.
bool ossl_verify(EVP_PKEY* k, const Bytes& value, const Bytes& rs)
{
    Bytes der = rs_to_der(rs);
    PCtx c(EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr));
    return EVP_PKEY_verify_init(c.get()) == 1 &&
           EVP_PKEY_verify(c.get(), der.data(), der.size(), value.data(), value.size()) == 1;
}

Bytes ossl_sign(EVP_PKEY* k, const Bytes& value, size_t f)
{
    PCtx c(EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr));
    EXPECT_EQ(1, EVP_PKEY_sign_init(c.get()));
    size_t n = 0;
    // The first call gives an upper bound for the DER length. The second sets n to the real
    // length, which can be smaller, hence the resize before decoding.
    EXPECT_EQ(1, EVP_PKEY_sign(c.get(), nullptr, &n, value.data(), value.size()));
    Bytes der(n);
    EXPECT_EQ(1, EVP_PKEY_sign(c.get(), der.data(), &n, value.data(), value.size()));
    der.resize(n);
    return der_to_rs(der, f);
}

// The fixture makes both kinds of key the tests need: pairs whose private half signs on the card,
// and public keys brought in from outside. Both work in the session that TokenTest provides.
class Ecdsa : public TokenTest {
protected:
    // A key pair generated on the card; both handles.
    void generate(const Curve& c, CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* priv)
    {
        // Neither template names a CKA_ID, so the id that both halves share is chosen on the other
        // side of the call. A failed assertion here leaves this helper only, not the test that
        // called it.
        CK_MECHANISM m = {CKM_EC_KEY_PAIR_GEN, nullptr, 0};
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE pt[] = {{CKA_TOKEN, &yes, 1},
                             {CKA_VERIFY, &yes, 1},
                             {CKA_EC_PARAMS, (void*)c.oid.data(), (CK_ULONG)c.oid.size()}};
        CK_ATTRIBUTE st[] = {{CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}, {CKA_SIGN, &yes, 1}};
        ASSERT_EQ(CKR_OK, C_GenerateKeyPair(session, &m, pt, 3, st, 3, pub, priv)) << c.name;
    }
    // A session public key object for a point.
    CK_OBJECT_HANDLE public_object(const Bytes& params, const Bytes& ec_point)
    {
        // The parameters and the point go in unchecked, so that the refusal test can build objects
        // whose curve is unsupported or whose point does not fit. Creation is expected to succeed
        // even then; the error shows up when the key is used.
        CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
        CK_KEY_TYPE kt = CKK_EC;
        CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_KEY_TYPE, &kt, sizeof kt},
                            {CKA_TOKEN, &no, 1},
                            {CKA_VERIFY, &yes, 1},
                            {CKA_EC_PARAMS, (void*)params.data(), (CK_ULONG)params.size()},
                            {CKA_EC_POINT, (void*)ec_point.data(), (CK_ULONG)ec_point.size()}};
        CK_OBJECT_HANDLE o = 0;
        EXPECT_EQ(CKR_OK, C_CreateObject(session, t, 6, &o));
        return o;
    }
};

}  // namespace

// Card signatures of every mechanism verify in OpenSSL and on the module;
// OpenSSL's signatures verify on the module; the pair survives a restart.
TEST_F(Ecdsa, SignaturesAgreeWithOpenSslOnBothCurves)
{
    struct Made {
        Bytes id, point;
    };
    // Filled in the order of kCurves, one entry per curve, because the loop after the restart
    // pairs the two by index.
    std::vector<Made> made;
    for (const Curve& c : kCurves) {
        CK_OBJECT_HANDLE pub = 0, priv = 0;
        generate(c, &pub, &priv);
        Bytes id = attr(pub, CKA_ID);
        EXPECT_EQ(32u, id.size());
        EXPECT_EQ(id, attr(priv, CKA_ID));
        EXPECT_EQ(attr(pub, CKA_CONTAINER_NAME), attr(priv, CKA_CONTAINER_NAME));
        EXPECT_EQ(c.oid, attr(priv, CKA_EC_PARAMS));
        Bytes ec_point = attr(pub, CKA_EC_POINT);
        Bytes point = bare_point(ec_point, c.field);
        ASSERT_EQ(1 + 2 * c.field, point.size()) << c.name;
        // bare_point accepts both forms, so encoding its result again and comparing is what proves
        // the attribute was DER.
        EXPECT_EQ(der_octets(point), ec_point) << "CKA_EC_POINT is a DER OCTET STRING";
        Pkey k = ec_public(point, c.name);
        ASSERT_TRUE(k) << c.name;
        made.push_back({id, point});

        for (const Mech& m : kMechs) {
            CK_MECHANISM mech = {m.type, nullptr, 0};
            // Raw ECDSA gets a value as wide as the field: 32 or 66 bytes. The hashing mechanisms
            // get 300 bytes, enough to split in the multi-part run below.
            Bytes data = random_bytes(m.md ? 300 : c.field);
            Bytes sig;
            ASSERT_EQ(CKR_OK, sign(&mech, priv, data, sig)) << c.name << " " << m.type;
            ASSERT_EQ(2 * c.field, sig.size());
            EXPECT_TRUE(ossl_verify(k.get(), tbs(m, data), sig)) << c.name << " " << m.type;
            EXPECT_EQ(CKR_OK, verify(&mech, pub, data, sig));
            Bytes bad = sig;
            // Byte 5 lies in r. The length stays right, so the refusal has to come from the
            // signature check and not from the length check.
            bad[5] ^= 0x01;
            EXPECT_EQ(CKR_SIGNATURE_INVALID, verify(&mech, pub, data, bad));
            Bytes other = data;
            // The flip must hit a bit that counts. For raw P-521 the 66 bytes are 528 bits, of
            // which the last 7 are dropped, so a change at the very end could go unnoticed; byte 0
            // is kept on both curves.
            other[0] ^= 0x01;
            EXPECT_EQ(CKR_SIGNATURE_INVALID, verify(&mech, pub, other, sig));

            // Multi-part: the same value in pieces.
            if (m.md) {
                ASSERT_EQ(CKR_OK, C_SignInit(session, &mech, priv));
                // 300 bytes go in as 100 + 200, and below as 7 + 293. Neither cut falls on a 64-
                // or 128-byte hash block, so a partial block has to be carried from one call to
                // the next.
                ASSERT_EQ(CKR_OK, C_SignUpdate(session, data.data(), 100));
                ASSERT_EQ(CKR_OK, C_SignUpdate(session, data.data() + 100, data.size() - 100));
                CK_ULONG n = sig.size();
                ASSERT_EQ(CKR_OK, C_SignFinal(session, sig.data(), &n));
                // Checked by verification, not against the one-shot signature, since ECDSA may
                // give a different r and s for the same data.
                EXPECT_TRUE(ossl_verify(k.get(), tbs(m, data), sig));
                ASSERT_EQ(CKR_OK, C_VerifyInit(session, &mech, pub));
                ASSERT_EQ(CKR_OK, C_VerifyUpdate(session, data.data(), 7));
                ASSERT_EQ(CKR_OK, C_VerifyUpdate(session, data.data() + 7, data.size() - 7));
                EXPECT_EQ(CKR_OK, C_VerifyFinal(session, sig.data(), sig.size()));
            }
        }

        // OpenSSL's key and signatures, verified on the module, with the
        // point given raw and as a DER OCTET STRING.
        Pkey ok(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", c.name));
        Bytes opoint = point_of(ok.get());
        // The module has to accept 65 and 67 bytes for P-256, 133 and 136 for P-521, and treat
        // both as the same key.
        for (const Bytes& form : {opoint, der_octets(opoint)}) {
            CK_OBJECT_HANDLE o = public_object(c.oid, form);
            for (const Mech& m : kMechs) {
                CK_MECHANISM mech = {m.type, nullptr, 0};
                Bytes data = random_bytes(m.md ? 77 : c.field);
                Bytes sig = ossl_sign(ok.get(), tbs(m, data), c.field);
                EXPECT_EQ(CKR_OK, verify(&mech, o, data, sig)) << c.name << " " << m.type;
                // The last byte belongs to s, so together with the flip in r above both halves are
                // shown to matter.
                sig[sig.size() - 1] ^= 0x01;
                EXPECT_EQ(CKR_SIGNATURE_INVALID, verify(&mech, o, data, sig));
            }
            EXPECT_EQ(CKR_OK, C_DestroyObject(session, o));
        }
    }

    // From here on the objects are looked up by id; the handles obtained earlier are not used
    // again.
    restart();
    for (size_t i = 0; i < made.size(); ++i) {
        const Curve& c = kCurves[i];
        auto privs = find(CKO_PRIVATE_KEY, made[i].id);
        auto pubs = find(CKO_PUBLIC_KEY, made[i].id);
        // Exactly one match per half: a lost object and a doubled one both fail.
        ASSERT_EQ(1u, privs.size()) << c.name;
        ASSERT_EQ(1u, pubs.size()) << c.name;
        EXPECT_EQ(c.oid, attr(pubs[0], CKA_EC_PARAMS));
        EXPECT_EQ(der_octets(made[i].point), attr(pubs[0], CKA_EC_POINT));
        Pkey k = ec_public(made[i].point, c.name);
        CK_MECHANISM mech = {CKM_ECDSA_SHA256, nullptr, 0};
        Bytes data = random_bytes(64), sig;
        ASSERT_EQ(CKR_OK, sign(&mech, privs[0], data, sig)) << c.name;
        EXPECT_TRUE(ossl_verify(k.get(), digest(EVP_sha256(), data), sig)) << c.name;
        EXPECT_EQ(CKR_OK, verify(&mech, pubs[0], data, sig));
    }
}

// Lengths, limits and refusals of the signing and verification calls.
TEST_F(Ecdsa, LengthsLimitsAndRefusals)
{
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    generate(kCurves[0], &pub, &priv);
    CK_MECHANISM raw = {CKM_ECDSA, nullptr, 0};

    // Length query keeps the operation; a short buffer gives the length.
    Bytes data = random_bytes(32);
    // This one C_SignInit serves the three C_Sign calls below. The last can succeed only if
    // neither the length query nor the short buffer ended the operation.
    ASSERT_EQ(CKR_OK, C_SignInit(session, &raw, priv));
    CK_ULONG n = 0;
    ASSERT_EQ(CKR_OK, C_Sign(session, data.data(), 32, nullptr, &n));
    EXPECT_EQ(64u, n);
    Bytes sig(63);
    n = 63;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, C_Sign(session, data.data(), 32, sig.data(), &n));
    EXPECT_EQ(64u, n);
    sig.resize(64);
    ASSERT_EQ(CKR_OK, C_Sign(session, data.data(), 32, sig.data(), &n));
    EXPECT_EQ(CKR_OK, verify(&raw, pub, data, sig));

    // Raw input: at most 256 bytes.
    ASSERT_EQ(CKR_OK, C_SignInit(session, &raw, priv));
    Bytes big = random_bytes(256);
    ASSERT_EQ(CKR_OK, C_SignUpdate(session, big.data(), 256));
    // The byte over the limit is refused but the operation lives on: C_SignFinal then signs the
    // 256 bytes already taken, and the check against big shows that the extra byte was not mixed
    // in.
    EXPECT_EQ(CKR_DATA_LEN_RANGE, C_SignUpdate(session, big.data(), 1));
    n = 64;
    ASSERT_EQ(CKR_OK, C_SignFinal(session, sig.data(), &n));
    EXPECT_EQ(CKR_OK, verify(&raw, pub, big, sig));

    // Signature lengths other than 64 are refused before anything else.
    CK_MECHANISM sha = {CKM_ECDSA_SHA256, nullptr, 0};
    // 63 and 65 are the neighbours of 64, and 132 would be right for P-521.
    for (size_t len : {63u, 65u, 0u, 132u}) {
        // The extra byte keeps the pointer valid when len is 0, so that case tests the length and
        // not a null pointer.
        Bytes s(len + 1, 1);
        ASSERT_EQ(CKR_OK, C_VerifyInit(session, &sha, pub));
        EXPECT_EQ(CKR_SIGNATURE_LEN_RANGE, C_Verify(session, data.data(), 32, s.data(), len)) << len;
    }

    // Wrong key (no signing on a public key), unsupported mechanisms.
    EXPECT_EQ(CKR_KEY_FUNCTION_NOT_PERMITTED, C_SignInit(session, &sha, pub));
    // The reverse case: a private key does not verify.
    EXPECT_EQ(CKR_KEY_FUNCTION_NOT_PERMITTED, C_VerifyInit(session, &sha, priv));
    CK_MECHANISM sha224 = {CKM_ECDSA_SHA224, nullptr, 0};
    EXPECT_EQ(CKR_MECHANISM_INVALID, C_SignInit(session, &sha224, priv));
    // A mechanism the module does know, yet not one that signs.
    CK_MECHANISM gen = {CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    EXPECT_EQ(CKR_MECHANISM_INVALID, C_SignInit(session, &gen, priv));

    // Keys on other curves: refused, never signed or verified.
    struct Other {
        const char* what;
        Bytes params;
    } others[] = {
        {"secp384r1", {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22}},
        {"P-521 OID cut to five bytes", {0x06, 0x05, 0x2B, 0x81, 0x04}},
        {"P-256 OID with a byte more", {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07, 0x00}},
    };
    // The secp384r1 row differs from the P-521 OID in its last byte alone, and the other two rows
    // are a prefix and an extension of supported ones. A comparison of only some of the bytes
    // would let one through.
    Pkey k384(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"));
    for (const Other& o : others) {
        CK_OBJECT_HANDLE h = public_object(o.params, point_of(k384.get()));
        EXPECT_EQ(CKR_CURVE_NOT_SUPPORTED, C_VerifyInit(session, &sha, h)) << o.what;
        C_DestroyObject(session, h);
    }
    // A point of the wrong size for the curve.
    CK_OBJECT_HANDLE h = public_object(kCurves[0].oid, point_of(k384.get()));
    ASSERT_EQ(CKR_OK, C_VerifyInit(session, &sha, h));
    EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID, C_Verify(session, data.data(), 32, sig.data(), 64));
    C_DestroyObject(session, h);

    // Key-pair generation on another curve, or with different ids.
    CK_BBOOL yes = CK_TRUE;
    CK_OBJECT_HANDLE a = 0, b = 0;
    CK_ATTRIBUTE pt[] = {{CKA_TOKEN, &yes, 1}, {CKA_EC_PARAMS, (void*)others[0].params.data(), 7}};
    CK_ATTRIBUTE st[] = {{CKA_TOKEN, &yes, 1}, {CKA_SIGN, &yes, 1}};
    EXPECT_EQ(CKR_CURVE_NOT_SUPPORTED, C_GenerateKeyPair(session, &gen, pt, 2, st, 2, &a, &b));
    // Both halves of a pair must share one id, so "one" against "two" is the only thing wrong with
    // these templates.
    CK_ATTRIBUTE pt2[] = {{CKA_TOKEN, &yes, 1},
                          {CKA_EC_PARAMS, (void*)kCurves[0].oid.data(), 10},
                          {CKA_ID, (void*)"one", 3}};
    CK_ATTRIBUTE st2[] = {{CKA_TOKEN, &yes, 1}, {CKA_SIGN, &yes, 1}, {CKA_ID, (void*)"two", 3}};
    // An unchanged command count shows that the conflict is found before the card could have made
    // a key.
    long before = token_test::commands_seen();
    EXPECT_EQ(CKR_TEMPLATE_INCONSISTENT, C_GenerateKeyPair(session, &gen, pt2, 3, st2, 3, &a, &b));
    EXPECT_EQ(before, token_test::commands_seen()) << "nothing reaches the card";

    // ECDSA neither encrypts nor decrypts.
    CK_ULONG out_len = 0;
    // Refusal at either step is accepted: if C_EncryptInit lets the mechanism in, C_Encrypt has to
    // turn it down.
    if (C_EncryptInit(session, &sha, pub) == CKR_OK) {
        EXPECT_EQ(CKR_MECHANISM_INVALID, C_Encrypt(session, data.data(), 32, nullptr, &out_len));
    }
}

// The card's signature length is checked against the curve.
TEST_F(Ecdsa, CardSignatureOfTheWrongLengthIsRefused)
{
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    generate(kCurves[0], &pub, &priv);
    CK_MECHANISM sha = {CKM_ECDSA_SHA256, nullptr, 0};
    Bytes data = random_bytes(20), sig;
    ASSERT_EQ(CKR_OK, sign(&sha, priv, data, sig));
    // The commands of one signature; the last one is the card's signing.
    long before = token_test::commands_seen();
    ASSERT_EQ(CKR_OK, sign(&sha, priv, data, sig));
    long per_sign = token_test::commands_seen() - before;
    ASSERT_GT(per_sign, 0);
    // The card then answers r || s of a 31-byte field, or 66 bytes.
    for (size_t len : {62u, 66u, 0u}) {
        std::string reply = "40000013" + token_test::hex(random_bytes(len)) + "9000";
        std::string answer;
        // The fault lets per_sign - 1 commands through and answers the next one. If a signature
        // took 3 commands, "after 2" would replace the third, the signing itself.
        ASSERT_TRUE(vtoken::control_command("fault reply " + reply + " after " + std::to_string(per_sign - 1), answer))
            << answer;
        ASSERT_EQ(CKR_OK, C_SignInit(session, &sha, priv));
        CK_ULONG n = 64;
        // The fill pattern shows that no part of the wrong answer is copied to the caller.
        Bytes out(64, 0xEE);
        EXPECT_EQ(CKR_DEVICE_ERROR, C_Sign(session, data.data(), data.size(), out.data(), &n)) << len;
        EXPECT_EQ(Bytes(64, 0xEE), out);
    }
}
