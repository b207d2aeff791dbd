// Token storage against the virtual token through pcscd: containers with
// RSA and EC keys and certificates, standalone certificates, data objects
// and secret keys written, the simulator restarted, and read back by a new
// token; format and C_InitToken; corrupted record files.
#include <gtest/gtest.h>
#include <openssl/ec.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cardapp/velquist_mscp.h"
#include "cardapp/vq_settings.h"
#include "cert_parse_ossl.h"
#include "client.h"
#include "pkcs11/pkcs11_object.h"
#include "pkcs11/pkcs11_token.h"
#include "pkcs11/vq_vendor.h"
#include "token_test_card.h"

namespace {

using bytes = std::vector<unsigned char>;
// Attribute templates hold addresses, so the two booleans need storage that outlives the calls.
const CK_BBOOL T = CK_TRUE, F = CK_FALSE;

const unsigned char* u(const char* s) { return reinterpret_cast<const unsigned char*>(s); }

// Asks for the length first, then fetches the value into a buffer of that size. An absent
// attribute comes back as EE EE, which keeps it apart from a present but empty one.
bytes attr(pkcs11_object* o, CK_ATTRIBUTE_TYPE t)
{
    CK_ULONG n = 0;
    if (o->get_attribute2(t, nullptr, &n) != CKR_OK)
        return bytes{0xEE, 0xEE};  // marker: absent
    bytes b(n);
    o->get_attribute2(t, b.data(), &n);
    return b;
}

bool has(pkcs11_object* o, CK_ATTRIBUTE_TYPE t) { return o->has_attribute(t); }

// The start value 0xDEAD stays when the read stores nothing, so a missing attribute fails a
// comparison even where 0 is expected.
CK_ULONG ulong_of(pkcs11_object* o, CK_ATTRIBUTE_TYPE t)
{
    CK_ULONG v = 0xDEAD;
    o->read_ulong(t, &v);
    return v;
}

bytes str(const std::string& s) { return bytes(s.begin(), s.end()); }

// Gives each test a card that was just formatted and a token without a login. Tests create
// objects, call restart() and read back through a new token, so what they then see has to come
// from the card. Since restart() replaces the token, object pointers taken earlier are looked up
// again after it.
class StorageE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(token_test::reader().empty()) << "not running under vtoken-harness";
        // The factory's device information record of the card (serial number at 96).
        std::string info(128, '\0');
        memcpy(&info[0], "Factory", 7);
        // Sixteen characters fill offsets 96 to 111 of the 128-byte record; the bytes around them
        // stay zero.
        memcpy(&info[96], "SN00000000000042", 16);
        ASSERT_TRUE(vtoken::control_ok("config set do.0101 " + token_test::hex(bytes(info.begin(), info.end()))));
        ASSERT_TRUE(vtoken::control_ok("config set do.0104 00000000"));
        token = fresh();
        unsigned char label[32];
        // The label is a fixed field of 32 bytes, blank padded and without a terminator, as
        // C_InitToken takes it.
        memset(label, ' ', sizeof label);
        memcpy(label, "Storage", 7);
        // A blank card: C_InitToken formats it without an SO-PIN check.
        ASSERT_EQ(token->init_token(u(g_default_so_pin), strlen(g_default_so_pin), label), CKR_OK);
    }

    // The new token gets nothing but the reader name, so it starts without the objects or the
    // login of the one before.
    std::unique_ptr<pkcs11_token> fresh()
    {
        return std::unique_ptr<pkcs11_token>(new pkcs11_token(token_test::reader().c_str()));
    }

    // Restarts the simulator and gives a token that knows nothing of the card.
    void restart()
    {
        // The old token goes before the card restarts, so nothing it kept in memory can answer a
        // later check.
        token.reset();
        ASSERT_EQ(vtoken::harness_command("restart-card"), 0);
        token = fresh();
        // The first command after the restart may see the reset.
        unsigned mode = 0;
        // The result is dropped on purpose: the call is there to take that reset, so the test's
        // own first command does not.
        token->workingmode(&mode);
    }

    // Logs in with the default user PIN. The login does not outlast restart(), so tests that need
    // user rights afterwards call this again.
    CK_RV login() { return token->login(CKU_USER, u(g_default_user_pin), strlen(g_default_user_pin)); }

    // Builds an object in memory from a template; nothing reaches the card until
    // token->create_object. The template is taken by value, so a braced list lives until the call
    // returns. An object that no token has accepted still belongs to the test, which releases it
    // with pkcs11_object::destroy_object.
    pkcs11_object* make(CK_OBJECT_CLASS cls, std::vector<CK_ATTRIBUTE> t)
    {
        return pkcs11_object::create_object(1, cls, t.data(), (CK_ULONG)t.size());
    }

    // Objects of a class after the token loaded them.
    std::vector<pkcs11_object*> objects(CK_OBJECT_CLASS cls)
    {
        // The class is a by-value parameter, so its address can serve as the template value here
        // and the variable can filter the results below.
        CK_ATTRIBUTE t = {CKA_CLASS, &cls, sizeof cls};
        token->load_objects_by_template(&t, 1);
        std::vector<pkcs11_object*> out;
        pkcs11_object_mgr* m = token->get_object_mgr();
        // The manager may hold other classes from earlier loads, hence the filter. The enumeration
        // position is kept in the manager, so the pointers are collected first and callers loop
        // over their own list.
        for (pkcs11_object* o = m->obj_enum_start(nullptr); o; o = m->obj_enum_next())
            if (o->get_class() == cls)
                out.push_back(o);
        return out;
    }

    // Loads the class again on each call and returns the first object whose label matches in full,
    // or null. An object without a label gives the EE EE marker, which equals none of the labels
    // used here.
    pkcs11_object* by_label(CK_OBJECT_CLASS cls, const std::string& label)
    {
        for (pkcs11_object* o : objects(cls))
            if (attr(o, CKA_LABEL) == str(label))
                return o;
        return nullptr;
    }

    // Reads a file straight from the card, past the token's object layer. A failed read and an
    // empty file both give an empty result, so a test that takes empty to mean "deleted" must be
    // logged in, or use a file readable without a login.
    bytes read_card_file(const char* name)
    {
        // The application works on the token's own card handle, so the token's login state decides
        // which files can be read.
        velquist_mscp app(token->get_token_handle());
        app.NavigateToMscp();
        // Larger than the biggest file checked here, ObjFileIdx with 11876 bytes, so the size
        // returned is the real one.
        bytes b(16384);
        unsigned got = 0;
        if (app.ReadFile(name, 0, (unsigned)b.size(), b.data(), &got) != 0)
            return {};
        b.resize(got);
        return b;
    }

    std::unique_ptr<pkcs11_token> token;
};

// ---- data objects

TEST_F(StorageE2E, DataObjectsSurviveARestartAndPrivateValuesNeedTheUserPin)
{
    ASSERT_EQ(login(), CKR_OK);
    bytes pub_value = str("public value bytes"), pri_value(300);
    // Cut to 8 bits, i * 7 takes 256 different values before it repeats (i = 37 gives 259, stored
    // as 3), so a lost or shifted block within the 300 bytes shows up. The length also does not
    // fit in one byte.
    for (size_t i = 0; i < pri_value.size(); ++i)
        pri_value[i] = (unsigned char)(i * 7);
    pkcs11_object* a = make(CKO_DATA, {{CKA_TOKEN, (void*)&T, 1},
                                       {CKA_PRIVATE, (void*)&F, 1},
                                       {CKA_LABEL, (void*)"pub-data", 8},
                                       {CKA_APPLICATION, (void*)"app", 3},
                                       {CKA_VALUE, pub_value.data(), (CK_ULONG)pub_value.size()}});
    pkcs11_object* b = make(CKO_DATA, {{CKA_TOKEN, (void*)&T, 1},
                                       {CKA_PRIVATE, (void*)&T, 1},
                                       {CKA_LABEL, (void*)"pri-data", 8},
                                       {CKA_VALUE, pri_value.data(), (CK_ULONG)pri_value.size()}});
    ASSERT_TRUE(a && b);
    ASSERT_EQ(token->create_object(a), CKR_OK);
    ASSERT_EQ(token->create_object(b), CKR_OK);
    // The prefix follows CKA_PRIVATE and the number is the index entry. Both kinds share one
    // numbering, so the private object, created second, is 01 and not 00.
    EXPECT_EQ(attr(a, CKA_OBJECT_FILE_NAME), str("pub00"));
    EXPECT_EQ(attr(b, CKA_OBJECT_FILE_NAME), str("pri01"));
    bytes index = read_card_file("ObjFileIdx");
    // The header takes 36 bytes; entry 0 starts right behind it.
    ASSERT_GE(index.size(), 36u);
    EXPECT_EQ(std::string(index.begin(), index.begin() + 4), "data");
    // The use map marks entry 0 with the top bit: two entries in use give 1100 0000, which is
    // 0xC0.
    EXPECT_EQ(index[4], 0xC0);

    restart();
    // Without a login the private value file cannot be read.
    EXPECT_TRUE(read_card_file("pri01").empty());
    EXPECT_EQ(read_card_file("pub00"), pub_value);
    pkcs11_object* pa = by_label(CKO_DATA, "pub-data");
    ASSERT_NE(pa, nullptr);
    EXPECT_EQ(token->load_object_value(pa), CKR_OK);
    EXPECT_EQ(attr(pa, CKA_VALUE), pub_value);
    EXPECT_EQ(attr(pa, CKA_APPLICATION), str("app"));
    // The index entry of a private object can be read without a login, so its label is found; the
    // value is what the PIN protects.
    pkcs11_object* pb = by_label(CKO_DATA, "pri-data");
    ASSERT_NE(pb, nullptr);
    EXPECT_NE(token->load_object_value(pb), CKR_OK);
    // Both outcomes are accepted, no value attribute or an empty one, as long as no bytes of the
    // value appear.
    EXPECT_FALSE(has(pb, CKA_VALUE) && !attr(pb, CKA_VALUE).empty());

    ASSERT_EQ(login(), CKR_OK);
    // The object loaded before the login stays valid, and a second load on the same pointer now
    // gets the value.
    EXPECT_EQ(token->load_object_value(pb), CKR_OK);
    EXPECT_EQ(attr(pb, CKA_VALUE), pri_value);

    // A shorter value and a new label reach the card.
    bytes shorter = str("short");
    ASSERT_EQ(pb->set_attribute(CKA_VALUE, shorter.data(), (CK_ULONG)shorter.size()), CKR_OK);
    ASSERT_EQ(pb->set_attribute(CKA_LABEL, "renamed", 7), CKR_OK);
    // One update carries both changes, the shorter value and the label; the restart below leaves
    // the card as the sole source for checking them.
    ASSERT_EQ(token->update_object(pb, 1), CKR_OK);

    restart();
    ASSERT_EQ(login(), CKR_OK);
    pkcs11_object* pc = by_label(CKO_DATA, "renamed");
    ASSERT_NE(pc, nullptr);
    // The length is known from the index before the value is loaded: 5 now, where the old value
    // had 300.
    EXPECT_EQ(ulong_of(pc, CKA_VALUE_LEN), shorter.size());
    EXPECT_EQ(token->load_object_value(pc), CKR_OK);
    EXPECT_EQ(attr(pc, CKA_VALUE), shorter);
    // The old label must be gone, which shows that the update rewrote the entry and did not add a
    // second one.
    EXPECT_EQ(by_label(CKO_DATA, "pri-data"), nullptr);

    // Destroyed objects leave the card.
    EXPECT_EQ(token->destroy_object(pc), CKR_OK);
    restart();
    ASSERT_EQ(login(), CKR_OK);
    // The object left is "pub-data".
    EXPECT_EQ(objects(CKO_DATA).size(), 1u);
    // The login is held here, so an empty result means that the file is gone and not that access
    // was refused.
    EXPECT_TRUE(read_card_file("pri01").empty());
}

// Fills the index to its limit. Its size of 11876 bytes is the 36-byte header plus 64 entries of
// 185 bytes, so the object with i = 64 finds no entry.
TEST_F(StorageE2E, SixtyFourDataObjectsAndTheSixtyFifthRefused)
{
    ASSERT_EQ(login(), CKR_OK);
    for (int i = 0; i < 65; ++i) {
        std::string label = "d" + std::to_string(i);
        pkcs11_object* o = make(CKO_DATA, {{CKA_TOKEN, (void*)&T, 1},
                                           {CKA_LABEL, (void*)label.data(), (CK_ULONG)label.size()},
                                           {CKA_VALUE, (void*)"x", 1}});
        ASSERT_NE(o, nullptr);
        CK_RV rv = token->create_object(o);
        if (i < 64) {
            ASSERT_EQ(rv, CKR_OK) << i;
        } else {
            EXPECT_NE(rv, CKR_OK);
            // A refused object was not taken over by the token, so the test releases it.
            pkcs11_object::destroy_object(o);
        }
    }
    restart();
    // Counted from the card after the restart, so the refused object must not have displaced or
    // damaged a stored one.
    EXPECT_EQ(objects(CKO_DATA).size(), 64u);
}

// ---- secret keys

TEST_F(StorageE2E, SecretKeysKeepValueAndSensitivityAndPrivateValuesStayOffTheIndex)
{
    ASSERT_EQ(login(), CKR_OK);
    CK_KEY_TYPE aes = CKK_AES;
    CK_MECHANISM_TYPE gen = CKM_AES_KEY_GEN;
    bytes k1(32), k2(16);
    // k1 runs from A0 to BF and k2 from 30 to 3F. The runs share no byte, so the searches in the
    // raw file cannot take one key for the other.
    for (size_t i = 0; i < k1.size(); ++i)
        k1[i] = (unsigned char)(0xA0 + i);
    for (size_t i = 0; i < k2.size(); ++i)
        k2[i] = (unsigned char)(0x30 + i);
    // The two flags are by-value parameters whose addresses go into the template; they live until
    // make returns, which is as long as the template is used.
    auto secret = [&](const char* label, const bytes& v, CK_BBOOL priv, CK_BBOOL sensitive) {
        return make(CKO_SECRET_KEY, {{CKA_TOKEN, (void*)&T, 1},
                                     {CKA_KEY_TYPE, &aes, sizeof aes},
                                     {CKA_KEY_GEN_MECHANISM, &gen, sizeof gen},
                                     {CKA_LABEL, (void*)label, (CK_ULONG)strlen(label)},
                                     {CKA_ID, (void*)"kid", 3},
                                     {CKA_PRIVATE, &priv, 1},
                                     {CKA_SENSITIVE, &sensitive, 1},
                                     {CKA_VALUE, (void*)v.data(), (CK_ULONG)v.size()}});
    };
    pkcs11_object* s1 = secret("pub-key", k1, F, F);
    pkcs11_object* s2 = secret("pri-key", k2, T, T);
    ASSERT_TRUE(s1 && s2);
    ASSERT_EQ(token->create_object(s1), CKR_OK);
    ASSERT_EQ(token->create_object(s2), CKR_OK);
    EXPECT_EQ(ulong_of(s1, CKA_SECRET_KEY_INDEX), 0u);
    // Public and private keys share one numbering, so the private key gets record 1, and its value
    // file is skv01.
    EXPECT_EQ(ulong_of(s2, CKA_SECRET_KEY_INDEX), 1u);
    // A value longer than its 32-byte field is refused, not cut.
    bytes long_value(48, 0x55);
    // This value has 48 bytes. The refusal must not use up a record either, which the use map
    // below confirms.
    pkcs11_object* s3 = secret("too-long", long_value, F, F);
    EXPECT_NE(token->create_object(s3), CKR_OK);
    pkcs11_object::destroy_object(s3);

    bytes file = read_card_file("keyObjects");
    // A 16-byte header and 16 records of 187 bytes: 16 + 2992 = 3008. The file has its full size
    // even with two keys stored.
    ASSERT_EQ(file.size(), 3008u);
    EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "secr");
    // The top two bits stand for records 0 and 1; a record taken by the refused third key would
    // give 0xE0.
    EXPECT_EQ(file[4], 0xC0);
    EXPECT_TRUE(std::search(file.begin(), file.end(), k1.begin(), k1.end()) != file.end());
    // The file is read while logged in, so the private value is missing because it was not written
    // there, not because something was hidden.
    EXPECT_TRUE(std::search(file.begin(), file.end(), k2.begin(), k2.end()) == file.end());

    restart();
    // There is no login after the restart, so the file with the private value cannot be read yet.
    EXPECT_TRUE(read_card_file("skv01").empty());
    ASSERT_EQ(login(), CKR_OK);
    pkcs11_object* r1 = by_label(CKO_SECRET_KEY, "pub-key");
    pkcs11_object* r2 = by_label(CKO_SECRET_KEY, "pri-key");
    ASSERT_TRUE(r1 && r2);
    // The value of the public key comes with its record; the private one needs the
    // load_object_value call below.
    EXPECT_EQ(attr(r1, CKA_VALUE), k1);
    EXPECT_EQ(ulong_of(r1, CKA_VALUE_LEN), 32u);
    // The braces make a vector holding one byte of value 0, not an empty one.
    EXPECT_EQ(attr(r1, CKA_SENSITIVE), bytes{0});
    EXPECT_EQ(token->load_object_value(r2), CKR_OK);
    EXPECT_EQ(attr(r2, CKA_VALUE), k2);
    EXPECT_EQ(attr(r2, CKA_SENSITIVE), bytes{1});
    EXPECT_TRUE(r2->is_sensitive());
    EXPECT_EQ(attr(r2, CKA_ID), str("kid"));
    EXPECT_EQ(ulong_of(r2, CKA_KEY_GEN_MECHANISM), (CK_ULONG)CKM_AES_KEY_GEN);

    // A change of the private key keeps its value in its own file.
    ASSERT_EQ(r2->set_attribute(CKA_LABEL, "pri-renamed", 11), CKR_OK);
    // The update writes the key's record again, and this is the moment when the value could slip
    // into keyObjects; the search further down checks that it did not.
    ASSERT_EQ(token->update_object(r2, 1), CKR_OK);
    restart();
    ASSERT_EQ(login(), CKR_OK);
    r2 = by_label(CKO_SECRET_KEY, "pri-renamed");
    ASSERT_NE(r2, nullptr);
    EXPECT_EQ(token->load_object_value(r2), CKR_OK);
    EXPECT_EQ(attr(r2, CKA_VALUE), k2);
    file = read_card_file("keyObjects");
    EXPECT_TRUE(std::search(file.begin(), file.end(), k2.begin(), k2.end()) == file.end());

    EXPECT_EQ(token->destroy_object(r2), CKR_OK);
    restart();
    ASSERT_EQ(login(), CKR_OK);
    // The public key remains.
    EXPECT_EQ(objects(CKO_SECRET_KEY).size(), 1u);
    // Logged in again, so empty means that the value file went away together with the key.
    EXPECT_TRUE(read_card_file("skv01").empty());
}

// The use map of the key file covers 16 records, so keys 0 to 15 fit and the one with i = 16 must
// be refused. The default of the other attributes is left alone, as the count is all that is
// tested.
TEST_F(StorageE2E, SixteenSecretKeysAndTheSeventeenthRefused)
{
    ASSERT_EQ(login(), CKR_OK);
    CK_KEY_TYPE kt = CKK_GENERIC_SECRET;
    CK_MECHANISM_TYPE gen = CKM_GENERIC_SECRET_KEY_GEN;
    for (int i = 0; i < 17; ++i) {
        std::string label = "k" + std::to_string(i);
        pkcs11_object* o = make(CKO_SECRET_KEY, {{CKA_TOKEN, (void*)&T, 1},
                                                 {CKA_KEY_TYPE, &kt, sizeof kt},
                                                 {CKA_KEY_GEN_MECHANISM, &gen, sizeof gen},
                                                 {CKA_LABEL, (void*)label.data(), (CK_ULONG)label.size()},
                                                 {CKA_ID, (void*)"i", 1},
                                                 {CKA_VALUE, (void*)"0123456789abcdef", 16}});
        ASSERT_NE(o, nullptr);
        CK_RV rv = token->create_object(o);
        if (i < 16) {
            ASSERT_EQ(rv, CKR_OK) << i;
        } else {
            EXPECT_NE(rv, CKR_OK);
            // As with data objects, a refused key still belongs to the test.
            pkcs11_object::destroy_object(o);
        }
    }
    restart();
    EXPECT_EQ(objects(CKO_SECRET_KEY).size(), 16u);
}

// ---- containers

struct ec_case {
    // The OpenSSL name of the curve; it also goes into the CKA_ID that ties the two halves of the
    // pair together.
    const char* curve;
    unsigned bits;
    // The DER object identifier of the curve, handed over unchanged as CKA_EC_PARAMS.
    bytes oid;
};

// The call with a null buffer gives the size and the second one the data. The result is the
// uncompressed point, 04 followed by X and Y: 65 bytes for P-256 and 133 for P-521.
bytes ec_point_of(EVP_PKEY* k)
{
    size_t n = 0;
    EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &n);
    bytes b(n);
    EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, b.data(), b.size(), &n);
    return b;
}

// Stores one RSA pair with a certificate and two EC pairs, then rebuilds all of them from the
// card. Objects with the same CKA_ID have to end up in the same container, although no template
// names one. After the restart most checks run without a login, up to the deletion of the
// container.
TEST_F(StorageE2E, ContainersWithRsaAndEcKeysAndCertificatesSurviveARestart)
{
    ASSERT_EQ(login(), CKR_OK);
    ossl::pkey_ptr rsa = ossl::rsa_key(2048);
    ossl::rsa_parts p = ossl::parts_of(rsa.get());
    ossl::cert_spec spec;
    spec.subject = {{"CN", "Storage RSA"}};
    spec.issuer = {{"CN", "Storage CA"}};
    bytes cert = ossl::der_cert(ossl::make_cert(spec, rsa.get(), rsa.get()).get());
    // A 2048-bit modulus has 256 bytes, and so has the private exponent here; the primes, the two
    // reduced exponents and the coefficient below take half of that, 128.
    bytes n = ossl::bn_bytes(p.n.get(), 256), e = ossl::bn_bytes(p.e.get(), 3), d = ossl::bn_bytes(p.d.get(), 256);
    // A leading zero byte in front of the modulus does not change the key size.
    bytes n0(1, 0);
    // This gives 257 bytes. After the restart the test expects 2048 bits, not 2056, and the
    // modulus without the extra byte.
    n0.insert(n0.end(), n.begin(), n.end());
    bytes pp = ossl::bn_bytes(p.p.get(), 128), q = ossl::bn_bytes(p.q.get(), 128), dp = ossl::bn_bytes(p.dp.get(), 128),
          dq = ossl::bn_bytes(p.dq.get(), 128), qi = ossl::bn_bytes(p.qinv.get(), 128);
    CK_KEY_TYPE rsa_type = CKK_RSA;
    pkcs11_object* pri = make(CKO_PRIVATE_KEY, {{CKA_TOKEN, (void*)&T, 1},
                                                {CKA_KEY_TYPE, &rsa_type, sizeof rsa_type},
                                                {CKA_ID, (void*)"rsa-id", 6},
                                                {CKA_LABEL, (void*)"rsa key", 7},
                                                {CKA_MODULUS, n0.data(), (CK_ULONG)n0.size()},
                                                {CKA_PUBLIC_EXPONENT, e.data(), (CK_ULONG)e.size()},
                                                {CKA_PRIVATE_EXPONENT, d.data(), (CK_ULONG)d.size()},
                                                {CKA_PRIME_1, pp.data(), (CK_ULONG)pp.size()},
                                                {CKA_PRIME_2, q.data(), (CK_ULONG)q.size()},
                                                {CKA_EXPONENT_1, dp.data(), (CK_ULONG)dp.size()},
                                                {CKA_EXPONENT_2, dq.data(), (CK_ULONG)dq.size()},
                                                {CKA_COEFFICIENT, qi.data(), (CK_ULONG)qi.size()}});
    ASSERT_NE(pri, nullptr);
    ASSERT_EQ(token->create_object(pri), CKR_OK);
    // The template named no container, so the token chose this name; the certificate must get the
    // same one through its CKA_ID.
    bytes rsa_container = attr(pri, CKA_CONTAINER_NAME);
    ASSERT_EQ(rsa_container.size(), 25u);
    CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    pkcs11_object* c = make(CKO_CERTIFICATE, {{CKA_TOKEN, (void*)&T, 1},
                                              {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
                                              {CKA_ID, (void*)"rsa-id", 6},
                                              {CKA_VALUE, cert.data(), (CK_ULONG)cert.size()}});
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(token->create_object(c), CKR_OK);
    EXPECT_EQ(attr(c, CKA_CONTAINER_NAME), rsa_container);

    // An RSA private key without key material is refused.
    pkcs11_object* empty =
        make(CKO_PRIVATE_KEY,
             {{CKA_TOKEN, (void*)&T, 1}, {CKA_KEY_TYPE, &rsa_type, sizeof rsa_type}, {CKA_ID, (void*)"nothing", 7}});
    // The refusal must not leave a container behind either: the listing after the restart counts
    // exactly three.
    EXPECT_NE(token->create_object(empty), CKR_OK);
    pkcs11_object::destroy_object(empty);

    // The lengths cover the full DER encoding, tag and length byte included: 2 + 8 bytes for P-256
    // and 2 + 5 for P-521.
    std::vector<ec_case> curves = {{"P-256", 256, bytes(OID_P256, OID_P256 + 10)},
                                   {"P-521", 521, bytes(OID_P521, OID_P521 + 7)}};
    std::vector<bytes> points;
    CK_KEY_TYPE ec_type = CKK_EC;
    for (size_t i = 0; i < curves.size(); ++i) {
        ossl::pkey_ptr k = ossl::ec_key(curves[i].curve);
        bytes point = ec_point_of(k.get());
        points.push_back(point);
        // The scalar has the full width of the curve: 256 bits are 32 bytes, and 521 bits need 66,
        // since 65 bytes hold just 520.
        bytes priv =
            ossl::bn_bytes(ossl::bn_param(k.get(), OSSL_PKEY_PARAM_PRIV_KEY).get(), curves[i].bits == 256 ? 32 : 66);
        std::string id = std::string("ec-") + curves[i].curve;
        pkcs11_object* ep =
            make(CKO_PRIVATE_KEY, {{CKA_TOKEN, (void*)&T, 1},
                                   {CKA_KEY_TYPE, &ec_type, sizeof ec_type},
                                   {CKA_ID, (void*)id.data(), (CK_ULONG)id.size()},
                                   {CKA_EC_PARAMS, curves[i].oid.data(), (CK_ULONG)curves[i].oid.size()},
                                   {CKA_VALUE, priv.data(), (CK_ULONG)priv.size()}});
        ASSERT_NE(ep, nullptr);
        ASSERT_EQ(token->create_object(ep), CKR_OK) << curves[i].curve;
        // The public half as pkcs11-tool writes it: a DER OCTET STRING.
        bytes der = {0x04};
        // From 128 bytes on, DER puts 81 in front of the length byte. The 65 bytes of P-256 give
        // 04 41, the 133 bytes of P-521 give 04 81 85.
        if (point.size() >= 0x80)
            der.push_back(0x81);
        der.push_back((unsigned char)point.size());
        der.insert(der.end(), point.begin(), point.end());
        pkcs11_object* eq = make(CKO_PUBLIC_KEY, {{CKA_TOKEN, (void*)&T, 1},
                                                  {CKA_KEY_TYPE, &ec_type, sizeof ec_type},
                                                  {CKA_ID, (void*)id.data(), (CK_ULONG)id.size()},
                                                  {CKA_EC_PARAMS, curves[i].oid.data(), (CK_ULONG)curves[i].oid.size()},
                                                  {CKA_EC_POINT, der.data(), (CK_ULONG)der.size()}});
        ASSERT_NE(eq, nullptr);
        ASSERT_EQ(token->create_object(eq), CKR_OK) << curves[i].curve;
        // The public half was created on its own and joined the private key through the same
        // CKA_ID.
        EXPECT_EQ(attr(eq, CKA_CONTAINER_NAME), attr(ep, CKA_CONTAINER_NAME));
    }

    restart();
    // A name on the card is known before any load.
    std::string rsa_name(rsa_container.begin(), rsa_container.end());
    // A duplicate name has to be refused by a token that has not loaded an object yet, or an
    // existing container could be overwritten.
    EXPECT_EQ(token->create_container(rsa_name.c_str()), CKR_CONTAINER_EXISTS);
    CK_ULONG sig = 0, exch = 0;
    CK_BYTE sc = 0, ec = 0;
    EXPECT_EQ(token->get_container_info(rsa_name.c_str(), nullptr, &sig, &exch, &sc, &ec), CKR_OK);
    EXPECT_EQ(sig, 2048u);
    // The certificate went in beside the signature key, so its flag is set.
    EXPECT_EQ(sc, 1);
    EXPECT_EQ(token->get_container_info("no such container", nullptr, &sig, &exch, &sc, &ec), CKR_CONTAINER_NOT_FOUND);
    EXPECT_EQ(token->delete_container("no such container"), CKR_CONTAINER_NOT_FOUND);

    // On input this is the room in the buffer, on return the number of bytes used.
    CK_ULONG length = 4096;
    std::vector<char> names(4096);
    ASSERT_EQ(token->enum_containers(names.data(), &length), CKR_OK);
    // Three names of 25 characters, each with its terminating zero: 3 * 26 = 78.
    EXPECT_EQ(length, 3u * 26u);

    // RSA pair and certificate, byte for byte against OpenSSL.
    std::vector<pkcs11_object*> pubs = objects(CKO_PUBLIC_KEY), pris = objects(CKO_PRIVATE_KEY);
    // The test created just the two EC public keys; the third comes from the RSA container,
    // although only the private key was handed over.
    EXPECT_EQ(pubs.size(), 3u);
    EXPECT_EQ(pris.size(), 3u);
    // Without this flag the loop would pass in silence if no RSA key came back.
    bool seen_rsa = false;
    for (pkcs11_object* o : pubs) {
        if (o->get_key_type() != CKK_RSA)
            continue;
        seen_rsa = true;
        EXPECT_EQ(attr(o, CKA_ID), str("rsa-id"));
        EXPECT_EQ(ulong_of(o, CKA_MODULUS_BITS), 2048u);
        // The identifier and the key size are there after the class load; the modulus and the
        // exponent are checked after this call.
        ASSERT_EQ(token->load_object_value(o), CKR_OK);
        // Compared with n and not n0, so the leading zero byte must be gone.
        EXPECT_EQ(attr(o, CKA_MODULUS), n);
        EXPECT_EQ(attr(o, CKA_PUBLIC_EXPONENT), e);
        // The public key takes its subject from the certificate in its container. A second
        // certificate made from the same spec has the same subject, and the temporary lives until
        // the comparison is done.
        EXPECT_EQ(attr(o, CKA_SUBJECT),
                  ossl::der_name(X509_get_subject_name(ossl::make_cert(spec, rsa.get(), rsa.get()).get())));
    }
    EXPECT_TRUE(seen_rsa);
    std::vector<pkcs11_object*> certs = objects(CKO_CERTIFICATE);
    ASSERT_EQ(certs.size(), 1u);
    ASSERT_EQ(token->load_object_value(certs[0]), CKR_OK);
    EXPECT_EQ(attr(certs[0], CKA_VALUE), cert);
    EXPECT_EQ(attr(certs[0], CKA_ID), str("rsa-id"));

    // EC pairs: full curve identifiers, the raw point as OpenSSL has it.
    for (size_t i = 0; i < curves.size(); ++i) {
        std::string id = std::string("ec-") + curves[i].curve;
        for (pkcs11_object* o : pubs) {
            if (attr(o, CKA_ID) != str(id))
                continue;
            // The curve identifier is compared before the value is loaded; the point needs the
            // load that follows.
            EXPECT_EQ(attr(o, CKA_EC_PARAMS), curves[i].oid);
            ASSERT_EQ(token->load_object_value(o), CKR_OK);
            // The point as a DER OCTET STRING.
            bytes want = {0x04};
            if (points[i].size() >= 0x80)
                want.push_back(0x81);
            want.push_back((unsigned char)points[i].size());
            want.insert(want.end(), points[i].begin(), points[i].end());
            EXPECT_EQ(attr(o, CKA_EC_POINT), want) << curves[i].curve;
        }
    }

    // Destroying every object of the RSA container removes it from the card;
    // the card refuses it without the user PIN.
    EXPECT_EQ(token->delete_container(rsa_name.c_str()), CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(login(), CKR_OK);
    EXPECT_EQ(token->delete_container(rsa_name.c_str()), CKR_OK);
    restart();
    EXPECT_EQ(token->get_container_info(rsa_name.c_str(), nullptr, &sig, &exch, &sc, &ec), CKR_CONTAINER_NOT_FOUND);
    // The certificate lived in the container, so it goes with it.
    EXPECT_EQ(objects(CKO_CERTIFICATE).size(), 0u);
}

// Covers a certificate that belongs to no key. It gets a file of its own instead of a container,
// and can be read without a login but not destroyed without one.
TEST_F(StorageE2E, StandaloneCertificateSurvivesARestart)
{
    ASSERT_EQ(login(), CKR_OK);
    ossl::pkey_ptr k = ossl::ec_key("P-256");
    ossl::cert_spec spec;
    spec.subject = {{"CN", "Standalone"}};
    spec.issuer = {{"CN", "Standalone"}};
    bytes cert = ossl::der_cert(ossl::make_cert(spec, k.get(), k.get()).get());
    CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    // Neither identifier nor label: no container.
    pkcs11_object* c = make(CKO_CERTIFICATE, {{CKA_TOKEN, (void*)&T, 1},
                                              {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
                                              {CKA_VALUE, cert.data(), (CK_ULONG)cert.size()}});
    ASSERT_NE(c, nullptr);
    // Removed explicitly, so the object has neither attribute, whatever was filled in when it was
    // made from the certificate.
    c->remove_attribute(CKA_ID);
    c->remove_attribute(CKA_LABEL);
    ASSERT_EQ(token->create_object(c), CKR_OK);
    EXPECT_EQ(attr(c, CKA_OBJECT_FILE_NAME), str("cert00"));
    // Key spec 0, as there is no container key that the certificate could belong to.
    EXPECT_EQ(ulong_of(c, CKA_KEY_SPEC), 0u);
    restart();
    std::vector<pkcs11_object*> certs = objects(CKO_CERTIFICATE);
    ASSERT_EQ(certs.size(), 1u);
    ASSERT_EQ(token->load_object_value(certs[0]), CKR_OK);
    EXPECT_EQ(attr(certs[0], CKA_VALUE), cert);
    // No label was stored, so the common name of the subject takes its place.
    EXPECT_EQ(attr(certs[0], CKA_LABEL), str("Standalone"));
    // Destroying it needs the card's authenticated state.
    EXPECT_EQ(token->destroy_object(certs[0]), CKR_SESSION_READ_ONLY);
    ASSERT_EQ(login(), CKR_OK);
    // The refused attempt above must have left the object usable, because the same pointer is used
    // again.
    EXPECT_EQ(token->destroy_object(certs[0]), CKR_OK);
    restart();
    EXPECT_EQ(objects(CKO_CERTIFICATE).size(), 0u);
}

// ---- format and C_InitToken

TEST_F(StorageE2E, FormatOfACardWithTheApplicationNeedsTheSecurityOfficer)
{
    CK_TOKEN_INIT_PARAM p = g_device_init_param;
    // Overwrites the first nine characters of the default label, without a terminator; that is why
    // the check after the restart compares nine characters.
    memcpy(p.label, "Formatted", 9);
    EXPECT_EQ(token->format(&p), CKR_USER_NOT_LOGGED_IN);
    // Cleared first, because the copy below brings no terminator and the rest of the default PIN
    // would otherwise remain.
    memset(p.user_pin, 0, sizeof p.user_pin);
    memcpy(p.user_pin, "1234567", 7);
    // There is still no login, yet the error is about the length: the PIN is checked before the
    // authorization, so a bad parameter is reported first.
    EXPECT_EQ(token->format(&p), CKR_PIN_LEN_RANGE);
    // Start again from the defaults to get rid of the short PIN.
    p = g_device_init_param;
    memcpy(p.label, "Formatted", 9);
    ASSERT_EQ(token->login(CKU_SO, u(g_default_so_pin), strlen(g_default_so_pin)), CKR_OK);
    EXPECT_EQ(token->format(&p), CKR_OK);
    // Objects of the old contents must not stay in memory once the card is empty.
    EXPECT_EQ(token->get_object_mgr()->get_count(), 0);
    restart();
    CK_TOKEN_INFO info;
    ASSERT_EQ(token->get_token_info(&info), CKR_OK);
    EXPECT_EQ(std::string((const char*)info.label, 9), "Formatted");
    // Format creates the files at full size: 36 + 64 * 185 = 11876 for the index and 16 + 16 * 187
    // = 3008 for the secret keys.
    EXPECT_EQ(read_card_file("ObjFileIdx").size(), 11876u);
    EXPECT_EQ(read_card_file("keyObjects").size(), 3008u);
}

// On a card that is already formatted, C_InitToken has to prove the SO-PIN. The cases run from a
// wrong PIN over a wrong length and an open session to a card error, and the last call shows that
// none of them blocked the card.
TEST_F(StorageE2E, InitTokenChecksTheSoPinOnAFormattedCard)
{
    unsigned char label[32];
    memset(label, ' ', sizeof label);
    memcpy(label, "Again", 5);
    EXPECT_EQ(token->init_token(u("wrong-so-pin"), 12, label), CKR_PIN_INCORRECT);
    // The string starts with the correct PIN, so code that cut it to the permitted length would
    // wrongly accept it.
    std::string long_pin = std::string(g_default_so_pin) + std::string(40, 'x');
    EXPECT_EQ(token->init_token(u(long_pin.c_str()), long_pin.size(), label), CKR_PIN_LEN_RANGE);
    token->open_session(CKF_RW_SESSION | CKF_SERIAL_SESSION);
    // The PIN is correct here, so the open session is the sole reason for the refusal.
    EXPECT_EQ(token->init_token(u(g_default_so_pin), strlen(g_default_so_pin), label), CKR_SESSION_EXISTS);
    // Closed again, otherwise the calls below would stop at the session check.
    token->close_session(0, false);
    // A card error other than a missing application folder is not a blank card.
    ASSERT_TRUE(vtoken::control_ok("fault sw 6F00"));
    // The PIN is wrong on purpose: a card taken for blank would be formatted without a PIN check,
    // as in SetUp, and the call would succeed.
    EXPECT_EQ(token->init_token(u("wrong-so-pin"), 12, label), CKR_DEVICE_ERROR);
    ASSERT_TRUE(vtoken::control_ok("fault clear"));
    EXPECT_EQ(token->init_token(u(g_default_so_pin), strlen(g_default_so_pin), label), CKR_OK);
}

// ---- corrupted record files

TEST_F(StorageE2E, CorruptedIndexFilesGiveErrorsAndNoCrash)
{
    ASSERT_EQ(login(), CKR_OK);
    pkcs11_object* o =
        make(CKO_DATA, {{CKA_TOKEN, (void*)&T, 1}, {CKA_LABEL, (void*)"d", 1}, {CKA_VALUE, (void*)"v", 1}});
    // The stored object marks entry 0 as in use. The damage below leaves that mark alone, so the
    // loader really has to look at the bad entry.
    ASSERT_EQ(token->create_object(o), CKR_OK);
    velquist_mscp app(token->get_token_handle());
    app.NavigateToMscp();
    // Entry 0 claims a label of 200 bytes and a foreign file name.
    unsigned char bad[185];
    memset(bad, 0xFF, sizeof bad);
    // Entry 0 starts behind the 36-byte header and is 185 bytes long, so this replaces exactly
    // that entry.
    ASSERT_EQ(app.WriteFile("ObjFileIdx", 36, bad, sizeof bad), 0);
    // Secret-key file: every record in use, garbage records.
    unsigned char header[16] = {'s', 'e', 'c', 'r', 0xFF, 0xFF};
    ASSERT_EQ(app.WriteFile("keyObjects", 0, header, sizeof header), 0);
    // Records start behind the 16-byte header. The garbage covers record 0 except for its last two
    // bytes, as a record has 187.
    ASSERT_EQ(app.WriteFile("keyObjects", 16, bad, sizeof bad), 0);
    restart();
    EXPECT_EQ(objects(CKO_DATA).size(), 0u);
    EXPECT_EQ(objects(CKO_SECRET_KEY).size(), 0u);
    // A foreign magic fails the whole file.
    velquist_mscp app2(token->get_token_handle());
    app2.NavigateToMscp();
    ASSERT_EQ(app2.WriteFile("ObjFileIdx", 0, (const unsigned char*)"xxxx", 4), 0);
    pkcs11_object* o2 = make(CKO_DATA, {{CKA_TOKEN, (void*)&T, 1}, {CKA_VALUE, (void*)"v", 1}});
    // Creating an object has to read the index first, so the bad magic stops it instead of being
    // written over.
    EXPECT_EQ(token->create_object(o2), CKR_DEVICE_ERROR);
    pkcs11_object::destroy_object(o2);
}

// ---- failures part way, card failures of destroy, stand-alone public keys

TEST_F(StorageE2E, ADataObjectWriteFailingPartWayLeavesTheIndexConsistent)
{
    ASSERT_EQ(login(), CKR_OK);
    bool stored = false;
    // The limit of 16 keeps the loop finite; the check of stored after it fails if no run got
    // through.
    for (int n = 0; n < 16 && !stored; ++n) {
        pkcs11_object* o =
            make(CKO_DATA, {{CKA_TOKEN, (void*)&T, 1}, {CKA_LABEL, (void*)"p", 1}, {CKA_VALUE, (void*)"v", 1}});
        ASSERT_NE(o, nullptr);
        ASSERT_TRUE(vtoken::control_ok("fault sw 6581 after " + std::to_string(n)));
        CK_RV rv = token->create_object(o);
        // Cleared before anything else, or the reload and the reads below would run into the same
        // fault.
        ASSERT_TRUE(vtoken::control_ok("fault clear"));
        if (rv == CKR_OK) {
            stored = true;
            break;
        }
        pkcs11_object::destroy_object(o);
        // Nothing half-made: no object after a reload and no value file left.
        ASSERT_EQ(token->reload_objects(), CKR_OK);
        EXPECT_EQ(objects(CKO_DATA).size(), 0u) << "fault after " << n;
        // The object is public and the user is logged in, so an empty result means that the file
        // does not exist.
        EXPECT_TRUE(read_card_file("pub00").empty()) << "fault after " << n;
    }
    EXPECT_TRUE(stored);
    restart();
    std::vector<pkcs11_object*> all = objects(CKO_DATA);
    ASSERT_EQ(all.size(), 1u);
    // Still entry 0: the failed attempts did not use up entries.
    EXPECT_EQ(ulong_of(all[0], CKA_OBJECT_FILE_INDEX), 0u);
}

// A destroy that fails on the card must keep the object in the token too, under the same handle,
// so that the caller can try again. If it vanished from memory alone, it would come back with the
// next load.
TEST_F(StorageE2E, DestroyReportsACardFailureAndKeepsTheObject)
{
    ASSERT_EQ(login(), CKR_OK);
    pkcs11_object* o =
        make(CKO_DATA, {{CKA_TOKEN, (void*)&T, 1}, {CKA_LABEL, (void*)"keep", 4}, {CKA_VALUE, (void*)"v", 1}});
    ASSERT_EQ(token->create_object(o), CKR_OK);
    CK_OBJECT_HANDLE h = o->get_object_handle();
    // Lets one command pass and fails after it, so the error hits in the middle of the operation.
    ASSERT_TRUE(vtoken::control_ok("fault sw 6581 after 1"));
    EXPECT_NE(token->destroy_object(h), CKR_OK);
    ASSERT_TRUE(vtoken::control_ok("fault clear"));
    EXPECT_NE(token->find_object(h), nullptr);
    EXPECT_EQ(token->destroy_object(h), CKR_OK);
    // After the successful destroy the handle is unknown, which is a different error from a card
    // failure.
    EXPECT_EQ(token->destroy_object(h), CKR_OBJECT_HANDLE_INVALID);
    restart();
    EXPECT_EQ(objects(CKO_DATA).size(), 0u);
}

// A public key without a private one still gets a container. As it is the sole object in there,
// destroying it must remove the container as well.
TEST_F(StorageE2E, APublicKeyStoredOnItsOwnLeavesTheCardWithItsObject)
{
    ASSERT_EQ(login(), CKR_OK);
    ossl::pkey_ptr k = ossl::ec_key("P-256");
    bytes point = ec_point_of(k.get());
    CK_KEY_TYPE ec_type = CKK_EC;
    // The point is given raw, starting with its own 04, and not wrapped in an OCTET STRING as in
    // the container test; both forms have to be accepted.
    pkcs11_object* o = make(CKO_PUBLIC_KEY, {{CKA_TOKEN, (void*)&T, 1},
                                             {CKA_KEY_TYPE, &ec_type, sizeof ec_type},
                                             {CKA_ID, (void*)"lonely", 6},
                                             {CKA_EC_PARAMS, (void*)OID_P256, sizeof OID_P256},
                                             {CKA_EC_POINT, point.data(), (CK_ULONG)point.size()}});
    ASSERT_EQ(token->create_object(o), CKR_OK);
    bytes name = attr(o, CKA_CONTAINER_NAME);
    std::string n(name.begin(), name.end());
    CK_ULONG sig = 0, exch = 0;
    CK_BYTE sc = 0, xc = 0;
    ASSERT_EQ(token->get_container_info(n.c_str(), nullptr, &sig, &exch, &sc, &xc), CKR_OK);
    // The size of the curve in bits, entered as a signature key.
    EXPECT_EQ(sig, 256u);
    EXPECT_EQ(token->destroy_object(o), CKR_OK);
    restart();
    EXPECT_EQ(token->get_container_info(n.c_str(), nullptr, &sig, &exch, &sc, &xc), CKR_CONTAINER_NOT_FOUND);
    EXPECT_EQ(objects(CKO_PUBLIC_KEY).size(), 0u);
}

// Follows the change counters in cardcf through a create, a refused duplicate and a delete.
// Changes are collected in the token and written by flush_card_change, so the file stays the same
// until that call.
TEST_F(StorageE2E, ContainerChangesCountInCardcf)
{
    ASSERT_EQ(login(), CKR_OK);
    auto cardcf = [&]() {
        velquist_mscp app(token->get_token_handle());
        // This file is in the root folder, unlike the others read in these tests, so
        // read_card_file cannot be used for it.
        app.NavigateToRoot();
        bytes b(6);
        unsigned got = 0;
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and this lambda
        // returns the bytes.
        EXPECT_EQ(app.ReadFile("cardcf", 0, 6, b.data(), &got), 0);
        return b;
    };
    bytes before = cardcf();
    // The counters move once, at the end of the call that made the changes.
    ASSERT_EQ(token->create_container("counted"), CKR_OK);
    EXPECT_EQ(token->create_container("counted"), CKR_CONTAINER_EXISTS);
    // Neither the new container nor the refused duplicate has reached the file yet.
    EXPECT_EQ(cardcf(), before);
    token->flush_card_change();
    bytes after = cardcf();
    // A counter of one byte; the cast makes FF + 1 wrap to 00, as it does on the card.
    EXPECT_EQ((unsigned char)(before[1] + 1), after[1]);
    // A 16-bit counter with the low byte first: FF 00 is 255, and one step on it reads 00 01,
    // which is 256. Exactly one step also shows that the duplicate was not counted.
    EXPECT_EQ((before[2] | before[3] << 8) + 1, after[2] | after[3] << 8);
    ASSERT_EQ(token->delete_container("counted"), CKR_OK);
    token->flush_card_change();
    bytes gone = cardcf();
    EXPECT_EQ((after[2] | after[3] << 8) + 1, gone[2] | gone[3] << 8);
    CK_ULONG length = 0;
    // With no containers left, a null buffer of length 0 is enough and the call succeeds; with
    // names present the same call is an error.
    EXPECT_EQ(token->enum_containers(nullptr, &length), CKR_OK);
    EXPECT_EQ(length, 0u);
}

// Replaces a certificate by a shorter one in the same container. The end of the long one must not
// remain behind the new value, and the key beside it must stay as it was.
TEST_F(StorageE2E, Rsa1024PairWithACertificateReplacedByAShorterOne)
{
    ASSERT_EQ(login(), CKR_OK);
    ossl::pkey_ptr rsa = ossl::rsa_key(1024);
    ossl::rsa_parts p = ossl::parts_of(rsa.get());
    // The same layout as for 2048 bits at half the size: 128 bytes for the modulus and 64 for each
    // prime and the values derived from them.
    bytes n = ossl::bn_bytes(p.n.get(), 128), e = ossl::bn_bytes(p.e.get(), 3), d = ossl::bn_bytes(p.d.get(), 128);
    CK_KEY_TYPE rsa_type = CKK_RSA;
    bytes pp = ossl::bn_bytes(p.p.get(), 64), q = ossl::bn_bytes(p.q.get(), 64), dp = ossl::bn_bytes(p.dp.get(), 64),
          dq = ossl::bn_bytes(p.dq.get(), 64), qi = ossl::bn_bytes(p.qinv.get(), 64);
    pkcs11_object* pri = make(CKO_PRIVATE_KEY, {{CKA_TOKEN, (void*)&T, 1},
                                                {CKA_KEY_TYPE, &rsa_type, sizeof rsa_type},
                                                {CKA_ID, (void*)"r1024", 5},
                                                {CKA_MODULUS, n.data(), (CK_ULONG)n.size()},
                                                {CKA_PUBLIC_EXPONENT, e.data(), (CK_ULONG)e.size()},
                                                {CKA_PRIVATE_EXPONENT, d.data(), (CK_ULONG)d.size()},
                                                {CKA_PRIME_1, pp.data(), (CK_ULONG)pp.size()},
                                                {CKA_PRIME_2, q.data(), (CK_ULONG)q.size()},
                                                {CKA_EXPONENT_1, dp.data(), (CK_ULONG)dp.size()},
                                                {CKA_EXPONENT_2, dq.data(), (CK_ULONG)dq.size()},
                                                {CKA_COEFFICIENT, qi.data(), (CK_ULONG)qi.size()}});
    ASSERT_EQ(token->create_object(pri), CKR_OK);
    ossl::cert_spec long_spec, short_spec;
    // Three names of 60 characters make this certificate clearly longer than the other, which has
    // a single character.
    long_spec.subject = {{"CN", std::string(60, 'L')}, {"O", std::string(60, 'o')}, {"OU", std::string(60, 'u')}};
    long_spec.issuer = long_spec.subject;
    short_spec.subject = {{"CN", "S"}};
    short_spec.issuer = short_spec.subject;
    bytes long_cert = ossl::der_cert(ossl::make_cert(long_spec, rsa.get(), rsa.get()).get());
    bytes short_cert = ossl::der_cert(ossl::make_cert(short_spec, rsa.get(), rsa.get()).get());
    // The test proves something only if the replacement is really shorter.
    ASSERT_GT(long_cert.size(), short_cert.size());
    CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    pkcs11_object* c = make(CKO_CERTIFICATE, {{CKA_TOKEN, (void*)&T, 1},
                                              {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
                                              {CKA_ID, (void*)"r1024", 5},
                                              {CKA_LABEL, (void*)"first", 5},
                                              {CKA_VALUE, long_cert.data(), (CK_ULONG)long_cert.size()}});
    ASSERT_EQ(token->create_object(c), CKR_OK);

    restart();
    // The update further down writes to the card, so the login lost in the restart is renewed.
    ASSERT_EQ(login(), CKR_OK);
    std::vector<pkcs11_object*> certs = objects(CKO_CERTIFICATE);
    ASSERT_EQ(certs.size(), 1u);
    EXPECT_EQ(attr(certs[0], CKA_LABEL), str("first"));
    ASSERT_EQ(token->load_object_value(certs[0]), CKR_OK);
    EXPECT_EQ(attr(certs[0], CKA_VALUE), long_cert);
    ASSERT_EQ(certs[0]->set_attribute(CKA_VALUE, short_cert.data(), (CK_ULONG)short_cert.size()), CKR_OK);
    ASSERT_EQ(certs[0]->set_attribute(CKA_LABEL, "second", 6), CKR_OK);
    ASSERT_EQ(token->update_object(certs[0], 1), CKR_OK);
    // The class is loaded again after the update, which shows that rewriting the certificate did
    // not touch the key in the same container.
    for (pkcs11_object* o : objects(CKO_PUBLIC_KEY)) {
        EXPECT_EQ(ulong_of(o, CKA_MODULUS_BITS), 1024u);
        ASSERT_EQ(token->load_object_value(o), CKR_OK);
        EXPECT_EQ(attr(o, CKA_MODULUS), n);
    }

    restart();
    certs = objects(CKO_CERTIFICATE);
    ASSERT_EQ(certs.size(), 1u);
    EXPECT_EQ(attr(certs[0], CKA_LABEL), str("second"));
    ASSERT_EQ(token->load_object_value(certs[0]), CKR_OK);
    // The comparison includes the length, so leftover bytes of the long certificate would fail it.
    EXPECT_EQ(attr(certs[0], CKA_VALUE), short_cert);
    EXPECT_EQ(attr(certs[0], CKA_ID), str("r1024"));
}

// The first half covers the list format and its length rules, the second half how an object finds
// its container by name. Opening alone must not create one; that is left to open_create_container.
TEST_F(StorageE2E, ContainerNamesAndOpeningContainersOfObjects)
{
    ASSERT_EQ(login(), CKR_OK);
    ASSERT_EQ(token->create_container("ab"), CKR_OK);
    ASSERT_EQ(token->create_container("xyz"), CKR_OK);
    char buf[16];
    // Filled with a value other than zero, so the terminators found below were written by the
    // call.
    memset(buf, 0x7F, sizeof buf);
    CK_ULONG length = sizeof buf;
    ASSERT_EQ(token->enum_containers(buf, &length), CKR_OK);
    EXPECT_EQ(length, 7u);
    // "ab" and "xyz" with a terminator each: 3 + 4 = 7 bytes. The explicit lengths keep the zeros
    // inside both strings.
    EXPECT_EQ(std::string(buf, 7), std::string("ab\0xyz\0", 7));
    length = 6;
    EXPECT_EQ(token->enum_containers(buf, &length), CKR_DATA_LEN_RANGE);
    // One byte too few is an error, and the length stays at the caller's 6; the needed size is not
    // reported here.
    EXPECT_EQ(length, 6u);
    length = 0;
    // A null buffer does not work as a size query while there are names to return.
    EXPECT_EQ(token->enum_containers(nullptr, &length), CKR_DATA_LEN_RANGE);

    pkcs11_container_manager* m = token->get_container_mgr();
    CK_KEY_TYPE ec = CKK_EC;
    pkcs11_object* nameless = make(CKO_PRIVATE_KEY, {{CKA_KEY_TYPE, &ec, sizeof ec}});
    // Makes sure that the object has no container name, whatever was set when it was created.
    nameless->remove_attribute(CKA_CONTAINER_NAME);
    CK_RV rv = CKR_OK;
    EXPECT_EQ(m->open_container(nameless, &rv), nullptr);
    EXPECT_EQ(rv, CKR_ATTRIBUTE_TYPE_INVALID);
    nameless->set_attribute(CKA_CONTAINER_NAME, "made-here", 9);
    // Now the name is there but no such container, so the error changes from a missing attribute
    // to a missing container.
    EXPECT_EQ(m->open_container(nameless, &rv), nullptr);
    EXPECT_EQ(rv, CKR_CONTAINER_NOT_FOUND);
    pkcs11_container* c = m->open_create_container(nameless, &rv);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(rv, CKR_OK);
    // Opening it again gives the same pointer, not a second instance for the same name.
    EXPECT_EQ(m->open_container(nameless, &rv), c);
    // This releases the object in memory; the container stays on the card, as the lookup after the
    // restart shows.
    pkcs11_object::destroy_object(nameless);
    restart();
    // Set to 1, so that the zeros expected below must have been written by the call.
    CK_ULONG sig = 1, exch = 1;
    CK_BYTE sc = 1, xc = 1;
    EXPECT_EQ(token->get_container_info("made-here", nullptr, &sig, &exch, &sc, &xc), CKR_OK);
    // The values are unsigned, so a sum of 0 means that a container without keys reports no sizes
    // and no certificates.
    EXPECT_EQ(sig + exch + sc + xc, 0u);
}

// The RSA counterpart of the lone EC public key. Identifier, label, modulus and exponent all have
// to return from the card without a login.
TEST_F(StorageE2E, AnRsaPublicKeyOnItsOwnIsStoredOnTheCard)
{
    ASSERT_EQ(login(), CKR_OK);
    ossl::pkey_ptr rsa = ossl::rsa_key(2048);
    ossl::rsa_parts p = ossl::parts_of(rsa.get());
    bytes n = ossl::bn_bytes(p.n.get(), 256), e = ossl::bn_bytes(p.e.get(), 3);
    CK_KEY_TYPE rsa_type = CKK_RSA;
    pkcs11_object* o = make(CKO_PUBLIC_KEY, {{CKA_TOKEN, (void*)&T, 1},
                                             {CKA_KEY_TYPE, &rsa_type, sizeof rsa_type},
                                             {CKA_ID, (void*)"rsa-pub", 7},
                                             {CKA_LABEL, (void*)"verify key", 10},
                                             {CKA_MODULUS, n.data(), (CK_ULONG)n.size()},
                                             {CKA_PUBLIC_EXPONENT, e.data(), (CK_ULONG)e.size()}});
    ASSERT_EQ(token->create_object(o), CKR_OK);
    restart();
    pkcs11_object* back = by_label(CKO_PUBLIC_KEY, "verify key");
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(attr(back, CKA_ID), str("rsa-pub"));
    ASSERT_EQ(token->load_object_value(back), CKR_OK);
    EXPECT_EQ(attr(back, CKA_MODULUS), n);
    EXPECT_EQ(attr(back, CKA_PUBLIC_EXPONENT), e);
}

// Fills the container map and the container records with garbage and then loads, reads and lists
// everything. Errors are acceptable here; what counts is that the lengths stay within their limits
// and nothing crashes.
TEST_F(StorageE2E, CorruptedContainerRecordsGiveErrorsAndNoCrash)
{
    ASSERT_EQ(login(), CKR_OK);
    ASSERT_EQ(token->create_container("victim"), CKR_OK);
    {
        // The inner block ends the application before restart() destroys the token whose handle it
        // uses.
        velquist_mscp app(token->get_token_handle());
        app.NavigateToMscp();
        // Every map record in use, names without terminator, odd key sizes;
        // container records of garbage with oversized lengths.
        bytes map(688, 0xFF);
        for (int i = 0; i < 8; ++i)
            map[86 * i + 80] = 0x01;
        // The exchange key size is in the last two bytes of the record, low byte first: 00 01 is
        // 0x0100 = 256. The other records keep FF FF, which is 65535 bits.
        map[84] = 0x00;
        map[85] = 0x01;  // 256-bit exchange key in record 0
        ASSERT_EQ(app.WriteFile("cmapfile", 0, map.data(), (unsigned)map.size()), 0);
        // Read as a one-byte length, 0xC8 is 200, well above the 64 bytes that a label or an
        // identifier may have below.
        bytes records(4528, 0xC8);
        ASSERT_EQ(app.WriteFile("contInfo", 0, records.data(), (unsigned)records.size()), 0);
    }
    restart();
    ASSERT_EQ(login(), CKR_OK);
    for (CK_OBJECT_CLASS cls :
         {(CK_OBJECT_CLASS)CKO_PUBLIC_KEY, (CK_OBJECT_CLASS)CKO_PRIVATE_KEY, (CK_OBJECT_CLASS)CKO_CERTIFICATE})
        for (pkcs11_object* o : objects(cls)) {
            // The result is ignored, because a garbage record may fail to load; the call must
            // merely return.
            token->load_object_value(o);
            // An absent attribute passes as well, since its marker has two bytes.
            EXPECT_LE(attr(o, CKA_LABEL).size(), 64u);
            EXPECT_LE(attr(o, CKA_ID).size(), 64u);
        }
    // Room for 41 bytes per name, one more than the 40 expected below, so a name that is too long
    // shows in the length instead of failing for lack of space.
    std::vector<char> names(8 * 41);
    CK_ULONG length = (CK_ULONG)names.size();
    EXPECT_EQ(token->enum_containers(names.data(), &length), CKR_OK);
    EXPECT_LE(length, 8u * 40u);  // names of at most 39 characters
}

}  // namespace
