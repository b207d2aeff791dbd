// Certificate and RSA private-key parsing, checked against OpenSSL 3.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cert_parse_ossl.h"
#include "pkcs11/cert_parse.h"

#include <mbedtls/pk.h>

using ossl::bytes;

namespace {

// Both records, filled with a marker so that untouched bytes are visible.
struct records {
    struRSAPublicBlob pub;
    struRSAPrivateBlob pri;
    // memset also gives padding bytes a known value, which same_as needs because it compares the
    // records with memcmp.
    explicit records(unsigned char fill = 0xA5)
    {
        std::memset(&pub, fill, sizeof(pub));
        std::memset(&pri, fill, sizeof(pri));
    }
    bool same_as(const records& o) const
    {
        return std::memcmp(&pub, &o.pub, sizeof(pub)) == 0 && std::memcmp(&pri, &o.pri, sizeof(pri)) == 0;
    }
};

// Returns the parser's own result, 0 for a key taken and 1 for one refused, so that tests can
// check both.
int parse_key(const bytes& der, records& r)
{
    return parse_pkcs8_to_rsa_keypairs(der.data(), static_cast<int>(der.size()), &r.pub, &r.pri);
}

// The number right-aligned in the last width bytes of its field; the bytes in
// front keep the fill.
void expect_field(const char* what, const unsigned char* field, size_t field_width, const BIGNUM* bn, size_t width,
                  unsigned char fill)
{
    SCOPED_TRACE(what);
    ASSERT_LE(width, field_width);
    // For a 1024-bit key a prime takes 64 bytes of its 128-byte field, so bytes 0 to 63 must still
    // hold the fill and 64 to 127 the number. A number shorter than width must have zeros, not
    // fill, in front of it.
    for (size_t i = 0; i < field_width - width; ++i)
        ASSERT_EQ(field[i], fill) << "byte " << i;
    bytes want = ossl::bn_bytes(bn, static_cast<int>(width));
    EXPECT_EQ(bytes(field + field_width - width, field + field_width), want);
}

// Compares both records with the components OpenSSL holds for key. The fill must be the one the
// records were built with, since the unused front of each field and the Reserved bytes are checked
// against it.
void expect_records_match(const records& r, EVP_PKEY* key, unsigned bits, unsigned char fill)
{
    ossl::rsa_parts k = ossl::parts_of(key);
    unsigned int pub_bits, pri_bits;
    // Read from the first four bytes instead of through the member, which pins the bit length to
    // the start of each record in the machine's byte order.
    std::memcpy(&pub_bits, &r.pub, 4);
    std::memcpy(&pri_bits, &r.pri, 4);
    EXPECT_EQ(pub_bits, bits);
    EXPECT_EQ(pri_bits, bits);
    // Modulus and private exponent take bits/8 bytes, the five CRT numbers bits/16: 256 and 128
    // for 2048 bits, 130 and 65 for 1040. The public exponent fills its whole 4-byte field, so no
    // fill is left there.
    size_t n = bits / 8, h = bits / 16;
    expect_field("modulus", r.pub.Modulus, 256, k.n.get(), n, fill);
    expect_field("public exponent", r.pub.PublicExponent, 4, k.e.get(), 4, fill);
    expect_field("private exponent", r.pri.PrivateExponent, 256, k.d.get(), n, fill);
    expect_field("prime 1", r.pri.Prime1, 128, k.p.get(), h, fill);
    expect_field("prime 2", r.pri.Prime2, 128, k.q.get(), h, fill);
    expect_field("exponent 1", r.pri.Exponent1, 128, k.dp.get(), h, fill);
    expect_field("exponent 2", r.pri.Exponent2, 128, k.dq.get(), h, fill);
    expect_field("coefficient", r.pri.Coefficient, 128, k.qinv.get(), h, fill);
    for (unsigned char b : r.pri.Reserved)
        EXPECT_EQ(b, fill);
}

// Puts a SEQUENCE header with the shortest correct length around content: 127 bytes give 30 7F,
// 200 give 30 81 C8 and 600 give 30 82 02 58. Lengths above 65535 do not fit the last form.
bytes rewrap(const bytes& content)
{
    bytes out{0x30};
    size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<unsigned char>(n));
    } else if (n < 0x100) {
        out.insert(out.end(), {0x81, static_cast<unsigned char>(n)});
    } else {
        out.insert(out.end(), {0x82, static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)});
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// --- RSA private keys ---

TEST(RsaKeyRecords, FieldsMatchOpenSslInBothEncodings)
{
    // 1040 bits adds a size whose halves are an odd 65 bytes, so right alignment is checked on
    // more than powers of two.
    for (unsigned bits : {1024u, 2048u, 1040u}) {
        SCOPED_TRACE(bits);
        ossl::pkey_ptr key = ossl::rsa_key(bits);
        records from_pkcs1, from_pkcs8;
        bytes pkcs1 = ossl::der_traditional(key.get());
        bytes pkcs8 = ossl::der_pkcs8(key.get());
        // Both encodings start 30 82 hi lo 02 01 00, which puts the version at offset 4 and the
        // next element at offset 7. That element's tag, INTEGER or SEQUENCE, tells the two formats
        // apart.
        ASSERT_EQ(pkcs1[4], 0x02);  // RSAPrivateKey: version, then the modulus INTEGER
        ASSERT_EQ(pkcs1[7], 0x02);
        ASSERT_EQ(pkcs8[7], 0x30);  // PrivateKeyInfo: version, then the AlgorithmIdentifier
        ASSERT_EQ(parse_key(pkcs1, from_pkcs1), 0);
        ASSERT_EQ(parse_key(pkcs8, from_pkcs8), 0);
        expect_records_match(from_pkcs1, key.get(), bits, 0xA5);
        // Only the PKCS#1 records are compared with OpenSSL; equality of all bytes carries the
        // result over to the PKCS#8 ones.
        EXPECT_TRUE(from_pkcs1.same_as(from_pkcs8));
    }
}

TEST(RsaKeyRecords, Rsa2048FillsFieldsAndExponentIs65537)
{
    ossl::pkey_ptr key = ossl::rsa_key(2048);
    // At this size the numbers leave no unused bytes in their fields, so the zero fill remains
    // only in Reserved.
    records r(0x00);
    ASSERT_EQ(parse_key(ossl::der_pkcs8(key.get()), r), 0);
    const unsigned char e[4] = {0x00, 0x01, 0x00, 0x01};
    EXPECT_EQ(std::memcmp(r.pub.PublicExponent, e, 4), 0);
    EXPECT_NE(r.pub.Modulus[0] & 0x80, 0);  // a full 256-byte modulus
    EXPECT_NE(r.pri.Prime1[0] & 0x80, 0);   // full 128-byte primes
    EXPECT_NE(r.pri.Prime2[0] & 0x80, 0);
    expect_records_match(r, key.get(), 2048, 0x00);
}

TEST(RsaKeyRecords, BytesAfterTheDerAreIgnored)
{
    ossl::pkey_ptr key = ossl::rsa_key(1024);
    bytes der = ossl::der_pkcs8(key.get());
    records plain, trailing;
    ASSERT_EQ(parse_key(der, plain), 0);
    // The length in the outer header decides where the key ends, so a larger size argument must
    // not change the result.
    der.insert(der.end(), {0x00, 0x00, 0x00});
    ASSERT_EQ(parse_key(der, trailing), 0);
    EXPECT_TRUE(plain.same_as(trailing));
}

struct refused_key {
    std::string name;
    bytes der;
    bool mbed_parses = false;  // refused by our checks, not by the parser
};

// Whether mbed TLS alone takes the bytes as a key.
bool mbed_parses_key(const bytes& der)
{
    mbedtls_pk_context pk;
    mbedtls_pk_init(&pk);
    int r = mbedtls_pk_parse_key(&pk, der.data(), der.size(), nullptr, 0);
    mbedtls_pk_free(&pk);
    return r == 0;
}

// Builds the inputs in groups: wrong container or text form, wrong key type, keys outside the
// record limits, and damaged DER headers. Entries marked true are well-formed enough for mbed TLS,
// so their refusal has to come from the checks around it.
std::vector<refused_key> refused_keys()
{
    std::vector<refused_key> v;
    ossl::pkey_ptr rsa = ossl::rsa_key(1024);
    bytes pkcs8 = ossl::der_pkcs8(rsa.get());

    v.push_back({"encrypted PKCS#8", ossl::der_pkcs8_encrypted(rsa.get())});
    v.push_back({"PEM PKCS#8", ossl::pem_private(rsa.get())});
    bytes pem_nul = ossl::pem_private(rsa.get());
    // mbed TLS looks for PEM only when the last byte is NUL, so text without it and text with it
    // take different paths and both are listed.
    pem_nul.push_back(0);
    v.push_back({"PEM PKCS#8 with NUL", pem_nul});
    bytes pem_trad = ossl::pem_private_traditional(rsa.get());
    pem_trad.push_back(0);
    v.push_back({"PEM PKCS#1 with NUL", pem_trad});

    ossl::pkey_ptr p256 = ossl::ec_key("P-256");
    ossl::pkey_ptr p521 = ossl::ec_key("P-521");
    v.push_back({"EC P-256 PKCS#8", ossl::der_pkcs8(p256.get())});
    v.push_back({"EC P-256 SEC1", ossl::der_traditional(p256.get())});
    v.push_back({"EC P-521 PKCS#8", ossl::der_pkcs8(p521.get())});

    {
        unsigned char* p = nullptr;
        int n = i2d_PUBKEY(rsa.get(), &p);
        // A public key starts with an AlgorithmIdentifier SEQUENCE where a private key has its
        // version INTEGER.
        v.push_back({"RSA public key", bytes(p, p + n)});
        OPENSSL_free(p);
    }

    // 1032 is a multiple of 8 but not of 16: its halves would be 64.5 bytes. 2064 bits need 258
    // bytes and the modulus field has 256.
    v.push_back({"1032-bit key", ossl::der_pkcs8(ossl::rsa_key(1032).get()), true});
    v.push_back({"2064-bit key", ossl::der_pkcs8(ossl::rsa_key(2064).get()), true});
    // The primes add up to 2048 bits, so the modulus size alone is acceptable, but 1100 bits need
    // 138 bytes in a 128-byte field.
    v.push_back({"prime wider than 128 bytes",
                 ossl::der_traditional(ossl::rsa_from_parts(ossl::rsa_custom(1100, 948, 0)).get()), true});
    // A 40-bit exponent needs 5 bytes, one more than PublicExponent holds.
    v.push_back({"exponent wider than 4 bytes",
                 ossl::der_traditional(ossl::rsa_from_parts(ossl::rsa_custom(1024, 1024, 40)).get()), true});
    {
        ossl::rsa_parts parts = ossl::rsa_custom(512, 512, 0);
        // Adding 2 keeps dp odd and its size plausible but breaks dp = d mod (p-1), so only a
        // consistency check can notice.
        BN_add_word(parts.dp.get(), 2);
        v.push_back({"CRT exponent not matching", ossl::der_traditional(ossl::rsa_from_parts(parts).get()), true});
    }

    bytes b = pkcs8;
    // Byte 0 is the outer tag and byte 4, after the 30 82 hi lo header, the tag of the version.
    // Each variant changes one of them in a fresh copy.
    b[0] = 0x31;
    v.push_back({"outer tag SET", b});
    b = pkcs8;
    b[4] = 0x30;
    v.push_back({"first element not INTEGER", b});
    b = pkcs8;
    b[4] = 0x04;
    v.push_back({"first element OCTET STRING", b});
    // Replaces the 4-byte header with the BER indefinite form, closed by two zero bytes. DER does
    // not allow it even though the content is intact.
    bytes indefinite = {0x30, 0x80};
    indefinite.insert(indefinite.end(), pkcs8.begin() + 4, pkcs8.end());
    indefinite.insert(indefinite.end(), {0x00, 0x00});
    v.push_back({"indefinite length", indefinite});
    // The claimed length is 2147483647, the largest 32-bit int, so adding the header size to it in
    // int would overflow.
    bytes huge = {0x30, 0x84, 0x7F, 0xFF, 0xFF, 0xFF};
    huge.insert(huge.end(), pkcs8.begin() + 4, pkcs8.end());
    v.push_back({"length past the end", huge});
    // The value is the true length, padded with zeros to five bytes, so only the number of length
    // bytes is at fault.
    bytes five = {0x30, 0x85, 0x00, 0x00, 0x00, static_cast<unsigned char>(pkcs8[2]), pkcs8[3]};
    five.insert(five.end(), pkcs8.begin() + 4, pkcs8.end());
    v.push_back({"five length bytes", five});
    v.push_back({"empty sequence", {0x30, 0x00}});
    v.push_back({"one byte", {0x30}});
    // A well-formed SEQUENCE that ends after the version, with no second element to tell the
    // format by.
    v.push_back({"only a version", {0x30, 0x03, 0x02, 0x01, 0x00}});
    return v;
}

TEST(RsaKeyRecords, RefusedInputsLeaveRecordsUntouched)
{
    for (const refused_key& k : refused_keys()) {
        SCOPED_TRACE(k.name);
        // The two records start with the same marker, so before shows what r must still look like
        // after a refusal.
        records r, before;
        EXPECT_EQ(parse_key(k.der, r), 1);
        EXPECT_TRUE(r.same_as(before));
        // Guards the test itself: if mbed TLS refused these bytes, the result 1 above would say
        // nothing about the added checks.
        if (k.mbed_parses) {
            EXPECT_TRUE(mbed_parses_key(k.der));
        }
    }
}

TEST(RsaKeyRecords, BadArgumentsAreRefused)
{
    // The key is valid, so each refusal below comes from the one argument that was changed.
    bytes der = ossl::der_pkcs8(ossl::rsa_key(1024).get());
    records r, before;
    EXPECT_EQ(parse_pkcs8_to_rsa_keypairs(nullptr, 100, &r.pub, &r.pri), 1);
    EXPECT_EQ(parse_pkcs8_to_rsa_keypairs(der.data(), 0, &r.pub, &r.pri), 1);
    EXPECT_EQ(parse_pkcs8_to_rsa_keypairs(der.data(), -1, &r.pub, &r.pri), 1);
    EXPECT_EQ(parse_pkcs8_to_rsa_keypairs(der.data(), (int)der.size(), nullptr, &r.pri), 1);
    EXPECT_EQ(parse_pkcs8_to_rsa_keypairs(der.data(), (int)der.size(), &r.pub, nullptr), 1);
    EXPECT_TRUE(r.same_as(before));
}

TEST(RsaKeyRecords, TruncatedKeysAreRefused)
{
    ossl::pkey_ptr key = ossl::rsa_key(1024);
    for (const bytes& der : {ossl::der_pkcs8(key.get()), ossl::der_traditional(key.get())}) {
        const bytes content(der.begin() + 4, der.end());  // both start 30 82 xx xx
        ASSERT_EQ(der[1], 0x82);
        // Each prefix gets its own vector, so no bytes of the full key follow it in memory. Here
        // the outer length points past the end, which the outer check alone can catch.
        for (size_t cut = 1; cut < der.size(); ++cut) {
            records r, before;
            bytes prefix(der.begin(), der.begin() + cut);
            ASSERT_EQ(parse_key(prefix, r), 1) << "prefix " << cut;
            ASSERT_TRUE(r.same_as(before));
        }
        // Truncated content under a correct outer length: the inner parser
        // must notice.
        for (size_t cut = 0; cut < content.size(); ++cut) {
            records r, before;
            bytes inner = rewrap(bytes(content.begin(), content.begin() + cut));
            ASSERT_EQ(parse_key(inner, r), 1) << "content " << cut;
            ASSERT_TRUE(r.same_as(before));
        }
    }
}

// A DER key whose last byte is NUL and whose content carries PEM text must be
// read as DER (and refused), never as the PEM inside it.
TEST(RsaKeyRecords, PemTextInsideDerIsNotReadAsPem)
{
    ossl::pkey_ptr key = ossl::rsa_key(1024);
    std::string pem;
    {
        bytes p = ossl::pem_private_traditional(key.get());
        pem.assign(p.begin(), p.end());
    }
    // SEQUENCE { INTEGER 1, OCTET STRING <pem> NUL }, with no NUL before the
    // PEM text so that a text search reaches it.
    for (;;) {
        // octets counts the PEM text and its closing NUL; inner adds 3 bytes for the INTEGER and 4
        // for the OCTET STRING header. None of the four length bytes may be zero, so newlines are
        // added until that holds: octets 0x03F9 gives inner 0x0400, whose low byte is zero, and
        // one newline makes them 0x03FA and 0x0401.
        size_t octets = pem.size() + 1;
        size_t inner = 3 + 4 + octets;
        unsigned char lens[4] = {(unsigned char)(octets >> 8), (unsigned char)octets, (unsigned char)(inner >> 8),
                                 (unsigned char)inner};
        if (lens[0] && lens[1] && lens[2] && lens[3] && octets < 0x10000)
            break;
        pem.push_back('\n');
    }
    // Sized for the 7-byte head, the text and one zero byte left at the end, which becomes the
    // closing NUL of the whole key.
    bytes content(7 + pem.size() + 1, 0x00);
    // The INTEGER is 1 because a version of 0 would itself put a NUL in front of the text.
    const unsigned char head[7] = {
        0x02, 0x01, 0x01, 0x04, 0x82, (unsigned char)((pem.size() + 1) >> 8), (unsigned char)(pem.size() + 1)};
    std::memcpy(content.data(), head, sizeof(head));
    std::memcpy(content.data() + 7, pem.data(), pem.size());
    bytes der = rewrap(content);
    ASSERT_EQ(der.back(), 0x00);
    // Confirms the layout: the last byte is the only NUL, so a string search starting at the first
    // byte runs through the PEM text.
    ASSERT_EQ(std::memchr(der.data(), 0, der.size() - 1), nullptr);
    ASSERT_TRUE(mbed_parses_key(der));  // as it stands, mbed TLS reads the PEM
    records r, before;
    EXPECT_EQ(parse_key(der, r), 1);
    EXPECT_TRUE(r.same_as(before));
}

// --- certificates ---

struct CertParse : ::testing::Test {
    // g_cert is global, so it is emptied after each test, also when an ASSERT has left the body
    // early.
    void TearDown() override { parse_cert_attributes_free(); }
};

// Null counts as inside only with length 0. A non-null pointer may have length 0, as for an empty
// value.
bool within_cert(const unsigned char* p, int len)
{
    if (!p)
        return len == 0;
    return len >= 0 && p >= g_cert.raw.p && p + len <= g_cert.raw.p + g_cert.raw.len;
}

// Null and an empty value both become an empty vector, so tests that must tell them apart check
// the pointer as well.
bytes got(const unsigned char* p, int len) { return p ? bytes(p, p + len) : bytes(); }

// The value a getter returns, read after the call.
bytes value_of(const unsigned char* (*get)(int*))
{
    int len = -1;
    // Kept apart from the call to got: arguments have no fixed evaluation order, so in one
    // expression len could be read before the getter sets it.
    const unsigned char* p = get(&len);
    return got(p, len);
}

bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

std::string start_date()
{
    unsigned char d[8];
    // Marks the buffer, so a getter that reports success without writing some position shows up as
    // a question mark in the result.
    std::memset(d, '?', sizeof(d));
    EXPECT_EQ(parse_cert_get_start_date(d, d + 4, d + 6), 0);
    return std::string(d, d + 8);
}

std::string end_date()
{
    unsigned char d[8];
    std::memset(d, '?', sizeof(d));
    EXPECT_EQ(parse_cert_get_end_date(d, d + 4, d + 6), 0);
    return std::string(d, d + 8);
}

// ec_key selects only the subject's key; the certificate is signed with the RSA key either way.
struct cert_case {
    const char* name;
    ossl::cert_spec spec;
    bool ec_key = false;
};

std::vector<cert_case> cert_cases()
{
    std::vector<cert_case> v;
    // The serial has 20 bytes with the top bit set, so DER stores 21 with a zero in front. The
    // common name holds a two-byte UTF-8 character, which makes its byte length differ from its
    // character count.
    v.push_back({"full names, UTF-8 common name, long serial",
                 {{{"C", "DE"}, {"O", "Example GmbH"}, {"CN", "Alice M\xc3\xbcller"}},
                  {{"C", "DE"}, {"CN", "Example Issuing CA"}},
                  "80112233445566778899AABBCCDDEEFF00112233",
                  "20240307120000Z",
                  "20341231235959Z"}});
    v.push_back(
        {"no common names", {{{"C", "US"}, {"O", "No Name Inc"}}, {{"O", "Issuer Org"}, {"OU", "Unit"}}, "01"}});
    v.push_back({"empty subject", {{}, {{"CN", "Root"}}, "7F"}});
    // The first common name wins although it is not the first entry, and serial 00FF keeps one
    // zero byte because FF alone would read as negative.
    v.push_back({"common name not first, two of them",
                 {{{"O", "Org"}, {"CN", "first"}, {"CN", "second"}}, {{"CN", "Issuer"}}, "00FF"}});
    v.push_back({"multi-valued RDN", {{{"O", "Org"}, {"CN", "Bob", true}}, {{"CN", "Issuer"}}, "0A"}});
    // Years from 2050 on are stored as GeneralizedTime with four digits; February 29 is valid as
    // 2052 is a leap year.
    v.push_back(
        {"generalized times", {{{"CN", "Late"}}, {{"CN", "Issuer"}}, "2A", "20520229000000Z", "99991231235959Z"}});
    // Stored as UTCTime with two-digit years, so 99 must come out as 1999 and 01 as 2001, with
    // month and day padded to two digits.
    v.push_back(
        {"single-digit month and day", {{{"CN", "x"}}, {{"CN", "y"}}, "03", "19990101000000Z", "20010909090909Z"}});
    v.push_back({"EC subject key", {{{"CN", "EC Holder"}}, {{"CN", "Issuer"}}, "05"}, true});
    return v;
}

TEST_F(CertParse, FieldsMatchOpenSsl)
{
    ossl::pkey_ptr ca = ossl::rsa_key(2048);
    ossl::pkey_ptr ec = ossl::ec_key("P-256");
    for (const cert_case& c : cert_cases()) {
        SCOPED_TRACE(c.name);
        ossl::x509_ptr x = ossl::make_cert(c.spec, c.ec_key ? ec.get() : ca.get(), ca.get());
        bytes der = ossl::der_cert(x.get());
        ASSERT_EQ(parse_cert_attributes(der.data(), (int)der.size()), 0);

        int len = -1;
        const unsigned char* p = parse_cert_get_serial_num(&len);
        EXPECT_TRUE(within_cert(p, len));
        // The serial is compared as content bytes only, while subject and issuer below include
        // their SEQUENCE tag and length.
        EXPECT_EQ(got(p, len), ossl::serial_content(x.get()));

        p = parse_cert_get_subject(&len);
        EXPECT_TRUE(within_cert(p, len));
        EXPECT_EQ(got(p, len), ossl::der_name(X509_get_subject_name(x.get())));
        p = parse_cert_get_issuer(&len);
        EXPECT_TRUE(within_cert(p, len));
        EXPECT_EQ(got(p, len), ossl::der_name(X509_get_issuer_name(x.get())));

        bool found;
        bytes cn = ossl::name_entry(X509_get_subject_name(x.get()), NID_commonName, &found);
        // Reset before the getters that may return null, so a length left from the previous call
        // cannot pass for one they set.
        len = -1;
        p = parse_cert_get_CN(&len);
        EXPECT_TRUE(within_cert(p, len));
        EXPECT_EQ(p != nullptr, found);
        EXPECT_EQ(got(p, len), cn);

        bool has_first;
        bytes first = ossl::first_entry(X509_get_subject_name(x.get()), &has_first);
        len = -1;
        p = parse_cert_get_label(&len);
        EXPECT_TRUE(within_cert(p, len));
        // The label is the subject's common name if there is one, else the value of its first
        // entry, else null. found still refers to the subject here; it is reused for the issuer
        // only afterwards.
        EXPECT_EQ(got(p, len), found ? cn : first);
        EXPECT_EQ(p != nullptr, found || has_first);

        bytes issuer_cn = ossl::name_entry(X509_get_issuer_name(x.get()), NID_commonName, &found);
        len = -1;
        p = parse_issuer_name(&len);
        EXPECT_TRUE(within_cert(p, len));
        EXPECT_EQ(p != nullptr, found);
        EXPECT_EQ(got(p, len), issuer_cn);
        len = -1;
        // Applied to the issuer name directly, the general lookup must agree with
        // parse_issuer_name.
        p = parse_x509_string(&g_cert.issuer, &len);
        EXPECT_EQ(got(p, len), issuer_cn);

        EXPECT_EQ(start_date(), ossl::ck_date_of(X509_get0_notBefore(x.get())));
        EXPECT_EQ(end_date(), ossl::ck_date_of(X509_get0_notAfter(x.get())));
        parse_cert_attributes_free();
    }
}

TEST_F(CertParse, SpecificValues)
{
    ossl::pkey_ptr ca = ossl::rsa_key(1024);
    // Neither name has a common name, the serial needs a zero byte in front, and the end date
    // falls in the first year stored as GeneralizedTime. The results are literals, so this does
    // not depend on OpenSSL's reading of the certificate.
    ossl::x509_ptr x =
        ossl::make_cert({{{"C", "DE"}, {"O", "Org"}}, {{"C", "FR"}}, "80", "20240307000000Z", "20500101000000Z"},
                        ca.get(), ca.get());
    bytes der = ossl::der_cert(x.get());
    ASSERT_EQ(parse_cert_attributes(der.data(), (int)der.size()), 0);
    EXPECT_EQ(start_date(), "20240307");
    EXPECT_EQ(end_date(), "20500101");
    // Without a common name the label falls back to the first subject entry, the country.
    EXPECT_EQ(value_of(parse_cert_get_label), text("DE"));
    int len = -1;
    EXPECT_EQ(parse_cert_get_CN(&len), nullptr);
    EXPECT_EQ(len, 0);
    len = -1;
    EXPECT_EQ(parse_issuer_name(&len), nullptr);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(value_of(parse_cert_get_serial_num), (bytes{0x00, 0x80}));
}

TEST_F(CertParse, GettersAreEmptyWithoutCertificate)
{
    // Run in several states that must look the same: before any parse, after one and two frees,
    // and after a failed parse. len goes back to -1 before each call because each getter must
    // itself set it to 0.
    auto all_empty = [] {
        int len = -1;
        EXPECT_EQ(parse_cert_get_serial_num(&len), nullptr);
        EXPECT_EQ(len, 0);
        len = -1;
        EXPECT_EQ(parse_cert_get_subject(&len), nullptr);
        EXPECT_EQ(len, 0);
        len = -1;
        EXPECT_EQ(parse_cert_get_issuer(&len), nullptr);
        EXPECT_EQ(len, 0);
        len = -1;
        EXPECT_EQ(parse_cert_get_CN(&len), nullptr);
        EXPECT_EQ(len, 0);
        len = -1;
        EXPECT_EQ(parse_cert_get_label(&len), nullptr);
        EXPECT_EQ(len, 0);
        len = -1;
        EXPECT_EQ(parse_issuer_name(&len), nullptr);
        EXPECT_EQ(len, 0);
        unsigned char d[8] = {'?', '?', '?', '?', '?', '?', '?', '?'};
        // The date getters have no pointer to return, so they report 1 and must leave the caller's
        // buffer as it was.
        EXPECT_EQ(parse_cert_get_start_date(d, d + 4, d + 6), 1);
        EXPECT_EQ(parse_cert_get_end_date(d, d + 4, d + 6), 1);
        EXPECT_EQ(std::string(d, d + 8), "????????");
        len = -1;
        EXPECT_EQ(parse_x509_string(nullptr, &len), nullptr);
        EXPECT_EQ(len, 0);
        len = -1;
        // The name inside an emptied g_cert must be usable as input and count as having no
        // entries.
        EXPECT_EQ(parse_x509_string(&g_cert.subject, &len), nullptr);
        EXPECT_EQ(len, 0);
    };
    all_empty();

    ossl::pkey_ptr ca = ossl::rsa_key(1024);
    bytes der = ossl::der_cert(ossl::make_cert({{{"CN", "a"}}, {{"CN", "b"}}}, ca.get(), ca.get()).get());
    ASSERT_EQ(parse_cert_attributes(der.data(), (int)der.size()), 0);
    parse_cert_attributes_free();
    all_empty();
    parse_cert_attributes_free();  // twice is harmless
    all_empty();

    // A failed parse leaves nothing behind either.
    ASSERT_EQ(parse_cert_attributes(der.data(), (int)der.size()), 0);
    bytes bad = der;
    bad.resize(bad.size() / 2);
    EXPECT_EQ(parse_cert_attributes(bad.data(), (int)bad.size()), 1);
    all_empty();
}

TEST_F(CertParse, ParseReplacesPreviousCertificate)
{
    ossl::pkey_ptr ca = ossl::rsa_key(1024);
    bytes a = ossl::der_cert(ossl::make_cert({{{"CN", "first"}}, {{"CN", "ca"}}}, ca.get(), ca.get()).get());
    bytes b = ossl::der_cert(ossl::make_cert({{{"CN", "second"}}, {{"CN", "ca"}}}, ca.get(), ca.get()).get());
    ASSERT_EQ(parse_cert_attributes(a.data(), (int)a.size()), 0);
    // No free in between: the second parse itself has to drop the first certificate.
    ASSERT_EQ(parse_cert_attributes(b.data(), (int)b.size()), 0);
    EXPECT_EQ(value_of(parse_cert_get_CN), text("second"));
    // The parsed certificate is a copy: the caller's buffer may go.
    b.assign(b.size(), 0);
    EXPECT_EQ(value_of(parse_cert_get_CN), text("second"));
}

TEST_F(CertParse, BytesAfterTheCertificateAreIgnored)
{
    ossl::pkey_ptr ca = ossl::rsa_key(1024);
    bytes der = ossl::der_cert(ossl::make_cert({{{"CN", "padded"}}, {{"CN", "ca"}}}, ca.get(), ca.get()).get());
    size_t n = der.size();
    der.resize(n + 100, 0x00);
    ASSERT_EQ(parse_cert_attributes(der.data(), (int)der.size()), 0);
    // raw.len must stop at the DER end, without the 100 padding bytes, because the bounds checks
    // in these tests measure against it.
    EXPECT_EQ(g_cert.raw.len, n);
}

TEST_F(CertParse, MalformedCertificatesAreRefused)
{
    ossl::pkey_ptr ca = ossl::rsa_key(1024);
    ossl::x509_ptr x = ossl::make_cert({{{"CN", "victim"}}, {{"CN", "ca"}}}, ca.get(), ca.get());
    bytes der = ossl::der_cert(x.get());
    ASSERT_EQ(der[1], 0x82);

    std::vector<std::pair<std::string, bytes>> cases;
    cases.push_back({"PEM", ossl::pem_cert(x.get())});
    bytes pem_nul = ossl::pem_cert(x.get());
    pem_nul.push_back(0);
    cases.push_back({"PEM with NUL", pem_nul});
    bytes b = der;
    b[0] = 0x31;
    cases.push_back({"outer tag SET", b});
    b = der;
    // Byte 4 follows the 4-byte outer header and is the tag of the TBSCertificate.
    b[4] = 0x31;
    cases.push_back({"TBSCertificate tag SET", b});
    bytes indefinite = {0x30, 0x80};
    indefinite.insert(indefinite.end(), der.begin() + 4, der.end());
    indefinite.insert(indefinite.end(), {0x00, 0x00});
    cases.push_back({"indefinite length", indefinite});
    // The length 0xFFFFFFF0 is 4294967280 unsigned but -16 as a signed 32-bit number, so a
    // comparison in int would let it through.
    bytes huge = {0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xF0};
    huge.insert(huge.end(), der.begin() + 4, der.end());
    cases.push_back({"length past the end", huge});
    // Correct DER throughout, so it has to be refused for its structure and not for its lengths.
    cases.push_back({"private key", ossl::der_pkcs8(ca.get())});
    cases.push_back({"empty sequence", {0x30, 0x00}});
    cases.push_back({"zero bytes", bytes(64, 0)});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(parse_cert_attributes(c.second.data(), (int)c.second.size()), 1);
        int len = -1;
        EXPECT_EQ(parse_cert_get_subject(&len), nullptr);
        EXPECT_EQ(len, 0);
        unsigned char out[600];
        // len passes in the capacity; a refused certificate must leave it unchanged, just as it
        // leaves the getters empty.
        len = sizeof(out);
        EXPECT_EQ(get_public_key_from_cert(c.second.data(), (int)c.second.size(), out, &len), 1);
        EXPECT_EQ(len, (int)sizeof(out));
    }
    EXPECT_EQ(parse_cert_attributes(nullptr, 10), 1);
    EXPECT_EQ(parse_cert_attributes(der.data(), 0), 1);
    EXPECT_EQ(parse_cert_attributes(der.data(), -5), 1);

    // Passes the full buffer with a smaller size: the missing bytes really follow in memory, so
    // the parser has to respect the size it is given.
    for (size_t cut = 1; cut < der.size(); ++cut)
        ASSERT_EQ(parse_cert_attributes(der.data(), (int)cut), 1) << "prefix " << cut;
    // Truncated content under a correct outer length.
    const bytes content(der.begin() + 4, der.end());
    // Here rewrap makes the outer length match the shortened content, which leaves it to the
    // checks on the inner elements to refuse.
    for (size_t cut = 0; cut < content.size(); ++cut) {
        bytes inner = rewrap(bytes(content.begin(), content.begin() + cut));
        ASSERT_EQ(parse_cert_attributes(inner.data(), (int)inner.size()), 1) << "content " << cut;
    }
}

// Random damage never crashes, and whatever parses yields pointers inside
// the parsed certificate.
TEST_F(CertParse, DamagedCertificatesStayInBounds)
{
    ossl::pkey_ptr ca = ossl::rsa_key(1024);
    bytes der =
        ossl::der_cert(ossl::make_cert({{{"C", "DE"}, {"CN", "damaged"}}, {{"CN", "ca"}}}, ca.get(), ca.get()).get());
    // The fixed seed gives the same sequence of random numbers on each run, but the key is new
    // each time, so the damaged certificates differ.
    std::mt19937 rng(12345);
    int parsed = 0;
    for (int i = 0; i < 3000; ++i) {
        bytes b = der;
        // One to four single-bit flips; two may hit the same bit and cancel out.
        int flips = 1 + static_cast<int>(rng() % 4);
        for (int f = 0; f < flips; ++f)
            b[rng() % b.size()] ^= static_cast<unsigned char>(1u << (rng() % 8));
        // A refusal is a valid outcome here; only certificates that still parse go through the
        // getters.
        if (parse_cert_attributes(b.data(), (int)b.size()) != 0)
            continue;
        ++parsed;
        int len;
        const unsigned char* p;
        p = parse_cert_get_serial_num(&len);
        ASSERT_TRUE(within_cert(p, len));
        p = parse_cert_get_subject(&len);
        ASSERT_TRUE(within_cert(p, len));
        p = parse_cert_get_issuer(&len);
        ASSERT_TRUE(within_cert(p, len));
        p = parse_cert_get_CN(&len);
        ASSERT_TRUE(within_cert(p, len));
        p = parse_cert_get_label(&len);
        ASSERT_TRUE(within_cert(p, len));
        p = parse_issuer_name(&len);
        ASSERT_TRUE(within_cert(p, len));
        unsigned char d[8];
        parse_cert_get_start_date(d, d + 4, d + 6);
        parse_cert_get_end_date(d, d + 4, d + 6);
        // A flip inside a time may still parse, and the output must then consist of digits
        // nonetheless.
        for (unsigned char c : d)
            ASSERT_TRUE(c >= '0' && c <= '9');
    }
    EXPECT_GT(parsed, 0);  // some flips hit the signature only
}

// --- public key of a certificate ---

TEST_F(CertParse, PublicKeyFromCertificateMatchesOpenSsl)
{
    ossl::pkey_ptr ca = ossl::rsa_key(2048);
    for (unsigned bits : {1024u, 2048u}) {
        SCOPED_TRACE(bits);
        ossl::pkey_ptr key = ossl::rsa_key(bits);
        bytes der = ossl::der_cert(ossl::make_cert({{{"CN", "k"}}, {{"CN", "ca"}}}, key.get(), ca.get()).get());
        ossl::rsa_parts parts = ossl::parts_of(key.get());
        size_t n = bits / 8;

        // The expected layout is the bit length as four big-endian bytes, the modulus, then the
        // exponent in four bytes. For 1024 bits that is 00 00 04 00, 128 bytes and 00 01 00 01,
        // 136 bytes in all.
        bytes want = {(unsigned char)(bits >> 24), (unsigned char)(bits >> 16), (unsigned char)(bits >> 8),
                      (unsigned char)bits};
        bytes mod = ossl::bn_bytes(parts.n.get(), (int)n);
        bytes e = ossl::bn_bytes(parts.e.get(), 4);
        want.insert(want.end(), mod.begin(), mod.end());
        want.insert(want.end(), e.begin(), e.end());

        // The 16 extra bytes hold a marker, so a write past the stated capacity of n + 8 changes
        // out[n + 8].
        bytes out(n + 8 + 16, 0xEE);
        int len = (int)(n + 8);  // exactly enough
        ASSERT_EQ(get_public_key_from_cert(der.data(), (int)der.size(), out.data(), &len), 0);
        EXPECT_EQ(len, (int)(n + 8));
        EXPECT_EQ(bytes(out.begin(), out.begin() + len), want);
        EXPECT_EQ(out[n + 8], 0xEE);

        // One byte short of the need: the call must refuse before writing anything, so both the
        // buffer and len stay as they were.
        bytes small(n + 7, 0xEE);
        len = (int)small.size();
        EXPECT_EQ(get_public_key_from_cert(der.data(), (int)der.size(), small.data(), &len), 1);
        EXPECT_EQ(len, (int)small.size());
        EXPECT_EQ(small, bytes(n + 7, 0xEE));
    }
}

TEST_F(CertParse, PublicKeyFromCertificateLeavesParsedCertificateAlone)
{
    ossl::pkey_ptr ca = ossl::rsa_key(1024);
    ossl::pkey_ptr ec = ossl::ec_key("P-256");
    bytes a = ossl::der_cert(ossl::make_cert({{{"CN", "kept"}}, {{"CN", "ca"}}}, ca.get(), ca.get()).get());
    bytes b = ossl::der_cert(ossl::make_cert({{{"CN", "other"}}, {{"CN", "ca"}}}, ca.get(), ca.get()).get());
    bytes c = ossl::der_cert(ossl::make_cert({{{"CN", "ec"}}, {{"CN", "ca"}}}, ec.get(), ca.get()).get());
    // Certificate a stays parsed in g_cert while the calls below read b and c, which must not
    // replace it, whether they succeed or fail.
    ASSERT_EQ(parse_cert_attributes(a.data(), (int)a.size()), 0);
    unsigned char out[300];
    int len = sizeof(out);
    EXPECT_EQ(get_public_key_from_cert(b.data(), (int)b.size(), out, &len), 0);
    // Set again before the call because len is both capacity and result, and the successful call
    // above has overwritten it.
    len = sizeof(out);
    EXPECT_EQ(get_public_key_from_cert(c.data(), (int)c.size(), out, &len), 1);  // not RSA
    EXPECT_EQ(len, (int)sizeof(out));
    EXPECT_EQ(get_public_key_from_cert(b.data(), (int)b.size(), out, nullptr), 1);
    // A negative capacity must be refused, not taken as a large unsigned one.
    len = -1;
    EXPECT_EQ(get_public_key_from_cert(b.data(), (int)b.size(), out, &len), 1);
    EXPECT_EQ(value_of(parse_cert_get_CN), text("kept"));
}

}  // namespace
