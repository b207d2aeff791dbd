// The card commands that one call sends, counted with the simulator's
// trace: every call sends only what it needs (the application folder's
// selection at the start of a call, the proofs a login needs), and what a
// call has read it does not read again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/ecdsa.h>

#include "base/vq_pkcs11.h"
#include "cert_parse_ossl.h"
#include "client.h"
#include "token_test_card.h"

using namespace token_test;
using bytes = std::vector<unsigned char>;

namespace {

CK_UTF8CHAR_PTR pin(const char* p) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(p)); }

std::string control(const std::string& line)
{
    std::string answer;
    EXPECT_TRUE(vtoken::control_command(line, answer)) << line << ": " << answer;
    return answer;
}

// The commands the card ran since the last "trace clear", and clears the list.
std::vector<std::string> take_trace()
{
    std::string a = control("trace");
    control("trace clear");
    std::vector<std::string> out;
    std::istringstream in(a.size() > 2 ? a.substr(3) : "");
    for (std::string item; in >> item;)
        out.push_back(item);
    return out;
}

std::string show(const std::vector<std::string>& t)
{
    std::string s;
    for (const std::string& x : t)
        s += (s.empty() ? "" : " ") + x;
    return s;
}

size_t count_of(const std::vector<std::string>& t, const std::string& prefix)
{
    return (size_t)std::count_if(t.begin(), t.end(),
                                 [&](const std::string& x) { return x.compare(0, prefix.size(), prefix) == 0; });
}

// A selection sent twice in one call with nothing in between that could
// have moved it (reads, data objects, PIN commands).
bool repeats_a_selection(const std::vector<std::string>& t)
{
    static const char* keeps[] = {"80.44", "80.47", "80.32", "80.05", "00.CA", "00.20", "00.84"};
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i].compare(0, 5, "00.A4") != 0)
            continue;
        for (size_t j = i + 1; j < t.size(); ++j) {
            if (t[j] == t[i])
                return true;
            bool keeps_it = false;
            for (const char* k : keeps)
                keeps_it = keeps_it || t[j] == k;
            if (!keeps_it)
                break;
        }
    }
    return false;
}

// Ceilings of the calls that change key containers, against the aims of 12
// (key pair), 8 and 7 (certificate in and out) and 15 (a client's
// signature). A call that changes containers reads the freshness counters
// first and bumps them at once (a selection of the root folder, the read
// and the write; unchanged, the container map and records are what this
// program last knew), then selects the application folder. After that: a
// key pair's two key files, the generation, its public key, its record and
// its map entry; a certificate's file (made and written), its record and,
// for a new container, the map entry; a certificate's destroy asks the
// card's login state first and removes its file, its record and (for a
// container left empty) the map entry; it stays one above its aim, since
// the login check and the cleared record are the card application's rule.
// A client's signature loads the key objects, and its signature reads the
// public key that checks the card's signature; it selects the application
// folder in each call that works in it (token information, login, search,
// signature).
const size_t kKeyPairBudget = 10;
const size_t kCertCreateBudget = 8;
const size_t kCertDestroyBudget = 8;
const size_t kCertJoinBudget = 7;
const size_t kClientSignBudget = 20;

class CardBudget : public ::testing::Test {
public:
    void SetUp() override
    {
        ASSERT_FALSE(reader().empty()) << "not running under vtoken-harness";
        ASSERT_EQ(0, format_card(reader(), "Budget Test", "SN-BUDGET-000001"));
        ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
        CK_ULONG n = 0;
        ASSERT_EQ(CKR_OK, C_GetSlotList(CK_TRUE, nullptr, &n));
        ASSERT_EQ(1u, n);
        take_trace();
    }
    void TearDown() override
    {
        control("fault clear");
        EXPECT_EQ(CKR_OK, C_Finalize(nullptr));
    }
    static CK_SESSION_HANDLE open()
    {
        CK_SESSION_HANDLE h = 0;
        EXPECT_EQ(CKR_OK, C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h));
        return h;
    }
    static void login(CK_SESSION_HANDLE h) { ASSERT_EQ(CKR_OK, C_Login(h, CKU_USER, pin(kUserPin), strlen(kUserPin))); }
    // Checks one call's commands against its budget.
    static void within(const char* call, const std::vector<std::string>& t, size_t budget)
    {
        EXPECT_LE(t.size(), budget) << call << ": " << show(t);
        EXPECT_FALSE(repeats_a_selection(t)) << call << ": " << show(t);
        if (getenv("VQ_BUDGET_VERBOSE"))
            printf("%-28s %2zu  %s\n", call, t.size(), show(t).c_str());
    }
};

TEST_F(CardBudget, TokenInformation)
{
    CK_TOKEN_INFO ti;
    ASSERT_EQ(CKR_OK, C_GetTokenInfo(0, &ti));
    within("first C_GetTokenInfo", take_trace(), 6);
    EXPECT_EQ(std::string("Budget Test").append(21, ' '), std::string((const char*)ti.label, 32));
    EXPECT_EQ(std::string("SN-BUDGET-000001"), std::string((const char*)ti.serialNumber, 16));
    EXPECT_TRUE(ti.flags & CKF_TOKEN_INITIALIZED);
    EXPECT_TRUE(ti.flags & CKF_USER_PIN_INITIALIZED);
    EXPECT_FALSE(ti.flags & (CKF_USER_PIN_COUNT_LOW | CKF_SO_PIN_COUNT_LOW));
    CK_TOKEN_INFO again;
    ASSERT_EQ(CKR_OK, C_GetTokenInfo(0, &again));
    within("repeated C_GetTokenInfo", take_trace(), 2);
    EXPECT_EQ(0, memcmp(&ti, &again, sizeof ti));
}

// What another application changes between two calls still shows: a wrong
// user PIN that it sent, a label that it wrote.
TEST_F(CardBudget, TokenInformationFollowsOtherApplications)
{
    CK_TOKEN_INFO ti;
    ASSERT_EQ(CKR_OK, C_GetTokenInfo(0, &ti));
    EXPECT_FALSE(ti.flags & CKF_USER_PIN_COUNT_LOW);
    // The other application: a second module instance is not at hand in one
    // process, so this one's login with a wrong PIN stands in for it, after
    // which the card alone knows the count.
    CK_SESSION_HANDLE h = open();
    EXPECT_EQ(CKR_PIN_INCORRECT, C_Login(h, CKU_USER, pin("wrong-pin-0000"), 14));
    ASSERT_EQ(CKR_OK, C_GetTokenInfo(0, &ti));
    EXPECT_TRUE(ti.flags & CKF_USER_PIN_COUNT_LOW);
    login(h);
    ASSERT_EQ(CKR_OK, C_GetTokenInfo(0, &ti));
    EXPECT_FALSE(ti.flags & CKF_USER_PIN_COUNT_LOW);
    EXPECT_EQ(CKR_OK, C_Logout(h));
}

TEST_F(CardBudget, LoginAndLogout)
{
    CK_SESSION_HANDLE h = open();
    take_trace();
    login(h);
    within("C_Login", take_trace(), 3);
    ASSERT_EQ(CKR_OK, C_Logout(h));
    within("C_Logout", take_trace(), 2);
    login(h);
    within("C_Login after C_Logout", take_trace(), 3);
    ASSERT_EQ(CKR_OK, C_Logout(h));
    take_trace();
    // A wrong PIN still reports the count that the card keeps.
    EXPECT_EQ(CKR_PIN_INCORRECT, C_Login(h, CKU_USER, pin("wrong-pin-0000"), 14));
    take_trace();
    login(h);
    within("C_Login after a wrong PIN", take_trace(), 3);
    ASSERT_EQ(CKR_OK, C_Logout(h));
}

TEST_F(CardBudget, RandomBytes)
{
    CK_SESSION_HANDLE h = open();
    take_trace();
    CK_BYTE a[32] = {0}, b[32] = {0};
    ASSERT_EQ(CKR_OK, C_GenerateRandom(h, a, sizeof a));
    within("C_GenerateRandom(32)", take_trace(), 3);
    ASSERT_EQ(CKR_OK, C_GenerateRandom(h, b, sizeof b));
    EXPECT_NE(0, memcmp(a, b, sizeof a));
}

// Without a login the card refuses a write of the counters: a change of a
// public data object tries it once (one selection of the root folder for
// it). The counters were never counted here, so each call reads the index
// again.
TEST_F(CardBudget, PublicDataObjectWithoutALogin)
{
    auto roots = [](const std::vector<std::string>& t) {
        return (size_t)std::count(t.begin(), t.end(), std::string("00.A4.0800.3F002000"));
    };
    CK_SESSION_HANDLE h = open();
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_BYTE value[] = {1, 2, 3, 4};
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_TOKEN, &yes, 1},
                        {CKA_PRIVATE, &no, 1},
                        {CKA_LABEL, (void*)"Budget Data", 11},
                        {CKA_VALUE, value, sizeof value}};
    CK_OBJECT_HANDLE o = 0;
    take_trace();
    ASSERT_EQ(CKR_OK, C_CreateObject(h, t, 5, &o));
    std::vector<std::string> trace = take_trace();
    within("public C_CreateObject", trace, 14);
    EXPECT_EQ(1u, roots(trace)) << show(trace);
    CK_ATTRIBUTE l = {CKA_LABEL, (void*)"Budget Data 2", 13};
    ASSERT_EQ(CKR_OK, C_SetAttributeValue(h, o, &l, 1));
    trace = take_trace();
    within("public C_SetAttributeValue", trace, 10);
    EXPECT_EQ(2u, roots(trace)) << show(trace);
    ASSERT_EQ(CKR_OK, C_DestroyObject(h, o));
    trace = take_trace();
    within("public C_DestroyObject", trace, 11);
    EXPECT_EQ(2u, roots(trace)) << show(trace);
    // Gone for a program that starts now.
    ASSERT_EQ(CKR_OK, C_Finalize(nullptr));
    ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
    h = open();
    CK_ULONG found = 1;
    ASSERT_EQ(CKR_OK, C_FindObjectsInit(h, t, 1));
    ASSERT_EQ(CKR_OK, C_FindObjects(h, &o, 1, &found));
    ASSERT_EQ(CKR_OK, C_FindObjectsFinal(h));
    EXPECT_EQ(0u, found);
}

struct KeyCase {
    const char* name;
    CK_KEY_TYPE type;
};

TEST_F(CardBudget, KeyPairCertificateAndSignature)
{
    CK_SESSION_HANDLE h = open();
    login(h);
    CK_BBOOL yes = CK_TRUE;
    CK_ULONG bits = 2048;
    CK_BYTE exp[] = {1, 0, 1};
    CK_BYTE p256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    // The first pair of a token also makes its container record file.
    const KeyCase cases[] = {{"first", CKK_RSA}, {"RSA-2048", CKK_RSA}, {"P-256", CKK_EC}};
    int n = 0;
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string id = "budget-" + std::to_string(n++);
        CK_MECHANISM m = {c.type == CKK_RSA ? CKM_RSA_PKCS_KEY_PAIR_GEN : CKM_EC_KEY_PAIR_GEN, nullptr, 0};
        std::vector<CK_ATTRIBUTE> pub = {{CKA_TOKEN, &yes, 1}, {CKA_ID, (void*)id.data(), id.size()}};
        if (c.type == CKK_RSA) {
            pub.push_back({CKA_MODULUS_BITS, &bits, sizeof bits});
            pub.push_back({CKA_PUBLIC_EXPONENT, exp, sizeof exp});
        } else {
            pub.push_back({CKA_EC_PARAMS, p256, sizeof p256});
        }
        CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &yes, 1},
                               {CKA_ID, (void*)id.data(), id.size()},
                               {CKA_SIGN, &yes, 1},
                               {CKA_PRIVATE, &yes, 1}};
        CK_OBJECT_HANDLE hp = 0, hv = 0;
        take_trace();
        ASSERT_EQ(CKR_OK, C_GenerateKeyPair(h, &m, pub.data(), pub.size(), priv, 4, &hp, &hv));
        std::vector<std::string> t = take_trace();
        if (n > 1)
            within((std::string("C_GenerateKeyPair ") + c.name).c_str(), t, kKeyPairBudget);

        // A signature with the new key, checked below by its public key.
        CK_MECHANISM sm = {c.type == CKK_RSA ? CKM_SHA256_RSA_PKCS : CKM_ECDSA_SHA256, nullptr, 0};
        CK_BYTE msg[] = "budget message";
        CK_BYTE sig[512];
        CK_ULONG sl = sizeof sig;
        ASSERT_EQ(CKR_OK, C_SignInit(h, &sm, hv));
        ASSERT_EQ(CKR_OK, C_Sign(h, msg, sizeof msg - 1, sig, &sl));
        within((std::string("C_SignInit, C_Sign ") + c.name).c_str(), take_trace(), 4);
    }

    // A certificate of its own container, then gone again.
    ossl::pkey_ptr key = ossl::rsa_key(2048);
    ossl::cert_spec spec;
    spec.subject = {{"CN", "Budget"}};
    spec.issuer = spec.subject;
    ossl::x509_ptr x = ossl::make_cert(spec, key.get(), key.get());
    bytes der = ossl::der_cert(x.get()), subject = ossl::der_name(X509_get_subject_name(x.get()));
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    const char cid[] = "budget-cert";
    CK_ATTRIBUTE ct[] = {{CKA_CLASS, &cls, sizeof cls},
                         {CKA_TOKEN, &yes, 1},
                         {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
                         {CKA_LABEL, (void*)"Budget Cert", 11},
                         {CKA_ID, (void*)cid, sizeof cid - 1},
                         {CKA_SUBJECT, subject.data(), subject.size()},
                         {CKA_VALUE, der.data(), der.size()}};
    CK_OBJECT_HANDLE cert = 0;
    take_trace();
    ASSERT_EQ(CKR_OK, C_CreateObject(h, ct, 7, &cert));
    within("certificate C_CreateObject", take_trace(), kCertCreateBudget);
    ASSERT_EQ(CKR_OK, C_DestroyObject(h, cert));
    std::vector<std::string> t = take_trace();
    within("certificate C_DestroyObject", t, kCertDestroyBudget);
    // The container's certificate file; its key files were never made.
    EXPECT_LE(count_of(t, "80.43"), 1u) << show(t);

    // A certificate into the container of the RSA-2048 pair, then gone
    // again: the pair stays and still signs.
    const char pid[] = "budget-1";
    ct[4] = {CKA_ID, (void*)pid, sizeof pid - 1};
    take_trace();
    ASSERT_EQ(CKR_OK, C_CreateObject(h, ct, 7, &cert));
    within("certificate C_CreateObject into a pair's container", take_trace(), kCertJoinBudget);
    ASSERT_EQ(CKR_OK, C_DestroyObject(h, cert));
    t = take_trace();
    within("certificate C_DestroyObject from a pair's container", t, kCertJoinBudget);
    EXPECT_EQ(1u, count_of(t, "80.43")) << show(t);
    CK_OBJECT_CLASS pc = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE find[] = {{CKA_CLASS, &pc, sizeof pc}, {CKA_ID, (void*)pid, sizeof pid - 1}};
    CK_OBJECT_HANDLE pair = 0;
    CK_ULONG got = 0;
    ASSERT_EQ(CKR_OK, C_FindObjectsInit(h, find, 2));
    ASSERT_EQ(CKR_OK, C_FindObjects(h, &pair, 1, &got));
    ASSERT_EQ(CKR_OK, C_FindObjectsFinal(h));
    ASSERT_EQ(1u, got);
    CK_MECHANISM sm = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_BYTE msg[] = "budget message", sig[256];
    CK_ULONG sl = sizeof sig;
    ASSERT_EQ(CKR_OK, C_SignInit(h, &sm, pair));
    ASSERT_EQ(CKR_OK, C_Sign(h, msg, sizeof msg - 1, sig, &sl));
    EXPECT_EQ(256u, sl);
    EXPECT_EQ(CKR_OK, C_Logout(h));
}

// An OpenSSL public key of the values the module reports.
ossl::pkey_ptr public_key(CK_KEY_TYPE type, const bytes& a, const bytes& b)
{
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    if (type == CKK_RSA) {
        n = BN_bin2bn(a.data(), (int)a.size(), nullptr);
        e = BN_bin2bn(b.data(), (int)b.size(), nullptr);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
    } else {
        // CKA_EC_POINT: the DER OCTET STRING around the uncompressed point.
        size_t hdr = b.size() > 1 && b[1] == 0x81 ? 3 : 2;
        OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
        if (b.size() > hdr)
            OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, b.data() + hdr, b.size() - hdr);
    }
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type == CKK_RSA ? "RSA" : "EC", nullptr);
    EVP_PKEY* k = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx) != 1 || EVP_PKEY_fromdata(ctx, &k, EVP_PKEY_PUBLIC_KEY, params) != 1)
        k = nullptr;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(n);
    BN_free(e);
    return ossl::pkey_ptr(k);
}

// A raw ECDSA signature (r || s) as the DER that OpenSSL verifies.
bytes ecdsa_der(const CK_BYTE* sig, CK_ULONG len)
{
    ECDSA_SIG* s = ECDSA_SIG_new();
    ECDSA_SIG_set0(s, BN_bin2bn(sig, (int)len / 2, nullptr), BN_bin2bn(sig + len / 2, (int)len / 2, nullptr));
    unsigned char* der = nullptr;
    int n = i2d_ECDSA_SIG(s, &der);
    bytes out(der, der + (n > 0 ? n : 0));
    OPENSSL_free(der);
    ECDSA_SIG_free(s);
    return out;
}

bool verifies(EVP_PKEY* key, const bytes& sig, const CK_BYTE* msg, size_t len)
{
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    bool ok = key && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestVerify(md, sig.data(), sig.size(), msg, len) == 1;
    EVP_MD_CTX_free(md);
    return ok;
}

// What a client asks of a key before it signs (its type, size, whether each
// use needs the PIN) the module holds from the key's container record and
// answers without the card; the public values are read once and then stay,
// for the values asked for and for the signature's check alike.
TEST_F(CardBudget, KeyAttributesInAFreshProcess)
{
    CK_BBOOL yes = CK_TRUE;
    CK_ULONG bits = 2048;
    CK_BYTE exp[] = {1, 0, 1};
    CK_BYTE p256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    const KeyCase cases[] = {{"RSA-2048", CKK_RSA}, {"P-256", CKK_EC}};
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        CK_SESSION_HANDLE h = open();
        login(h);
        CK_BYTE id[] = {(CK_BYTE)(c.type == CKK_RSA ? 0x21 : 0x22)};
        CK_MECHANISM gen = {c.type == CKK_RSA ? CKM_RSA_PKCS_KEY_PAIR_GEN : CKM_EC_KEY_PAIR_GEN, nullptr, 0};
        std::vector<CK_ATTRIBUTE> pub = {{CKA_TOKEN, &yes, 1}, {CKA_ID, id, 1}};
        if (c.type == CKK_RSA) {
            pub.push_back({CKA_MODULUS_BITS, &bits, sizeof bits});
            pub.push_back({CKA_PUBLIC_EXPONENT, exp, sizeof exp});
        } else {
            pub.push_back({CKA_EC_PARAMS, p256, sizeof p256});
        }
        CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &yes, 1}, {CKA_ID, id, 1}, {CKA_SIGN, &yes, 1}, {CKA_PRIVATE, &yes, 1}};
        CK_OBJECT_HANDLE hp = 0, hv = 0;
        ASSERT_EQ(CKR_OK, C_GenerateKeyPair(h, &gen, pub.data(), pub.size(), priv, 4, &hp, &hv));
        // A fresh process: nothing of the key is known but what a search loads.
        ASSERT_EQ(CKR_OK, C_Finalize(nullptr));
        ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
        CK_ULONG n = 0;
        ASSERT_EQ(CKR_OK, C_GetSlotList(CK_TRUE, nullptr, &n));
        h = open();
        login(h);
        CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
        CK_ATTRIBUTE find[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, id, 1}};
        CK_OBJECT_HANDLE key = 0;
        CK_ULONG got = 0;
        ASSERT_EQ(CKR_OK, C_FindObjectsInit(h, find, 2));
        ASSERT_EQ(CKR_OK, C_FindObjects(h, &key, 1, &got));
        ASSERT_EQ(CKR_OK, C_FindObjectsFinal(h));
        ASSERT_EQ(1u, got);
        take_trace();

        CK_KEY_TYPE kt = 0;
        CK_BBOOL always = CK_TRUE, sign = CK_FALSE;
        CK_ULONG size = 0;
        CK_BYTE params[32];
        CK_ATTRIBUTE held[] = {{CKA_KEY_TYPE, &kt, sizeof kt},
                               {CKA_ALWAYS_AUTHENTICATE, &always, 1},
                               {CKA_SIGN, &sign, 1},
                               {c.type == CKK_RSA ? CKA_MODULUS_BITS : CKA_EC_PARAMS,
                                c.type == CKK_RSA ? (void*)&size : (void*)params,
                                c.type == CKK_RSA ? sizeof size : sizeof params}};
        ASSERT_EQ(CKR_OK, C_GetAttributeValue(h, key, held, 4));
        std::vector<std::string> t = take_trace();
        EXPECT_TRUE(t.empty()) << show(t);
        EXPECT_EQ(c.type, kt);
        EXPECT_EQ(CK_FALSE, always);
        EXPECT_EQ(CK_TRUE, sign);
        if (c.type == CKK_RSA)
            EXPECT_EQ(2048u, size);
        else
            EXPECT_EQ(bytes(p256, p256 + sizeof p256), bytes(params, params + held[3].ulValueLen));

        // The public values: read from the card once, then held.
        CK_BYTE a[512], b[512];
        CK_ATTRIBUTE values[] = {{c.type == CKK_RSA ? CKA_MODULUS : CKA_EC_POINT, a, sizeof a},
                                 {c.type == CKK_RSA ? CKA_PUBLIC_EXPONENT : CKA_EC_POINT, b, sizeof b}};
        ASSERT_EQ(CKR_OK, C_GetAttributeValue(h, key, values, 2));
        within("C_GetAttributeValue (public values)", take_trace(), 2);
        ASSERT_EQ(CKR_OK, C_GetAttributeValue(h, key, values, 2));
        t = take_trace();
        EXPECT_TRUE(t.empty()) << show(t);
        bytes first(a, a + values[0].ulValueLen), second(b, b + values[1].ulValueLen);

        CK_MECHANISM m = {c.type == CKK_RSA ? CKM_SHA256_RSA_PKCS : CKM_ECDSA_SHA256, nullptr, 0};
        CK_BYTE msg[] = "attributes held", sig[256];
        CK_ULONG sl = sizeof sig;
        ASSERT_EQ(CKR_OK, C_SignInit(h, &m, key));
        ASSERT_EQ(CKR_OK, C_Sign(h, msg, sizeof msg - 1, sig, &sl));
        t = take_trace();
        within("C_SignInit, C_Sign", t, 2);
        EXPECT_EQ(0u, count_of(t, "80.84")) << show(t);
        ossl::pkey_ptr pk = public_key(c.type, first, second);
        ASSERT_TRUE(pk);
        bytes s = c.type == CKK_RSA ? bytes(sig, sig + sl) : ecdsa_der(sig, sl);
        EXPECT_TRUE(verifies(pk.get(), s, msg, sizeof msg - 1));
        EXPECT_EQ(CKR_OK, C_CloseSession(h));
    }
}

// The calls that pkcs11-tool --login --sign makes, from a fresh
// C_Initialize to C_Finalize, against a key pair made before.
TEST_F(CardBudget, SignatureOfAClient)
{
    CK_SESSION_HANDLE h = open();
    login(h);
    CK_BBOOL yes = CK_TRUE;
    CK_ULONG bits = 2048;
    CK_BYTE exp[] = {1, 0, 1}, id[] = {0x01};
    CK_MECHANISM gen = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &yes, 1},
                          {CKA_ID, id, 1},
                          {CKA_MODULUS_BITS, &bits, sizeof bits},
                          {CKA_PUBLIC_EXPONENT, exp, sizeof exp}};
    CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &yes, 1}, {CKA_ID, id, 1}, {CKA_SIGN, &yes, 1}, {CKA_PRIVATE, &yes, 1}};
    CK_OBJECT_HANDLE hp = 0, hv = 0;
    ASSERT_EQ(CKR_OK, C_GenerateKeyPair(h, &gen, pub, 4, priv, 4, &hp, &hv));
    ASSERT_EQ(CKR_OK, C_Finalize(nullptr));
    take_trace();

    std::vector<std::string> all;
    auto step = [&](const char* call, CK_RV rv) {
        std::vector<std::string> t = take_trace();
        if (getenv("VQ_BUDGET_VERBOSE"))
            printf("  %-22s %2zu  %s\n", call, t.size(), show(t).c_str());
        all.insert(all.end(), t.begin(), t.end());
        EXPECT_EQ(CKR_OK, rv) << call;
    };
    step("C_Initialize", C_Initialize(nullptr));
    CK_SLOT_ID slots[4];
    CK_ULONG n = 4;
    step("C_GetSlotList", C_GetSlotList(CK_TRUE, slots, &n));
    step("C_GetSlotList", C_GetSlotList(CK_TRUE, slots, &n));
    CK_SLOT_INFO si;
    step("C_GetSlotInfo", C_GetSlotInfo(0, &si));
    CK_TOKEN_INFO ti;
    step("C_GetTokenInfo", C_GetTokenInfo(0, &ti));
    step("C_OpenSession", C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h));
    step("C_GetTokenInfo", C_GetTokenInfo(0, &ti));
    step("C_Login", C_Login(h, CKU_USER, pin(kUserPin), strlen(kUserPin)));
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE find[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, id, 1}};
    step("C_FindObjectsInit", C_FindObjectsInit(h, find, 2));
    CK_OBJECT_HANDLE key = 0;
    CK_ULONG got = 0;
    step("C_FindObjects", C_FindObjects(h, &key, 1, &got));
    EXPECT_EQ(1u, got);
    step("C_FindObjectsFinal", C_FindObjectsFinal(h));
    CK_MECHANISM m = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    step("C_SignInit", C_SignInit(h, &m, key));
    CK_BBOOL always = CK_TRUE;
    CK_ATTRIBUTE aa = {CKA_ALWAYS_AUTHENTICATE, &always, 1};
    step("C_GetAttributeValue", C_GetAttributeValue(h, key, &aa, 1));
    CK_BYTE msg[] = "message", sig[256];
    CK_ULONG sl = sizeof sig;
    step("C_Sign", C_Sign(h, msg, 7, sig, &sl));
    EXPECT_EQ(256u, sl);
    step("C_CloseSession", C_CloseSession(h));
    step("C_Finalize", C_Finalize(nullptr));
    EXPECT_LE(all.size(), kClientSignBudget) << show(all);
    if (getenv("VQ_BUDGET_VERBOSE"))
        printf("%-28s %2zu\n", "client signature in all", all.size());
    ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
}

}  // namespace
