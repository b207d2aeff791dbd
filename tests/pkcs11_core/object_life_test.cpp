// Token objects through the exported functions against the virtual token:
// they belong to the token, not to the session that made them; handles stay
// across logout and login; the object list follows what another program
// does on the card; a repeated search on an unchanged token stays cheap.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/vq_pkcs11.h"
#include "cert_parse_ossl.h"
#include "client.h"
#include "p11_helpers.h"
#include "pkcs11/vq_vendor.h"
#include "token_test_card.h"

using namespace token_test;
using ossl::bytes;

namespace {

// Boolean attribute values for the templates below. CK_ATTRIBUTE holds a non-const pointer, so the
// values must be variables with an address, and at namespace scope they outlive the templates that
// point at them. A CK_BBOOL is one byte, hence the length 1 beside &T and &F.
CK_BBOOL T = CK_TRUE, F = CK_FALSE;

// C_Login takes a non-const unsigned pointer and a separate length, so the cast only adapts the
// type. Callers pass strlen, which leaves the terminator out of the PIN.
CK_UTF8CHAR_PTR pin(const char* p) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(p)); }

struct made {
    std::vector<CK_OBJECT_HANDLE> handles;  // the objects the step made
};

// Fixture that gives each test a newly formatted card, a running module and a user login. PKCS#11
// shares the login between all sessions of a program and ends it when the last one closes, so
// tests may open and close other sessions freely as long as keeper stays open. A test that
// restarts the module must open keeper and log in again itself.
class TokenObjectLife : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(reader().empty()) << "not running under vtoken-harness";
        // The card is formatted before C_Initialize, so the module starts on an empty token and
        // the exact listings in the tests hold. A fatal failure in here makes GoogleTest skip the
        // test body.
        ASSERT_EQ(0, format_card(reader(), "Object Life", "SN-OBJLIFE-00001"));
        ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
        CK_ULONG n = 0;
        // With a null list pointer the call only reports how many slots hold a token. There must
        // be exactly one, since open() works on slot 0 without looking further.
        ASSERT_EQ(CKR_OK, C_GetSlotList(CK_TRUE, nullptr, &n));
        ASSERT_EQ(1u, n);
        // A session that stays open keeps the login for the whole test.
        keeper = open();
        ASSERT_EQ(CKR_OK, C_Login(keeper, CKU_USER, pin(kUserPin), strlen(kUserPin)));
    }
    // C_Finalize also ends the sessions a test left open, so tests need not close theirs. It fails
    // if the module is not initialized, so a test that finalizes must initialize again before it
    // returns.
    void TearDown() override { EXPECT_EQ(CKR_OK, C_Finalize(nullptr)); }

    // Opens a read/write session, which creating and destroying token objects needs. A function
    // that returns a value cannot use ASSERT, so a failure is recorded and the handle stays 0,
    // which PKCS#11 reserves as invalid.
    CK_SESSION_HANDLE open()
    {
        CK_SESSION_HANDLE h = 0;
        EXPECT_EQ(CKR_OK, C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h));
        return h;
    }
    // Runs a whole search and returns the handles in ascending order. PKCS#11 promises no order
    // for the results, so sorting lets callers compare vectors directly; a caller's own list has
    // to be sorted too. An empty template matches every object the session may see.
    std::vector<CK_OBJECT_HANDLE> find(CK_SESSION_HANDLE h, std::vector<CK_ATTRIBUTE> t)
    {
        std::vector<CK_OBJECT_HANDLE> out;
        EXPECT_EQ(CKR_OK, C_FindObjectsInit(h, t.data(), t.size()));
        CK_OBJECT_HANDLE buf[8];
        CK_ULONG n = 0;
        // A full batch of 8 may have more behind it, a shorter one is the end. With exactly 8
        // matches the second round returns 0 and stops the loop; with 11 the rounds give 8 and 3.
        do {
            EXPECT_EQ(CKR_OK, C_FindObjects(h, buf, 8, &n));
            out.insert(out.end(), buf, buf + n);
        } while (n == 8);
        EXPECT_EQ(CKR_OK, C_FindObjectsFinal(h));
        std::sort(out.begin(), out.end());
        return out;
    }
    // The match is on the whole attribute value, not on a prefix: a search for "Peer Data" does
    // not find "Peer Data Renamed". The relabel checks rely on this.
    std::vector<CK_OBJECT_HANDLE> find_label(CK_SESSION_HANDLE h, const std::string& label)
    {
        return find(h, {{CKA_LABEL, const_cast<char*>(label.data()), label.size()}});
    }
    // Reads an attribute in two calls: the first, with a null pointer, asks for the length, the
    // second fetches the bytes. An empty result can mean a failure, an unavailable value or an
    // empty one, so a caller that must tell them apart passes rv, which receives the result of the
    // last call made. For a destroyed object that is the error of the length query.
    bytes attr(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type, CK_RV* rv = nullptr)
    {
        CK_ATTRIBUTE t = {type, nullptr, 0};
        CK_RV r = C_GetAttributeValue(h, o, &t, 1);
        if (rv)
            *rv = r;
        if (r != CKR_OK || t.ulValueLen == CK_UNAVAILABLE_INFORMATION)
            return bytes();
        bytes v(t.ulValueLen);
        t.pValue = v.data();
        r = C_GetAttributeValue(h, o, &t, 1);
        if (rv)
            *rv = r;
        return v;
    }
    std::string label(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o)
    {
        bytes v = attr(h, o, CKA_LABEL);
        return std::string(v.begin(), v.end());
    }
    // The token's objects in this program's view: "<class> <label>", sorted.
    std::vector<std::string> listing(CK_SESSION_HANDLE h)
    {
        std::vector<std::string> out;
        // CKA_TOKEN true leaves session objects out. Private objects appear only while the user is
        // logged in, so the same card can give a shorter list after a logout.
        for (CK_OBJECT_HANDLE o : find(h, {{CKA_TOKEN, &T, 1}})) {
            CK_OBJECT_CLASS cls = 0;
            CK_ATTRIBUTE c = {CKA_CLASS, &cls, sizeof cls};
            EXPECT_EQ(CKR_OK, C_GetAttributeValue(h, o, &c, 1));
            // The number is the standard class value: 0 data, 1 certificate, 2 public key, 3
            // private key, 4 secret key. A key pair labelled "Wrapper" therefore gives "2 Wrapper"
            // and "3 Wrapper".
            out.push_back(std::to_string(cls) + " " + label(h, o));
        }
        // Sorted as text, so the result does not depend on handle values. Expected lists must be
        // written in the same order: "2 Peer Key" comes before "3 Mine A", because the class digit
        // is compared first.
        std::sort(out.begin(), out.end());
        return out;
    }
    // Makes a token data object with a fixed four-byte value. With priv set it needs a logged-in
    // user. The template points into l and at local variables, which stay alive until the call has
    // returned.
    CK_OBJECT_HANDLE data_object(CK_SESSION_HANDLE h, const std::string& l, bool priv)
    {
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_BYTE value[4] = {9, 8, 7, 6};
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_TOKEN, &T, 1},
                            {CKA_PRIVATE, priv ? &T : &F, 1},
                            {CKA_LABEL, const_cast<char*>(l.data()), l.size()},
                            {CKA_VALUE, value, sizeof value}};
        CK_OBJECT_HANDLE o = 0;
        EXPECT_EQ(CKR_OK, C_CreateObject(h, t, 5, &o));
        return o;
    }
    // Generates a token pair and returns the public handle first, the private one second; callers
    // index the result by that order. The label doubles as CKA_ID on both halves, so a later
    // certificate or key can be tied to the pair by using the label as its identifier.
    std::vector<CK_OBJECT_HANDLE> key_pair(CK_SESSION_HANDLE h, const std::string& l, bool ec)
    {
        CK_MECHANISM m = {ec ? CKM_EC_KEY_PAIR_GEN : CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_ULONG bits = 2048;
        static const CK_BYTE p256[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
        std::vector<CK_ATTRIBUTE> pub = {{CKA_TOKEN, &T, 1},
                                         {CKA_VERIFY, &T, 1},
                                         {CKA_LABEL, const_cast<char*>(l.data()), l.size()},
                                         {CKA_ID, const_cast<char*>(l.data()), l.size()}};
        // The public template says what to generate: a curve for EC, a modulus length for RSA. The
        // other kind's variable is then simply not referenced.
        if (ec)
            pub.push_back({CKA_EC_PARAMS, const_cast<CK_BYTE*>(p256), sizeof p256});
        else
            pub.push_back({CKA_MODULUS_BITS, &bits, sizeof bits});
        CK_ATTRIBUTE pri[] = {{CKA_TOKEN, &T, 1},
                              {CKA_PRIVATE, &T, 1},
                              {CKA_SIGN, &T, 1},
                              {CKA_LABEL, const_cast<char*>(l.data()), l.size()},
                              {CKA_ID, const_cast<char*>(l.data()), l.size()}};
        CK_OBJECT_HANDLE a = 0, b = 0;
        EXPECT_EQ(CKR_OK, C_GenerateKeyPair(h, &m, pub.data(), pub.size(), pri, 5, &a, &b));
        return {a, b};
    }
    // The key's public half as OpenSSL holds it, from the token's modulus and exponent.
    ossl::pkey_ptr rsa_public(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE pub)
    {
        // PKCS#11 gives big integers with the most significant byte first, which is the order
        // BN_bin2bn reads, so the bytes need no reversing.
        bytes n = attr(h, pub, CKA_MODULUS), e = attr(h, pub, CKA_PUBLIC_EXPONENT);
        EXPECT_FALSE(n.empty());
        EXPECT_FALSE(e.empty());
        ossl::rsa_parts r;
        r.n.reset(BN_bin2bn(n.data(), (int)n.size(), nullptr));
        r.e.reset(BN_bin2bn(e.data(), (int)e.size(), nullptr));
        OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, r.n.get());
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, r.e.get());
        // The builder keeps only pointers to the pushed numbers until this call writes them into
        // the parameter array. The members of r must therefore stay alive up to here.
        OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
        EVP_PKEY* k = nullptr;
        EVP_PKEY_fromdata_init(ctx);
        // On failure k stays null and the returned pointer is empty, which signs() turns into
        // false. On success the key has its own copy of the numbers, so the parameters and the
        // builder can be freed right after.
        EVP_PKEY_fromdata(ctx, &k, EVP_PKEY_PUBLIC_KEY, params);
        EVP_PKEY_CTX_free(ctx);
        OSSL_PARAM_free(params);
        OSSL_PARAM_BLD_free(bld);
        return ossl::pkey_ptr(k);
    }
    // A SHA-256 RSA signature of the key on the token, verified by OpenSSL.
    bool signs(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE pri, CK_OBJECT_HANDLE pub)
    {
        // The token hashes and signs with this mechanism, so the whole message goes in.
        // Verification uses the public half read back from the token, so a true result shows that
        // the two handles belong to one working pair, not just that the token returned some bytes.
        CK_MECHANISM m = {CKM_SHA256_RSA_PKCS, nullptr, 0};
        const CK_BYTE msg[] = "signed in the long-running program";
        if (C_SignInit(h, &m, pri) != CKR_OK)
            return false;
        bytes sig(512);
        // The length is the buffer's capacity on the way in and the signature's size on the way
        // out. A 2048-bit key gives 256 bytes, so 512 leaves room, and sig must be cut to len
        // before OpenSSL sees it.
        CK_ULONG len = sig.size();
        if (C_Sign(h, const_cast<CK_BYTE*>(msg), sizeof msg, sig.data(), &len) != CKR_OK)
            return false;
        sig.resize(len);
        ossl::pkey_ptr k = rsa_public(h, pub);
        if (!k)
            return false;
        EVP_MD_CTX* c = EVP_MD_CTX_new();
        bool good = EVP_DigestVerifyInit(c, nullptr, EVP_sha256(), nullptr, k.get()) == 1 &&
                    EVP_DigestVerify(c, sig.data(), sig.size(), msg, sizeof msg) == 1;
        EVP_MD_CTX_free(c);
        return good;
    }
    // A token object made with C_CreateObject: its class, its key or
    // certificate type, then the other attributes.
    CK_OBJECT_HANDLE create(CK_SESSION_HANDLE h, CK_OBJECT_CLASS cls, CK_ULONG type, std::vector<CK_ATTRIBUTE> more)
    {
        // The type attribute depends on the class: a certificate carries CKA_CERTIFICATE_TYPE,
        // anything else here CKA_KEY_TYPE. Both hold a CK_ULONG, so one parameter serves for both.
        // cls and type are the function's own copies and live through the call.
        std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &cls, sizeof cls},
                                       {cls == CKO_CERTIFICATE ? CKA_CERTIFICATE_TYPE : CKA_KEY_TYPE, &type,
                                        sizeof type},
                                       {CKA_TOKEN, &T, 1}};
        t.insert(t.end(), more.begin(), more.end());
        CK_OBJECT_HANDLE o = 0;
        EXPECT_EQ(CKR_OK, C_CreateObject(h, t.data(), t.size(), &o));
        return o;
    }
    // Builds a template entry that borrows the bytes of v without copying them. The argument must
    // outlive the call that uses the template, so callers pass named variables, not a result made
    // on the spot and stored for later.
    static CK_ATTRIBUTE value(CK_ATTRIBUTE_TYPE type, const bytes& v)
    {
        return {type, const_cast<unsigned char*>(v.data()), v.size()};
    }
    static CK_ATTRIBUTE value(CK_ATTRIBUTE_TYPE type, const std::string& v)
    {
        return {type, const_cast<char*>(v.data()), v.size()};
    }
    // A self-signed certificate made with OpenSSL; its subject name to subject.
    bytes certificate_der(const std::string& cn, bytes* subject)
    {
        // The key is new on each call and is dropped on return, so the token holds no matching
        // private key, and two calls with one name give different certificates. Issuer equals
        // subject and the key signs itself, which makes it self-signed.
        ossl::pkey_ptr k = ossl::ec_key("P-256");
        ossl::cert_spec s;
        s.subject = {{"CN", cn}};
        s.issuer = s.subject;
        ossl::x509_ptr x = ossl::make_cert(s, k.get(), k.get());
        *subject = ossl::der_name(X509_get_subject_name(x.get()));
        return ossl::der_cert(x.get());
    }

    // Runs the other program (object_peer) with these arguments; its lines
    // of output, and its exit status to status.
    static std::vector<std::string> run_peer(const std::string& args, int* status = nullptr)
    {
        std::vector<std::string> lines;
        // popen hands the line to a shell, so args may hold quoted labels with spaces or a
        // redirection such as 2>/dev/null; an unquoted space separates two arguments.
        FILE* p = popen((std::string(OBJECT_PEER) + " " + args).c_str(), "r");
        // If the program cannot be started, status is left as the caller set it. That is why
        // peer_ok starts from -1 and not from 0.
        EXPECT_NE(nullptr, p) << args;
        if (!p)
            return lines;
        char buf[512];
        while (fgets(buf, sizeof buf, p)) {
            std::string l(buf);
            if (!l.empty() && l.back() == '\n')
                l.pop_back();
            lines.push_back(l);
        }
        // The output has been read to its end and pclose waits for the process, so the other
        // program has finished with the card when this returns. The result is a wait status, which
        // is 0 only after a normal exit with code 0.
        int rc = pclose(p);
        if (status)
            *status = rc;
        return lines;
    }
    // The other program's run that must succeed.
    static std::vector<std::string> peer_ok(const std::string& args)
    {
        int rc = -1;
        std::vector<std::string> lines = run_peer(args, &rc);
        EXPECT_EQ(0, rc) << args;
        return lines;
    }

    // The session that holds the login. C_Finalize makes its handle void, so each restart in a
    // test assigns a new one.
    CK_SESSION_HANDLE keeper = 0;
};

// Each kind of token object, made in a session that then closes.
TEST_F(TokenObjectLife, TokenObjectsOutliveTheSessionThatMadeThem)
{
    // Made in keeper and used only by the "unwrapped key" step. It stays on the card throughout,
    // so it is the one pair left in the listing at the end.
    std::vector<CK_OBJECT_HANDLE> wrapper = key_pair(keeper, "Wrapper", false);
    struct kind {
        const char* name;
        // Makes the object or objects labelled with the given string in the given session and
        // returns all of their handles. The test compares them with a search for that label, so a
        // helper object must carry a different label.
        std::function<std::vector<CK_OBJECT_HANDLE>(CK_SESSION_HANDLE, const std::string&)> make;
    };
    const std::vector<kind> kinds = {
        {"data object", [&](CK_SESSION_HANDLE h,
                            const std::string& l) { return std::vector<CK_OBJECT_HANDLE>{data_object(h, l, true)}; }},
        {"certificate",
         [&](CK_SESSION_HANDLE h, const std::string& l) {
             bytes subject;
             bytes der = certificate_der(l, &subject);
             return std::vector<CK_OBJECT_HANDLE>{
                 create(h, CKO_CERTIFICATE, CKC_X_509,
                        {value(CKA_LABEL, l), value(CKA_SUBJECT, subject), value(CKA_VALUE, der)})};
         }},
        {"public key",
         [&](CK_SESSION_HANDLE h, const std::string& l) {
             ossl::pkey_ptr k = ossl::rsa_key(2048);
             ossl::rsa_parts r = ossl::parts_of(k.get());
             // The lengths are in bytes: a 2048-bit modulus takes 2048 / 8 = 256, and the exponent
             // is written in 3.
             bytes n = ossl::bn_bytes(r.n.get(), 256), e = ossl::bn_bytes(r.e.get(), 3);
             return std::vector<CK_OBJECT_HANDLE>{create(
                 h, CKO_PUBLIC_KEY, CKK_RSA,
                 {{CKA_VERIFY, &T, 1}, value(CKA_LABEL, l), value(CKA_MODULUS, n), value(CKA_PUBLIC_EXPONENT, e)})};
         }},
        {"generated secret key",
         [&](CK_SESSION_HANDLE h, const std::string& l) {
             CK_MECHANISM m = {CKM_AES_KEY_GEN, nullptr, 0};
             CK_ULONG len = 32;
             CK_ATTRIBUTE t[] = {{CKA_TOKEN, &T, 1},
                                 {CKA_PRIVATE, &T, 1},
                                 {CKA_VALUE_LEN, &len, sizeof len},
                                 {CKA_LABEL, const_cast<char*>(l.data()), l.size()}};
             CK_OBJECT_HANDLE o = 0;
             EXPECT_EQ(CKR_OK, C_GenerateKey(h, &m, t, 4, &o));
             return std::vector<CK_OBJECT_HANDLE>{o};
         }},
        {"generated RSA key pair", [&](CK_SESSION_HANDLE h, const std::string& l) { return key_pair(h, l, false); }},
        {"generated EC key pair", [&](CK_SESSION_HANDLE h, const std::string& l) { return key_pair(h, l, true); }},
        {"unwrapped key",
         [&](CK_SESSION_HANDLE h, const std::string& l) {
             // OpenSSL wraps a value under the token key's public half.
             ossl::pkey_ptr k = rsa_public(h, wrapper[0]);
             // The plain value is 32 bytes and the result of RSA encryption is as long as the
             // modulus, 256 bytes for 2048 bits. The local name hides the fixture's value() helper
             // here, so the template below is written out by hand.
             bytes value(32), wrapped(256);
             RAND_bytes(value.data(), (int)value.size());
             EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(k.get(), nullptr);
             size_t wl = wrapped.size();
             EXPECT_EQ(1, EVP_PKEY_encrypt_init(c));
             EXPECT_EQ(1, EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING));
             EXPECT_EQ(1, EVP_PKEY_encrypt(c, wrapped.data(), &wl, value.data(), value.size()));
             EVP_PKEY_CTX_free(c);
             CK_MECHANISM m = {CKM_RSA_PKCS, nullptr, 0};
             CK_OBJECT_CLASS sk = CKO_SECRET_KEY;
             CK_KEY_TYPE gen = CKK_GENERIC_SECRET;
             // Not sensitive and extractable, so the unwrapped value can be read back and compared
             // with what OpenSSL encrypted. Without both, the check after the call could not see
             // the bytes.
             CK_ATTRIBUTE t[] = {{CKA_CLASS, &sk, sizeof sk}, {CKA_KEY_TYPE, &gen, sizeof gen},
                                 {CKA_TOKEN, &T, 1},          {CKA_SENSITIVE, &F, 1},
                                 {CKA_EXTRACTABLE, &T, 1},    {CKA_LABEL, const_cast<char*>(l.data()), l.size()}};
             CK_OBJECT_HANDLE o = 0;
             EXPECT_EQ(CKR_OK, C_UnwrapKey(h, &m, wrapper[1], wrapped.data(), wl, t, 6, &o));
             EXPECT_EQ(value, attr(h, o, CKA_VALUE));
             return std::vector<CK_OBJECT_HANDLE>{o};
         }},
        {"copy",
         [&](CK_SESSION_HANDLE h, const std::string& l) {
             CK_OBJECT_CLASS cls = CKO_DATA;
             // The source is a session object under a label of its own, for example "Kind 8
             // source". The copy overrides CKA_TOKEN and the label, so a search for "Kind 8" finds
             // just the copy, and the source disappears with its session.
             std::string from = l + " source";
             CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                                 {CKA_TOKEN, &F, 1},
                                 {CKA_LABEL, const_cast<char*>(from.data()), from.size()}};
             CK_OBJECT_HANDLE src = 0, o = 0;
             EXPECT_EQ(CKR_OK, C_CreateObject(h, t, 3, &src));
             CK_ATTRIBUTE c[] = {{CKA_TOKEN, &T, 1}, {CKA_LABEL, const_cast<char*>(l.data()), l.size()}};
             EXPECT_EQ(CKR_OK, C_CopyObject(h, src, c, 2, &o));
             return std::vector<CK_OBJECT_HANDLE>{o};
         }},
    };
    int i = 0;
    for (const kind& k : kinds) {
        SCOPED_TRACE(k.name);
        std::string l = "Kind " + std::to_string(++i);
        CK_SESSION_HANDLE maker = open();
        std::vector<CK_OBJECT_HANDLE> objects = k.make(maker, l);
        ASSERT_FALSE(objects.empty());
        for (CK_OBJECT_HANDLE o : objects)
            ASSERT_NE(0u, o);
        // Closing the maker removes its session objects while token objects must stay. keeper is
        // still open, so the login survives and the private objects remain visible to the next
        // session.
        ASSERT_EQ(CKR_OK, C_CloseSession(maker));
        CK_SESSION_HANDLE other = open();
        std::sort(objects.begin(), objects.end());
        for (CK_OBJECT_HANDLE o : objects)
            EXPECT_EQ(l, label(other, o));
        // The old handles must be the very ones a search in another session returns: none lost,
        // none renumbered, none listed twice. objects was sorted above because find() returns
        // sorted handles.
        EXPECT_EQ(objects, find_label(other, l));
        for (CK_OBJECT_HANDLE o : objects)
            EXPECT_EQ(CKR_OK, C_DestroyObject(other, o));
        // A separate pass after all destroys, so for a pair both halves are checked when both are
        // gone. A destroyed object's handle must be refused, not merely missing from searches.
        for (CK_OBJECT_HANDLE o : objects) {
            CK_RV rv = CKR_OK;
            attr(other, o, CKA_LABEL, &rv);
            EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, rv);
        }
        EXPECT_TRUE(find_label(other, l).empty());
        EXPECT_EQ(CKR_OK, C_CloseSession(other));
    }
    // What was destroyed stays gone for a program that starts now.
    EXPECT_EQ(CKR_OK, C_Finalize(nullptr));
    // The restart drops what the module held in memory, so the listing below shows the card's own
    // content.
    ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
    CK_ULONG n = 0;
    ASSERT_EQ(CKR_OK, C_GetSlotList(CK_TRUE, nullptr, &n));
    keeper = open();
    ASSERT_EQ(CKR_OK, C_Login(keeper, CKU_USER, pin(kUserPin), strlen(kUserPin)));
    EXPECT_EQ((std::vector<std::string>{"2 Wrapper", "3 Wrapper"}), listing(keeper));
}

// A public key made alone reads back alone in a program that starts later,
// and destroying it there takes it off the card.
TEST_F(TokenObjectLife, LonePublicKeyReadsBackAloneAndGoes)
{
    struct case_ {
        const char* label;
        // Returns two values that fill the last two template entries: modulus and exponent for
        // RSA, curve parameters and point for EC.
        std::function<std::vector<bytes>()> material;  // key type, then attribute values
    };
    const CK_KEY_TYPE rsa = CKK_RSA, ec = CKK_EC;
    auto rsa_parts = [&](unsigned bits) {
        ossl::pkey_ptr k = ossl::rsa_key(bits);
        ossl::rsa_parts r = ossl::parts_of(k.get());
        return std::vector<bytes>{ossl::bn_bytes(r.n.get(), (int)bits / 8), ossl::bn_bytes(r.e.get(), 3)};
    };
    auto ec_parts = [&]() {
        ossl::pkey_ptr k = ossl::ec_key("P-256");
        unsigned char pt[65];
        size_t n = 0;
        EXPECT_EQ(1, EVP_PKEY_get_octet_string_param(k.get(), "encoded-pub-key", pt, sizeof pt, &n));
        // CKA_EC_POINT is the point wrapped in a DER octet string, so the tag 0x04 and a length
        // byte come first. An uncompressed P-256 point has 1 + 32 + 32 = 65 bytes, which gives
        // 0x04, 0x41 and the point, 67 bytes in all. One length byte is enough below 128.
        bytes point = {0x04, (unsigned char)n};
        point.insert(point.end(), pt, pt + n);
        return std::vector<bytes>{bytes{0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}, point};
    };
    const std::vector<case_> cases = {
        {"Lone RSA 2048", [&] { return rsa_parts(2048); }},
        {"Lone RSA 1024", [&] { return rsa_parts(1024); }},
        {"Lone EC P-256", ec_parts},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.label);
        // The key kind is taken from the label, so the label of an EC case must contain "EC" and
        // that of an RSA case must not.
        bool is_ec = std::string(c.label).find("EC") != std::string::npos;
        std::vector<bytes> m = c.material();
        // The identifier differs from the label, so finding the key by its label after the restart
        // shows that the label itself was stored.
        std::string l = c.label, id = std::string("id-") + c.label;
        CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_KEY_TYPE, const_cast<CK_KEY_TYPE*>(is_ec ? &ec : &rsa), sizeof rsa},
                            {CKA_TOKEN, &T, 1},
                            {CKA_VERIFY, &T, 1},
                            {CKA_LABEL, const_cast<char*>(l.data()), l.size()},
                            {CKA_ID, const_cast<char*>(id.data()), id.size()},
                            {is_ec ? CKA_EC_PARAMS : CKA_MODULUS, m[0].data(), m[0].size()},
                            {is_ec ? CKA_EC_POINT : CKA_PUBLIC_EXPONENT, m[1].data(), m[1].size()}};
        CK_OBJECT_HANDLE o = 0;
        ASSERT_EQ(CKR_OK, C_CreateObject(keeper, t, 8, &o));
        // The whole listing is compared: one public key and nothing beside it, in particular no
        // "3" line for a private half that was never given.
        EXPECT_EQ(std::vector<std::string>{"2 " + l}, listing(keeper));
        // Another program's view.
        ASSERT_EQ(CKR_OK, C_Finalize(nullptr));
        ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
        keeper = open();
        ASSERT_EQ(CKR_OK, C_Login(keeper, CKU_USER, pin(kUserPin), strlen(kUserPin)));
        EXPECT_EQ(std::vector<std::string>{"2 " + l}, listing(keeper));
        // Handles from before the restart mean nothing to the newly started module, so the key is
        // looked up again by label.
        std::vector<CK_OBJECT_HANDLE> found = find_label(keeper, l);
        ASSERT_EQ(1u, found.size());
        EXPECT_EQ(m[1], attr(keeper, found[0], is_ec ? CKA_EC_POINT : CKA_PUBLIC_EXPONENT));
        EXPECT_EQ(CKR_OK, C_DestroyObject(keeper, found[0]));
        EXPECT_TRUE(listing(keeper).empty());
        // A second restart proves that the key left the card and not just the module's own list.
        // It also leaves an empty token, which the exact listing of the next case needs.
        ASSERT_EQ(CKR_OK, C_Finalize(nullptr));
        ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
        keeper = open();
        ASSERT_EQ(CKR_OK, C_Login(keeper, CKU_USER, pin(kUserPin), strlen(kUserPin)));
        EXPECT_TRUE(listing(keeper).empty());
    }
}

// Public objects keep their handles across logout and login; private ones
// are out of reach while nobody is logged in and come back under theirs.
TEST_F(TokenObjectLife, HandlesStayAcrossLogoutAndLogin)
{
    CK_OBJECT_HANDLE pub_data = data_object(keeper, "Public Data", false);
    CK_OBJECT_HANDLE priv_data = data_object(keeper, "Private Data", true);
    std::vector<CK_OBJECT_HANDLE> pair = key_pair(keeper, "Pair", false);  // public, private
    // Opened before the logout, and used for all checks from here on. A logout through keeper acts
    // on every session of the program, this one included.
    CK_SESSION_HANDLE second = open();
    EXPECT_EQ(CKR_OK, C_Logout(keeper));
    struct case_ {
        CK_OBJECT_HANDLE handle;
        const char* label;
        bool is_private;
    };
    const std::vector<case_> cases = {{pub_data, "Public Data", false},
                                      {pair[0], "Pair", false},
                                      {priv_data, "Private Data", true},
                                      {pair[1], "Pair", true}};
    // Each round starts logged out, logs in and logs out again. The second round shows that the
    // handles survive more than one cycle, also after the private objects were hidden a second
    // time.
    for (int round = 0; round < 2; ++round) {
        std::vector<CK_OBJECT_HANDLE> all = find(second, {});
        for (const case_& c : cases) {
            SCOPED_TRACE(c.label + std::string(c.is_private ? " (private)" : " (public)"));
            CK_RV rv = CKR_OK;
            bytes l = attr(second, c.handle, CKA_LABEL, &rv);
            bool listed = std::find(all.begin(), all.end(), c.handle) != all.end();
            if (c.is_private) {
                // A hidden private object must look as if its handle did not exist. The result is
                // the same as for a destroyed object, so the checks after the login are what prove
                // that it was only out of reach.
                EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, rv);
                EXPECT_FALSE(listed);
            } else {
                EXPECT_EQ(CKR_OK, rv);
                EXPECT_EQ(c.label, std::string(l.begin(), l.end()));
                EXPECT_TRUE(listed);
            }
        }
        // A private key is no key to sign with while nobody is logged in.
        CK_MECHANISM m = {CKM_SHA256_RSA_PKCS, nullptr, 0};
        EXPECT_NE(CKR_OK, C_SignInit(second, &m, pair[1]));
        ASSERT_EQ(CKR_OK, C_Login(second, CKU_USER, pin(kUserPin), strlen(kUserPin)));
        std::vector<CK_OBJECT_HANDLE> back = find(second, {});
        for (const case_& c : cases) {
            SCOPED_TRACE(c.label);
            EXPECT_EQ(c.label, label(second, c.handle));
            EXPECT_NE(back.end(), std::find(back.begin(), back.end(), c.handle));
        }
        // Reading a label may need no more than stored data; a signature shows that the old
        // private handle still leads to the right key on the card.
        EXPECT_TRUE(signs(second, pair[1], pair[0]));
        ASSERT_EQ(CKR_OK, C_Logout(second));
    }
}

// Two programs on one token: the long-running one here, with open sessions,
// follows every change the other makes on the card.
TEST_F(TokenObjectLife, LongRunningProgramFollowsAnotherProgram)
{
    CK_SESSION_HANDLE other = open();
    // This program's own objects (its changes count the card's counters up):
    // they keep their handles whatever the other program does.
    std::vector<CK_OBJECT_HANDLE> own = key_pair(keeper, "Own Key", false);
    // Adds a data object and, below, a secret key, so this program owns each class that the token
    // objects here can have except a certificate. own collects the handles as they were at
    // creation.
    own.push_back(data_object(keeper, "Own Data", false));
    {
        CK_MECHANISM m = {CKM_AES_KEY_GEN, nullptr, 0};
        CK_ULONG len = 16;
        const char l[] = "Own Secret";
        CK_ATTRIBUTE t[] = {{CKA_TOKEN, &T, 1},
                            {CKA_PRIVATE, &T, 1},
                            {CKA_VALUE_LEN, &len, sizeof len},
                            {CKA_LABEL, const_cast<char*>(l), sizeof l - 1}};
        CK_OBJECT_HANDLE o = 0;
        EXPECT_EQ(CKR_OK, C_GenerateKey(keeper, &m, t, 4, &o));
        own.push_back(o);
    }
    std::sort(own.begin(), own.end());
    const std::vector<std::string> mine = {"0 Own Data", "2 Own Key", "3 Own Key", "4 Own Secret"};
    EXPECT_EQ(mine, listing(other));
    // Looks the objects up by label through the other session and sorts the handles. Comparing the
    // result with own after each step of the other program catches a reload that gives an
    // unchanged object a new handle.
    auto own_handles = [&] {
        std::vector<CK_OBJECT_HANDLE> h;
        for (const char* l : {"Own Key", "Own Data", "Own Secret"}) {
            std::vector<CK_OBJECT_HANDLE> f = find_label(other, l);
            h.insert(h.end(), f.begin(), f.end());
        }
        std::sort(h.begin(), h.end());
        return h;
    };
    EXPECT_EQ(own, own_handles());
    bytes subject;
    bytes der = certificate_der("Peer Certificate", &subject);
    std::string dir = getenv("VTOKEN_DIR") ? getenv("VTOKEN_DIR") : "/tmp";
    std::string cert_file = dir + "/peer_cert.der", subject_file = dir + "/peer_subject.der";
    // The stream is a temporary, so it is flushed and closed at the end of the statement. The
    // other program can then read the whole file.
    std::ofstream(cert_file, std::ios::binary).write(reinterpret_cast<const char*>(der.data()), der.size());
    std::ofstream(subject_file, std::ios::binary).write(reinterpret_cast<const char*>(subject.data()), subject.size());

    auto peer = [&](const std::string& step) {
        return peer_ok(step + (step == "cert" ? " " + cert_file + " " + subject_file : ""));
    };
    // The card's login is one for every program: each peer ends it.
    auto login_again = [&] {
        // The module may still count itself logged in, and a plain C_Login would then be refused.
        // Logging out first clears that; its result is not checked, because the card's login may
        // already be gone.
        C_Logout(keeper);
        ASSERT_EQ(CKR_OK, C_Login(keeper, CKU_USER, pin(kUserPin), strlen(kUserPin)));
    };
    auto with_mine = [&](std::vector<std::string> v) {
        v.insert(v.end(), mine.begin(), mine.end());
        std::sort(v.begin(), v.end());
        return v;
    };
    // The steps build on each other and must run in this order. Each entry is the complete listing
    // expected after its step, this program's four objects included, so an object that is lost or
    // doubled shows up as well.
    const std::vector<std::pair<std::string, std::vector<std::string>>> steps = {
        {"data", with_mine({"0 Peer Data"})},
        {"cert", with_mine({"0 Peer Data", "1 Peer Cert"})},
        {"pair", with_mine({"0 Peer Data", "1 Peer Cert", "2 Peer Key", "3 Peer Key"})},
        {"relabel", with_mine({"0 Peer Data Renamed", "1 Peer Cert", "2 Peer Key", "3 Peer Key"})},
        {"destroy", with_mine({})},
    };
    // Set in the "data" step and used in "relabel" and "destroy", to follow one handle through the
    // life of the other program's object.
    CK_OBJECT_HANDLE data_handle = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.first);
        std::vector<std::string> card = peer(s.first);
        EXPECT_EQ(s.second, card);
        // The next search in an old session and in a new one.
        EXPECT_EQ(card, listing(other));
        CK_SESSION_HANDLE fresh = open();
        EXPECT_EQ(card, listing(fresh));
        EXPECT_EQ(CKR_OK, C_CloseSession(fresh));
        EXPECT_EQ(own, own_handles());
        if (s.first == "data") {
            std::vector<CK_OBJECT_HANDLE> d = find_label(other, "Peer Data");
            ASSERT_EQ(1u, d.size());
            data_handle = d[0];
            EXPECT_EQ(bytes({'p', 'e', 'e', 'r', ' ', 'v', 'a', 'l', 'u', 'e'}), attr(other, data_handle, CKA_VALUE));
        }
        if (s.first == "pair") {
            std::vector<CK_OBJECT_HANDLE> keys = find_label(other, "Peer Key");
            ASSERT_EQ(2u, keys.size());
            // find() orders by handle value, which says nothing about the class, so the class of
            // the first key decides which of the two is public.
            CK_OBJECT_CLASS c0 = 0;
            CK_ATTRIBUTE t = {CKA_CLASS, &c0, sizeof c0};
            ASSERT_EQ(CKR_OK, C_GetAttributeValue(other, keys[0], &t, 1));
            CK_OBJECT_HANDLE pub = c0 == CKO_PUBLIC_KEY ? keys[0] : keys[1];
            CK_OBJECT_HANDLE pri = c0 == CKO_PUBLIC_KEY ? keys[1] : keys[0];
            // The listings above work without this, but a signature needs the login on the card,
            // which the other program's run has ended.
            login_again();
            EXPECT_TRUE(signs(other, pri, pub));
        }
        if (s.first == "relabel") {
            // The renamed object keeps its handle and reads as the card has it.
            EXPECT_EQ("Peer Data Renamed", label(other, data_handle));
            EXPECT_TRUE(find_label(other, "Peer Data").empty());
        }
        if (s.first == "destroy") {
            CK_RV rv = CKR_OK;
            attr(other, data_handle, CKA_LABEL, &rv);
            EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, rv);
        }
    }
}

// A change through a handle acts on the object as the card holds it now: an
// object the other program destroyed is not written back or destroyed again,
// one it relabelled is destroyed.
TEST_F(TokenObjectLife, ChangesThroughAnOldHandleFollowTheCard)
{
    auto peer = [&](const std::string& step) { return peer_ok(step); };
    CK_SESSION_HANDLE h = open();
    ASSERT_EQ((std::vector<std::string>{"0 Peer Data"}), peer("data"));
    // The search makes the module hold the object before the other program destroys it. Without it
    // there would be no old handle to test.
    std::vector<CK_OBJECT_HANDLE> found = find_label(h, "Peer Data");
    ASSERT_EQ(1u, found.size());
    ASSERT_TRUE(peer("destroy").empty());
    std::string l = "Written Back";
    CK_ATTRIBUTE t = {CKA_LABEL, &l[0], l.size()};
    // Both calls must fail with the handle error. A success here would mean that the module worked
    // from its remembered object and wrote to, or deleted, something the card no longer has.
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, C_SetAttributeValue(h, found[0], &t, 1));
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, C_DestroyObject(h, found[0]));
    EXPECT_TRUE(listing(h).empty());
    EXPECT_TRUE(peer("destroy").empty());  // what the card holds now

    ASSERT_EQ((std::vector<std::string>{"0 Peer Data"}), peer("data"));
    found = find_label(h, "Peer Data");
    ASSERT_EQ(1u, found.size());
    ASSERT_EQ((std::vector<std::string>{"0 Peer Data Renamed"}), peer("relabel"));
    // The handle stands for the object and not for its label, so the destroy must reach the record
    // under its new label. The listing that follows comes from the other program and shows that it
    // is gone from the card.
    EXPECT_EQ(CKR_OK, C_DestroyObject(h, found[0]));
    EXPECT_TRUE(peer("destroy").empty());
}

// A card whose counters were never bumped (a format, another installation,
// changes made without a PIN) tells nothing by them: the records are compared.
TEST_F(TokenObjectLife, CountersThatDoNotTellFallBackToTheRecords)
{
    CK_SESSION_HANDLE other = open();
    // This search makes the module remember an empty token. The object added next can then appear
    // only if the module notices the change.
    EXPECT_TRUE(listing(other).empty());
    peer_ok("public-data");
    EXPECT_EQ((std::vector<std::string>{"0 Peer Public Data"}), listing(other));
    EXPECT_EQ(1u, find_label(keeper, "Peer Public Data").size());
}

// On an unchanged token a repeated search costs at most two card commands.
TEST_F(TokenObjectLife, RepeatedSearchOnAnUnchangedTokenIsCheap)
{
    data_object(keeper, "Counted", false);
    key_pair(keeper, "Counted Pair", false);
    CK_SESSION_HANDLE h = open();
    // The first search may cost any number of commands and fills what the module remembers. Three
    // objects are expected: the data object and the two halves of the pair.
    EXPECT_EQ(3u, find(h, {{CKA_TOKEN, &T, 1}}).size());
    for (int i = 0; i < 3; ++i) {
        long before = commands_seen();
        // A negative count would mean that the counter could not be read, and the difference below
        // would say nothing.
        ASSERT_GE(before, 0);
        EXPECT_EQ(3u, find(h, {{CKA_TOKEN, &T, 1}}).size());
        // The limit covers the whole search, from C_FindObjectsInit to C_FindObjectsFinal, and
        // holds in each of the three rounds, not on average.
        EXPECT_LE(commands_seen() - before, 2);
    }
}

// A search that cannot match a certificate does not list the free-standing
// ones; a later search that can finds each of them once, also one made in
// between.
TEST_F(TokenObjectLife, FreeStandingCertificatesAfterAKeySearch)
{
    // Creates a certificate without label or CKA_ID and with a key that is not on the token, so
    // nothing ties it to a key pair. der receives the encoding, which later identifies the
    // certificate by content.
    auto free_standing = [&](CK_SESSION_HANDLE h, const std::string& cn, bytes* der) {
        bytes subject;
        *der = certificate_der(cn, &subject);
        CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
        CK_CERTIFICATE_TYPE x509 = CKC_X_509;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
                            {CKA_TOKEN, &T, 1},
                            {CKA_SUBJECT, subject.data(), subject.size()},
                            {CKA_VALUE, der->data(), der->size()}};
        CK_OBJECT_HANDLE o = 0;
        EXPECT_EQ(CKR_OK, C_CreateObject(h, t, 5, &o));
        return o;
    };
    CK_OBJECT_CLASS cert = CKO_CERTIFICATE, priv = CKO_PRIVATE_KEY;
    bytes first, second;
    free_standing(keeper, "Free Standing One", &first);
    key_pair(keeper, "Pair Beside", false);
    // Starts the module afresh on the same card. What it remembered is gone and the objects stay,
    // so the next search decides what is loaded first. Handles taken before this call must not be
    // used after it.
    auto restart = [&] {
        ASSERT_EQ(CKR_OK, C_Finalize(nullptr));
        ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
        CK_ULONG n = 0;
        ASSERT_EQ(CKR_OK, C_GetSlotList(CK_TRUE, nullptr, &n));
        keeper = open();
        ASSERT_EQ(CKR_OK, C_Login(keeper, CKU_USER, pin(kUserPin), strlen(kUserPin)));
    };
    // Compares certificates by their bytes, since handles do not carry over a restart. Sorting
    // removes the dependence on handle order, and the expected list has to be sorted in the same
    // way.
    auto values = [&](const std::vector<CK_OBJECT_HANDLE>& found) {
        std::vector<bytes> v;
        for (CK_OBJECT_HANDLE o : found)
            v.push_back(attr(keeper, o, CKA_VALUE));
        std::sort(v.begin(), v.end());
        return v;
    };
    // Keys first, then the certificates, in a fresh process.
    restart();
    EXPECT_EQ(1u, find(keeper, {{CKA_CLASS, &priv, sizeof priv}}).size());
    EXPECT_EQ(std::vector<bytes>{first}, values(find(keeper, {{CKA_CLASS, &cert, sizeof cert}})));
    // The certificate and the two halves of "Pair Beside" make three. A larger number would mean
    // that the certificate was listed a second time.
    EXPECT_EQ(3u, find(keeper, {{CKA_TOKEN, &T, 1}}).size());
    // Keys first, a new free-standing certificate, then the certificates.
    restart();
    EXPECT_EQ(1u, find(keeper, {{CKA_CLASS, &priv, sizeof priv}}).size());
    // Made after a search that skipped the certificates. The module now knows this one but not yet
    // the earlier one, and the next search has to combine the two without a double entry.
    CK_OBJECT_HANDLE made = free_standing(keeper, "Free Standing Two", &second);
    std::vector<CK_OBJECT_HANDLE> certs = find(keeper, {{CKA_CLASS, &cert, sizeof cert}});
    std::vector<bytes> both = {first, second};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(both, values(certs));
    // The handle returned at creation must be the one the search gives for the same certificate.
    // Together with the two values above this rules out a second entry under a new handle.
    EXPECT_NE(certs.end(), std::find(certs.begin(), certs.end(), made));
    EXPECT_EQ(4u, find(keeper, {{CKA_TOKEN, &T, 1}}).size());
    for (CK_OBJECT_HANDLE o : certs)
        EXPECT_EQ(CKR_OK, C_DestroyObject(keeper, o));
    EXPECT_TRUE(find(keeper, {{CKA_CLASS, &cert, sizeof cert}}).empty());
    restart();
    EXPECT_TRUE(find(keeper, {{CKA_CLASS, &cert, sizeof cert}}).empty());
    EXPECT_EQ(2u, find(keeper, {{CKA_TOKEN, &T, 1}}).size());
    // A certificate made before any search, then the certificates.
    restart();
    bytes third;
    made = free_standing(keeper, "Free Standing Three", &third);
    certs = find(keeper, {{CKA_CLASS, &cert, sizeof cert}});
    // The module has made this certificate itself before listing any. The search must recognise it
    // among those on the card and return that same single handle.
    EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>{made}, certs);
    EXPECT_EQ(std::vector<bytes>{third}, values(certs));
    EXPECT_EQ(3u, find(keeper, {{CKA_TOKEN, &T, 1}}).size());
    // One made before any search and destroyed by another program since.
    EXPECT_EQ(CKR_OK, C_DestroyObject(keeper, made));
    restart();
    bytes fourth;
    made = free_standing(keeper, "Free Standing Four", &fourth);
    // The module still remembers the certificate as its own creation when the other program
    // removes it. The first certificate search must trust the card over that memory, and the
    // handle must be refused afterwards.
    peer_ok("destroy-certificates");
    EXPECT_TRUE(find(keeper, {{CKA_CLASS, &cert, sizeof cert}}).empty());
    CK_RV rv = CKR_OK;
    attr(keeper, made, CKA_VALUE, &rv);
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, rv);
}

// The first search of a program loads without reading the freshness counters
// (discovery read them): what another program changed after the discovery,
// before that search and after it, shows in this program's searches.
TEST_F(TokenObjectLife, ChangesAfterTheDiscoveryShow)
{
    auto peer = [&](const std::string& step) { return peer_ok(step); };
    const std::vector<std::string> added = {"0 Peer Public Data"};
    // SetUp has already initialized the module, so this change falls between the discovery and the
    // first search.
    ASSERT_EQ(added, peer("public-data"));
    CK_SESSION_HANDLE h = open();
    EXPECT_EQ(added, listing(h));
    std::vector<CK_OBJECT_HANDLE> found = find_label(h, "Peer Public Data");
    ASSERT_EQ(1u, found.size());
    // Unchanged since the first search, then changed twice.
    EXPECT_EQ(added, listing(h));
    ASSERT_EQ((std::vector<std::string>{"0 Peer Data Renamed"}),
              peer("relabel \"Peer Public Data\" \"Peer Data Renamed\""));
    EXPECT_EQ((std::vector<std::string>{"0 Peer Data Renamed"}), listing(h));
    // The same handle under the new label: the module has to recognise the changed record as the
    // object it already knew, not as one removed and one added.
    EXPECT_EQ(found, find_label(h, "Peer Data Renamed"));
    EXPECT_TRUE(peer("destroy").empty());
    EXPECT_TRUE(listing(h).empty());
    EXPECT_TRUE(find_label(keeper, "Peer Data Renamed").empty());
}

// Between two changing calls of this program (no search between them, the
// login kept) another program adds and removes containers: this program's
// next pair or certificate takes a container the card has free, and every
// key of both programs still signs.
TEST_F(TokenObjectLife, ContainerChangesOfAnotherProgramBetweenTwoChanges)
{
    auto peer = [&](const std::string& step) {
        std::vector<std::string> lines = peer_ok(step);
        // The other program's end cleared the card's login: it is back as
        // this program left it, without a login call (which would make this
        // program read the card again anyway).
        std::string answer;
        EXPECT_TRUE(vtoken::control_command("security pin 2", answer)) << answer;
        return lines;
    };
    // True when exactly two objects carry the label and the private one signs for the public one.
    // This fails if another program's pair has taken over the container, even while both labels
    // are still listed.
    auto pair_signs = [&](const std::string& l) {
        std::vector<CK_OBJECT_HANDLE> keys = find_label(keeper, l);
        if (keys.size() != 2)
            return false;
        CK_OBJECT_CLASS c0 = 0;
        CK_ATTRIBUTE t = {CKA_CLASS, &c0, sizeof c0};
        if (C_GetAttributeValue(keeper, keys[0], &t, 1) != CKR_OK)
            return false;
        bool pub_first = c0 == CKO_PUBLIC_KEY;
        return signs(keeper, pub_first ? keys[1] : keys[0], pub_first ? keys[0] : keys[1]);
    };
    key_pair(keeper, "Mine A", false);
    ASSERT_EQ((std::vector<std::string>{"2 Mine A", "2 Peer Key", "3 Mine A", "3 Peer Key"}), peer("pair"));
    // No search lies between the other program's pair and this call, so nothing has refreshed the
    // module's view except the call itself. Taking the container that looked free after "Mine A"
    // would overwrite "Peer Key".
    key_pair(keeper, "Mine B", false);
    EXPECT_EQ((std::vector<std::string>{"2 Mine A", "2 Mine B", "2 Peer Key", "3 Mine A", "3 Mine B", "3 Peer Key"}),
              peer("list"));
    EXPECT_TRUE(pair_signs("Mine A"));
    EXPECT_TRUE(pair_signs("Mine B"));
    EXPECT_TRUE(pair_signs("Peer Key"));

    // The other program's container goes; a certificate of its own and one
    // into Mine A's container come next, then Mine B goes.
    ASSERT_EQ((std::vector<std::string>{"2 Mine A", "2 Mine B", "3 Mine A", "3 Mine B"}), peer("destroy"));
    bytes subject;
    bytes der = certificate_der("Mine Cert", &subject);
    CK_OBJECT_CLASS cc = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    // The two certificates have the same content and differ in label and CKA_ID. No key has the
    // identifier "Own Cert", while "Mine A" is the identifier key_pair gave to that pair, so the
    // second joins its container.
    for (const char* id : {"Own Cert", "Mine A"}) {
        std::string l = std::string("Cert ") + id;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cc, sizeof cc},
                            {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
                            {CKA_TOKEN, &T, 1},
                            {CKA_LABEL, const_cast<char*>(l.data()), l.size()},
                            {CKA_ID, const_cast<char*>(id), strlen(id)},
                            {CKA_SUBJECT, subject.data(), subject.size()},
                            {CKA_VALUE, der.data(), der.size()}};
        CK_OBJECT_HANDLE o = 0;
        EXPECT_EQ(CKR_OK, C_CreateObject(keeper, t, 7, &o)) << id;
    }
    EXPECT_EQ((std::vector<std::string>{"1 Cert Mine A", "1 Cert Own Cert", "2 Mine A", "2 Mine B", "2 Peer Key",
                                        "3 Mine A", "3 Mine B", "3 Peer Key"}),
              peer("pair"));
    // Again a change with no search before it, now after the other program has added a pair. "Mine
    // B" is destroyed only afterwards, so its container is still taken when "Mine C" looks for
    // one.
    key_pair(keeper, "Mine C", false);
    for (CK_OBJECT_HANDLE o : find_label(keeper, "Mine B"))
        EXPECT_EQ(CKR_OK, C_DestroyObject(keeper, o));
    EXPECT_EQ((std::vector<std::string>{"1 Cert Mine A", "1 Cert Own Cert", "2 Mine A", "2 Mine C", "2 Peer Key",
                                        "3 Mine A", "3 Mine C", "3 Peer Key"}),
              peer("list"));
    // Labels in a listing do not prove that the keys are intact. The signatures do, for both
    // programs' pairs.
    for (const char* l : {"Mine A", "Mine C", "Peer Key"})
        EXPECT_TRUE(pair_signs(l)) << l;
}

}  // namespace

// A second pair generated with the CKA_ID of an existing pair (and even with
// its container named) is a pair of its own: the first one still signs.
TEST_F(TokenObjectLife, SecondPairWithTheSameIdKeepsTheFirst)
{
    struct case_ {
        const char* label;
        bool name_the_container;
    };
    const std::vector<case_> cases = {{"Same Id", false}, {"Same Container", true}};
    for (const case_& c : cases) {
        SCOPED_TRACE(c.label);
        std::string l = c.label;
        // key_pair uses the label as CKA_ID, so repeating that identifier in the templates below
        // makes the two pairs collide on purpose.
        std::vector<CK_OBJECT_HANDLE> first = key_pair(keeper, l, false);
        bytes first_n = attr(keeper, first[0], CKA_MODULUS);
        bytes container = attr(keeper, first[0], CKA_CONTAINER_NAME);
        ASSERT_FALSE(container.empty());
        CK_MECHANISM m = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_ULONG bits = 2048;
        std::vector<CK_ATTRIBUTE> pub = {{CKA_TOKEN, &T, 1},
                                         {CKA_VERIFY, &T, 1},
                                         {CKA_LABEL, const_cast<char*>(l.data()), l.size()},
                                         {CKA_ID, const_cast<char*>(l.data()), l.size()},
                                         {CKA_MODULUS_BITS, &bits, sizeof bits}};
        std::vector<CK_ATTRIBUTE> pri = {{CKA_TOKEN, &T, 1},
                                         {CKA_PRIVATE, &T, 1},
                                         {CKA_SIGN, &T, 1},
                                         {CKA_LABEL, const_cast<char*>(l.data()), l.size()},
                                         {CKA_ID, const_cast<char*>(l.data()), l.size()}};
        // In the second case both templates also name the container of the first pair. The
        // container bytes are only borrowed and must live until the generation is done.
        if (c.name_the_container) {
            pub.push_back({CKA_CONTAINER_NAME, container.data(), container.size()});
            pri.push_back({CKA_CONTAINER_NAME, container.data(), container.size()});
        }
        CK_OBJECT_HANDLE a = 0, b = 0;
        ASSERT_EQ(CKR_OK, C_GenerateKeyPair(keeper, &m, pub.data(), pub.size(), pri.data(), pri.size(), &a, &b));
        // A different modulus shows that a new key was made and that the call did not hand back
        // the existing pair.
        EXPECT_NE(first_n, attr(keeper, a, CKA_MODULUS));
        EXPECT_TRUE(signs(keeper, first[1], first[0]));
        EXPECT_TRUE(signs(keeper, b, a));
        // Another program finds both pairs, each whole.
        bytes second_n = attr(keeper, a, CKA_MODULUS);
        ASSERT_EQ(CKR_OK, C_Finalize(nullptr));
        ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
        keeper = open();
        ASSERT_EQ(CKR_OK, C_Login(keeper, CKU_USER, pin(kUserPin), strlen(kUserPin)));
        CK_OBJECT_CLASS pub_class = CKO_PUBLIC_KEY, pri_class = CKO_PRIVATE_KEY;
        std::vector<CK_OBJECT_HANDLE> pubs =
            find(keeper, {{CKA_CLASS, &pub_class, sizeof pub_class}, {CKA_ID, const_cast<char*>(l.data()), l.size()}});
        std::vector<CK_OBJECT_HANDLE> pris =
            find(keeper, {{CKA_CLASS, &pri_class, sizeof pri_class}, {CKA_ID, const_cast<char*>(l.data()), l.size()}});
        ASSERT_EQ(2u, pubs.size());
        ASSERT_EQ(2u, pris.size());
        // Both pairs have the same label and identifier, so only the modulus tells them apart.
        // Sorting both lists makes the order of the handles irrelevant.
        std::vector<bytes> moduli = {attr(keeper, pubs[0], CKA_MODULUS), attr(keeper, pubs[1], CKA_MODULUS)};
        std::sort(moduli.begin(), moduli.end());
        std::vector<bytes> want = {first_n, second_n};
        std::sort(want.begin(), want.end());
        EXPECT_EQ(want, moduli);
        // Which private key belongs to which public key is not known after the restart, so each
        // public key must be matched by one of the two.
        for (CK_OBJECT_HANDLE p : pubs)
            EXPECT_TRUE(signs(keeper, pris[0], p) || signs(keeper, pris[1], p));
        for (CK_OBJECT_HANDLE o : pubs)
            EXPECT_EQ(CKR_OK, C_DestroyObject(keeper, o));
        for (CK_OBJECT_HANDLE o : pris)
            EXPECT_EQ(CKR_OK, C_DestroyObject(keeper, o));
        EXPECT_TRUE(listing(keeper).empty());
    }
}

namespace {

// A key made by OpenSSL, as the template of a private-key import carries it.
struct imported_key {
    ossl::pkey_ptr key;
    // The order has to match the attribute types listed in import(), since the two are paired by
    // index.
    std::vector<bytes> values;  // RSA: n e d p q dp dq qi; EC: the private value
    bool ec;
    explicit imported_key(bool is_ec) : key(is_ec ? ossl::ec_key("P-256") : ossl::rsa_key(2048)), ec(is_ec)
    {
        const std::vector<const char*> rsa = {
            "n", "e", "d", "rsa-factor1", "rsa-factor2", "rsa-exponent1", "rsa-exponent2", "rsa-coefficient1"};
        for (const char* name : ec ? std::vector<const char*>{"priv"} : rsa) {
            ossl::bn_ptr bn = ossl::bn_param(key.get(), name);
            // An EC private value is asked for at the full 32 bytes of P-256, so leading zeros are
            // kept; RSA numbers are written at their natural length.
            values.push_back(ossl::bn_bytes(bn.get(), ec ? 32 : BN_num_bytes(bn.get())));
        }
    }
    // Imports only the private key. An empty container means that the template names none. The
    // result code is returned unchecked, so the caller decides what counts as failure, and out is
    // written by C_CreateObject.
    CK_RV import(CK_SESSION_HANDLE h, const std::string& id, const bytes& container, CK_OBJECT_HANDLE* out)
    {
        static const CK_BYTE p256[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
        CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
        CK_KEY_TYPE kt = ec ? CKK_EC : CKK_RSA;
        auto a = [](CK_ATTRIBUTE_TYPE t, const bytes& v) {
            return CK_ATTRIBUTE{t, const_cast<unsigned char*>(v.data()), (CK_ULONG)v.size()};
        };
        std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &cls, sizeof cls},
                                       {CKA_KEY_TYPE, &kt, sizeof kt},
                                       {CKA_TOKEN, &T, 1},
                                       {CKA_PRIVATE, &T, 1},
                                       {CKA_SIGN, &T, 1},
                                       {CKA_ID, const_cast<char*>(id.data()), id.size()}};
        if (ec) {
            t.push_back({CKA_EC_PARAMS, const_cast<CK_BYTE*>(p256), sizeof p256});
            t.push_back(a(CKA_VALUE, values[0]));
        } else {
            const CK_ATTRIBUTE_TYPE types[] = {CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
                                               CKA_PRIME_2, CKA_EXPONENT_1,      CKA_EXPONENT_2,       CKA_COEFFICIENT};
            for (size_t i = 0; i < 8; ++i)
                t.push_back(a(types[i], values[i]));
        }
        if (!container.empty())
            t.push_back(a(CKA_CONTAINER_NAME, container));
        return C_CreateObject(h, t.data(), t.size(), out);
    }
};

// A signature of the token key `pri` (SHA-256 with RSA, or ECDSA over a
// SHA-256 hash), verified by OpenSSL with `pub`.
bool signs_for(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE pri, EVP_PKEY* pub)
{
    // Signs with the token key and verifies outside the token. pub may be a public key or a whole
    // pair, as only its public part is used. A null key, a failed call or a wrong signature all
    // give false, so the function can also be used to ask which of several keys is the right one.
    if (!pub)
        return false;
    bool ec = EVP_PKEY_get_base_id(pub) == EVP_PKEY_EC;
    const CK_BYTE msg[] = "signed by a key of a shared identifier";
    bytes hash(32);
    unsigned hash_len = 0;
    EVP_Digest(msg, sizeof msg, hash.data(), &hash_len, EVP_sha256(), nullptr);
    CK_MECHANISM m = {ec ? CKM_ECDSA : CKM_SHA256_RSA_PKCS, nullptr, 0};
    if (C_SignInit(h, &m, pri) != CKR_OK)
        return false;
    bytes sig(512);
    CK_ULONG len = sig.size();
    // CKM_ECDSA signs a hash made beforehand, so the 32-byte digest goes in. The RSA mechanism
    // hashes by itself and gets the message; giving it the digest would hash twice and the
    // verification would fail.
    CK_BYTE* in = ec ? hash.data() : const_cast<CK_BYTE*>(msg);
    if (C_Sign(h, in, ec ? hash.size() : sizeof msg, sig.data(), &len) != CKR_OK)
        return false;
    sig.resize(len);
    // PKCS#11 returns an ECDSA signature as two plain numbers side by side, not in the DER form
    // that EVP_DigestVerify expects, so it goes through a helper of its own.
    if (ec)
        return p11t::ecdsa_verifies(pub, hash, sig);
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    bool good = EVP_DigestVerifyInit(c, nullptr, EVP_sha256(), nullptr, pub) == 1 &&
                EVP_DigestVerify(c, sig.data(), sig.size(), msg, sizeof msg) == 1;
    EVP_MD_CTX_free(c);
    return good;
}

}  // namespace

// A private key imported with the CKA_ID of an existing pair (or naming its
// container) gets a container of its own: the pair keeps its keys and both
// sign, in this program and after a restart. An import after a certificate
// of that identifier, or after its own public key (a pair imported in two
// calls), joins that container.
TEST_F(TokenObjectLife, ImportedKeyWithAPairsIdKeepsThePair)
{
    struct case_ {
        const char* label;
        bool ec;
        bool name_the_container;
        enum { pair, certificate, public_key } first;  // what holds the identifier before
    };
    const std::vector<case_> cases = {
        {"Import Same Id", false, false, case_::pair},
        {"Import Same Container", false, true, case_::pair},
        {"Import EC Same Id", true, false, case_::pair},
        {"Import After Certificate", false, false, case_::certificate},
        {"Import After Its Public Key", false, false, case_::public_key},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.label);
        std::string l = c.label;
        imported_key k(c.ec);
        // Stays empty in the two cases without an earlier pair, which is how the count after the
        // restart knows that there is no old key to look for.
        ossl::pkey_ptr old_public;
        CK_OBJECT_HANDLE old_private = 0, cert = 0;
        bytes container, cert_der;
        // An existing pair already has a private key, so the import must not share its container.
        // A lone certificate or public key has none, and the import completes it.
        bool joins = c.first != case_::pair;
        if (c.first == case_::certificate) {
            ossl::cert_spec s;
            s.subject = {{"CN", l}};
            s.issuer = s.subject;
            // The certificate is made for the very key that is imported later, so that both belong
            // in one container.
            ossl::x509_ptr x = ossl::make_cert(s, k.key.get(), k.key.get());
            cert_der = ossl::der_cert(x.get());
            bytes subject = ossl::der_name(X509_get_subject_name(x.get()));
            cert = create(keeper, CKO_CERTIFICATE, CKC_X_509,
                          {value(CKA_LABEL, l), value(CKA_ID, l), value(CKA_SUBJECT, subject),
                           value(CKA_VALUE, cert_der)});
            container = attr(keeper, cert, CKA_CONTAINER_NAME);
        } else if (c.first == case_::public_key) {
            CK_OBJECT_HANDLE pub = create(keeper, CKO_PUBLIC_KEY, CKK_RSA,
                                          {{CKA_VERIFY, &T, 1},
                                           value(CKA_ID, l),
                                           value(CKA_MODULUS, k.values[0]),
                                           value(CKA_PUBLIC_EXPONENT, k.values[1])});
            container = attr(keeper, pub, CKA_CONTAINER_NAME);
        } else {
            std::vector<CK_OBJECT_HANDLE> pair = key_pair(keeper, l, c.ec);
            if (c.ec)
                old_public.reset(p11t::ec_public(p11t::bare_point(attr(keeper, pair[0], CKA_EC_POINT))).release());
            else
                old_public = rsa_public(keeper, pair[0]);
            old_private = pair[1];
            container = attr(keeper, pair[0], CKA_CONTAINER_NAME);
            // Checks the pair before the import, so a failure of the same check afterwards can
            // only come from the import.
            ASSERT_TRUE(signs_for(keeper, old_private, old_public.get()));
        }
        ASSERT_FALSE(container.empty());
        CK_OBJECT_HANDLE imported = 0;
        ASSERT_EQ(CKR_OK, k.import(keeper, l, c.name_the_container ? container : bytes(), &imported));
        bytes id = attr(keeper, imported, CKA_ID);
        EXPECT_EQ(l, std::string(id.begin(), id.end()));
        if (joins) {
            EXPECT_EQ(container, attr(keeper, imported, CKA_CONTAINER_NAME));
        } else {
            // A separate container, even when the template named the existing one. The signature
            // that follows shows that the old private key was not replaced.
            EXPECT_NE(container, attr(keeper, imported, CKA_CONTAINER_NAME));
            EXPECT_TRUE(signs_for(keeper, old_private, old_public.get()));
        }
        EXPECT_TRUE(signs_for(keeper, imported, k.key.get()));

        // A restart of the module finds every key of the identifier, each one whole.
        ASSERT_EQ(CKR_OK, C_Finalize(nullptr));
        ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
        keeper = open();
        ASSERT_EQ(CKR_OK, C_Login(keeper, CKU_USER, pin(kUserPin), strlen(kUserPin)));
        CK_OBJECT_CLASS pri_class = CKO_PRIVATE_KEY, pub_class = CKO_PUBLIC_KEY, cert_class = CKO_CERTIFICATE;
        std::vector<CK_OBJECT_HANDLE> pris =
            find(keeper, {{CKA_CLASS, &pri_class, sizeof pri_class}, {CKA_ID, const_cast<char*>(l.data()), l.size()}});
        std::vector<CK_OBJECT_HANDLE> pubs =
            find(keeper, {{CKA_CLASS, &pub_class, sizeof pub_class}, {CKA_ID, const_cast<char*>(l.data()), l.size()}});
        // Counts how many of the private keys found sign for the old and for the new public key.
        // This needs no knowledge of their order, and a key overwritten by the import would show
        // as 0 old and 2 new signers.
        int old_signers = 0, new_signers = 0;
        for (CK_OBJECT_HANDLE p : pris) {
            if (old_public && signs_for(keeper, p, old_public.get()))
                ++old_signers;
            if (signs_for(keeper, p, k.key.get()))
                ++new_signers;
        }
        // Joined, there is one private and one public key for the identifier. Otherwise there are
        // two of each, one set from the old pair and one from the import, although the import
        // itself passed only a private key.
        EXPECT_EQ(joins ? 1u : 2u, pris.size());
        EXPECT_EQ(joins ? 1u : 2u, pubs.size());
        EXPECT_EQ(joins ? 0 : 1, old_signers);
        EXPECT_EQ(1, new_signers);
        if (c.first == case_::certificate) {
            std::vector<CK_OBJECT_HANDLE> certs = find(keeper, {{CKA_CLASS, &cert_class, sizeof cert_class},
                                                                {CKA_ID, const_cast<char*>(l.data()), l.size()}});
            ASSERT_EQ(1u, certs.size());
            EXPECT_EQ(cert_der, attr(keeper, certs[0], CKA_VALUE));
            ASSERT_EQ(1u, pris.size());
            EXPECT_EQ(attr(keeper, certs[0], CKA_CONTAINER_NAME), attr(keeper, pris[0], CKA_CONTAINER_NAME));
        }
        // Another program sees the same objects.
        std::vector<std::string> here = listing(keeper);
        std::vector<std::string> there = peer_ok("list");
        EXPECT_EQ(here, there);
        // Its end logged the card out for this program too.
        C_Logout(keeper);
        ASSERT_EQ(CKR_OK, C_Login(keeper, CKU_USER, pin(kUserPin), strlen(kUserPin)));
        // Everything with this identifier is destroyed, and the empty listing then shows that
        // nothing was left behind without it. The login just above is needed first, so that
        // private objects are found too.
        for (CK_OBJECT_HANDLE o : find(keeper, {{CKA_ID, const_cast<char*>(l.data()), l.size()}}))
            EXPECT_EQ(CKR_OK, C_DestroyObject(keeper, o));
        EXPECT_TRUE(listing(keeper).empty());
    }
}

// Another program's certificate of a container of its own or its key pair
// (its first change, in a module just started), cut off at each card
// command of its call and at the first ones after it (its writes all done,
// its program ended): this program, which keeps what it knows of the
// containers from its own last change, then makes a container of its own.
// Whatever of the other program's container the card holds stays, and this
// program's new one is there too.
TEST_F(TokenObjectLife, ContainerOfAProgramCutOffAfterItsWritesIsNotOverwritten)
{
    std::string dir = getenv("VTOKEN_DIR") ? getenv("VTOKEN_DIR") : "/tmp";
    std::string cert_file = dir + "/cut-peer.der", subject_file = dir + "/cut-peer.subject";
    bytes subject, mine_subject;
    bytes der = certificate_der("Peer Cut", &subject), mine = certificate_der("Mine Cut", &mine_subject);
    std::ofstream(cert_file, std::ios::binary).write(reinterpret_cast<const char*>(der.data()), der.size());
    std::ofstream(subject_file, std::ios::binary).write(reinterpret_cast<const char*>(subject.data()), subject.size());
    auto peer = [&](const std::string& args) {
        std::vector<std::string> lines = run_peer(args + " 2>/dev/null");  // a cut-off change fails
        std::string answer;
        // The fault is removed after each run, or it would hit this program's own commands next.
        // The second command puts the card's login back without a C_Login, so the module keeps
        // working from what it remembered.
        EXPECT_TRUE(vtoken::control_command("fault clear", answer)) << answer;
        EXPECT_TRUE(vtoken::control_command("security pin 2", answer)) << answer;
        return lines;
    };
    CK_OBJECT_CLASS cc = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    // Creates this program's certificate with the label as CKA_ID. The content is the same each
    // time, and the differing identifiers make "Mine First" and "Mine Next" two objects, each with
    // a container to find.
    auto own_cert = [&](const std::string& l) {
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cc, sizeof cc},
                            {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
                            {CKA_TOKEN, &T, 1},
                            value(CKA_LABEL, l),
                            value(CKA_ID, l),
                            value(CKA_SUBJECT, mine_subject),
                            value(CKA_VALUE, mine)};
        CK_OBJECT_HANDLE o = 0;
        EXPECT_EQ(CKR_OK, C_CreateObject(keeper, t, 7, &o)) << l;
    };
    struct cut_case {
        std::string step;
        const char* listed;  // a line of the other program's object
        // An upper bound on the commands in the other program's call. Cuts at this number or later
        // fall after the call, so they must leave its object complete.
        int calls_under;     // the other program's call has fewer commands
    };
    const cut_case cases[] = {{"id-cert " + cert_file + " " + subject_file, "1 Peer Id Cert", 20},
                              {"pair", "3 Peer Key", 26}};
    // A cut answers 6F00 to the command (a dropped connection or a card
    // taken out would reset the card under this program too).
    for (const cut_case& c : cases) {
        int whole = 0;
        // Tries each cut position and four beyond the bound. For a bound of 20, n runs from 0 to
        // 23, and the rounds 20 to 23 are the ones counted in whole.
        for (int n = 0; n < c.calls_under + 4; ++n) {
            SCOPED_TRACE(c.step + ", cut at " + std::to_string(n));
            // This program's last call changed the containers.
            own_cert("Mine First");
            peer("cut " + std::to_string(n) + " " + c.step);
            // Takes the card's state after the cut as the truth, whether the other program's
            // object is absent, partly written or complete. The test then asks only that this
            // state survives.
            std::vector<std::string> before = peer("list");
            if (n >= c.calls_under)
                whole += (int)std::count(before.begin(), before.end(), c.listed);
            own_cert("Mine Next");
            // The expected result is everything that was there plus one new line. A container
            // taken over by "Mine Next" would show as a line missing from the old state.
            std::vector<std::string> want = before;
            want.push_back("1 Mine Next");
            std::sort(want.begin(), want.end());
            EXPECT_EQ(want, peer("list"));
            // The objects of both programs go for the next round.
            for (CK_OBJECT_HANDLE o : find(keeper, {{CKA_TOKEN, &T, 1}}))
                C_DestroyObject(keeper, o);
            EXPECT_TRUE(peer("list").empty());
        }
        // The last cuts fell after the other program's call.
        EXPECT_EQ(4, whole) << c.step;
    }
}
