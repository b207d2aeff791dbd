// Results and atomicity of the calls that make objects, through the exported
// functions against the virtual token: a full token, private objects without
// a login, generations cut off at every card command (card faults and a
// killed program), a certificate beside another of the same identifier, a
// cut-off format, another program's logout and the session handles across
// C_Finalize and C_Initialize. Keys are checked with OpenSSL.
#include <openssl/ecdsa.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <thread>

#include "p11_helpers.h"

extern "C" {
CK_RV M_GetExtFunctionList(M_EXT_FUNCTION_LIST**);
}

using namespace p11t;
using token_test::kSoPin;
using token_test::kUserPin;

namespace {

const Bytes kP256 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

std::string control(const std::string& line)
{
    std::string answer;
    EXPECT_TRUE(vtoken::control_command(line, answer)) << line << ": " << answer;
    return answer;
}

// Number of card commands in the simulator's trace since "trace clear".
size_t traced_commands()
{
    std::istringstream in(control("trace").substr(2));
    size_t n = 0;
    for (std::string item; in >> item;)
        ++n;
    return n;
}

struct Cert {
    Bytes der, subject;
};

// A self-signed certificate made by OpenSSL: DER and its subject.
Cert make_certificate(const std::string& cn)
{
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), (long)(std::hash<std::string>()(cn) & 0x7FFFFFFF));
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400L * 30);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, (const unsigned char*)cn.c_str(), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, key.get());
    X509_sign(x, key.get(), EVP_sha256());
    Cert out;
    int n = i2d_X509(x, nullptr);
    out.der.resize((size_t)n);
    unsigned char* p = out.der.data();
    i2d_X509(x, &p);
    n = i2d_X509_NAME(name, nullptr);
    out.subject.resize((size_t)n);
    p = out.subject.data();
    i2d_X509_NAME(name, &p);
    X509_free(x);
    return out;
}

class Atomic : public TokenTest {
protected:
    void SetUp() override
    {
        TokenTest::SetUp();
        ASSERT_EQ(CKR_OK, M_GetExtFunctionList(&ext));
    }
    void TearDown() override
    {
        control("fault clear");
        TokenTest::TearDown();
    }

    // A P-256 pair on the token with a private key; the identifier when given.
    CK_RV generate(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* priv, const Bytes& id = {})
    {
        CK_MECHANISM m = {CKM_EC_KEY_PAIR_GEN, nullptr, 0};
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE pt[] = {{CKA_TOKEN, &yes, 1},
                             {CKA_VERIFY, &yes, 1},
                             {CKA_EC_PARAMS, (void*)kP256.data(), (CK_ULONG)kP256.size()},
                             {CKA_ID, (void*)id.data(), (CK_ULONG)id.size()}};
        CK_ATTRIBUTE st[] = {{CKA_TOKEN, &yes, 1},
                             {CKA_PRIVATE, &yes, 1},
                             {CKA_SIGN, &yes, 1},
                             {CKA_ID, (void*)id.data(), (CK_ULONG)id.size()}};
        CK_ULONG n = id.empty() ? 3 : 4;
        return C_GenerateKeyPair(s, &m, pt, n, st, n, pub, priv);
    }

    // The key's signature, verified by OpenSSL with the point of its public key.
    void expect_signs(CK_OBJECT_HANDLE priv, CK_OBJECT_HANDLE pub, const std::string& what)
    {
        Bytes point = bare_point(attr(pub, CKA_EC_POINT));
        ASSERT_EQ(65u, point.size()) << what;
        CK_MECHANISM m = {CKM_ECDSA, nullptr, 0};
        Bytes value = random_bytes(32), sig;
        ASSERT_EQ(CKR_OK, sign(&m, priv, value, sig)) << what;
        EXPECT_TRUE(ossl_verify(point, value, sig)) << what;
    }

    std::vector<CK_OBJECT_HANDLE> all_of(CK_OBJECT_CLASS cls) { return find(cls, {}); }

    // The names of the token's key containers.
    std::vector<std::string> containers()
    {
        char names[4096];
        CK_ULONG len = sizeof names;
        EXPECT_EQ(CKR_OK, ext->M_EnumContainer(session, names, &len));
        std::vector<std::string> out;
        for (CK_ULONG at = 0; at < len && names[at];) {
            out.emplace_back(names + at);
            at += out.back().size() + 1;
        }
        return out;
    }

    // What the token lists after an interrupted generation, in a module
    // started again: a whole working pair or no key at all. Everything is
    // then destroyed through PKCS#11 and no container stays behind.
    void audit(const std::string& what)
    {
        auto privs = all_of(CKO_PRIVATE_KEY);
        auto pubs = all_of(CKO_PUBLIC_KEY);
        EXPECT_EQ(privs.size(), pubs.size()) << what;
        EXPECT_LE(privs.size(), 1u) << what;
        if (privs.size() == 1 && pubs.size() == 1) {
            CK_KEY_TYPE kt = CKK_EC;
            EXPECT_EQ(Bytes((unsigned char*)&kt, (unsigned char*)&kt + sizeof kt), attr(privs[0], CKA_KEY_TYPE))
                << what;
            expect_signs(privs[0], pubs[0], what);
        }
        for (CK_OBJECT_HANDLE h : privs)
            EXPECT_EQ(CKR_OK, C_DestroyObject(session, h)) << what;
        for (CK_OBJECT_HANDLE h : pubs) {
            CK_RV rv = C_DestroyObject(session, h);
            // The public half may have gone with its private key.
            EXPECT_TRUE(rv == CKR_OK || rv == CKR_OBJECT_HANDLE_INVALID) << what << ": " << rv;
        }
        EXPECT_TRUE(all_of(CKO_PRIVATE_KEY).empty()) << what;
        EXPECT_TRUE(all_of(CKO_PUBLIC_KEY).empty()) << what;
        EXPECT_TRUE(containers().empty()) << what;
    }

    // A fresh module on the card as it is now.
    void reinitialise()
    {
        C_Finalize(nullptr);
        control("fault clear");
        // The card may still be coming back from a dropped connection.
        for (int i = 0; i < 100; ++i) {
            ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
            CK_ULONG n = 0;
            if (C_GetSlotList(CK_TRUE, nullptr, &n) == CKR_OK && n == 1 &&
                C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) == CKR_OK &&
                C_Login(session, CKU_USER, pin(kUserPin), strlen(kUserPin)) == CKR_OK)
                return;
            C_Finalize(nullptr);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        FAIL() << "the token did not come back";
    }

    // Card commands of one generation.
    size_t generation_commands()
    {
        control("trace clear");
        CK_OBJECT_HANDLE pub = 0, priv = 0;
        EXPECT_EQ(CKR_OK, generate(session, &pub, &priv));
        size_t n = traced_commands();
        EXPECT_EQ(CKR_OK, C_DestroyObject(session, priv));
        C_DestroyObject(session, pub);
        EXPECT_TRUE(containers().empty());
        return n;
    }

    M_EXT_FUNCTION_LIST* ext = nullptr;
};

}  // namespace

// Every key container in use: the next pair is CKR_DEVICE_MEMORY, and so is a
// key pair import; the keys made before still sign; a destroyed pair frees a
// container for the next one.
TEST_F(Atomic, FullTokenGivesDeviceMemoryAndKeepsItsKeys)
{
    std::vector<std::pair<CK_OBJECT_HANDLE, CK_OBJECT_HANDLE>> pairs;
    CK_RV rv = CKR_OK;
    for (int i = 0; i < 12 && rv == CKR_OK; ++i) {
        CK_OBJECT_HANDLE pub = 0, priv = 0;
        rv = generate(session, &pub, &priv);
        if (rv == CKR_OK)
            pairs.emplace_back(pub, priv);
    }
    EXPECT_EQ(CKR_DEVICE_MEMORY, rv);
    ASSERT_EQ(8u, pairs.size());
    EXPECT_EQ(8u, containers().size());
    // An imported private key finds no container either.
    Pkey k(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    BIGNUM* d = nullptr;
    ASSERT_EQ(1, EVP_PKEY_get_bn_param(k.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d));
    Bytes value(32);
    BN_bn2binpad(d, value.data(), 32);
    BN_free(d);
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_KEY_TYPE kt = CKK_EC;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_KEY_TYPE, &kt, sizeof kt},
                        {CKA_TOKEN, &yes, 1},
                        {CKA_PRIVATE, &yes, 1},
                        {CKA_SIGN, &yes, 1},
                        {CKA_EC_PARAMS, (void*)kP256.data(), (CK_ULONG)kP256.size()},
                        {CKA_VALUE, value.data(), (CK_ULONG)value.size()}};
    CK_OBJECT_HANDLE imported = 0;
    EXPECT_EQ(CKR_DEVICE_MEMORY, C_CreateObject(session, t, 7, &imported));
    EXPECT_EQ(8u, all_of(CKO_PRIVATE_KEY).size());
    for (size_t i = 0; i < pairs.size(); ++i)
        expect_signs(pairs[i].second, pairs[i].first, "pair " + std::to_string(i));
    ASSERT_EQ(CKR_OK, C_DestroyObject(session, pairs[3].second));
    C_DestroyObject(session, pairs[3].first);
    EXPECT_EQ(7u, containers().size());
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(CKR_OK, generate(session, &pub, &priv));
    expect_signs(priv, pub, "pair made in the freed container");
    // The same after a restart of the module.
    restart();
    EXPECT_EQ(8u, all_of(CKO_PRIVATE_KEY).size());
    EXPECT_EQ(CKR_DEVICE_MEMORY, generate(session, &pub, &priv));
}

// A private key pair or private object asked for in a public session, read-only
// or read-write: CKR_USER_NOT_LOGGED_IN, and nothing is left on the card.
TEST_F(Atomic, PrivateObjectsWithoutLoginAreUserNotLoggedIn)
{
    ASSERT_EQ(CKR_OK, C_Logout(session));
    CK_BBOOL yes = CK_TRUE;
    CK_ULONG bits = 1024;
    struct Case {
        const char* what;
        CK_FLAGS flags;
        int call;  // 0 EC pair, 1 RSA pair, 2 data object, 3 AES key
    } cases[] = {
        {"EC pair, read-only", CKF_SERIAL_SESSION, 0},
        {"EC pair, read-write", CKF_SERIAL_SESSION | CKF_RW_SESSION, 0},
        {"RSA pair, read-only", CKF_SERIAL_SESSION, 1},
        {"RSA pair, read-write", CKF_SERIAL_SESSION | CKF_RW_SESSION, 1},
        {"private data object, read-only", CKF_SERIAL_SESSION, 2},
        {"private data object, read-write", CKF_SERIAL_SESSION | CKF_RW_SESSION, 2},
        {"private AES key, read-only", CKF_SERIAL_SESSION, 3},
        {"private AES key, read-write", CKF_SERIAL_SESSION | CKF_RW_SESSION, 3},
    };
    for (const Case& c : cases) {
        CK_SESSION_HANDLE s = 0;
        ASSERT_EQ(CKR_OK, C_OpenSession(0, c.flags, nullptr, nullptr, &s)) << c.what;
        CK_OBJECT_HANDLE a = 0, b = 0;
        CK_RV rv = CKR_OK;
        if (c.call == 0) {
            rv = generate(s, &a, &b);
        } else if (c.call == 1) {
            CK_MECHANISM m = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
            CK_ATTRIBUTE pt[] = {{CKA_TOKEN, &yes, 1}, {CKA_MODULUS_BITS, &bits, sizeof bits}};
            CK_ATTRIBUTE st[] = {{CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}, {CKA_SIGN, &yes, 1}};
            rv = C_GenerateKeyPair(s, &m, pt, 2, st, 3, &a, &b);
        } else if (c.call == 2) {
            CK_OBJECT_CLASS cls = CKO_DATA;
            CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                                {CKA_TOKEN, &yes, 1},
                                {CKA_PRIVATE, &yes, 1},
                                {CKA_VALUE, (void*)"secret", 6}};
            rv = C_CreateObject(s, t, 4, &a);
        } else {
            CK_MECHANISM m = {CKM_AES_KEY_GEN, nullptr, 0};
            CK_ULONG len = 32;
            CK_ATTRIBUTE t[] = {{CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}, {CKA_VALUE_LEN, &len, sizeof len}};
            rv = C_GenerateKey(s, &m, t, 3, &a);
        }
        EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, rv) << c.what;
        EXPECT_EQ(CKR_OK, C_CloseSession(s));
    }
    ASSERT_EQ(CKR_OK, C_Login(session, CKU_USER, pin(kUserPin), strlen(kUserPin)));
    EXPECT_TRUE(all_of(CKO_PRIVATE_KEY).empty());
    EXPECT_TRUE(all_of(CKO_PUBLIC_KEY).empty());
    EXPECT_TRUE(all_of(CKO_SECRET_KEY).empty());
    EXPECT_TRUE(all_of(CKO_DATA).empty());
    EXPECT_TRUE(containers().empty());
}

// A generation cut off at each of its card commands, by a status word, a
// dropped connection or the card leaving the reader: the token then lists a whole working pair or no key,
// in this module and in one started afresh, and leaves no container.
TEST_F(Atomic, InterruptedGenerationLeavesAWholePairOrNothing)
{
    size_t n = generation_commands();
    ASSERT_GT(n, 5u);
    for (std::string fault : {"sw 6F00", "drop", "card-out"}) {
        for (size_t i = 0; i < n; ++i) {
            std::string what = fault + " at command " + std::to_string(i) + " of " + std::to_string(n);
            bool out = fault == "card-out";
            // The card leaves the reader while it holds its answer to command i.
            ASSERT_TRUE(vtoken::control_ok(out ? "fault delay 300 after " + std::to_string(i)
                                               : "fault " + fault + " after " + std::to_string(i)))
                << what;
            std::thread remover;
            if (out)
                remover = std::thread([] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    vtoken::control_ok("card-out");
                });
            CK_OBJECT_HANDLE pub = 0, priv = 0;
            CK_RV rv = generate(session, &pub, &priv);
            if (out) {
                remover.join();
                control("card-in");
            }
            control("fault clear");
            if (rv == CKR_OK) {
                // A fault that the call absorbed: the pair it answered works
                // (after a dropped connection, once the token is back).
                if (fault == "sw 6F00")
                    expect_signs(priv, pub, what);
            } else {
                // Whatever this module still lists is whole or removable.
                CK_SESSION_HANDLE s = 0;
                if (C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) == CKR_OK) {
                    std::swap(s, session);
                    if (C_Login(session, CKU_USER, pin(kUserPin), strlen(kUserPin)) == CKR_OK ||
                        C_Login(session, CKU_USER, pin(kUserPin), strlen(kUserPin)) == CKR_USER_ALREADY_LOGGED_IN) {
                        for (CK_OBJECT_HANDLE h : all_of(CKO_PRIVATE_KEY)) {
                            auto pubs = all_of(CKO_PUBLIC_KEY);
                            ASSERT_EQ(1u, pubs.size()) << what;
                            expect_signs(h, pubs[0], what + " (same module)");
                        }
                    }
                    std::swap(s, session);
                }
            }
            reinitialise();
            audit(what);
        }
    }
}

namespace {

// An RSA-2048 key made by OpenSSL, as the two templates of an import carry it.
struct RsaImport {
    Pkey key;
    std::vector<Bytes> parts;  // n e d p q dp dq qi
    RsaImport() : key(EVP_RSA_gen(2048))
    {
        for (const char* name :
             {"n", "e", "d", "rsa-factor1", "rsa-factor2", "rsa-exponent1", "rsa-exponent2", "rsa-coefficient1"}) {
            BIGNUM* bn = nullptr;
            EXPECT_EQ(1, EVP_PKEY_get_bn_param(key.get(), name, &bn)) << name;
            Bytes b(BN_num_bytes(bn));
            BN_bn2bin(bn, b.data());
            BN_free(bn);
            parts.push_back(b);
        }
    }
    // Private key, then public key, as pkcs11-tool --write-object does.
    CK_RV import(CK_SESSION_HANDLE s, const Bytes& id)
    {
        CK_OBJECT_CLASS pri_class = CKO_PRIVATE_KEY, pub_class = CKO_PUBLIC_KEY;
        CK_KEY_TYPE kt = CKK_RSA;
        CK_BBOOL yes = CK_TRUE;
        auto a = [](CK_ATTRIBUTE_TYPE t, const Bytes& v) {
            return CK_ATTRIBUTE{t, (void*)v.data(), (CK_ULONG)v.size()};
        };
        CK_ATTRIBUTE pri[] = {{CKA_CLASS, &pri_class, sizeof pri_class},
                              {CKA_KEY_TYPE, &kt, sizeof kt},
                              {CKA_TOKEN, &yes, 1},
                              {CKA_PRIVATE, &yes, 1},
                              {CKA_SIGN, &yes, 1},
                              a(CKA_ID, id),
                              a(CKA_MODULUS, parts[0]),
                              a(CKA_PUBLIC_EXPONENT, parts[1]),
                              a(CKA_PRIVATE_EXPONENT, parts[2]),
                              a(CKA_PRIME_1, parts[3]),
                              a(CKA_PRIME_2, parts[4]),
                              a(CKA_EXPONENT_1, parts[5]),
                              a(CKA_EXPONENT_2, parts[6]),
                              a(CKA_COEFFICIENT, parts[7])};
        CK_ATTRIBUTE pub[] = {{CKA_CLASS, &pub_class, sizeof pub_class},
                              {CKA_KEY_TYPE, &kt, sizeof kt},
                              {CKA_TOKEN, &yes, 1},
                              {CKA_VERIFY, &yes, 1},
                              a(CKA_ID, id),
                              a(CKA_MODULUS, parts[0]),
                              a(CKA_PUBLIC_EXPONENT, parts[1])};
        CK_OBJECT_HANDLE h = 0;
        CK_RV rv = C_CreateObject(s, pri, sizeof pri / sizeof pri[0], &h);
        if (rv == CKR_OK)
            rv = C_CreateObject(s, pub, sizeof pub / sizeof pub[0], &h);
        return rv;
    }
    bool verifies(const Bytes& value, const Bytes& sig)
    {
        EVP_MD_CTX* c = EVP_MD_CTX_new();
        bool good = EVP_DigestVerifyInit(c, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
                    EVP_DigestVerify(c, sig.data(), sig.size(), value.data(), value.size()) == 1;
        EVP_MD_CTX_free(c);
        return good;
    }
};

}  // namespace

// A key-pair import cut off at each card command (an error status, a dropped
// connection, the card taken out) leaves the whole key, which signs, or no
// key; whatever is left is destroyed through PKCS#11 and frees its container.
TEST_F(Atomic, InterruptedImportLeavesAWholeKeyOrNothing)
{
    RsaImport k;
    const Bytes id = {'i', 'm', 'p'};
    control("trace clear");
    ASSERT_EQ(CKR_OK, k.import(session, id));
    size_t n = traced_commands();
    ASSERT_GT(n, 5u);
    for (CK_OBJECT_HANDLE h : all_of(CKO_PRIVATE_KEY))
        EXPECT_EQ(CKR_OK, C_DestroyObject(session, h));
    for (CK_OBJECT_HANDLE h : all_of(CKO_PUBLIC_KEY))
        C_DestroyObject(session, h);
    ASSERT_TRUE(containers().empty());
    for (std::string fault : {"sw 6F00", "drop", "card-out"}) {
        for (size_t i = 0; i < n; ++i) {
            std::string what = fault + " at command " + std::to_string(i) + " of " + std::to_string(n);
            bool out = fault == "card-out";
            ASSERT_TRUE(vtoken::control_ok(out ? "fault delay 300 after " + std::to_string(i)
                                               : "fault " + fault + " after " + std::to_string(i)))
                << what;
            std::thread remover;
            if (out)
                remover = std::thread([] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    vtoken::control_ok("card-out");
                });
            k.import(session, id);
            if (out) {
                remover.join();
                control("card-in");
            }
            control("fault clear");
            reinitialise();
            auto privs = all_of(CKO_PRIVATE_KEY);
            auto pubs = all_of(CKO_PUBLIC_KEY);
            EXPECT_LE(privs.size(), 1u) << what;
            EXPECT_LE(pubs.size(), 1u) << what;
            if (!privs.empty()) {
                EXPECT_EQ(1u, pubs.size()) << what;
                EXPECT_EQ(k.parts[0], attr(privs[0], CKA_MODULUS)) << what;
                CK_MECHANISM m = {CKM_SHA256_RSA_PKCS, nullptr, 0};
                Bytes value = random_bytes(40), sig;
                EXPECT_EQ(CKR_OK, sign(&m, privs[0], value, sig)) << what;
                EXPECT_TRUE(k.verifies(value, sig)) << what;
            }
            for (CK_OBJECT_HANDLE h : privs)
                EXPECT_EQ(CKR_OK, C_DestroyObject(session, h)) << what;
            for (CK_OBJECT_HANDLE h : pubs) {
                CK_RV rv = C_DestroyObject(session, h);
                EXPECT_TRUE(rv == CKR_OK || rv == CKR_OBJECT_HANDLE_INVALID) << what << ": " << rv;
            }
            EXPECT_TRUE(all_of(CKO_PRIVATE_KEY).empty()) << what;
            EXPECT_TRUE(all_of(CKO_PUBLIC_KEY).empty()) << what;
            EXPECT_TRUE(containers().empty()) << what;
        }
    }
}

// The program that generates is killed at each card command of the
// generation: the token lists a whole working pair or no key afterwards.
TEST_F(Atomic, GenerationOfAKilledProgramLeavesAWholePairOrNothing)
{
    size_t n = generation_commands();
    ASSERT_GT(n, 5u);
    C_Finalize(nullptr);
    for (size_t i = 0; i < n; ++i) {
        std::string what = "killed at command " + std::to_string(i) + " of " + std::to_string(n);
        int ready[2];
        ASSERT_EQ(0, pipe(ready));
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(ready[0]);
            CK_SESSION_HANDLE s = 0;
            if (C_Initialize(nullptr) != CKR_OK ||
                C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK ||
                C_Login(s, CKU_USER, pin(kUserPin), strlen(kUserPin)) != CKR_OK)
                _exit(2);
            // The card holds its answer to command i until the program is gone.
            if (!vtoken::control_ok("fault delay 1000 after " + std::to_string(i)))
                _exit(3);
            if (write(ready[1], "x", 1) != 1)
                _exit(4);
            CK_OBJECT_HANDLE pub = 0, priv = 0;
            generate(s, &pub, &priv);
            _exit(0);
        }
        close(ready[1]);
        char c = 0;
        ASSERT_EQ(1, read(ready[0], &c, 1)) << what;
        close(ready[0]);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        control("fault clear");
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        reinitialise();
        audit(what);
        C_Finalize(nullptr);
    }
    start();
}

// A certificate with the identifier of a container that holds another
// certificate is kept beside it, not in its place; destroying one leaves
// the other.
TEST_F(Atomic, CertificateWithAUsedIdentifierKeepsTheOldOne)
{
    Bytes id = {0xC0, 0xDE, 0x01};
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(CKR_OK, generate(session, &pub, &priv, id));
    Cert one = make_certificate("First Holder"), two = make_certificate("Second Holder");
    const Bytes& first = one.der;
    const Bytes& second = two.der;
    auto store = [&](const Cert& cert, const char* label) {
        CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
        CK_CERTIFICATE_TYPE ct = CKC_X_509;
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_CERTIFICATE_TYPE, &ct, sizeof ct},
                            {CKA_TOKEN, &yes, 1},
                            {CKA_ID, id.data(), (CK_ULONG)id.size()},
                            {CKA_LABEL, (void*)label, (CK_ULONG)strlen(label)},
                            {CKA_SUBJECT, (void*)cert.subject.data(), (CK_ULONG)cert.subject.size()},
                            {CKA_VALUE, (void*)cert.der.data(), (CK_ULONG)cert.der.size()}};
        CK_OBJECT_HANDLE h = 0;
        EXPECT_EQ(CKR_OK, C_CreateObject(session, t, 7, &h)) << label;
        return h;
    };
    CK_OBJECT_HANDLE a = store(one, "first");
    CK_OBJECT_HANDLE b = store(two, "second");
    EXPECT_NE(a, b);
    auto values = [&]() {
        std::set<Bytes> out;
        for (CK_OBJECT_HANDLE h : all_of(CKO_CERTIFICATE))
            out.insert(attr(h, CKA_VALUE));
        return out;
    };
    EXPECT_EQ((std::set<Bytes>{first, second}), values());
    restart();
    EXPECT_EQ((std::set<Bytes>{first, second}), values());
    // The pair still signs, and destroying one certificate leaves the other.
    auto privs = all_of(CKO_PRIVATE_KEY);
    auto pubs = all_of(CKO_PUBLIC_KEY);
    ASSERT_EQ(1u, privs.size());
    ASSERT_EQ(1u, pubs.size());
    expect_signs(privs[0], pubs[0], "pair of the certificates");
    for (CK_OBJECT_HANDLE h : all_of(CKO_CERTIFICATE)) {
        if (attr(h, CKA_VALUE) == first) {
            ASSERT_EQ(CKR_OK, C_DestroyObject(session, h));
        }
    }
    EXPECT_EQ((std::set<Bytes>{second}), values());
    restart();
    EXPECT_EQ((std::set<Bytes>{second}), values());
}

// A certificate of its own new container cut off at each card command of
// its store: a module started again lists the whole certificate in its
// container or neither, and a certificate stored next (shorter, at the
// place the cut-off one may have taken) reads back as stored.
TEST_F(Atomic, InterruptedCertificateLeavesItOrNothing)
{
    Cert cut = make_certificate(std::string(60, 'L')), next = make_certificate("S");
    ASSERT_GT(cut.der.size(), next.der.size());
    auto store = [&](const Cert& cert, const char* id) {
        CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
        CK_CERTIFICATE_TYPE ct = CKC_X_509;
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_CERTIFICATE_TYPE, &ct, sizeof ct},
                            {CKA_TOKEN, &yes, 1},
                            {CKA_ID, (void*)id, (CK_ULONG)strlen(id)},
                            {CKA_SUBJECT, (void*)cert.subject.data(), (CK_ULONG)cert.subject.size()},
                            {CKA_VALUE, (void*)cert.der.data(), (CK_ULONG)cert.der.size()}};
        CK_OBJECT_HANDLE h = 0;
        return C_CreateObject(session, t, 6, &h);
    };
    control("trace clear");
    ASSERT_EQ(CKR_OK, store(cut, "cut"));
    size_t n = traced_commands();
    ASSERT_GT(n, 4u);
    for (CK_OBJECT_HANDLE h : all_of(CKO_CERTIFICATE))
        ASSERT_EQ(CKR_OK, C_DestroyObject(session, h));
    ASSERT_TRUE(containers().empty());
    for (std::string fault : {"sw 6F00", "drop"}) {
        for (size_t i = 0; i < n; ++i) {
            std::string what = fault + " at command " + std::to_string(i) + " of " + std::to_string(n);
            ASSERT_TRUE(vtoken::control_ok("fault " + fault + " after " + std::to_string(i))) << what;
            store(cut, "cut");
            reinitialise();
            auto certs = all_of(CKO_CERTIFICATE);
            EXPECT_LE(certs.size(), 1u) << what;
            EXPECT_EQ(certs.size(), containers().size()) << what;
            if (certs.size() == 1) {
                EXPECT_EQ(cut.der, attr(certs[0], CKA_VALUE)) << what;
            }
            for (CK_OBJECT_HANDLE h : certs)
                EXPECT_EQ(CKR_OK, C_DestroyObject(session, h)) << what;
            EXPECT_TRUE(containers().empty()) << what;
            ASSERT_EQ(CKR_OK, store(next, "next")) << what;
            restart();
            certs = all_of(CKO_CERTIFICATE);
            ASSERT_EQ(1u, certs.size()) << what;
            EXPECT_EQ(next.der, attr(certs[0], CKA_VALUE)) << what;
            EXPECT_EQ(CKR_OK, C_DestroyObject(session, certs[0])) << what;
            EXPECT_TRUE(containers().empty()) << what;
        }
    }
}

// C_InitToken cut off at each of its card commands: the token stays in its
// slot (without CKF_TOKEN_INITIALIZED until the application is in place) and
// C_InitToken formats it again.
TEST_F(Atomic, InterruptedFormatCanBeInitialisedAgain)
{
    CK_UTF8CHAR label[32];
    memset(label, ' ', sizeof label);
    memcpy(label, "Again", 5);
    C_Finalize(nullptr);
    ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
    control("trace clear");
    ASSERT_EQ(CKR_OK, C_InitToken(0, pin(kSoPin), strlen(kSoPin), label));
    size_t n = traced_commands();
    ASSERT_GT(n, 10u);
    C_Finalize(nullptr);
    size_t step = n > 60 ? n / 60 + 1 : 1;
    size_t uninitialised = 0;
    for (size_t i = 0; i < n; i += step) {
        std::string what = "format dropped at command " + std::to_string(i) + " of " + std::to_string(n);
        ASSERT_EQ(CKR_OK, C_Initialize(nullptr)) << what;
        ASSERT_TRUE(vtoken::control_ok("fault drop after " + std::to_string(i))) << what;
        C_InitToken(0, pin(kSoPin), strlen(kSoPin), label);
        control("fault clear");
        C_Finalize(nullptr);
        // A module started afresh offers the token, initialised or not.
        CK_RV rv = CKR_GENERAL_ERROR;
        CK_ULONG count = 0;
        for (int k = 0; k < 100; ++k) {
            ASSERT_EQ(CKR_OK, C_Initialize(nullptr)) << what;
            if (C_GetSlotList(CK_TRUE, nullptr, &count) == CKR_OK && count == 1)
                break;
            C_Finalize(nullptr);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_EQ(1u, count) << what;
        CK_TOKEN_INFO info;
        ASSERT_EQ(CKR_OK, C_GetTokenInfo(0, &info)) << what;
        if (!(info.flags & CKF_TOKEN_INITIALIZED))
            ++uninitialised;
        rv = C_InitToken(0, pin(kSoPin), strlen(kSoPin), label);
        ASSERT_EQ(CKR_OK, rv) << what;
        ASSERT_EQ(CKR_OK, C_GetTokenInfo(0, &info)) << what;
        EXPECT_TRUE(info.flags & CKF_TOKEN_INITIALIZED) << what;
        EXPECT_EQ(0, memcmp(info.label, label, 32)) << what;
        ASSERT_EQ(CKR_OK, C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session)) << what;
        // The security officer of the new format sets the user's PIN.
        ASSERT_EQ(CKR_OK, C_Login(session, CKU_SO, pin(kSoPin), strlen(kSoPin))) << what;
        ASSERT_EQ(CKR_OK, C_InitPIN(session, pin(kUserPin), strlen(kUserPin))) << what;
        ASSERT_EQ(CKR_OK, C_Logout(session)) << what;
        EXPECT_EQ(CKR_OK, C_Login(session, CKU_USER, pin(kUserPin), strlen(kUserPin))) << what;
        CK_OBJECT_HANDLE pub = 0, priv = 0;
        EXPECT_EQ(CKR_OK, generate(session, &pub, &priv)) << what;
        C_Finalize(nullptr);
    }
    // The cut-offs between the card's wipe and its application folder.
    EXPECT_GT(uninitialised, 0u);
    start();
}

// One program's logout ends the card's login for the other program too: its
// next private operation is CKR_USER_NOT_LOGGED_IN, never a wrong result.
TEST_F(Atomic, AnotherProgramsLogoutGivesUserNotLoggedIn)
{
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(CKR_OK, generate(session, &pub, &priv));
    expect_signs(priv, pub, "before the other program");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The other program: this test program started again for the helper below.
        setenv("ATOMIC_OTHER_PROGRAM", "1", 1);
        execl("/proc/self/exe", "other-program", "--gtest_filter=OtherProgram.DISABLED_LogsInAndOut",
              "--gtest_also_run_disabled_tests", (char*)nullptr);
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(0, WEXITSTATUS(status));
    CK_MECHANISM m = {CKM_ECDSA, nullptr, 0};
    Bytes value = random_bytes(32), sig;
    // The card keeps one login state for every program.
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, sign(&m, priv, value, sig));
    // A new login makes the key usable again.
    C_Logout(session);
    ASSERT_EQ(CKR_OK, C_Login(session, CKU_USER, pin(kUserPin), strlen(kUserPin)));
    auto privs = all_of(CKO_PRIVATE_KEY);
    auto pubs = all_of(CKO_PUBLIC_KEY);
    ASSERT_EQ(1u, privs.size());
    ASSERT_EQ(1u, pubs.size());
    expect_signs(privs[0], pubs[0], "after logging in again");
}

// Session handles keep rising across C_Finalize and C_Initialize, also after
// a run that ended with a security officer's session beside a refused
// read-only open.
TEST_F(Atomic, SessionHandlesRiseAcrossReinitialisation)
{
    ASSERT_EQ(CKR_OK, C_Logout(session));
    std::set<CK_SESSION_HANDLE> seen = {session};
    CK_SESSION_HANDLE last = session;
    for (int run = 0; run < 3; ++run) {
        ASSERT_EQ(CKR_OK, C_CloseAllSessions(0));
        CK_SESSION_HANDLE so = 0;
        ASSERT_EQ(CKR_OK, C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &so));
        EXPECT_GT(so, last);
        EXPECT_TRUE(seen.insert(so).second);
        last = so;
        ASSERT_EQ(CKR_OK, C_Login(so, CKU_SO, pin(kSoPin), strlen(kSoPin)));
        CK_SESSION_HANDLE ro = 0;
        EXPECT_EQ(CKR_SESSION_READ_WRITE_SO_EXISTS, C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &ro));
        ASSERT_EQ(CKR_OK, C_Finalize(nullptr));
        ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
        CK_SESSION_HANDLE next = 0;
        ASSERT_EQ(CKR_OK, C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &next));
        EXPECT_GT(next, last) << "run " << run;
        EXPECT_TRUE(seen.insert(next).second) << "run " << run << ": handle " << next << " again";
        last = next;
    }
}

// The other program of the logout test (started by it, never on its own).
TEST(OtherProgram, DISABLED_LogsInAndOut)
{
    if (!getenv("ATOMIC_OTHER_PROGRAM"))
        GTEST_SKIP();
    CK_SESSION_HANDLE s = 0;
    ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
    ASSERT_EQ(CKR_OK, C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s));
    CK_RV rv = C_Login(s, CKU_USER, pin(kUserPin), strlen(kUserPin));
    ASSERT_TRUE(rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) << rv;
    ASSERT_EQ(CKR_OK, C_Logout(s));
    ASSERT_EQ(CKR_OK, C_Finalize(nullptr));
}
