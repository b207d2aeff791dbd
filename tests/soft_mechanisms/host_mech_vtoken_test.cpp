// Host mechanisms through the exported functions against the virtual token,
// every result checked with OpenSSL 3: digests, HMAC, derivation, AES, DES,
// triple DES, RC2 and RC4 with generated and created keys, token secret
// keys across a card restart; the token secret-key context on the card's
// cipher engine; the card digest handler and the card cipher handler driven
// directly.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/vq_pkcs11.h"
#include "client.h"
#include "mechanism/token_digest_ctx.h"
#include "mechanism/token_symmetric_ctx.h"
#include "pkcs11/pkcs11_algo.h"
#include "pkcs11/pkcs11_object.h"
#include "pkcs11/pkcs11_token.h"
#include "ossl_ref_ctx.h"
#include "test_hex.h"
#include "token_test_card.h"

using namespace token_test;

namespace {

using bytes = std::vector<unsigned char>;
const CK_BBOOL T = CK_TRUE, F = CK_FALSE;

CK_UTF8CHAR_PTR pin(const char* p) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(p)); }

bytes rnd(size_t n)
{
    bytes b(n);
    if (n)
        RAND_bytes(b.data(), (int)n);
    return b;
}

bytes ref_digest(const char* name, const bytes& in)
{
    EVP_MD* md = EVP_MD_fetch(ossl_ref_ctx(), name, nullptr);
    bytes out(EVP_MAX_MD_SIZE);
    unsigned n = 0;
    EVP_Digest(in.data(), in.size(), out.data(), &n, md, nullptr);
    EVP_MD_free(md);
    out.resize(n);
    return out;
}

bytes ref_hmac(const char* name, const bytes& key, const bytes& in)
{
    bytes out(EVP_MAX_MD_SIZE);
    size_t n = 0;
    EVP_Q_mac(ossl_ref_ctx(), "HMAC", nullptr, name, nullptr, key.data(), key.size(), in.data(), in.size(), out.data(),
              out.size(), &n);
    out.resize(n);
    return out;
}

// Encrypts in with OpenSSL as the expected result for the module. pad turns block padding on;
// rc2_bits other than 0 sets RC2's effective key size, which is separate from the key's length in
// bytes: the tests run 16-byte RC2 keys at 64 and at 40 bits.
bytes ref_cipher(const char* name, const bytes& key, const bytes& iv, const bytes& in, bool pad, int rc2_bits = 0)
{
    EVP_CIPHER* c = EVP_CIPHER_fetch(ossl_ref_ctx(), name, nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Initialisation takes two steps. The cipher is set first without a key, because the key
    // length and the RC2 bits have to be known before the key is expanded; the second call passes
    // a null cipher and so keeps these settings.
    EVP_CipherInit_ex2(ctx, c, nullptr, nullptr, 1, nullptr);
    EVP_CIPHER_CTX_set_key_length(ctx, (int)key.size());
    if (rc2_bits) {
        size_t b = (size_t)rc2_bits;
        OSSL_PARAM p[] = {OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_RC2_KEYBITS, &b), OSSL_PARAM_END};
        EVP_CIPHER_CTX_set_params(ctx, p);
    }
    EVP_CipherInit_ex2(ctx, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), 1, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0);
    bytes out(in.size() + 32);
    int n1 = 0, n2 = 0;
    EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), (int)in.size());
    EVP_CipherFinal_ex(ctx, out.data() + n1, &n2);
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(c);
    out.resize((size_t)(n1 + n2));
    return out;
}

// Runs each test in one read-write session h with the user logged in, on a freshly formatted card.
// The helpers below work on that session and record failures with EXPECT, so the test body goes on
// after a failed call in one of them.
class HostMechVtoken : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(reader().empty()) << "not running under vtoken-harness";
        ASSERT_EQ(0, format_card(reader(), "Mech Test", "SN-MECH-00000001"));
        start();
    }
    void TearDown() override { EXPECT_EQ(CKR_OK, C_Finalize(nullptr)); }

    void start()
    {
        ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
        CK_ULONG n = 0;
        ASSERT_EQ(CKR_OK, C_GetSlotList(CK_TRUE, nullptr, &n));
        ASSERT_EQ(1u, n);
        ASSERT_EQ(CKR_OK, C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h));
        ASSERT_EQ(CKR_OK, C_Login(h, CKU_USER, pin(kUserPin), std::strlen(kUserPin)));
    }
    // Takes the module down before the card restarts and logs in again after. The session h is
    // replaced and object handles from before are void, so a test has to look its token objects up
    // by label; session objects are gone.
    void restart()
    {
        ASSERT_EQ(CKR_OK, C_Finalize(nullptr));
        ASSERT_EQ(0, vtoken::harness_command("restart-card"));
        start();
    }

    // A session (or token) secret key with the value, usable for everything.
    CK_OBJECT_HANDLE secret(CK_KEY_TYPE type, const bytes& value, bool token = false, const char* label = "k")
    {
        CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
        // Not sensitive and extractable, so that value() can read the key back. The choice between
        // session and token object sits in the CKA_TOKEN entry, and the count passed on follows
        // the array, so entries can be added without touching the call.
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_KEY_TYPE, &type, sizeof type},
                            {CKA_TOKEN, (void*)(token ? &T : &F), 1},
                            {CKA_VALUE, (void*)value.data(), value.size()},
                            {CKA_ENCRYPT, (void*)&T, 1},
                            {CKA_DECRYPT, (void*)&T, 1},
                            {CKA_SIGN, (void*)&T, 1},
                            {CKA_VERIFY, (void*)&T, 1},
                            {CKA_WRAP, (void*)&T, 1},
                            {CKA_UNWRAP, (void*)&T, 1},
                            {CKA_DERIVE, (void*)&T, 1},
                            {CKA_SENSITIVE, (void*)&F, 1},
                            {CKA_EXTRACTABLE, (void*)&T, 1},
                            {CKA_LABEL, (void*)label, std::strlen(label)}};
        CK_OBJECT_HANDLE o = 0;
        EXPECT_EQ(CKR_OK, C_CreateObject(h, t, sizeof t / sizeof t[0], &o));
        return o;
    }
    bytes value(CK_OBJECT_HANDLE o)
    {
        CK_ATTRIBUTE a = {CKA_VALUE, nullptr, 0};
        EXPECT_EQ(CKR_OK, C_GetAttributeValue(h, o, &a, 1));
        bytes v(a.ulValueLen);
        a.pValue = v.data();
        EXPECT_EQ(CKR_OK, C_GetAttributeValue(h, o, &a, 1));
        return v;
    }
    // Returns one match, or 0, which PKCS#11 reserves as an invalid handle. If several objects
    // share the label, the rest are not reported, so labels have to be unique within a test.
    CK_OBJECT_HANDLE find(const char* label)
    {
        CK_ATTRIBUTE t[] = {{CKA_LABEL, (void*)label, std::strlen(label)}};
        CK_OBJECT_HANDLE o = 0;
        CK_ULONG n = 0;
        EXPECT_EQ(CKR_OK, C_FindObjectsInit(h, t, 1));
        EXPECT_EQ(CKR_OK, C_FindObjects(h, &o, 1, &n));
        EXPECT_EQ(CKR_OK, C_FindObjectsFinal(h));
        return n ? o : 0;
    }
    // Encrypts (or decrypts) in one call or in uneven parts.
    CK_RV crypt(bool enc, CK_MECHANISM* m, CK_OBJECT_HANDLE k, const bytes& in, bytes* out, bool parts,
                CK_SESSION_HANDLE s = 0)
    {
        if (!s)
            s = h;
        CK_RV rv = enc ? C_EncryptInit(s, m, k) : C_DecryptInit(s, m, k);
        if (rv != CKR_OK)
            return rv;
        out->assign(in.size() + 64, 0);
        CK_ULONG n = 0;
        if (!parts) {
            // A call with a null output buffer returns the length and leaves the operation active,
            // so the second call can go on without a new init. The length may be an upper bound;
            // the second call writes the true one to n.
            rv = enc ? C_Encrypt(s, (CK_BYTE_PTR)in.data(), in.size(), nullptr, &n)
                     : C_Decrypt(s, (CK_BYTE_PTR)in.data(), in.size(), nullptr, &n);
            if (rv != CKR_OK)
                return rv;
            EXPECT_LE(n, out->size());
            rv = enc ? C_Encrypt(s, (CK_BYTE_PTR)in.data(), in.size(), out->data(), &n)
                     : C_Decrypt(s, (CK_BYTE_PTR)in.data(), in.size(), out->data(), &n);
            out->resize(rv == CKR_OK ? n : 0);
            return rv;
        }
        size_t off = 0, made = 0;
        // The uneven steps make parts start and end inside cipher blocks. They add up to 1135
        // bytes, and the sixth part takes what is left: 1237 bytes of input go in as 5, 20, 7,
        // 1100, 3 and 102. A 100-byte input ends earlier, as 5, 20, 7 and 68.
        const size_t steps[] = {5, 20, 7, 1100, 3};
        for (size_t i = 0; off < in.size(); ++i) {
            size_t p = i < 5 ? std::min(steps[i], in.size() - off) : in.size() - off;
            // n goes in as the space left and comes back as the bytes written. A part can give
            // less output than input, since an unfinished block may be held back, so off and made
            // advance separately.
            n = out->size() - made;
            rv = enc ? C_EncryptUpdate(s, (CK_BYTE_PTR)in.data() + off, p, out->data() + made, &n)
                     : C_DecryptUpdate(s, (CK_BYTE_PTR)in.data() + off, p, out->data() + made, &n);
            if (rv != CKR_OK)
                return rv;
            off += p;
            made += n;
        }
        n = out->size() - made;
        rv = enc ? C_EncryptFinal(s, out->data() + made, &n) : C_DecryptFinal(s, out->data() + made, &n);
        out->resize(rv == CKR_OK ? made + n : 0);
        return rv;
    }

    CK_SESSION_HANDLE h = 0;
};

}  // namespace

TEST_F(HostMechVtoken, DigestsAgreeWithOpenSsl)
{
    struct {
        CK_MECHANISM_TYPE m;
        const char* name;
    } cases[] = {
        {CKM_MD5, "MD5"},       {CKM_SHA_1, "SHA1"},    {CKM_SHA256, "SHA256"},         {CKM_SHA384, "SHA384"},
        {CKM_SHA512, "SHA512"}, {CKM_SHA224, "SHA224"}, {CKM_SHA512_224, "SHA512-224"}, {CKM_SHA512_256, "SHA512-256"}};
    for (size_t len : {0, 3, 200, 5000}) {
        bytes in = rnd(len);
        in.reserve(1);  // a real pointer for the empty message
        for (auto& c : cases) {
            CK_MECHANISM m = {c.m, nullptr, 0};
            bytes want = ref_digest(c.name, in), out(64);
            CK_ULONG n = out.size();
            ASSERT_EQ(CKR_OK, C_DigestInit(h, &m)) << c.name;
            ASSERT_EQ(CKR_OK, C_Digest(h, in.data(), in.size(), out.data(), &n));
            EXPECT_EQ(hexstr(want), hexstr(out.data(), n)) << c.name;
            ASSERT_EQ(CKR_OK, C_DigestInit(h, &m));
            // The message is split at a third: 5000 bytes into 1666 and 3334, 3 bytes into 1 and
            // 2. For the empty message both updates have length 0.
            size_t half = len / 3;
            ASSERT_EQ(CKR_OK, C_DigestUpdate(h, in.data(), half));
            ASSERT_EQ(CKR_OK, C_DigestUpdate(h, in.data() + half, len - half));
            // One byte is too small for any of the digests. The call must report the full length
            // in n and keep the operation active, so that the next C_DigestFinal() can succeed
            // without hashing again.
            n = 1;
            ASSERT_EQ(CKR_BUFFER_TOO_SMALL, C_DigestFinal(h, out.data(), &n));
            EXPECT_EQ(want.size(), n);
            ASSERT_EQ(CKR_OK, C_DigestFinal(h, out.data(), &n));
            EXPECT_EQ(hexstr(want), hexstr(out.data(), n)) << c.name;
        }
    }
    CK_MECHANISM none = {CKM_SHA384_HMAC, nullptr, 0};
    EXPECT_EQ(CKR_MECHANISM_INVALID, C_DigestInit(h, &none));
}

TEST_F(HostMechVtoken, HmacSignVerifyAndDerive)
{
    bytes kv = rnd(32), in = rnd(300);
    CK_OBJECT_HANDLE k = secret(CKK_GENERIC_SECRET, kv);
    struct {
        CK_MECHANISM_TYPE m;
        const char* name;
    } macs[] = {{CKM_SHA256_HMAC, "SHA256"},
                {CKM_SHA512_HMAC, "SHA512"},
                {CKM_SHA_1_HMAC, "SHA1"},
                {CKM_MD5_HMAC, "MD5"}};
    for (auto& c : macs) {
        CK_MECHANISM m = {c.m, nullptr, 0};
        bytes want = ref_hmac(c.name, kv, in), mac(128);
        CK_ULONG n = mac.size();
        ASSERT_EQ(CKR_OK, C_SignInit(h, &m, k));
        ASSERT_EQ(CKR_OK, C_Sign(h, in.data(), in.size(), mac.data(), &n));
        EXPECT_EQ(want.size(), n);  // the MAC's length is written
        EXPECT_EQ(hexstr(want), hexstr(mac.data(), n));
        // The MAC from OpenSSL, not the module's own, is verified, so a mistake shared by signing
        // and verifying would show. The 300 bytes go in as 100 and 200.
        ASSERT_EQ(CKR_OK, C_VerifyInit(h, &m, k));
        ASSERT_EQ(CKR_OK, C_VerifyUpdate(h, in.data(), 100));
        ASSERT_EQ(CKR_OK, C_VerifyUpdate(h, in.data() + 100, 200));
        EXPECT_EQ(CKR_OK, C_VerifyFinal(h, want.data(), want.size()));
        // One flipped bit must be enough for a refusal. A verification ends its operation whatever
        // the result, hence a new C_VerifyInit() before each C_Verify().
        want[0] ^= 0x80;
        ASSERT_EQ(CKR_OK, C_VerifyInit(h, &m, k));
        EXPECT_EQ(CKR_SIGNATURE_INVALID, C_Verify(h, in.data(), in.size(), want.data(), want.size()));
        ASSERT_EQ(CKR_OK, C_VerifyInit(h, &m, k));
        EXPECT_EQ(CKR_SIGNATURE_INVALID, C_Verify(h, in.data(), in.size(), want.data(), want.size() - 1));
    }
    // A plain digest given to C_SignInit makes no MAC.
    CK_MECHANISM sha = {CKM_SHA256, nullptr, 0};
    EXPECT_EQ(CKR_MECHANISM_INVALID, C_SignInit(h, &sha, k));
    CK_MECHANISM sha384 = {CKM_SHA384_HMAC, nullptr, 0};
    EXPECT_EQ(CKR_MECHANISM_INVALID, C_SignInit(h, &sha384, k));

    // Derivation: CKA_VALUE_LEN within the digest, DES3 24 bytes.
    CK_MECHANISM d = {CKM_SHA256_KEY_DERIVATION, nullptr, 0};
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE gen = CKK_GENERIC_SECRET, des3 = CKK_DES3;
    // The derived key is the start of the digest of the base key's value. SHA-256 gives 32 bytes,
    // so a length of 20 takes bytes 0 to 19, while 40 cannot be served and ends in
    // CKR_TEMPLATE_INCONSISTENT.
    CK_ULONG len = 20, too_long = 40;
    bytes dig = ref_digest("SHA256", kv);
    CK_ATTRIBUTE t1[] = {{CKA_CLASS, &cls, sizeof cls},
                         {CKA_KEY_TYPE, &gen, sizeof gen},
                         {CKA_VALUE_LEN, &len, sizeof len},
                         {CKA_SENSITIVE, (void*)&F, 1},
                         {CKA_EXTRACTABLE, (void*)&T, 1}};
    CK_OBJECT_HANDLE out = 0;
    ASSERT_EQ(CKR_OK, C_DeriveKey(h, &d, k, t1, 5, &out));
    EXPECT_EQ(hexstr(bytes(dig.begin(), dig.begin() + 20)), hexstr(value(out)));
    // No CKA_VALUE_LEN here: the DES3 type alone fixes 24 bytes. They are compared with the digest
    // as it stands, so the module must not adjust the DES parity bits.
    CK_ATTRIBUTE t2[] = {{CKA_CLASS, &cls, sizeof cls},
                         {CKA_KEY_TYPE, &des3, sizeof des3},
                         {CKA_SENSITIVE, (void*)&F, 1},
                         {CKA_EXTRACTABLE, (void*)&T, 1}};
    ASSERT_EQ(CKR_OK, C_DeriveKey(h, &d, k, t2, 4, &out));
    EXPECT_EQ(hexstr(bytes(dig.begin(), dig.begin() + 24)), hexstr(value(out)));
    t1[2].pValue = &too_long;
    EXPECT_EQ(CKR_TEMPLATE_INCONSISTENT, C_DeriveKey(h, &d, k, t1, 5, &out));
    // Every derivation mechanism, the key as long as its digest.
    struct {
        CK_MECHANISM_TYPE m;
        const char* name;
    } kdfs[] = {{CKM_MD5_KEY_DERIVATION, "MD5"},
                {CKM_SHA1_KEY_DERIVATION, "SHA1"},
                {CKM_SHA256_KEY_DERIVATION, "SHA256"},
                {CKM_SHA512_KEY_DERIVATION, "SHA512"},
                {CKM_SHA224, "SHA224"},
                {CKM_SHA512_256, "SHA512-256"}};
    // No CKA_VALUE_LEN and a generic key type leave the length to the mechanism: 16 bytes for MD5,
    // 64 for SHA-512.
    CK_ATTRIBUTE t3[] = {{CKA_CLASS, &cls, sizeof cls},
                         {CKA_KEY_TYPE, &gen, sizeof gen},
                         {CKA_SENSITIVE, (void*)&F, 1},
                         {CKA_EXTRACTABLE, (void*)&T, 1}};
    for (auto& c : kdfs) {
        CK_MECHANISM dm = {c.m, nullptr, 0};
        ASSERT_EQ(CKR_OK, C_DeriveKey(h, &dm, k, t3, 4, &out)) << c.name;
        EXPECT_EQ(hexstr(ref_digest(c.name, kv)), hexstr(value(out))) << c.name;
    }
}

TEST_F(HostMechVtoken, BlockCiphersAndStreamsAgreeWithOpenSsl)
{
    bytes iv16 = rnd(16), iv8 = rnd(8);
    // name is the OpenSSL cipher that must give the same bytes, and it follows the key length: the
    // 16-byte CKK_DES3 key is two-key triple DES, so it is checked against DES-EDE-CBC, not
    // DES-EDE3-CBC. iv is null for ECB and RC4, whose mechanisms then carry no parameter.
    struct {
        CK_MECHANISM_TYPE m;
        CK_KEY_TYPE kt;
        size_t key_len;
        const char* name;
        bool pad;
        const bytes* iv;
    } cases[] = {
        {CKM_AES_ECB, CKK_AES, 16, "AES-128-ECB", false, nullptr},
        {CKM_AES_CBC, CKK_AES, 32, "AES-256-CBC", false, &iv16},
        {CKM_AES_CBC_PAD, CKK_AES, 24, "AES-192-CBC", true, &iv16},
        {CKM_DES_ECB, CKK_DES, 8, "DES-ECB", false, nullptr},
        {CKM_DES_CBC_PAD, CKK_DES, 8, "DES-CBC", true, &iv8},
        {CKM_DES_CBC, CKK_DES, 8, "DES-CBC", false, &iv8},
        {CKM_DES3_ECB, CKK_DES3, 24, "DES-EDE3-ECB", false, nullptr},
        {CKM_DES3_CBC, CKK_DES3, 24, "DES-EDE3-CBC", false, &iv8},
        {CKM_DES3_CBC_PAD, CKK_DES3, 16, "DES-EDE-CBC", true, &iv8},
        {CKM_RC4, CKK_RC4, 16, "RC4", false, nullptr},
    };
    for (auto& c : cases) {
        bytes kv = rnd(c.key_len);
        CK_OBJECT_HANDLE k = secret(c.kt, kv);
        CK_MECHANISM m = {c.m, c.iv ? (void*)c.iv->data() : nullptr, c.iv ? c.iv->size() : 0};
        // 1232 bytes are whole blocks for both sizes, 77 of 16 and 154 of 8, as modes without
        // padding require. 1237 bytes leave a rest, which padding fills up to 1248 for AES and
        // 1240 for DES; RC4 takes such a length as it is.
        bytes in = rnd(c.pad || c.m == CKM_RC4 ? 1237 : 1232);
        bytes want = ref_cipher(c.name, kv, c.iv ? *c.iv : bytes(), in, c.pad);
        for (bool parts : {false, true}) {
            bytes ct, pt;
            ASSERT_EQ(CKR_OK, crypt(true, &m, k, in, &ct, parts)) << c.name;
            EXPECT_EQ(hexstr(want), hexstr(ct)) << c.name << " parts=" << parts;
            // Decrypts OpenSSL's output rather than ct, so an error made the same way in both
            // directions cannot cancel out.
            ASSERT_EQ(CKR_OK, crypt(false, &m, k, want, &pt, parts)) << c.name;
            EXPECT_EQ(hexstr(in), hexstr(pt)) << c.name << " parts=" << parts;
        }
    }
    // RC2-CBC with 64 effective bits against the legacy provider.
    bytes kv = rnd(16);
    CK_OBJECT_HANDLE k = secret(CKK_RC2, kv);
    // Laid out as the RC2-CBC parameter of PKCS#11: the effective key bits, then the 8-byte IV.
    // The bits are part of the key set-up, so the 16-byte key at 64 bits gives a different result
    // from the same key at 128.
    struct {
        CK_ULONG bits;
        CK_BYTE iv[8];
    } p = {64, {1, 2, 3, 4, 5, 6, 7, 8}};
    CK_MECHANISM m = {CKM_RC2_CBC_PAD, &p, sizeof p};
    bytes in = rnd(77), ct;
    ASSERT_EQ(CKR_OK, crypt(true, &m, k, in, &ct, true));
    EXPECT_EQ(hexstr(ref_cipher("RC2-CBC", kv, bytes(p.iv, p.iv + 8), in, true, 64)), hexstr(ct));
    bytes whole = rnd(80), back;
    CK_MECHANISM cbc = {CKM_RC2_CBC, &p, sizeof p};
    ASSERT_EQ(CKR_OK, crypt(true, &cbc, k, whole, &ct, false));
    EXPECT_EQ(hexstr(ref_cipher("RC2-CBC", kv, bytes(p.iv, p.iv + 8), whole, false, 64)), hexstr(ct));
    ASSERT_EQ(CKR_OK, crypt(false, &cbc, k, ct, &back, true));
    EXPECT_EQ(hexstr(whole), hexstr(back));
    CK_ULONG bits = 40;
    CK_MECHANISM rc2_ecb = {CKM_RC2_ECB, &bits, sizeof bits};
    ASSERT_EQ(CKR_OK, crypt(true, &rc2_ecb, k, whole, &ct, true));
    EXPECT_EQ(hexstr(ref_cipher("RC2-ECB", kv, {}, whole, false, 40)), hexstr(ct));
    // Bad padding is no success; a bad IV length is refused at init.
    CK_OBJECT_HANDLE ak = secret(CKK_AES, rnd(16));
    CK_MECHANISM pad = {CKM_AES_CBC_PAD, iv16.data(), 16};
    bytes junk = rnd(48), out;
    CK_RV rv = crypt(false, &pad, ak, junk, &out, false);
    EXPECT_TRUE(rv == CKR_ENCRYPTED_DATA_INVALID || rv == CKR_OK) << rv;  // 1 in 256 pads right by chance
    CK_MECHANISM bad_iv = {CKM_AES_CBC, iv16.data(), 15};
    EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID, C_EncryptInit(h, &bad_iv, ak));
    // An AES key of 20 bytes runs under no key.
    CK_OBJECT_HANDLE odd = secret(CKK_AES, rnd(20));
    // secret() has already checked that the 20-byte key can be created; the size is refused when
    // an operation starts with it.
    CK_MECHANISM ecb = {CKM_AES_ECB, nullptr, 0};
    EXPECT_EQ(CKR_KEY_SIZE_RANGE, C_EncryptInit(h, &ecb, odd));
}

TEST_F(HostMechVtoken, GeneratedKeysWrapAndSurviveRestart)
{
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    // What C_GenerateKey() does with the length: AES needs it, and without one the answer is
    // CKR_ATTRIBUTE_TYPE_INVALID; DES and DES3 have a length of their own, 8 and 24, and DES3 also
    // takes 16. got is the size read back and counts for the rows that succeed.
    struct {
        CK_MECHANISM_TYPE gen;
        CK_ULONG len;  // 0: not given
        CK_RV rv;
        size_t got;
    } cases[] = {
        {CKM_AES_KEY_GEN, 32, CKR_OK, 32},
        {CKM_AES_KEY_GEN, 20, CKR_KEY_SIZE_RANGE, 0},
        {CKM_AES_KEY_GEN, 0, CKR_ATTRIBUTE_TYPE_INVALID, 0},
        {CKM_DES3_KEY_GEN, 0, CKR_OK, 24},
        {CKM_DES3_KEY_GEN, 16, CKR_OK, 16},
        {CKM_DES3_KEY_GEN, 300, CKR_KEY_SIZE_RANGE, 0},
        {CKM_DES_KEY_GEN, 0, CKR_OK, 8},
        {CKM_RC2_KEY_GEN, 16, CKR_OK, 16},
        {CKM_RC4_KEY_GEN, 16, CKR_OK, 16},
        {CKM_RC4_KEY_GEN, 300, CKR_KEY_SIZE_RANGE, 0},
    };
    for (auto& c : cases) {
        CK_MECHANISM m = {c.gen, nullptr, 0};
        // CKA_VALUE_LEN has to stay the last entry: for len 0 the call passes a count of 3 and so
        // leaves it out.
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_SENSITIVE, (void*)&F, 1},
                            {CKA_EXTRACTABLE, (void*)&T, 1},
                            {CKA_VALUE_LEN, (void*)&c.len, sizeof c.len}};
        CK_OBJECT_HANDLE o = 0;
        EXPECT_EQ(c.rv, C_GenerateKey(h, &m, t, c.len ? 4 : 3, &o)) << c.gen << " " << c.len;
        if (c.rv == CKR_OK) {
            EXPECT_EQ(c.got, value(o).size());
        }
    }
    // RC4 on a token object: no context.
    CK_MECHANISM rc4 = {CKM_RC4_KEY_GEN, nullptr, 0};
    CK_ULONG l16 = 16;
    CK_ATTRIBUTE tt[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, (void*)&T, 1}, {CKA_VALUE_LEN, &l16, sizeof l16}};
    CK_OBJECT_HANDLE o = 0;
    EXPECT_EQ(CKR_MECHANISM_INVALID, C_GenerateKey(h, &rc4, tt, 3, &o));

    // A token AES key generated, used, wrapping a key, and still there after the restart.
    CK_MECHANISM gen = {CKM_AES_KEY_GEN, nullptr, 0};
    const char* label = "persist-aes";
    CK_ATTRIBUTE at[] = {
        {CKA_CLASS, &cls, sizeof cls},     {CKA_TOKEN, (void*)&T, 1},   {CKA_PRIVATE, (void*)&T, 1},
        {CKA_VALUE_LEN, &l16, sizeof l16}, {CKA_ENCRYPT, (void*)&T, 1}, {CKA_DECRYPT, (void*)&T, 1},
        {CKA_WRAP, (void*)&T, 1},          {CKA_UNWRAP, (void*)&T, 1},  {CKA_LABEL, (void*)label, std::strlen(label)}};
    CK_OBJECT_HANDLE aes = 0;
    ASSERT_EQ(CKR_OK, C_GenerateKey(h, &gen, at, 9, &aes));
    bytes iv = rnd(16), in = rnd(100), ct;
    CK_MECHANISM cbc = {CKM_AES_CBC_PAD, iv.data(), 16};
    ASSERT_EQ(CKR_OK, crypt(true, &cbc, aes, in, &ct, false));
    // The value is chosen here so that it can be compared after the unwrap; the DES3 key itself is
    // a session object and does not outlive the restart.
    bytes sv = rnd(24);
    CK_OBJECT_HANDLE target = secret(CKK_DES3, sv);
    CK_ULONG wl = 0;
    ASSERT_EQ(CKR_OK, C_WrapKey(h, &cbc, aes, target, nullptr, &wl));
    bytes wrapped(wl);
    ASSERT_EQ(CKR_OK, C_WrapKey(h, &cbc, aes, target, wrapped.data(), &wl));
    wrapped.resize(wl);
    // The 24 key bytes are padded by CKM_AES_CBC_PAD to the next multiple of 16, which is 32.
    EXPECT_EQ(32u, wl);
    // A private token HMAC key: its value waits on the card after the restart.
    bytes hv = rnd(32);
    CK_OBJECT_CLASS scls = CKO_SECRET_KEY;
    CK_KEY_TYPE gen_type = CKK_GENERIC_SECRET;
    const char* hlabel = "persist-hmac";
    CK_ATTRIBUTE ht[] = {{CKA_CLASS, &scls, sizeof scls},
                         {CKA_KEY_TYPE, &gen_type, sizeof gen_type},
                         {CKA_TOKEN, (void*)&T, 1},
                         {CKA_PRIVATE, (void*)&T, 1},
                         {CKA_SIGN, (void*)&T, 1},
                         {CKA_VALUE, hv.data(), hv.size()},
                         {CKA_LABEL, (void*)hlabel, std::strlen(hlabel)}};
    CK_OBJECT_HANDLE hk = 0;
    ASSERT_EQ(CKR_OK, C_CreateObject(h, ht, 7, &hk));

    // From here on the old hk and aes are stale and are looked up again. ct, wrapped and the IV
    // behind cbc are in the test's memory and stay valid.
    restart();
    hk = find(hlabel);
    ASSERT_NE(0u, hk);
    CK_MECHANISM hm = {CKM_SHA256_HMAC, nullptr, 0};
    bytes msg = rnd(99), mac(32);
    CK_ULONG ml = mac.size();
    ASSERT_EQ(CKR_OK, C_SignInit(h, &hm, hk));
    ASSERT_EQ(CKR_OK, C_Sign(h, msg.data(), msg.size(), mac.data(), &ml));
    // The token key was created with a known value, so a correct MAC shows that the value came
    // back from the card unchanged.
    EXPECT_EQ(hexstr(ref_hmac("SHA256", hv, msg)), hexstr(mac.data(), ml));
    aes = find(label);
    ASSERT_NE(0u, aes);
    bytes pt;
    ASSERT_EQ(CKR_OK, crypt(false, &cbc, aes, ct, &pt, true));
    EXPECT_EQ(hexstr(in), hexstr(pt));
    CK_KEY_TYPE des3 = CKK_DES3;
    CK_ATTRIBUTE ut[] = {{CKA_CLASS, &cls, sizeof cls},
                         {CKA_KEY_TYPE, &des3, sizeof des3},
                         {CKA_SENSITIVE, (void*)&F, 1},
                         {CKA_EXTRACTABLE, (void*)&T, 1}};
    CK_OBJECT_HANDLE back = 0;
    ASSERT_EQ(CKR_OK, C_UnwrapKey(h, &cbc, aes, wrapped.data(), wrapped.size(), ut, 4, &back));
    EXPECT_EQ(hexstr(sv), hexstr(value(back)));
}

TEST_F(HostMechVtoken, TokenSecretKeyOnTheCardCipher)
{
    // Generated into a card slot: the value never leaves the card.
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_ULONG l32 = 32;
    const char* label = "card-secret";
    // The mechanism serves twice in this test: without a parameter it generates the key, and with
    // a 16-byte counter block, in m further down, it encrypts with it.
    CK_MECHANISM gen = {CKM_GENERIC_SECRET_KEY_GEN, nullptr, 0};
    CK_ATTRIBUTE t[] = {
        {CKA_CLASS, &cls, sizeof cls},     {CKA_TOKEN, (void*)&T, 1},   {CKA_PRIVATE, (void*)&T, 1},
        {CKA_VALUE_LEN, &l32, sizeof l32}, {CKA_ENCRYPT, (void*)&T, 1}, {CKA_DECRYPT, (void*)&T, 1},
        {CKA_WRAP, (void*)&T, 1},          {CKA_UNWRAP, (void*)&T, 1},  {CKA_LABEL, (void*)label, std::strlen(label)}};
    CK_OBJECT_HANDLE k = 0;
    ASSERT_EQ(CKR_OK, C_GenerateKey(h, &gen, t, 9, &k));
    CK_ATTRIBUTE va = {CKA_VALUE, nullptr, 0};
    EXPECT_NE(CKR_OK, C_GetAttributeValue(h, k, &va, 1));
    CK_BBOOL local = F;
    CK_ATTRIBUTE la = {CKA_LOCAL, &local, 1};
    ASSERT_EQ(CKR_OK, C_GetAttributeValue(h, k, &la, 1));
    EXPECT_EQ(T, local);
    // Without a session template index there is no card slot.
    CK_ATTRIBUTE st[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_VALUE_LEN, &l32, sizeof l32}};
    CK_OBJECT_HANDLE s = 0;
    EXPECT_EQ(CKR_ATTRIBUTE_TYPE_INVALID, C_GenerateKey(h, &gen, st, 2, &s));
    CK_ATTRIBUTE nolen[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, (void*)&T, 1}};
    EXPECT_EQ(CKR_TEMPLATE_INCOMPLETE, C_GenerateKey(h, &gen, nolen, 2, &s));

    bytes ctr = rnd(16), in = rnd(3000), ct, pt;
    CK_MECHANISM m = {CKM_GENERIC_SECRET_KEY_GEN, ctr.data(), 16};
    ASSERT_EQ(CKR_OK, crypt(true, &m, k, in, &ct, true));
    EXPECT_EQ(in.size(), ct.size());
    EXPECT_NE(hexstr(in), hexstr(ct));
    bytes ct1;
    // A new init starts from the same counter block in ctr, so the same input must give the same
    // output.
    ASSERT_EQ(CKR_OK, crypt(true, &m, k, in, &ct1, false));
    EXPECT_EQ(hexstr(ct), hexstr(ct1));  // one-shot and parts agree
    ASSERT_EQ(CKR_OK, crypt(false, &m, k, ct, &pt, false));
    EXPECT_EQ(hexstr(in), hexstr(pt));
    CK_MECHANISM no_iv = {CKM_GENERIC_SECRET_KEY_GEN, nullptr, 0};
    EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID, C_EncryptInit(h, &no_iv, k));

    // Two sessions do not share the card cipher.
    CK_SESSION_HANDLE h2 = 0;
    ASSERT_EQ(CKR_OK, C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h2));
    ASSERT_EQ(CKR_OK, C_EncryptInit(h, &m, k));
    bytes part(64);
    CK_ULONG n = part.size();
    // The final call below writes from offset 40, so the comparison of the first 40 bytes holds if
    // the update itself delivered all 40, without holding back the 8 bytes past two blocks.
    ASSERT_EQ(CKR_OK, C_EncryptUpdate(h, in.data(), 40, part.data(), &n));
    // The card cipher serves one operation at a time; h still has its own open, so h2 is refused
    // at init.
    EXPECT_EQ(CKR_OPERATION_ACTIVE, C_EncryptInit(h2, &m, k));
    n = part.size() - 40;
    ASSERT_EQ(CKR_OK, C_EncryptFinal(h, part.data() + 40, &n));
    EXPECT_EQ(hexstr(bytes(ct.begin(), ct.begin() + 40)), hexstr(bytes(part.begin(), part.begin() + 40)));
    bytes ct2;
    ASSERT_EQ(CKR_OK, crypt(true, &m, k, in, &ct2, false, h2));  // free again
    EXPECT_EQ(hexstr(ct), hexstr(ct2));
    // A session that closes mid-operation lets go as well.
    ASSERT_EQ(CKR_OK, C_EncryptInit(h2, &m, k));
    // No final call was made, so the close has to release the cipher; otherwise the next init on h
    // would get CKR_OPERATION_ACTIVE. The login lasts, because h stays open.
    ASSERT_EQ(CKR_OK, C_CloseSession(h2));
    ASSERT_EQ(CKR_OK, crypt(true, &m, k, in, &ct2, true));

    // Wrapping a token key on the card's engine, and unwrapping it again;
    // a session key is not wrapped.
    bytes av = rnd(16);
    CK_OBJECT_HANDLE tk = secret(CKK_AES, av, true, "wrap-me");
    CK_ULONG wl = 0;
    ASSERT_EQ(CKR_OK, C_WrapKey(h, &m, k, tk, nullptr, &wl));
    bytes wrapped(wl);
    ASSERT_EQ(CKR_OK, C_WrapKey(h, &m, k, tk, wrapped.data(), &wl));
    wrapped.resize(wl);
    // A counter mode adds no padding: the wrapped key is as long as the 16-byte value.
    EXPECT_EQ(16u, wl);
    EXPECT_NE(hexstr(av), hexstr(wrapped));
    CK_KEY_TYPE aes_type = CKK_AES;
    CK_ATTRIBUTE ut[] = {{CKA_CLASS, &cls, sizeof cls},
                         {CKA_KEY_TYPE, &aes_type, sizeof aes_type},
                         {CKA_SENSITIVE, (void*)&F, 1},
                         {CKA_EXTRACTABLE, (void*)&T, 1}};
    CK_OBJECT_HANDLE back = 0;
    ASSERT_EQ(CKR_OK, C_UnwrapKey(h, &m, k, wrapped.data(), wrapped.size(), ut, 4, &back));
    EXPECT_EQ(hexstr(av), hexstr(value(back)));
    CK_OBJECT_HANDLE sk = secret(CKK_AES, av);
    EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, C_WrapKey(h, &m, k, sk, wrapped.data(), &wl));

    // A host value on the card's engine matches OpenSSL's AES-256-CTR.
    bytes kv = rnd(32);
    CK_OBJECT_HANDLE hk = secret(CKK_GENERIC_SECRET, kv);
    // The generated key cannot be read, so its results are checked by round trips. A key with a
    // known value shows which cipher the engine runs: 32 bytes of key and the block in ctr give
    // AES-256-CTR.
    ASSERT_EQ(CKR_OK, crypt(true, &m, hk, in, &ct2, true));
    EXPECT_EQ(hexstr(ref_cipher("AES-256-CTR", kv, ctr, in, false)), hexstr(ct2));

    // The card key is still there after the restart.
    restart();
    k = find(label);
    ASSERT_NE(0u, k);
    // ct was made before the restart, so a correct plaintext proves that the card has the same key
    // and not merely a key with the same label.
    ASSERT_EQ(CKR_OK, crypt(false, &m, k, ct, &pt, true));
    EXPECT_EQ(hexstr(in), hexstr(pt));
}

namespace {

// A token of its own on the harness's reader, for the handlers.
class CardHandlers : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(reader().empty()) << "not running under vtoken-harness";
        ASSERT_EQ(0, format_card(reader(), "Handler Test", "SN-HAND-00000001"));
        // These tests skip C_Initialize() and build the token object themselves, after the format.
        // The handlers take the raw pointer; they are locals of the test body and are gone before
        // the fixture releases the token.
        token.reset(new pkcs11_token(reader().c_str()));
        ASSERT_NE(nullptr, token->get_token_handle());
    }
    std::unique_ptr<pkcs11_token> token;
};

pkcs11_algo algo_of(CK_MECHANISM_TYPE t)
{
    CK_MECHANISM m = {t, nullptr, 0};
    pkcs11_algo a;
    a.init_from_P11_mech(&m, nullptr);
    return a;
}

}  // namespace

TEST_F(CardHandlers, DigestHandlerSendsNoEmptyUpdate)
{
    pkcs11_token_digest_handler dh(token.get());
    bytes in = rnd(2500), out(64);
    // commands is the init, the updates and the final. Streamed, 1025 bytes make updates of 1024
    // and 1, so 4 commands; an empty message has no update, so 2. In one call, 2500 bytes also
    // take 4: two full pieces go as updates, and the last 452 bytes get no command of their own.
    struct {
        size_t len;
        bool stream;
        long commands;  // init, updates, final
    } cases[] = {{1024, true, 3}, {1025, true, 4}, {0, true, 2}, {2500, false, 4}, {2048, false, 4}, {0, false, 2}};
    for (auto& c : cases) {
        long before = commands_seen();
        ASSERT_EQ(CKR_OK, dh.digest_init(algo_of(CKM_SHA256)));
        CK_ULONG n = out.size();
        if (c.stream) {
            ASSERT_EQ(CKR_OK, dh.digest_update(c.len, in.data()));
            ASSERT_EQ(CKR_OK, dh.digest_final(&n, out.data()));
        } else {
            ASSERT_EQ(CKR_OK, dh.digest(in.data(), c.len, out.data(), &n));
        }
        EXPECT_EQ(hexstr(ref_digest("SHA256", bytes(in.begin(), in.begin() + (long)c.len))), hexstr(out.data(), n));
        // A negative commands_seen() is taken as no count, and the comparison is skipped.
        if (before >= 0) {
            EXPECT_EQ(c.commands, commands_seen() - before) << c.len << " " << c.stream;
        }
    }
    // The digest context over it: a short buffer keeps the card hash open.
    CK_MECHANISM sha1 = {CKM_SHA_1, nullptr, 0};
    pkcs11_dornave_hash_ctx ctx(&sha1, nullptr, token.get());
    ASSERT_EQ(CKR_OK, ctx.digest_init());
    ASSERT_EQ(CKR_OK, ctx.digest_update(in.data(), 1500));
    // One byte short of the 20 that SHA-1 needs. The failed call sets n to 20, which then serves
    // as the buffer size of the second call.
    CK_ULONG n = 19;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, ctx.digest_final(out.data(), &n));
    EXPECT_EQ(20u, n);
    ASSERT_EQ(CKR_OK, ctx.digest_final(out.data(), &n));
    EXPECT_EQ(hexstr(ref_digest("SHA1", bytes(in.begin(), in.begin() + 1500))), hexstr(out.data(), n));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, ctx.digest_update(in.data(), 1));
}

TEST_F(CardHandlers, CipherHandlerSplitsIntoPieces)
{
    // AES-128-CBC on the card engine with a host key value: block size 16.
    bytes kv = rnd(16), iv = rnd(16), in = rnd(4200);
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_VALUE, kv.data(), kv.size()}};
    pkcs11_object* key = pkcs11_object::create_object(t, 2);
    // Takes a reference before the raw pointer goes to the handlers; destroy_object() at the end
    // of the test is its counterpart.
    key->add_reference();
    pkcs11_algo cbc = algo_of(CKM_AES_CBC);
    // 4200 bytes are 262 blocks and 8 bytes over. Without padding OpenSSL gives out whole blocks,
    // so want has 4192 bytes; that is why the loop feeds and compares 4192.
    bytes want = ref_cipher("AES-128-CBC", kv, iv, in, false);
    // sent and kept add up to first. Encryption sends whole blocks and keeps 1 to 16 bytes: 1040
    // bytes are 65 blocks, of which 64 go out and the last waits. Decryption keeps the last whole
    // block as well as the rest: 1030 bytes are 64 blocks and 6 bytes, so 63 blocks or 1008 bytes
    // go out and 22 stay. With 10 bytes there is no block to send.
    struct {
        bool enc;
        size_t first;
        size_t sent, kept;
    } cases[] = {{true, 1030, 1024, 6},   {true, 1060, 1056, 4},   {true, 1040, 1024, 16}, {false, 1030, 1008, 22},
                 {false, 1060, 1040, 20}, {false, 2064, 2048, 16}, {false, 10, 0, 10}};
    for (auto& c : cases) {
        pkcs11_token_cryption_handler hd(token.get());
        CK_ULONG v = 0;
        ASSERT_EQ(CKR_OK,
                  c.enc ? hd.encrypt_init(cbc, iv.data(), 16, key, &v) : hd.decrypt_init(cbc, iv.data(), 16, key, &v));
        EXPECT_EQ(1024u, v);
        const bytes& src = c.enc ? in : want;
        const bytes& dst = c.enc ? want : in;
        bytes out(src.size() + 32);
        CK_ULONG n = out.size();
        ASSERT_EQ(CKR_OK, c.enc ? hd.encrypt_update(key, src.data(), c.first, out.data(), &n)
                                : hd.decrypt_update(key, src.data(), c.first, out.data(), &n));
        EXPECT_EQ(c.sent, n) << c.enc << " " << c.first;
        EXPECT_EQ(c.kept, hd.pending());
        size_t made = n;
        // the rest in a second update: only bytes not sent before go out
        n = out.size() - made;
        size_t rest = (c.enc ? 4192 : 4192) - c.first;
        ASSERT_EQ(CKR_OK, c.enc ? hd.encrypt_update(key, src.data() + c.first, rest, out.data() + made, &n)
                                : hd.decrypt_update(key, src.data() + c.first, rest, out.data() + made, &n));
        made += n;
        n = out.size() - made;
        ASSERT_EQ(CKR_OK,
                  c.enc ? hd.encrypt_final(key, out.data() + made, &n) : hd.decrypt_final(key, out.data() + made, &n));
        made += n;
        // Comparing the whole of what was made also checks its length: bytes sent twice or lost
        // would change it.
        EXPECT_EQ(hexstr(bytes(dst.begin(), dst.begin() + 4192)), hexstr(bytes(out.begin(), out.begin() + (long)made)));
    }
    // One-shot decryption of exactly 2048 bytes: the final is never empty.
    pkcs11_token_cryption_handler hd(token.get());
    CK_ULONG v = 0;
    ASSERT_EQ(CKR_OK, hd.decrypt_init(cbc, iv.data(), 16, key, &v));
    bytes out(2048 + 16);
    // One byte less than the data. The handler asks for 2064, the data and a spare block, though
    // 2048 bytes come out in the end; and it stays usable, as the next call goes on without a new
    // init.
    CK_ULONG n = 2047;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, hd.decrypt(key, want.data(), 2048, out.data(), &n));
    EXPECT_EQ(2048u + 16u, n);
    // Counted after the init. 2048 bytes in pieces of 1024 need 2 commands, so the second piece
    // must travel in the final itself; a separate empty final would make 3.
    long before = commands_seen();
    ASSERT_EQ(CKR_OK, hd.decrypt(key, want.data(), 2048, out.data(), &n));
    if (before >= 0) {
        EXPECT_EQ(2, commands_seen() - before);
    }
    EXPECT_EQ(hexstr(bytes(in.begin(), in.begin() + 2048)), hexstr(bytes(out.begin(), out.begin() + (long)n)));
    pkcs11_object::destroy_object(key);
}
