// The certificate and key file reader against files made by the openssl
// command line during the test; expected numbers and texts come from
// OpenSSL reading the PEM originals.
#include "cert_reader.h"

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Builds keys, certificates and containers with openssl commands in a temporary folder, runs the
// reader on them and compares its records and key blobs with what OpenSSL reads from the PEM
// originals. The suite setup fills g_dir, and the file helpers resolve bare names against it, so
// tests that touch files must belong to the Reader suite. A file goes through analyze into an
// analysis, which expect_record and expect_rsa_private then check; the detail tests call
// AnalysisCertInfo through fields instead. The reader also leaves a certificate's modulus in the
// globals g_p_cer_pubkey and g_cer_pubkey_len, so tests that look at the pointer reset it first.
std::string g_dir;

using bytes = std::vector<uchar>;

// Runs a shell command inside g_dir, so commands can use bare file names. The parentheses make the
// redirection cover a whole command list; with the output discarded, a failure shows only as a
// nonzero result.
int sh(const std::string& cmd)
{
    std::string full = "cd '" + g_dir + "' && (" + cmd + ") >/dev/null 2>&1";
    return system(full.c_str());
}

std::string path(const std::string& name) { return g_dir + "/" + name; }

// A file that cannot be opened gives an empty vector, the same as an empty file, so a caller that
// needs content has to check for it.
bytes read_file(const std::string& name)
{
    std::ifstream f(path(name), std::ios::binary);
    return bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void write_file(const std::string& name, const bytes& b)
{
    std::ofstream f(path(name), std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Returns null if the file cannot be opened or holds no readable key. The caller frees the key.
EVP_PKEY* pem_key(const std::string& name)
{
    FILE* f = fopen(path(name).c_str(), "r");
    if (!f)
        return nullptr;
    EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
    return k;
}

X509* pem_cert(const std::string& name)
{
    FILE* f = fopen(path(name).c_str(), "r");
    if (!f)
        return nullptr;
    X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    return x;
}

// A number of the key, big-endian, right-aligned in width bytes.
bytes key_num(EVP_PKEY* k, const char* name, size_t width)
{
    // Must start as null: EVP_PKEY_get_bn_param then allocates the number, and it is freed below.
    BIGNUM* b = nullptr;
    EXPECT_TRUE(EVP_PKEY_get_bn_param(k, name, &b)) << name;
    bytes out(width);
    // Without the number, out stays zero and the failed expectation above has already marked the
    // test.
    if (b) {
        // BN_bn2binpad fills the front with zeros, so 65537 in 4 bytes becomes 00 01 00 01. It
        // returns -1 when the number needs more than width bytes, which fails here instead of
        // cutting the value.
        EXPECT_EQ(BN_bn2binpad(b, out.data(), static_cast<int>(width)), static_cast<int>(width)) << name;
    }
    BN_free(b);
    return out;
}

bytes field(const uchar* blob, size_t off, size_t n) { return bytes(blob + off, blob + off + n); }

bool all_zero(const uchar* p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (p[i])
            return false;
    return true;
}

// Reads in the machine's byte order, unlike the big-endian key numbers beside it in the blobs. The
// copy avoids a misaligned read, as p may point anywhere in a byte buffer.
uint32_t u32(const uchar* p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

std::string date_text(const ASN1_TIME* t)
{
    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    ASN1_TIME_to_tm(t, &tm);
    char buf[64];
    // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 print as 2026-12.
    snprintf(buf, sizeof(buf), "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
             tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// The outputs of one reader call. rc starts at -100, so a test that expects 0 cannot pass without
// a call, and the blobs start zeroed, so a nonzero byte found later was written by the reader. Use
// a new one for each call, as analyze does not clear it.
struct analysis {
    int rc = -100;
    uchar pub[kKeyBlobBuffer];
    uchar priv[kKeyBlobBuffer];
    long keyType = 0;
    QVector<st_import_cert_info> certs;
    analysis() { memset(pub, 0, sizeof(pub)), memset(priv, 0, sizeof(priv)); }
};

void analyze(analysis& a, const std::string& name, const std::string& ext, const char* password = "")
{
    // The reader expects a record to fill in for PKCS#12 and certificate files, so one empty
    // record is added here. A PKCS#7 bundle gets none, because the reader appends one per
    // certificate itself; an extra record would break the count of 3 for the bundle. The
    // comparison ignores case, so .P7B is treated the same way.
    if (ext.size() < 4 || strcasecmp(ext.c_str(), ".p7b") != 0)
        a.certs.append(st_import_cert_info());
    // The reader takes writable char pointers, so it gets copies. For an empty password &pw[0]
    // points to the terminating zero, which makes it a valid empty C string.
    std::string p = path(name);
    std::string pw = password;
    a.rc = TavrikAnalyzePFX(QString::fromStdString(ext), &p[0], &pw[0], a.pub, a.priv, &a.keyType, a.certs);
}

// Makes a self-signed certificate with the given key algorithm options.
void make_cert(const std::string& base, const std::string& keyopt, const std::string& serial, const std::string& subj)
{
    // The key is written without a passphrase so that pem_key can read it unattended. A failed
    // ASSERT returns only from this helper; the caller goes on, with the test marked as failed.
    ASSERT_EQ(sh("openssl req -x509 " + keyopt + " -nodes -keyout " + base + ".key -out " + base +
                 ".pem -days 30 -set_serial " + serial + " -subj '" + subj + "'"),
              0)
        << base;
    // The DER form is the reference that expect_record compares byte by byte with the record.
    ASSERT_EQ(sh("openssl x509 -in " + base + ".pem -outform DER -out " + base + ".der"), 0);
}

void make_p12(const std::string& base, const std::string& out, const std::string& opts)
{
    // The opts choose the encryption of the certificate and key bags. The password has to match
    // the one the tests hand to analyze.
    ASSERT_EQ(sh("openssl pkcs12 -export " + opts + " -in " + base + ".pem -inkey " + base + ".key -out " + out +
                 " -passout pass:Secret-1"),
              0)
        << out;
}

class Reader : public ::testing::Test {
public:
    // Runs once before the first test of the suite, so the tests share these files. They may add
    // files of their own but must not change these.
    static void SetUpTestSuite()
    {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/cert_reader_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        g_dir = tmpl;
        make_cert("rsa2048", "-newkey rsa:2048", "0x1234abcd", "/CN=Reader RSA 2048/O=Velquist Test");
        // The top bit of 0x81 is set, so DER puts a zero byte in front to keep the INTEGER
        // positive. The reader is expected to show those content bytes, hence 0081020304 in the
        // tests.
        make_cert("rsa1024", "-newkey rsa:1024", "0x81020304", "/CN=Reader RSA 1024");
        make_cert("rsa4096", "-newkey rsa:4096", "7", "/CN=Reader RSA 4096");
        make_cert("ec256", "-newkey ec -pkeyopt ec_paramgen_curve:P-256", "0x0a0b", "/CN=Reader EC 256");
        make_cert("ec521", "-newkey ec -pkeyopt ec_paramgen_curve:P-521", "0x0c0d", "/CN=Reader EC 521");
        make_cert("bp256", "-newkey ec -pkeyopt ec_paramgen_curve:brainpoolP256r1", "0x0e", "/CN=Reader BP");
        // The subject holds a title and nothing else, for the case where the reader finds no name
        // attribute it can show.
        make_cert("noname", "-newkey rsa:1024", "0x55", "/title=Nobody");
        // RC2-40 lives in OpenSSL's legacy provider, which the -legacy option loads; without it
        // the export fails.
        make_p12("rsa2048", "rsa2048_rc2.pfx", "-legacy -certpbe PBE-SHA1-RC2-40 -keypbe PBE-SHA1-3DES");
        make_p12("rsa2048", "rsa2048_aes.p12", "-certpbe AES-256-CBC -keypbe AES-256-CBC");
        make_p12("rsa1024", "rsa1024_rc2.p12", "-legacy");
        make_p12("rsa4096", "rsa4096.pfx", "");
        make_p12("ec256", "ec256.pfx", "");
        make_p12("ec521", "ec521.pfx", "");
        make_p12("bp256", "bp256.pfx", "");
        // These are plain copies under other names. The .cer files hold DER, while rsa2048_pem.crt
        // keeps the PEM text, so both encodings are read through the certificate route.
        ASSERT_EQ(sh("cp rsa2048_aes.p12 rsa2048_upper.PFX && cp rsa2048.der rsa2048.cer && "
                     "cp rsa2048.pem rsa2048_pem.crt && cp ec256.der ec256.cer && cp ec521.der ec521.cer"),
                  0);
        // The order of the -certfile options is the order the bundle test expects in the records:
        // RSA 2048, EC 256, RSA 1024.
        ASSERT_EQ(sh("openssl crl2pkcs7 -nocrl -certfile rsa2048.pem -certfile ec256.pem -certfile rsa1024.pem "
                     "-outform DER -out bundle.p7b"),
                  0);
        // With neither a CRL nor a certificate the result is still a well-formed PKCS#7 file,
        // unlike the broken ones in the malformed table.
        ASSERT_EQ(sh("openssl crl2pkcs7 -nocrl -outform DER -out empty.p7b"), 0);
        // Two certificates and no private key: load_standard_cert still finds a certificate in it,
        // while the full analysis refuses it for want of a key.
        ASSERT_EQ(sh("openssl pkcs12 -export -nokeys -in rsa1024.pem -certfile ec256.pem -out cas.p12 "
                     "-passout pass:Secret-1"),
                  0);
    }
    static void TearDownTestSuite()
    {
        // g_dir is empty when the folder could not be made, and then there is nothing to remove.
        // Setting VQ_KEEP_FIXTURES to any value keeps the files for a look after the run.
        if (!g_dir.empty() && !getenv("VQ_KEEP_FIXTURES"))
            sh("rm -rf '" + g_dir + "'");
    }
};

// Checks the private blob against the key file; bytes_ is the modulus length in bytes, 128 or 256.
// The field widths are those of a 2048-bit key whatever the key size, with numbers right-aligned.
// A 1024-bit key therefore has 128 zero bytes before its modulus and 64 before each 64-byte prime.
void expect_rsa_private(const analysis& a, const std::string& base, size_t bytes_)
{
    EVP_PKEY* k = pem_key(base + ".key");
    ASSERT_NE(k, nullptr);
    const uchar* b = a.priv;
    EXPECT_EQ(u32(b + rsa_blob::AlgID), 0x10000u);
    // The length is in bits: 256 bytes give 2048 and 128 bytes give 1024.
    EXPECT_EQ(u32(b + rsa_blob::BitLen), bytes_ * 8);
    EXPECT_EQ(field(b, rsa_blob::Modulus, 256), key_num(k, OSSL_PKEY_PARAM_RSA_N, 256));
    EXPECT_EQ(field(b, rsa_blob::PublicExponent, 4), key_num(k, OSSL_PKEY_PARAM_RSA_E, 4));
    EXPECT_EQ(field(b, rsa_blob::PrivateExponent, 256), key_num(k, OSSL_PKEY_PARAM_RSA_D, 256));
    EXPECT_EQ(field(b, rsa_blob::Prime1, 128), key_num(k, OSSL_PKEY_PARAM_RSA_FACTOR1, 128));
    EXPECT_EQ(field(b, rsa_blob::Prime2, 128), key_num(k, OSSL_PKEY_PARAM_RSA_FACTOR2, 128));
    EXPECT_EQ(field(b, rsa_blob::Prime1Exponent, 128), key_num(k, OSSL_PKEY_PARAM_RSA_EXPONENT1, 128));
    EXPECT_EQ(field(b, rsa_blob::Prime2Exponent, 128), key_num(k, OSSL_PKEY_PARAM_RSA_EXPONENT2, 128));
    EXPECT_EQ(field(b, rsa_blob::Coefficient, 128), key_num(k, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, 128));
    if (bytes_ == 128) {  // the modulus occupies bytes 136-263
        EXPECT_TRUE(all_zero(b + rsa_blob::Modulus, 128));
    }
    EVP_PKEY_free(k);
}

void expect_record(const st_import_cert_info& r, const std::string& base)
{
    bytes der = read_file(base + ".der");
    // Has to stop the helper on a mismatch, since the next check reads derLen bytes from the
    // record.
    ASSERT_EQ(r.derLen, static_cast<int64_t>(der.size()));
    EXPECT_EQ(bytes(r.der, r.der + r.derLen), der);
    X509* x = pem_cert(base + ".pem");
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(std::string(r.notBefore), date_text(X509_get0_notBefore(x)));
    EXPECT_EQ(std::string(r.notAfter), date_text(X509_get0_notAfter(x)));
    X509_free(x);
}

TEST_F(Reader, Pkcs12WithRsaKeysFillTheWholeBlob)
{
    struct {
        const char* file;
        const char* ext;
        const char* base;
        size_t bytes;
    } cases[] = {
        {"rsa2048_rc2.pfx", ".pfx", "rsa2048", 256},  // RC2-40 certificate bag, 3DES key bag
        {"rsa2048_aes.p12", ".p12", "rsa2048", 256},  // AES-256 with PBKDF2
        {"rsa1024_rc2.p12", ".p12", "rsa1024", 128},
        {"rsa2048_upper.PFX", ".PFX", "rsa2048", 256},  // extension in upper case
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.file);
        // A pointer left by an earlier certificate test would make the null check at the end of
        // this loop fail.
        g_p_cer_pubkey = nullptr;
        analysis a;
        analyze(a, c.file, c.ext, "Secret-1");
        ASSERT_EQ(a.rc, 0);
        EXPECT_EQ(a.keyType, kKeyTypeRsa);
        expect_rsa_private(a, c.base, c.bytes);
        ASSERT_EQ(a.certs.size(), 1);
        expect_record(a.certs[0], c.base);
        // The serial is expected only from the certificate and PKCS#7 routes, so code using a
        // PKCS#12 record cannot rely on it.
        EXPECT_STREQ(a.certs[0].serialHex, "");  // not filled for PKCS#12 files
        EXPECT_EQ(g_p_cer_pubkey, nullptr);      // a PKCS#12 file leaves the certificate modulus alone
    }
}

TEST_F(Reader, Pkcs12WithP256KeyGivesEccBlobs)
{
    analysis a;
    analyze(a, "ec256.pfx", ".pfx", "Secret-1");
    ASSERT_EQ(a.rc, 0);
    EXPECT_EQ(a.keyType, kKeyTypeEcc);
    EVP_PKEY* k = pem_key("ec256.key");
    ASSERT_NE(k, nullptr);
    // The public blob starts with the bit length in 4 bytes, followed by X and Y in 64-byte
    // fields. A 32-byte coordinate sits in the right half of its field: X is padded from 4 and
    // starts at 4 + 32 = 36, Y is padded from 68 and starts at 68 + 32 = 100.
    EXPECT_EQ(u32(a.pub), 256u);
    EXPECT_TRUE(all_zero(a.pub + 4, 32));
    EXPECT_EQ(field(a.pub, 36, 32), key_num(k, OSSL_PKEY_PARAM_EC_PUB_X, 32));
    EXPECT_TRUE(all_zero(a.pub + 68, 32));
    EXPECT_EQ(field(a.pub, 100, 32), key_num(k, OSSL_PKEY_PARAM_EC_PUB_Y, 32));
    // The private blob has the same head and a single 64-byte field, so the scalar also starts at
    // 36.
    EXPECT_EQ(u32(a.priv), 256u);
    EXPECT_TRUE(all_zero(a.priv + 4, 32));
    EXPECT_EQ(field(a.priv, 36, 32), key_num(k, OSSL_PKEY_PARAM_PRIV_KEY, 32));
    EVP_PKEY_free(k);
    expect_record(a.certs[0], "ec256");
}

// A valid P-256 key whose scalar starts with a zero byte is still taken,
// padded to its 32 bytes.
TEST_F(Reader, P256ScalarWithLeadingZeroIsPadded)
{
    EVP_PKEY* k = nullptr;
    // About one random scalar in 256 has a zero top byte, so 5000 tries miss it with a chance of
    // only a few in a billion.
    for (int i = 0; i < 5000 && !k; ++i) {
        EVP_PKEY* c = EVP_EC_gen("P-256");
        ASSERT_NE(c, nullptr);
        BIGNUM* d = nullptr;
        EVP_PKEY_get_bn_param(c, OSSL_PKEY_PARAM_PRIV_KEY, &d);
        // BN_num_bytes ignores leading zeros, so a count below 32 means the top byte is zero. The
        // first such key is kept and ends the loop; the others are freed at once.
        if (BN_num_bytes(d) < 32)
            k = c;
        else
            EVP_PKEY_free(c);
        BN_free(d);
    }
    ASSERT_NE(k, nullptr);
    FILE* f = fopen(path("ec0.key").c_str(), "w");
    ASSERT_NE(f, nullptr);
    PEM_write_PrivateKey(f, k, nullptr, nullptr, 0, nullptr, nullptr);
    fclose(f);
    EVP_PKEY_free(k);
    // Uses the key just written instead of making a new one, which would lose the leading zero.
    ASSERT_EQ(sh("openssl req -x509 -key ec0.key -out ec0.pem -days 3 -subj /CN=Zero"), 0);
    make_p12("ec0", "ec0.p12", "");
    analysis a;
    analyze(a, "ec0.p12", ".p12", "Secret-1");
    ASSERT_EQ(a.rc, 0);
    k = pem_key("ec0.key");
    EXPECT_EQ(field(a.priv, 36, 32), key_num(k, OSSL_PKEY_PARAM_PRIV_KEY, 32));
    // Confirms that the sample really has the zero byte and that it sits at the start of the
    // scalar, not after a shifted value.
    EXPECT_EQ(a.priv[36], 0);
    EVP_PKEY_free(k);
}

// Pins which code each refusal gives: kReadKeySize when a key was read but has an unsupported size
// or curve, kReadNoKey when no private key could be obtained, whether from a wrong password or
// from a file without one.
TEST_F(Reader, KeysTheTokenCannotHoldAndWrongPasswordsAreRefused)
{
    struct {
        const char* file;
        const char* ext;
        const char* password;
        int rc;
    } cases[] = {
        {"rsa4096.pfx", ".pfx", "Secret-1", kReadKeySize},
        {"ec521.pfx", ".pfx", "Secret-1", kReadKeySize},  // P-521 does not fit the 256-bit records
        {"bp256.pfx", ".pfx", "Secret-1", kReadKeySize},  // 256 bits, but not P-256
        {"ec521.cer", ".cer", "", kReadKeySize},
        {"rsa2048_aes.p12", ".p12", "wrong", kReadNoKey},
        {"rsa2048_rc2.pfx", ".pfx", "", kReadNoKey},
        {"rsa2048.cer", ".pfx", "", kReadNoKey},  // a bare certificate named as PKCS#12 brings no private key
        {"cas.p12", ".p12", "Secret-1", kReadNoKey},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.file);
        analysis a;
        analyze(a, c.file, c.ext, c.password);
        EXPECT_EQ(a.rc, c.rc);
        // A refusal must come before any private key byte is written, so the caller's buffer stays
        // as it was.
        EXPECT_TRUE(all_zero(a.priv, sizeof(a.priv)));
    }
}

TEST_F(Reader, CertificateFilesGivePublicKeyAndSerial)
{
    struct {
        const char* file;
        const char* ext;
        const char* base;
        const char* serial;
    } cases[] = {
        {"rsa2048.cer", ".cer", "rsa2048", "1234abcd"},
        {"rsa2048_pem.crt", ".crt", "rsa2048", "1234abcd"},  // PEM read through the fallback
        {"rsa2048.cer", ".CER", "rsa2048", "1234abcd"},
        {"rsa1024.der", ".crt", "rsa1024", "0081020304"},  // content bytes of the INTEGER
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.file);
        // Makes the non-null check below prove that this file set the pointer, and not the
        // previous row.
        g_p_cer_pubkey = nullptr;
        analysis a;
        analyze(a, c.file, c.ext);
        ASSERT_EQ(a.rc, 0);
        EXPECT_EQ(a.keyType, kKeyTypeRsa);
        EXPECT_STREQ(a.certs[0].serialHex, c.serial);
        EXPECT_EQ(a.certs[0].keySpec, 0);
        expect_record(a.certs[0], c.base);
        EVP_PKEY* k = pem_key(std::string(c.base) + ".key");
        // For an RSA key EVP_PKEY_get_size is the modulus length in bytes, so n has no padding:
        // 128 bytes for RSA 1024. n256 is the same number padded to the width of the blob field.
        bytes n = key_num(k, OSSL_PKEY_PARAM_RSA_N, EVP_PKEY_get_size(k));
        bytes n256 = key_num(k, OSSL_PKEY_PARAM_RSA_N, 256);
        EVP_PKEY_free(k);
        ASSERT_NE(g_p_cer_pubkey, nullptr);
        EXPECT_EQ(g_cer_pubkey_len, n.size());
        EXPECT_EQ(bytes(g_p_cer_pubkey, g_p_cer_pubkey + g_cer_pubkey_len), n);
        // The global buffer is 512 bytes long with the modulus at its start and zeros after it,
        // the opposite of the right-aligned blob field. For RSA 1024 that is 128 bytes of modulus
        // and 384 zeros.
        EXPECT_EQ(bytes(g_p_cer_pubkey + n.size(), g_p_cer_pubkey + 512), bytes(512 - n.size()));
        // Public-only blob: AlgID, BitLen and the modulus, nothing else.
        EXPECT_EQ(field(a.priv, rsa_blob::Modulus, 256), n256);
        EXPECT_TRUE(all_zero(a.priv + rsa_blob::PublicExponent, rsa_blob::End - rsa_blob::PublicExponent));
        EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(n.data()), static_cast<int>(n.size())),
                  cert_rsa_modulus(a.certs[0].der, static_cast<size_t>(a.certs[0].derLen)));
    }
}

// The key type decides where the public key goes: an EC certificate fills the public blob, while
// an RSA certificate puts its modulus in the private one. Here the private blob has to stay zero,
// and cert_rsa_modulus answers with an empty array instead of an error.
TEST_F(Reader, EcCertificateFileHasNoPrivateValue)
{
    analysis a;
    analyze(a, "ec256.cer", ".cer");
    ASSERT_EQ(a.rc, 0);
    EXPECT_EQ(a.keyType, kKeyTypeEcc);
    EXPECT_STREQ(a.certs[0].serialHex, "0a0b");
    EXPECT_TRUE(all_zero(a.priv, sizeof(a.priv)));
    EXPECT_EQ(u32(a.pub), 256u);
    EXPECT_TRUE(cert_rsa_modulus(a.certs[0].der, static_cast<size_t>(a.certs[0].derLen)).isEmpty());
}

TEST_F(Reader, Pkcs7BundleGivesOneRecordPerCertificateInOrder)
{
    for (const char* ext : {".p7b", ".P7B"}) {
        SCOPED_TRACE(ext);
        g_p_cer_pubkey = nullptr;
        analysis a;
        analyze(a, "bundle.p7b", ext);
        ASSERT_EQ(a.rc, 0);
        ASSERT_EQ(a.certs.size(), 3);
        const char* bases[] = {"rsa2048", "ec256", "rsa1024"};
        const char* serials[] = {"1234abcd", "0a0b", "0081020304"};
        for (int i = 0; i < 3; ++i) {
            expect_record(a.certs[i], bases[i]);
            EXPECT_STREQ(a.certs[i].serialHex, serials[i]);
            EXPECT_EQ(a.certs[i].keySpec, 0);
            EXPECT_TRUE(a.certs[i].containerName.isEmpty());
        }
        // The blobs and the key type describe the last certificate.
        EXPECT_EQ(a.keyType, kKeyTypeRsa);
        // The last certificate is the 1024-bit one, and 1024 / 8 = 128. The length of the first
        // one would be 256.
        EXPECT_EQ(g_cer_pubkey_len, 128u);
        EXPECT_EQ(u32(a.priv + rsa_blob::BitLen), 1024u);
    }
    // A bundle without certificates is a success with no records, so callers have to look at the
    // list as well as the result.
    analysis e;
    analyze(e, "empty.p7b", ".p7b");
    EXPECT_EQ(e.rc, 0);
    EXPECT_TRUE(e.certs.isEmpty());
}

TEST_F(Reader, Pkcs12WithOnlyCaCertificatesUsesOneOfThem)
{
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    // The loader takes a writable path, hence the copy. It reports success with a null key here,
    // so its callers must test the key separately; the certificate it hands out belongs to the
    // caller.
    std::string p = path("cas.p12");
    char pw[] = "Secret-1";
    ASSERT_EQ(load_standard_cert(&p[0], pw, &key, &cert), 0);
    EXPECT_EQ(key, nullptr);
    ASSERT_NE(cert, nullptr);
    X509_free(cert);
}

// Malformed and truncated files, each read with every extension route.
TEST_F(Reader, MalformedFilesAreRefused)
{
    bytes der = read_file("rsa2048.der");
    bytes p12 = read_file("rsa2048_aes.p12");
    bytes p7 = read_file("bundle.p7b");
    // The flips below take an index modulo the size and the cuts subtract from it, so an empty
    // fixture must stop the test here.
    ASSERT_FALSE(der.empty());
    ASSERT_FALSE(p12.empty());
    ASSERT_FALSE(p7.empty());
    auto cut = [](const bytes& b, size_t n) { return bytes(b.begin(), b.begin() + std::min(n, b.size())); };
    // Takes the bytes by value, so the original stays whole for the later rows. XOR with 0xff
    // changes every bit of the chosen byte.
    auto flip = [](bytes b, size_t at) {
        b[at % b.size()] ^= 0xff;
        return b;
    };
    std::string pem_garbage = "-----BEGIN CERTIFICATE-----\nMIIBIjANBgkqhkiG9w0BAQEFAAOC\n-----END CERTIFICATE-----\n";
    // Each input has an expected result per route. The cut at 14 bytes leaves two 4-byte SEQUENCE
    // heads and the 5-byte version, 13 bytes together, then just the tag of the serial. The last
    // row is a whole certificate, so it passes as .cer and fails on the other two routes.
    struct {
        const char* name;
        bytes data;
        int cer_rc;  // as ".cer"
        int p12_rc;  // as ".pfx"
        int p7_rc;   // as ".p7b"
    } cases[] = {
        {"empty", {}, kReadNoKey, kReadNoKey, kReadP7Bad},
        {"one byte", {0x30}, kReadNoKey, kReadNoKey, kReadP7Bad},
        {"long length past the end", {0x30, 0x84, 0xff, 0xff, 0xff, 0xff, 0x30}, kReadNoKey, kReadNoKey, kReadP7Bad},
        {"certificate cut in the serial", cut(der, 14), kReadNoKey, kReadNoKey, kReadP7Bad},
        {"certificate cut in half", cut(der, der.size() / 2), kReadNoKey, kReadNoKey, kReadP7Bad},
        {"certificate less one byte", cut(der, der.size() - 1), kReadNoKey, kReadNoKey, kReadP7Bad},
        {"certificate with broken outer tag", flip(der, 0), kReadNoKey, kReadNoKey, kReadP7Bad},
        {"PKCS#12 cut", cut(p12, p12.size() / 3), kReadNoKey, kReadNoKey, kReadP7Bad},
        {"PKCS#12 with a flipped byte", flip(p12, p12.size() / 2), kReadNoKey, kReadNoKey, kReadP7Bad},
        {"PKCS#7 cut", cut(p7, p7.size() / 2), kReadNoKey, kReadNoKey, kReadP7Bad},
        {"PEM with broken base64 body", bytes(pem_garbage.begin(), pem_garbage.end()), kReadNoKey, kReadNoKey,
         kReadP7Bad},
        {"a certificate as PKCS#7", der, 0, kReadNoKey, kReadP7Bad},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file("bad.bin", c.data);
        // Each route gets its own outputs, so nothing left by one can satisfy the checks of
        // another.
        analysis a1, a2, a3;
        analyze(a1, "bad.bin", ".cer");
        EXPECT_EQ(a1.rc, c.cer_rc);
        analyze(a2, "bad.bin", ".pfx", "Secret-1");
        EXPECT_EQ(a2.rc, c.p12_rc);
        analyze(a3, "bad.bin", ".p7b");
        EXPECT_EQ(a3.rc, c.p7_rc);
        EXPECT_TRUE(a3.certs.isEmpty());
    }
    // The routes differ for a file that does not exist: the certificate route returns
    // kReadNotCert, the PKCS#7 route returns 0 with no records, as for an empty bundle.
    analysis missing, missing7;
    analyze(missing, "no-such-file", ".cer");
    EXPECT_EQ(missing.rc, kReadNotCert);
    analyze(missing7, "no-such-file", ".p7b");
    EXPECT_EQ(missing7.rc, 0);
    EXPECT_TRUE(missing7.certs.isEmpty());
}

// The serial walk on hand-made DER: it never leaves the bytes and refuses a
// serial longer than the record's field.
TEST(SerialWalk, Table)
{
    // Builds just enough of a certificate for the walk to reach a serial of n bytes, counting up
    // from 0x11: n = 3 gives 11 12 13. The NULL element after it keeps the serial from being the
    // last thing in the data.
    auto cert_with_serial = [](size_t n) {
        // Certificate { TBSCertificate { [0] { INTEGER 2 }, INTEGER serial, ... } }
        bytes tbs = {0xa0, 0x03, 0x02, 0x01, 0x02, 0x02, static_cast<uchar>(n)};
        for (size_t i = 0; i < n; ++i)
            tbs.push_back(static_cast<uchar>(0x11 + i));
        tbs.push_back(0x05);
        tbs.push_back(0x00);
        // 0x81 says that one length byte follows, so the content may have at most 255 bytes. With
        // n = 64 it is 73 here and 76 in the outer SEQUENCE.
        bytes inner = {0x30, 0x81, static_cast<uchar>(tbs.size())};
        inner.insert(inner.end(), tbs.begin(), tbs.end());
        bytes out = {0x30, 0x81, static_cast<uchar>(inner.size())};
        out.insert(out.end(), inner.begin(), inner.end());
        return out;
    };
    bytes s3 = cert_with_serial(3);
    bytes s63 = cert_with_serial(63);
    bytes s64 = cert_with_serial(64);
    // The cuts follow from the layout of s3: two 3-byte heads, 5 bytes of version, the serial's
    // tag and length, 3 serial bytes and 2 bytes of NULL, 18 in all. A length of 13 ends right
    // after the serial's length byte, and 18 - 4 = 14 leaves one of its three bytes.
    struct {
        const char* name;
        bytes der;
        size_t len;          // 0: whole
        const char* serial;  // null: refused
    } cases[] = {
        {"three bytes", s3, 0, "111213"},
        {"63 bytes, the field's limit", s63, 0, nullptr},
        {"64 bytes", s64, 0, nullptr},
        {"cut inside the serial", s3, s3.size() - 4, nullptr},
        {"cut after the serial's length", s3, 13, nullptr},
        {"no SEQUENCE", {0x31, 0x03, 0x02, 0x01, 0x01}, 0, nullptr},
        {"length octets beyond the end", {0x30, 0x84, 0x01}, 0, nullptr},
        {"huge length octet count", {0x30, 0xff, 0x02, 0x01, 0x01}, 0, nullptr},
        {"empty serial", {0x30, 0x81, 0x04, 0x30, 0x81, 0x01, 0x02, 0x00}, 0, nullptr},
        {"nothing", {}, 0, nullptr},
    };
    // 63 bytes is the limit itself: accepted.
    std::string hex63;
    // The bytes run from 0x11 to 0x11 + 62 = 0x4f, giving 126 hex digits.
    for (int i = 0; i < 63; ++i) {
        char b[3];
        snprintf(b, sizeof(b), "%02x", 0x11 + i);
        hex63 += b;
    }
    // The row keeps a pointer into hex63, so the string must not change or go away before the loop
    // is done.
    cases[1].serial = hex63.c_str();
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        size_t len = c.len ? c.len : c.der.size();
        char* s = getSerialNumbe(c.der.data(), len);
        if (c.serial) {
            ASSERT_NE(s, nullptr);
            EXPECT_STREQ(s, c.serial);
        } else {
            // The message is built only when the check fails, and then s is not null, so streaming
            // it is valid.
            EXPECT_EQ(s, nullptr) << s;
        }
        // The text is allocated for the caller. After a refusal s is null, which free accepts.
        free(s);
    }
}

// The output buffers of one AnalysisCertInfo call, sized by the reader's own constants because the
// call is given no buffer sizes. They start zeroed, so a text that was not filled reads as empty.
struct fields {
    char version[kCertVersionMax] = {0};
    char serial[kCertTextMax] = {0};
    char issuer[kCertNameMax] = {0};
    char subject[kCertNameMax] = {0};
    char before[kCertTextMax] = {0};
    char after[kCertTextMax] = {0};
    uchar pub[kCertPubKeyMax] = {0};
    long pubLen = 0;
    int run(const bytes& der)
    {
        return AnalysisCertInfo(der.data(), static_cast<int>(der.size()), version, serial, issuer, subject, before,
                                after, pub, &pubLen);
    }
};

TEST_F(Reader, CertificateDetailsForThePage)
{
    fields f;
    ASSERT_EQ(f.run(read_file("rsa2048.der")), 0);
    EXPECT_STREQ(f.version, "V3");
    EXPECT_STREQ(f.serial, "1234abcd");
    EXPECT_STREQ(f.subject, "Reader RSA 2048");
    EXPECT_STREQ(f.issuer, "Reader RSA 2048");
    X509* x = pem_cert("rsa2048.pem");
    EXPECT_EQ(std::string(f.before), date_text(X509_get0_notBefore(x)));
    EXPECT_EQ(std::string(f.after), date_text(X509_get0_notAfter(x)));
    X509_free(x);
    // The public key as PKCS#1 RSAPublicKey, as the command line writes it.
    ASSERT_EQ(sh("openssl x509 -in rsa2048.pem -pubkey -noout | openssl rsa -pubin -RSAPublicKey_out -outform DER "
                 "-out rsa2048.pub"),
              0);
    EXPECT_EQ(bytes(f.pub, f.pub + f.pubLen), read_file("rsa2048.pub"));

    fields e;
    ASSERT_EQ(e.run(read_file("ec256.der")), 0);
    // An uncompressed P-256 point: the marker byte 0x04, then X and Y of 32 bytes each, 1 + 32 +
    // 32 = 65.
    EXPECT_EQ(e.pubLen, 65);
    EXPECT_EQ(e.pub[0], 0x04);

    fields n;  // none of the eight name attributes
    ASSERT_EQ(n.run(read_file("noname.der")), 0);
    EXPECT_STREQ(n.subject, "");
    EXPECT_STREQ(n.issuer, "");

    fields big;  // an RSA-4096 public key does not fit the page's 512 bytes
    // The modulus alone takes 4096 / 8 = 512 bytes, so the exponent and the DER heads of
    // RSAPublicKey no longer fit.
    EXPECT_EQ(big.run(read_file("rsa4096.der")), 1);

    bytes der = read_file("rsa2048.der");
    // Even a certificate short of its last byte is refused, so no details come from a partial
    // file.
    for (size_t len : {size_t(0), size_t(1), size_t(20), der.size() / 2, der.size() - 1}) {
        SCOPED_TRACE(len);
        fields m;
        EXPECT_EQ(m.run(bytes(der.begin(), der.begin() + len)), 1);
    }
}

// A copy of a certificate with the given validity, signed again with key.
bytes with_dates(const std::string& base, const char* from, const char* to)
{
    X509* x = pem_cert(base + ".pem");
    EVP_PKEY* k = pem_key(base + ".key");
    bytes out;
    // Signing comes after both dates, because it encodes the changed body again and makes the
    // signature fit it. If any step fails, out stays empty, which the caller checks.
    if (x && k && ASN1_TIME_set_string(X509_getm_notBefore(x), from) == 1 &&
        ASN1_TIME_set_string(X509_getm_notAfter(x), to) == 1 && X509_sign(x, k, EVP_sha256()) > 0) {
        // The first call only measures. The second writes and moves its pointer past the end, so
        // it gets the copy p and not the start of the buffer.
        int n = i2d_X509(x, nullptr);
        out.resize(static_cast<size_t>(n));
        uchar* p = out.data();
        i2d_X509(x, &p);
    }
    X509_free(x);
    EVP_PKEY_free(k);
    return out;
}

TEST_F(Reader, DatesHaveTwoDigitFields)
{
    // The rows cover both time forms. UTCTime has a two-digit year, where 00 to 49 mean 2000 to
    // 2049, so 49 reads as 2049; the four-digit GeneralizedTime is needed from 2050 on.
    // Single-digit months, days and hours must keep their leading zero.
    struct {
        const char* from;
        const char* to;
        const char* from_text;
        const char* to_text;
    } cases[] = {
        {"20261219071909Z", "20270102030405Z", "2026-12-19 07:19:09", "2027-01-02 03:04:05"},
        {"000101000000Z", "491231235959Z", "2000-01-01 00:00:00", "2049-12-31 23:59:59"},  // UTCTime
        {"20500101000001Z", "99991231235959Z", "2050-01-01 00:00:01", "9999-12-31 23:59:59"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from);
        bytes der = with_dates("rsa1024", c.from, c.to);
        ASSERT_FALSE(der.empty());
        fields f;
        ASSERT_EQ(f.run(der), 0);
        EXPECT_STREQ(f.before, c.from_text);
        EXPECT_STREQ(f.after, c.to_text);
    }
}

// PKCS#12 files made with OpenSSL's PKCS12_create: a key without a bound
// certificate and the given certificates in this order.
void make_crafted_p12(const std::string& out, const std::string& keyBase, const std::vector<std::string>& certs)
{
    EVP_PKEY* k = pem_key(keyBase + ".key");
    ASSERT_NE(k, nullptr);
    STACK_OF(X509)* chain = sk_X509_new_null();
    for (const std::string& c : certs) {
        X509* x = pem_cert(c + ".pem");
        ASSERT_NE(x, nullptr);
        // The stack takes over the certificate, and sk_X509_pop_free below releases it together
        // with the stack.
        sk_X509_push(chain, x);
    }
    // The null is the place of the key's own certificate. Without it OpenSSL writes no key id and
    // does not check that key and certificates match, so the file itself does not say which
    // certificate goes with the key.
    PKCS12* p12 = PKCS12_create("Secret-1", "crafted", k, nullptr, chain, 0, 0, 0, 0, 0);
    ASSERT_NE(p12, nullptr);
    FILE* f = fopen(path(out).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(i2d_PKCS12_fp(f, p12), 1);
    fclose(f);
    PKCS12_free(p12);
    sk_X509_pop_free(chain, X509_free);
    EVP_PKEY_free(k);
}

TEST_F(Reader, Pkcs12KeyGoesWithItsOwnCertificate)
{
    // The key's certificate after unrelated ones, in either key type.
    struct {
        const char* key;
        std::vector<std::string> certs;
    } cases[] = {
        {"rsa2048", {"rsa1024", "rsa2048"}},
        {"rsa2048", {"ec256", "rsa1024", "rsa2048", "noname"}},
        {"ec256", {"rsa2048", "ec256"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key + std::string(" after ") + c.certs.front());
        make_crafted_p12("crafted.p12", c.key, c.certs);
        analysis a;
        analyze(a, "crafted.p12", ".p12", "Secret-1");
        ASSERT_EQ(a.rc, 0);
        ASSERT_EQ(a.certs.size(), 1);
        // Taking the first certificate would fail in these rows, since the matching one is second
        // or third. In the four-certificate row another follows it, so taking the last would fail
        // too.
        expect_record(a.certs[0], c.key);
        if (std::string(c.key) == "rsa2048")
            expect_rsa_private(a, "rsa2048", 256);
        else
            EXPECT_EQ(a.keyType, kKeyTypeEcc);
    }
}

TEST_F(Reader, Pkcs12KeyWithoutItsCertificateComesAlone)
{
    make_crafted_p12("alone.p12", "rsa2048", {"rsa1024", "ec256"});
    analysis a;
    analyze(a, "alone.p12", ".pfx", "Secret-1");
    ASSERT_EQ(a.rc, 0);
    ASSERT_EQ(a.certs.size(), 1);
    // The record stays in the list but is empty, so a caller must check derLen before using the
    // certificate.
    EXPECT_EQ(a.certs[0].derLen, 0);  // no certificate, not a CA's
    EXPECT_TRUE(all_zero(a.certs[0].der, kCertDerMax));
    EXPECT_STREQ(a.certs[0].notBefore, "");
    expect_rsa_private(a, "rsa2048", 256);

    // The P-521 certificate would be refused on its own, but it does not belong to this key and
    // must not affect the result.
    make_crafted_p12("alone_ec.p12", "ec256", {"ec521"});
    analysis e;
    analyze(e, "alone_ec.p12", ".p12", "Secret-1");
    ASSERT_EQ(e.rc, 0);
    EXPECT_EQ(e.certs[0].derLen, 0);
    EXPECT_EQ(e.keyType, kKeyTypeEcc);
    // Both blobs are filled although there is no matching certificate, so the public part has to
    // come from the private key.
    EXPECT_EQ(u32(e.pub + ecc_blob::BitLen), 256u);
    EXPECT_EQ(u32(e.priv + ecc_blob::BitLen), 256u);
}

}  // namespace
