// RSA-PSS, ANSI X9.31 and RSA-OAEP with keys on the token, through the
// exported functions against the virtual token, checked with OpenSSL 3.
#include <openssl/rsa.h>

#include "p11_helpers.h"

using namespace p11t;

namespace {

// One row per hash of the combined hash-and-sign mechanisms. hlen serves twice: as the digest
// length and as the salt length that pss_params puts in the parameter block.
struct Pss {
    CK_MECHANISM_TYPE mech, hash;
    CK_RSA_PKCS_MGF_TYPE mgf;
    CK_ULONG hlen;
};

// Tests pick the SHA-256 row as kPss[2], so the order of the rows matters.
const Pss kPss[] = {
    {CKM_SHA1_RSA_PKCS_PSS, CKM_SHA_1, CKG_MGF1_SHA1, 20},
    {CKM_SHA224_RSA_PKCS_PSS, CKM_SHA224, CKG_MGF1_SHA224, 28},
    {CKM_SHA256_RSA_PKCS_PSS, CKM_SHA256, CKG_MGF1_SHA256, 32},
    {CKM_SHA384_RSA_PKCS_PSS, CKM_SHA384, CKG_MGF1_SHA384, 48},
    {CKM_SHA512_RSA_PKCS_PSS, CKM_SHA512, CKG_MGF1_SHA512, 64},
};

struct Oaep {
    CK_MECHANISM_TYPE hash;
    CK_RSA_PKCS_MGF_TYPE mgf;
    size_t hlen;
};

// SHA-256 is used by index as kOaep[1]. SHA-224 is left out because the parameter test expects the
// module to refuse it for OAEP.
const Oaep kOaep[] = {{CKM_SHA_1, CKG_MGF1_SHA1, 20},
                      {CKM_SHA256, CKG_MGF1_SHA256, 32},
                      {CKM_SHA384, CKG_MGF1_SHA384, 48},
                      {CKM_SHA512, CKG_MGF1_SHA512, 64}};

// Reads a number of the key as big-endian bytes without leading zeros, the form the CKA_MODULUS
// and CKA_PUBLIC_EXPONENT templates take. An exponent of 65537 comes out as 01 00 01.
Bytes bn_param(EVP_PKEY* k, const char* name)
{
    // With a null pointer going in, OpenSSL allocates the number, and it is ours to free.
    BIGNUM* b = nullptr;
    EVP_PKEY_get_bn_param(k, name, &b);
    Bytes out((size_t)BN_num_bytes(b));
    BN_bn2bin(b, out.data());
    BN_free(b);
    return out;
}

// OpenSSL's operations with a padding: 0 sign, 1 verify, 2 encrypt, 3 decrypt.
struct Ossl {
    PCtx c;
    Ossl(EVP_PKEY* k, int op) : c(EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr))
    {
        // The operation is fixed here, before any padding call, since the padding controls act on
        // an initialised context. The method called at the end has to match op.
        int r = op == 0   ? EVP_PKEY_sign_init(c.get())
                : op == 1 ? EVP_PKEY_verify_init(c.get())
                : op == 2 ? EVP_PKEY_encrypt_init(c.get())
                          : EVP_PKEY_decrypt_init(c.get());
        EXPECT_EQ(1, r);
    }
    // The setters return the object so that a test can chain them on a temporary, which lives
    // until the end of the full expression.
    Ossl& pss(const EVP_MD* md, int salt)
    {
        // The padding goes first: OpenSSL accepts an MGF1 digest or a salt length only once a
        // padding that uses them is chosen.
        EXPECT_EQ(1, EVP_PKEY_CTX_set_rsa_padding(c.get(), RSA_PKCS1_PSS_PADDING));
        EXPECT_EQ(1, EVP_PKEY_CTX_set_signature_md(c.get(), md));
        EXPECT_EQ(1, EVP_PKEY_CTX_set_rsa_mgf1_md(c.get(), md));
        EXPECT_EQ(1, EVP_PKEY_CTX_set_rsa_pss_saltlen(c.get(), salt));
        return *this;
    }
    // md also picks the hash identifier in the trailer of the block, so a signature made with
    // SHA-256 here cannot pass as a SHA-1 one.
    Ossl& x931(const EVP_MD* md)
    {
        EXPECT_EQ(1, EVP_PKEY_CTX_set_signature_md(c.get(), md));
        EXPECT_EQ(1, EVP_PKEY_CTX_set_rsa_padding(c.get(), RSA_X931_PADDING));
        return *this;
    }
    Ossl& oaep(const EVP_MD* md, const Bytes& label = {})
    {
        // As in pss(), the padding has to be set before the digests that belong to it. One md
        // serves both the label hash and MGF1, as in the rows of kOaep.
        EXPECT_EQ(1, EVP_PKEY_CTX_set_rsa_padding(c.get(), RSA_PKCS1_OAEP_PADDING));
        EXPECT_EQ(1, EVP_PKEY_CTX_set_rsa_oaep_md(c.get(), md));
        EXPECT_EQ(1, EVP_PKEY_CTX_set_rsa_mgf1_md(c.get(), md));
        if (!label.empty()) {
            // set0 hands the label to the context, which frees it with OPENSSL_free. It therefore
            // needs a heap copy and not a pointer into the vector. Without a label the default, an
            // empty one, stays.
            void* l = OPENSSL_memdup(label.data(), label.size());
            EXPECT_EQ(1, EVP_PKEY_CTX_set0_rsa_oaep_label(c.get(), l, (int)label.size()));
        }
        return *this;
    }
    // A bare padding mode with no digests; the OAEP test uses it to make PKCS#1 v1.5 and unpadded
    // ciphertexts.
    Ossl& padding(int p)
    {
        EXPECT_EQ(1, EVP_PKEY_CTX_set_rsa_padding(c.get(), p));
        return *this;
    }
    // tbs is the digest, not the message: EVP_PKEY_sign does not hash. Callers pass digest(md,
    // data).
    Bytes sign(const Bytes& tbs)
    {
        size_t n = 0;
        EXPECT_EQ(1, EVP_PKEY_sign(c.get(), nullptr, &n, tbs.data(), tbs.size()));
        Bytes out(n);
        EXPECT_EQ(1, EVP_PKEY_sign(c.get(), out.data(), &n, tbs.data(), tbs.size()));
        out.resize(n);
        return out;
    }
    bool verify(const Bytes& sig, const Bytes& tbs)
    {
        // EVP_PKEY_verify gives 0 for a mismatch and may give a negative value for an error; both
        // become false.
        return EVP_PKEY_verify(c.get(), sig.data(), sig.size(), tbs.data(), tbs.size()) == 1;
    }
    Bytes encrypt(const Bytes& m)
    {
        size_t n = 0;
        EXPECT_EQ(1, EVP_PKEY_encrypt(c.get(), nullptr, &n, m.data(), m.size()));
        Bytes out(n);
        EXPECT_EQ(1, EVP_PKEY_encrypt(c.get(), out.data(), &n, m.data(), m.size()));
        out.resize(n);
        return out;
    }
    // Reports failure through the return value instead of EXPECT, which leaves the judgement to
    // the test. m is only meaningful when the result is true.
    bool decrypt(const Bytes& ct, Bytes& m)
    {
        size_t n = 0;
        if (EVP_PKEY_decrypt(c.get(), nullptr, &n, ct.data(), ct.size()) != 1)
            return false;
        // The first call gives an upper bound, the modulus size for instance. The second sets n to
        // the length of the message, and m is cut to it.
        m.assign(n, 0);
        if (EVP_PKEY_decrypt(c.get(), m.data(), &n, ct.data(), ct.size()) != 1)
            return false;
        m.resize(n);
        return true;
    }
};

// The handles hold until the module is restarted. ossl is built from the public attributes read
// back from the token, so it can verify and encrypt but not sign or decrypt.
struct Pair {
    int bits = 0;
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    Pkey ossl;  // the token key's public half
};

class RsaPadding : public TokenTest {
protected:
    // Makes the pair on the token and fills p. The public key may verify, encrypt and wrap; the
    // private key may sign, decrypt and unwrap, so one pair serves all three mechanisms.
    void generate(int bits, Pair& p)
    {
        CK_MECHANISM m = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_BBOOL yes = CK_TRUE;
        CK_ULONG mbits = (CK_ULONG)bits;
        // CKA_TOKEN makes both halves persistent, which the restart test depends on. No public
        // exponent and no CKA_ID are asked for; the tests read back what the token holds.
        CK_ATTRIBUTE pt[] = {{CKA_TOKEN, &yes, 1},
                             {CKA_MODULUS_BITS, &mbits, sizeof mbits},
                             {CKA_VERIFY, &yes, 1},
                             {CKA_ENCRYPT, &yes, 1},
                             {CKA_WRAP, &yes, 1}};
        CK_ATTRIBUTE st[] = {{CKA_TOKEN, &yes, 1},
                             {CKA_PRIVATE, &yes, 1},
                             {CKA_SIGN, &yes, 1},
                             {CKA_DECRYPT, &yes, 1},
                             {CKA_UNWRAP, &yes, 1}};
        // The two 5s are the entry counts of pt and st and must follow any change to the
        // templates.
        ASSERT_EQ(CKR_OK, C_GenerateKeyPair(session, &m, pt, 5, st, 5, &p.pub, &p.priv)) << bits;
        p.bits = bits;
        p.ossl = rsa_public(attr(p.pub, CKA_MODULUS), attr(p.pub, CKA_PUBLIC_EXPONENT));
        ASSERT_TRUE(p.ossl);
        // Checks that the modulus read back really has the requested size; a leading zero bit
        // would show up as 1023 instead of 1024.
        ASSERT_EQ(bits, EVP_PKEY_get_bits(p.ossl.get()));
    }
    // A session public key of an OpenSSL key pair.
    CK_OBJECT_HANDLE public_object(EVP_PKEY* k)
    {
        // n and e own the bytes that the template points to, so they have to outlive
        // C_CreateObject.
        Bytes n = bn_param(k, OSSL_PKEY_PARAM_RSA_N), e = bn_param(k, OSSL_PKEY_PARAM_RSA_E);
        CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
        CK_KEY_TYPE kt = CKK_RSA;
        CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
        // With CKA_TOKEN false the object lives in the session and nothing is written to the card.
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_KEY_TYPE, &kt, sizeof kt},
                            {CKA_TOKEN, &no, 1},
                            {CKA_VERIFY, &yes, 1},
                            {CKA_ENCRYPT, &yes, 1},
                            {CKA_WRAP, &yes, 1},
                            {CKA_MODULUS, n.data(), (CK_ULONG)n.size()},
                            {CKA_PUBLIC_EXPONENT, e.data(), (CK_ULONG)e.size()}};
        CK_OBJECT_HANDLE o = 0;
        EXPECT_EQ(CKR_OK, C_CreateObject(session, t, 8, &o));
        return o;
    }
    CK_RV encrypt(CK_MECHANISM* m, CK_OBJECT_HANDLE key, const Bytes& data, Bytes& out)
    {
        CK_RV rv = C_EncryptInit(session, m, key);
        if (rv != CKR_OK)
            return rv;
        CK_ULONG n = 0;
        // An empty vector may have a null data(), and a null input pointer could be taken for a
        // bad argument. The address of a spare byte stands in, with length 0, so that the empty
        // OAEP message gets through.
        CK_BYTE none = 0;
        CK_BYTE_PTR in = data.empty() ? &none : (CK_BYTE_PTR)data.data();
        rv = C_Encrypt(session, in, data.size(), nullptr, &n);
        if (rv != CKR_OK)
            return rv;
        // The length query keeps the operation open for the call that encrypts. On an init error
        // out stays untouched.
        out.assign(n, 0);
        rv = C_Encrypt(session, in, data.size(), out.data(), &n);
        if (rv == CKR_OK)
            out.resize(n);
        return rv;
    }
    // The same two steps as encrypt(). The first length can exceed the message, so out is cut to
    // the n of the second call.
    CK_RV decrypt(CK_MECHANISM* m, CK_OBJECT_HANDLE key, const Bytes& data, Bytes& out)
    {
        CK_RV rv = C_DecryptInit(session, m, key);
        if (rv != CKR_OK)
            return rv;
        CK_ULONG n = 0;
        rv = C_Decrypt(session, (CK_BYTE_PTR)data.data(), data.size(), nullptr, &n);
        if (rv != CKR_OK)
            return rv;
        out.assign(n, 0);
        rv = C_Decrypt(session, (CK_BYTE_PTR)data.data(), data.size(), out.data(), &n);
        if (rv == CKR_OK)
            out.resize(n);
        return rv;
    }
};

// The salt is as long as the hash. The result is a plain value; the caller keeps it in a variable
// because CK_MECHANISM holds just a pointer to it.
CK_RSA_PKCS_PSS_PARAMS pss_params(const Pss& p) { return {p.hash, p.mgf, p.hlen}; }
CK_RSA_PKCS_OAEP_PARAMS oaep_params(const Oaep& o) { return {o.hash, o.mgf, CKZ_DATA_SPECIFIED, nullptr, 0}; }

}  // namespace

// PSS signatures of the token verify in OpenSSL, OpenSSL's verify on the
// module; the salt makes each signature new; the limits of the key sizes.
TEST_F(RsaPadding, PssAgreesWithOpenSsl)
{
    // The bit count goes through a variadic argument that OpenSSL reads as size_t, so the cast is
    // needed.
    Pkey other(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", (size_t)2048));
    CK_OBJECT_HANDLE other_pub = public_object(other.get());
    for (int bits : {1024, 2048}) {
        Pair p;
        generate(bits, p);
        // Length of the modulus in bytes, and so of each signature: 128 or 256.
        size_t k = (size_t)bits / 8;
        for (const Pss& s : kPss) {
            CK_RSA_PKCS_PSS_PARAMS prm = pss_params(s);
            CK_MECHANISM m = {s.mech, &prm, sizeof prm};
            const EVP_MD* md = md_of(s.hash);
            Bytes data = random_bytes(333), sig;
            // PSS needs hash + salt + 2 bytes in the block. SHA-512 takes 64 + 64 + 2 = 130 and a
            // 1024-bit key has 128, so the init already refuses it. SHA-384 takes 98 and fits.
            if (bits == 1024 && s.hlen == 64) {
                EXPECT_EQ(CKR_SIGNATURE_LEN_RANGE, C_SignInit(session, &m, p.priv));
                continue;
            }
            ASSERT_EQ(CKR_OK, sign(&m, p.priv, data, sig)) << bits << " " << s.mech;
            ASSERT_EQ(k, sig.size());
            // OpenSSL is told the exact salt length, so this also proves that the token used hlen
            // bytes of salt and not some other length.
            EXPECT_TRUE(Ossl(p.ossl.get(), 1).pss(md, (int)s.hlen).verify(sig, digest(md, data))) << s.mech;
            EXPECT_EQ(CKR_OK, verify(&m, p.pub, data, sig));
            Bytes again;
            ASSERT_EQ(CKR_OK, sign(&m, p.priv, data, again));
            EXPECT_NE(sig, again);
            EXPECT_EQ(CKR_OK, verify(&m, p.pub, data, again));
            Bytes bad = sig;
            // One flipped bit in the middle keeps the length right, so the refusal has to come
            // from the signature check and not from the length check.
            bad[k / 2] ^= 0x10;
            EXPECT_EQ(CKR_SIGNATURE_INVALID, verify(&m, p.pub, data, bad));
            // C_Verify leaves the caller's signature as it was.
            EXPECT_NE(sig, bad);
            Bytes short_sig(sig.begin(), sig.end() - 1);
            EXPECT_EQ(CKR_SIGNATURE_LEN_RANGE, verify(&m, p.pub, data, short_sig));

            // Multi-part, and a short buffer at the final step.
            ASSERT_EQ(CKR_OK, C_SignInit(session, &m, p.priv));
            // The 333 bytes go in as 100 and 233, a split that does not fall on a hash block
            // boundary of 64 or 128 bytes.
            ASSERT_EQ(CKR_OK, C_SignUpdate(session, data.data(), 100));
            ASSERT_EQ(CKR_OK, C_SignUpdate(session, data.data() + 100, data.size() - 100));
            // One byte less than needed. The call must report k in n and keep both the operation
            // and the data hashed so far; the next C_SignFinal succeeds without a new init.
            Bytes part(k - 1);
            CK_ULONG n = part.size();
            EXPECT_EQ(CKR_BUFFER_TOO_SMALL, C_SignFinal(session, part.data(), &n));
            EXPECT_EQ(k, n);
            part.resize(k);
            ASSERT_EQ(CKR_OK, C_SignFinal(session, part.data(), &n));
            EXPECT_TRUE(Ossl(p.ossl.get(), 1).pss(md, (int)s.hlen).verify(part, digest(md, data)));

            // OpenSSL's signature over the same data verifies on the module.
            if (bits == 2048) {
                Bytes theirs = Ossl(other.get(), 0).pss(md, (int)s.hlen).sign(digest(md, data));
                EXPECT_EQ(CKR_OK, verify(&m, other_pub, data, theirs)) << s.mech;
                // Another salt length is another parameter set: refused.
                Bytes salted = Ossl(other.get(), 0).pss(md, 0).sign(digest(md, data));
                EXPECT_EQ(CKR_SIGNATURE_INVALID, verify(&m, other_pub, data, salted));
            }
        }
    }
}

// Parameter blocks that ask for something the context does not compute.
TEST_F(RsaPadding, PssAndOaepParameterBlocksAreChecked)
{
    Pair p;
    generate(1024, p);
    const Pss& s = kPss[2];  // SHA-256
    // Each case gives a parameter block, the length claimed for it, whether a pointer is passed at
    // all, and the result wanted from the init call.
    struct PssCase {
        const char* what;
        CK_RSA_PKCS_PSS_PARAMS prm;
        CK_ULONG len;
        bool present;
        CK_RV want;
    } pss_cases[] = {
        {"as computed", {CKM_SHA256, CKG_MGF1_SHA256, 32}, sizeof(CK_RSA_PKCS_PSS_PARAMS), true, CKR_OK},
        {"no parameters", {CKM_SHA256, CKG_MGF1_SHA256, 32}, 0, false, CKR_MECHANISM_PARAM_INVALID},
        {"short block",
         {CKM_SHA256, CKG_MGF1_SHA256, 32},
         sizeof(CK_RSA_PKCS_PSS_PARAMS) - 8,
         true,
         CKR_MECHANISM_PARAM_INVALID},
        {"long block",
         {CKM_SHA256, CKG_MGF1_SHA256, 32},
         sizeof(CK_RSA_PKCS_PSS_PARAMS) + 8,
         true,
         CKR_MECHANISM_PARAM_INVALID},
        {"other hash",
         {CKM_SHA_1, CKG_MGF1_SHA256, 32},
         sizeof(CK_RSA_PKCS_PSS_PARAMS),
         true,
         CKR_MECHANISM_PARAM_INVALID},
        {"other MGF",
         {CKM_SHA256, CKG_MGF1_SHA1, 32},
         sizeof(CK_RSA_PKCS_PSS_PARAMS),
         true,
         CKR_MECHANISM_PARAM_INVALID},
        {"salt 0", {CKM_SHA256, CKG_MGF1_SHA256, 0}, sizeof(CK_RSA_PKCS_PSS_PARAMS), true, CKR_MECHANISM_PARAM_INVALID},
        {"salt 33",
         {CKM_SHA256, CKG_MGF1_SHA256, 33},
         sizeof(CK_RSA_PKCS_PSS_PARAMS),
         true,
         CKR_MECHANISM_PARAM_INVALID},
    };
    // Larger than either parameter struct, so the case that claims 8 bytes too many still points
    // at memory the test owns.
    unsigned char block[64] = {0};
    for (const PssCase& c : pss_cases) {
        memcpy(block, &c.prm, sizeof c.prm);
        // The mechanism stays the SHA-256 one in each case, so a block is measured against SHA-256
        // for both hash and MGF and against 32 for the salt.
        CK_MECHANISM m = {s.mech, c.present ? block : nullptr, c.len};
        Bytes sig(128);
        CK_ULONG n = 128;
        Bytes d = random_bytes(10);
        EXPECT_EQ(c.want, C_SignInit(session, &m, p.priv)) << c.what;
        // An accepted init leaves an operation open, and it has to be finished before the next
        // case can start one. A refused init leaves nothing to finish.
        if (c.want == CKR_OK) {
            EXPECT_EQ(CKR_OK, C_Sign(session, d.data(), 10, sig.data(), &n));
        }
        // The same block must be judged alike on the verifying side, which works with the public
        // key.
        EXPECT_EQ(c.want, C_VerifyInit(session, &m, p.pub)) << c.what;
        if (c.want == CKR_OK) {
            // n now holds the length that C_Sign reported, and the signature just made is the one
            // checked.
            EXPECT_EQ(CKR_OK, C_Verify(session, d.data(), 10, sig.data(), n));
        }
    }

    // Declared outside the table because the label case stores a pointer into it; it must live as
    // long as the loop over the cases.
    Bytes label = {'l', 'b', 'l'};
    struct OaepCase {
        const char* what;
        CK_RSA_PKCS_OAEP_PARAMS prm;
        CK_ULONG len;
        bool present;
        CK_RV want;
    } oaep_cases[] = {
        {"SHA-256",
         {CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, nullptr, 0},
         sizeof(CK_RSA_PKCS_OAEP_PARAMS),
         true,
         CKR_OK},
        {"SHA-1",
         {CKM_SHA_1, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, nullptr, 0},
         sizeof(CK_RSA_PKCS_OAEP_PARAMS),
         true,
         CKR_OK},
        {"no parameters",
         {CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, nullptr, 0},
         0,
         false,
         CKR_MECHANISM_PARAM_INVALID},
        {"short block",
         {CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, nullptr, 0},
         sizeof(CK_RSA_PKCS_OAEP_PARAMS) - 8,
         true,
         CKR_MECHANISM_PARAM_INVALID},
        {"SHA-224",
         {CKM_SHA224, CKG_MGF1_SHA224, CKZ_DATA_SPECIFIED, nullptr, 0},
         sizeof(CK_RSA_PKCS_OAEP_PARAMS),
         true,
         CKR_MECHANISM_PARAM_INVALID},
        {"MD5",
         {CKM_MD5, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, nullptr, 0},
         sizeof(CK_RSA_PKCS_OAEP_PARAMS),
         true,
         CKR_MECHANISM_PARAM_INVALID},
        {"MGF of another hash",
         {CKM_SHA256, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, nullptr, 0},
         sizeof(CK_RSA_PKCS_OAEP_PARAMS),
         true,
         CKR_MECHANISM_PARAM_INVALID},
        {"a label",
         {CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, label.data(), 3},
         sizeof(CK_RSA_PKCS_OAEP_PARAMS),
         true,
         CKR_MECHANISM_PARAM_INVALID},
        {"another source",
         {CKM_SHA256, CKG_MGF1_SHA256, 2, nullptr, 0},
         sizeof(CK_RSA_PKCS_OAEP_PARAMS),
         true,
         CKR_MECHANISM_PARAM_INVALID},
    };
    for (const OaepCase& c : oaep_cases) {
        // Bytes left over from a longer block do no harm: the struct is overwritten in full, and
        // len says how much of it counts.
        memcpy(block, &c.prm, sizeof c.prm);
        CK_MECHANISM m = {CKM_RSA_PKCS_OAEP, c.present ? block : nullptr, c.len};
        Bytes ct(128), pt(128);
        CK_ULONG n = 128;
        Bytes d = random_bytes(16);
        EXPECT_EQ(c.want, C_EncryptInit(session, &m, p.pub)) << c.what;
        if (c.want == CKR_OK) {
            // A 16-byte message fits each accepted case: a 128-byte modulus leaves 62 bytes with
            // SHA-256 and 86 with SHA-1.
            ASSERT_EQ(CKR_OK, C_Encrypt(session, d.data(), 16, ct.data(), &n));
        }
        EXPECT_EQ(c.want, C_DecryptInit(session, &m, p.priv)) << c.what;
        if (c.want == CKR_OK) {
            // n is both input and output. It has to be set back to the capacity of pt before
            // decrypting.
            n = 128;
            ASSERT_EQ(CKR_OK, C_Decrypt(session, ct.data(), 128, pt.data(), &n));
            pt.resize(n);
            EXPECT_EQ(d, pt) << c.what;
        }
    }
    // OAEP does not sign.
    CK_RSA_PKCS_OAEP_PARAMS ok = oaep_params(kOaep[1]);
    CK_MECHANISM m = {CKM_RSA_PKCS_OAEP, &ok, sizeof ok};
    EXPECT_EQ(CKR_MECHANISM_INVALID, C_SignInit(session, &m, p.priv));
}

// OAEP ciphertexts decrypt both ways; the length limits; every malformed
// ciphertext gives one result; wrapping and unwrapping restore a key.
TEST_F(RsaPadding, OaepAgreesWithOpenSsl)
{
    Pkey other(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", (size_t)2048));
    CK_OBJECT_HANDLE other_pub = public_object(other.get());
    // Both pairs are made up front because the cases after the loop go on using the 2048-bit one.
    Pair pairs[2];
    generate(1024, pairs[0]);
    generate(2048, pairs[1]);
    for (Pair& p : pairs) {
        size_t k = (size_t)p.bits / 8;
        for (const Oaep& o : kOaep) {
            CK_RSA_PKCS_OAEP_PARAMS prm = oaep_params(o);
            CK_MECHANISM m = {CKM_RSA_PKCS_OAEP, &prm, sizeof prm};
            const EVP_MD* md = md_of(o.hash);
            Bytes ct;
            // OAEP spends two hashes and two bytes of the block. With SHA-512 that is 2 * 64 + 2 =
            // 130, more than the 128 bytes of a 1024-bit key, so even one byte of data is refused.
            if (k < 2 * o.hlen + 2) {
                EXPECT_EQ(CKR_DATA_LEN_RANGE, encrypt(&m, p.pub, random_bytes(1), ct)) << "1024 with SHA-512";
                continue;
            }
            // The longest message. A 2048-bit key leaves 256 - 64 - 2 = 190 bytes with SHA-256 and
            // 126 with SHA-512; a 1024-bit key leaves 30 with SHA-384.
            size_t max = k - 2 * o.hlen - 2;
            // Both ends of the range and the smallest message that is not empty. The casts give
            // the list one element type, which the range loop needs to deduce it.
            for (size_t len : {(size_t)0, (size_t)1, max}) {
                Bytes msg = random_bytes(len), back;
                // OpenSSL encrypts to the token's key, the card decrypts.
                Bytes theirs = Ossl(p.ossl.get(), 2).oaep(md).encrypt(msg);
                ASSERT_EQ(CKR_OK, decrypt(&m, p.priv, theirs, back)) << p.bits << " " << o.hash << " " << len;
                EXPECT_EQ(msg, back);
                // The module encrypts, the card decrypts.
                ASSERT_EQ(CKR_OK, encrypt(&m, p.pub, msg, ct));
                ASSERT_EQ(k, ct.size());
                ASSERT_EQ(CKR_OK, decrypt(&m, p.priv, ct, back));
                EXPECT_EQ(msg, back);
            }
            // One byte past the limit has to fail with the length error and not be cut short.
            Bytes too_long = random_bytes(max + 1);
            EXPECT_EQ(CKR_DATA_LEN_RANGE, encrypt(&m, p.pub, too_long, ct));
            // The module encrypts to OpenSSL's key, OpenSSL decrypts.
            if (p.bits == 2048) {
                // This direction needs a private key that OpenSSL holds, hence other instead of
                // the token's pair, and just once per hash.
                Bytes msg = random_bytes(max), back;
                ASSERT_EQ(CKR_OK, encrypt(&m, other_pub, msg, ct));
                ASSERT_TRUE(Ossl(other.get(), 3).oaep(md).decrypt(ct, back)) << o.hash;
                EXPECT_EQ(msg, back);
            }
        }
    }

    // SHA-256 with a 2048-bit key: a short output buffer gets the length.
    Pair& p = pairs[1];
    CK_RSA_PKCS_OAEP_PARAMS prm = oaep_params(kOaep[1]);
    CK_MECHANISM m = {CKM_RSA_PKCS_OAEP, &prm, sizeof prm};
    // 190 bytes is the longest message for this key and hash, and yet it is shorter than the
    // 255-byte buffer used below.
    Bytes msg = random_bytes(190), ct = Ossl(p.ossl.get(), 2).oaep(EVP_sha256()).encrypt(msg);
    ASSERT_EQ(CKR_OK, C_DecryptInit(session, &m, p.priv));
    Bytes out(255);
    CK_ULONG n = 255;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, C_Decrypt(session, ct.data(), ct.size(), out.data(), &n));
    // The length asked for is the modulus size, 256, and not the 190 bytes of the message. A
    // buffer of 255 is refused although the plaintext would fit.
    EXPECT_EQ(256u, n);
    out.resize(256);
    // Goes on with the operation that the short buffer left open. n still holds 256, which matches
    // the resized buffer.
    ASSERT_EQ(CKR_OK, C_Decrypt(session, ct.data(), ct.size(), out.data(), &n));
    out.resize(n);
    EXPECT_EQ(msg, out);

    // Malformed ciphertexts: one result for every decoding failure.
    Bytes n_bytes = attr(p.pub, CKA_MODULUS);
    Bytes below_n = random_bytes(256);
    // A first byte one lower than that of the modulus puts the whole number below it, whatever
    // follows: with C3 in the modulus the value starts with C2. The input thus passes the range
    // check and fails in the padding.
    below_n[0] = n_bytes[0] > 1 ? (unsigned char)(n_bytes[0] - 1) : 0;
    Bytes flipped = ct;
    flipped[100] ^= 0x01;
    // what names the case in a failure message. The padding cases, and the value that is not below
    // the modulus, share one result; a wrong length gives another.
    struct Bad {
        const char* what;
        Bytes ct;
        CK_RV want;
    } bad[] = {
        {"random bytes below the modulus", below_n, CKR_ENCRYPTED_DATA_INVALID},
        {"one bit changed", flipped, CKR_ENCRYPTED_DATA_INVALID},
        {"made with a label", Ossl(p.ossl.get(), 2).oaep(EVP_sha256(), {'x'}).encrypt(msg), CKR_ENCRYPTED_DATA_INVALID},
        {"made with SHA-1", Ossl(p.ossl.get(), 2).oaep(EVP_sha1()).encrypt(random_bytes(20)),
         CKR_ENCRYPTED_DATA_INVALID},
        {"PKCS#1 v1.5", Ossl(p.ossl.get(), 2).padding(RSA_PKCS1_PADDING).encrypt(msg), CKR_ENCRYPTED_DATA_INVALID},
        {"raw zero block", Ossl(p.ossl.get(), 2).padding(RSA_NO_PADDING).encrypt(Bytes(256, 0)),
         CKR_ENCRYPTED_DATA_INVALID},
        {"not below the modulus", Bytes(256, 0xFF), CKR_ENCRYPTED_DATA_INVALID},
        {"one byte short", Bytes(ct.begin(), ct.end() - 1), CKR_DATA_LEN_RANGE},
        {"one byte long",
         [&] {
             // Works on a copy, because ct is still needed for the other entries.
             Bytes b = ct;
             b.push_back(0);
             return b;
         }(),
         CKR_DATA_LEN_RANGE},
    };
    for (const Bad& b : bad) {
        // A failed C_Decrypt ends the operation, so each case needs its own init.
        ASSERT_EQ(CKR_OK, C_DecryptInit(session, &m, p.priv));
        // The fill pattern shows whether a failed call wrote anything: all 256 bytes must still be
        // EE afterwards.
        Bytes o(256, 0xEE);
        CK_ULONG on = 256;
        EXPECT_EQ(b.want, C_Decrypt(session, (CK_BYTE_PTR)b.ct.data(), b.ct.size(), o.data(), &on)) << b.what;
        EXPECT_EQ(Bytes(256, 0xEE), o) << b.what;
    }

    // A secret key wrapped under the public key comes back unwrapped.
    CK_OBJECT_CLASS sk = CKO_SECRET_KEY;
    CK_KEY_TYPE aes = CKK_AES;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    // A 32-byte AES key is well under the 190 bytes that OAEP with SHA-256 can carry here.
    Bytes value = random_bytes(32);
    // CKA_EXTRACTABLE permits the wrapping. The value is known to the test, which makes the
    // comparison at the end possible.
    CK_ATTRIBUTE kt[] = {{CKA_CLASS, &sk, sizeof sk}, {CKA_KEY_TYPE, &aes, sizeof aes}, {CKA_TOKEN, &no, 1},
                         {CKA_EXTRACTABLE, &yes, 1},  {CKA_SENSITIVE, &no, 1},          {CKA_VALUE, value.data(), 32}};
    CK_OBJECT_HANDLE secret = 0;
    ASSERT_EQ(CKR_OK, C_CreateObject(session, kt, 6, &secret));
    CK_ULONG wl = 0;
    // The null buffer asks for the size. The wrapped key is as long as the modulus, whatever the
    // length of the secret.
    ASSERT_EQ(CKR_OK, C_WrapKey(session, &m, p.pub, secret, nullptr, &wl));
    Bytes wrapped(wl);
    ASSERT_EQ(CKR_OK, C_WrapKey(session, &m, p.pub, secret, wrapped.data(), &wl));
    wrapped.resize(wl);
    ASSERT_EQ(256u, wl);
    Bytes theirs;
    // CKA_VALUE is not in the template; it comes from the decrypted bytes. CKA_SENSITIVE is false
    // and CKA_EXTRACTABLE true so that attr() can read the value back.
    CK_ATTRIBUTE ut[] = {{CKA_CLASS, &sk, sizeof sk},
                         {CKA_KEY_TYPE, &aes, sizeof aes},
                         {CKA_TOKEN, &no, 1},
                         {CKA_SENSITIVE, &no, 1},
                         {CKA_EXTRACTABLE, &yes, 1}};
    CK_OBJECT_HANDLE unwrapped = 0;
    ASSERT_EQ(CKR_OK, C_UnwrapKey(session, &m, p.priv, wrapped.data(), wl, ut, 5, &unwrapped));
    EXPECT_EQ(value, attr(unwrapped, CKA_VALUE));
}

// X9.31 signatures both ways with OpenSSL; the smaller of s and n - s, and
// either verifies; the block limits of CKM_RSA_X9_31.
TEST_F(RsaPadding, X931AgreesWithOpenSsl)
{
    // 1024 bits is enough here, as the checks with this key use SHA-1 and SHA-256 and the X9.31
    // frame adds few bytes.
    Pkey other(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", (size_t)1024));
    CK_OBJECT_HANDLE other_pub = public_object(other.get());
    Bytes other_n = bn_param(other.get(), OSSL_PKEY_PARAM_RSA_N);
    for (int bits : {1024, 2048}) {
        Pair p;
        generate(bits, p);
        size_t k = (size_t)bits / 8;
        Bytes n = attr(p.pub, CKA_MODULUS);
        CK_MECHANISM sha = {CKM_SHA1_RSA_X9_31, nullptr, 0};
        // A signer that did not pick the smaller value would still pass one round about half the
        // time, but six rounds only about once in 64.
        for (int round = 0; round < 6; ++round) {
            Bytes data = random_bytes(200), sig;
            ASSERT_EQ(CKR_OK, sign(&sha, p.priv, data, sig)) << bits;
            ASSERT_EQ(k, sig.size());
            EXPECT_TRUE(Ossl(p.ossl.get(), 1).x931(EVP_sha1()).verify(sig, digest(EVP_sha1(), data)));
            EXPECT_EQ(CKR_OK, verify(&sha, p.pub, data, sig));
            // s is the smaller of s and n - s; n - s verifies too.
            BIGNUM* bn = BN_bin2bn(n.data(), (int)n.size(), nullptr);
            BIGNUM* bs = BN_bin2bn(sig.data(), (int)sig.size(), nullptr);
            BIGNUM* d = BN_new();
            // If s verifies, n - s is the other root to try: the verifier's power then gives n
            // minus the block, and it has to recognise both.
            BN_sub(d, bn, bs);
            EXPECT_LE(BN_cmp(bs, d), 0);
            Bytes reflected(k);
            // Padded to k bytes, because the difference may have leading zero bytes and the module
            // expects the full length.
            BN_bn2binpad(d, reflected.data(), (int)k);
            BN_free(bn);
            BN_free(bs);
            BN_free(d);
            EXPECT_EQ(CKR_OK, verify(&sha, p.pub, data, reflected));
            Bytes other_data = data;
            // Same length and one changed bit: the signature is sound in form and fails on the
            // hash.
            other_data[3] ^= 1;
            EXPECT_EQ(CKR_SIGNATURE_INVALID, verify(&sha, p.pub, other_data, sig));
        }
        // CKM_RSA_X9_31 on the caller's bytes: up to k - 2 of them.
        CK_MECHANISM raw = {CKM_RSA_X9_31, nullptr, 0};
        // The frame around the longest input is one byte before it and a CC after it, so k - 2
        // bytes fill the block: 126 or 254.
        Bytes full = random_bytes(k - 2), sig;
        ASSERT_EQ(CKR_OK, sign(&raw, p.priv, full, sig));
        EXPECT_EQ(CKR_OK, verify(&raw, p.pub, full, sig));
        // A 32-byte input leaves a long run of padding between the header and the data, in
        // contrast to the full block above.
        Bytes hash_id = digest(EVP_sha256(), full);
        ASSERT_EQ(CKR_OK, sign(&raw, p.priv, hash_id, sig));
        EXPECT_EQ(CKR_OK, verify(&raw, p.pub, hash_id, sig));
        // One byte less moves the start of the data. The verifier has to compare the length as
        // well as the bytes, or a prefix would pass.
        Bytes shorter(hash_id.begin(), hash_id.end() - 1);
        EXPECT_EQ(CKR_SIGNATURE_INVALID, verify(&raw, p.pub, shorter, sig));
        // One byte too many: with its two frame bytes the block would need k + 1.
        Bytes over = random_bytes(k - 1);
        EXPECT_EQ(CKR_DATA_INVALID, sign(&raw, p.priv, over, sig));
        Bytes last = random_bytes(k - 3);  // the shortest padding, 6B BA
        ASSERT_EQ(CKR_OK, sign(&raw, p.priv, last, sig));
        EXPECT_EQ(CKR_OK, verify(&raw, p.pub, last, sig));
        // No encryption with X9.31.
        if (C_EncryptInit(session, &raw, p.pub) == CKR_OK) {
            CK_ULONG ol = 0;
            EXPECT_EQ(CKR_MECHANISM_INVALID, C_Encrypt(session, full.data(), 10, nullptr, &ol));
        }
    }
    // OpenSSL's X9.31 signatures verify on the module, in both forms.
    CK_MECHANISM sha = {CKM_SHA1_RSA_X9_31, nullptr, 0};
    for (int round = 0; round < 6; ++round) {
        Bytes data = random_bytes(50);
        // The signer is now OpenSSL with its own private key, and the module works from the
        // imported public object.
        Bytes sig = Ossl(other.get(), 0).x931(EVP_sha1()).sign(digest(EVP_sha1(), data));
        EXPECT_EQ(CKR_OK, verify(&sha, other_pub, data, sig));
        BIGNUM* bn = BN_bin2bn(other_n.data(), (int)other_n.size(), nullptr);
        BIGNUM* bs = BN_bin2bn(sig.data(), (int)sig.size(), nullptr);
        // BN_sub allows the result to be one of its operands, so bs turns from s into n - s in
        // place.
        BN_sub(bs, bn, bs);
        Bytes reflected(128);
        BN_bn2binpad(bs, reflected.data(), 128);
        BN_free(bn);
        BN_free(bs);
        EXPECT_EQ(CKR_OK, verify(&sha, other_pub, data, reflected));
        // A signature over another hash identifier does not verify.
        Bytes sha256sig = Ossl(other.get(), 0).x931(EVP_sha256()).sign(digest(EVP_sha256(), data));
        EXPECT_EQ(CKR_SIGNATURE_INVALID, verify(&sha, other_pub, data, sha256sig));
    }
}

// A PSS key pair generated in a container signs after the simulator restarts.
TEST_F(RsaPadding, PairsSurviveARestart)
{
    Pair p;
    generate(2048, p);
    // Everything needed later is copied out now, because the handles in p end with the restart.
    // The id is what links the two halves afterwards.
    Bytes id = attr(p.pub, CKA_ID);
    Bytes n = attr(p.pub, CKA_MODULUS), e = attr(p.pub, CKA_PUBLIC_EXPONENT);
    restart();
    auto privs = find(CKO_PRIVATE_KEY, id), pubs = find(CKO_PUBLIC_KEY, id);
    // Exactly one of each shows that the pair was neither lost nor listed twice when the module
    // read the card again.
    ASSERT_EQ(1u, privs.size());
    ASSERT_EQ(1u, pubs.size());
    // Built from the modulus and exponent saved before the restart, so a signature that verifies
    // proves that the card still holds the same private key.
    Pkey k = rsa_public(n, e);
    CK_RSA_PKCS_PSS_PARAMS prm = pss_params(kPss[2]);
    CK_MECHANISM m = {CKM_SHA256_RSA_PKCS_PSS, &prm, sizeof prm};
    Bytes data = random_bytes(64), sig;
    ASSERT_EQ(CKR_OK, sign(&m, privs[0], data, sig));
    // The salt length 32 is the hlen of the SHA-256 row that pss_params was given.
    EXPECT_TRUE(Ossl(k.get(), 1).pss(EVP_sha256(), 32).verify(sig, digest(EVP_sha256(), data)));
    EXPECT_EQ(CKR_OK, verify(&m, pubs[0], data, sig));
    CK_RSA_PKCS_OAEP_PARAMS op = oaep_params(kOaep[1]);
    CK_MECHANISM om = {CKM_RSA_PKCS_OAEP, &op, sizeof op};
    Bytes msg = random_bytes(40), back;
    // The same private key also has to decrypt after the restart. 40 bytes is well within the
    // limit of 190.
    ASSERT_EQ(CKR_OK, decrypt(&om, privs[0], Ossl(k.get(), 2).oaep(EVP_sha256()).encrypt(msg), back));
    EXPECT_EQ(msg, back);
    CK_MECHANISM x = {CKM_SHA1_RSA_X9_31, nullptr, 0};
    // Reuses data, so sig now holds the X9.31 signature instead of the PSS one, and the check that
    // follows hashes with SHA-1.
    ASSERT_EQ(CKR_OK, sign(&x, privs[0], data, sig));
    EXPECT_TRUE(Ossl(k.get(), 1).x931(EVP_sha1()).verify(sig, digest(EVP_sha1(), data)));
}
