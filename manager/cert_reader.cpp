/*
 * Turns certificate files into fixed-size records and key blobs for import, and reads display
 * fields out of a DER certificate. TavrikAnalyzePFX picks the path: a .p7b is walked certificate
 * by certificate, while other files are tried as PKCS#12 and then as a plain certificate. Both
 * paths end in my_parse_cert_info, which takes over the key and fills the blobs through parse_ec
 * or d2i_RSACrefPrivateKey. The loading and parsing functions open a ctx_scope, and these nest.
 * Most text goes out through copy_text without a terminator, so output buffers have to arrive
 * zeroed.
 */
#include "cert_reader.h"

#include <QDebug>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

namespace {

// Backs g_p_cer_pubkey. The moduli accepted are 128 or 256 bytes long, and the rest stays zero.
uchar g_cer_pubkey_buf[512];

// The reader's library context: default and legacy providers, so that
// RC2-40 and old triple-DES PKCS#12 files decrypt. It becomes the thread's
// default context while a reader function runs and is restored after.
OSSL_LIB_CTX* reader_ctx()
{
    // Built once, on first use, and kept for the life of the process; C++ makes this
    // initialisation thread-safe. If the context can't be created the result is null, and
    // ctx_scope then does nothing.
    static OSSL_LIB_CTX* ctx = [] {
        OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
        if (!c)
            return c;
        // Loading a provider explicitly turns off the automatic fallback to the default one, so it
        // has to be named beside legacy. A provider that fails to load is only logged.
        if (!OSSL_PROVIDER_load(c, "default"))
            qDebug() << "default provider not loaded";
        if (!OSSL_PROVIDER_load(c, "legacy"))
            qDebug() << "legacy provider not loaded";
        return c;
    }();
    return ctx;
}

// Scopes may nest: an inner one finds the reader's context already set, remembers it as the
// previous one and puts it back, so only the outermost returns the thread to the caller's context.
// It can't be copied, because a copy would restore twice.
class ctx_scope {
public:
    ctx_scope() : ctx_(reader_ctx()) { prev_ = ctx_ ? OSSL_LIB_CTX_set0_default(ctx_) : nullptr; }
    ~ctx_scope()
    {
        if (ctx_)
            OSSL_LIB_CTX_set0_default(prev_);
    }
    ctx_scope(const ctx_scope&) = delete;
    ctx_scope& operator=(const ctx_scope&) = delete;

private:
    OSSL_LIB_CTX* ctx_;
    OSSL_LIB_CTX* prev_ = nullptr;
};

// Wipes the number's memory before freeing it, as these pointers also hold private exponents and
// primes.
struct bn_clear_del {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using bn_ptr = std::unique_ptr<BIGNUM, bn_clear_del>;

// Stores the value in the machine's own byte order; memcpy avoids any demand on the alignment of
// p.
void put_u32(uchar* p, uint32_t v) { memcpy(p, &v, 4); }

// Copies at most cap - 1 bytes of text, without terminator, into dst.
void copy_text(char* dst, size_t cap, const QByteArray& text)
{
    // cap must be at least 1, or cap - 1 wraps around. In a buffer zeroed beforehand the last byte
    // stays 0 and ends the text.
    size_t n = std::min(static_cast<size_t>(text.size()), cap - 1);
    memcpy(dst, text.constData(), n);
}

QString hex_lower(const uchar* p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    QString s;
    s.reserve(static_cast<int>(n * 2));
    for (size_t i = 0; i < n; ++i) {
        s.append(QLatin1Char(digits[p[i] >> 4]));
        s.append(QLatin1Char(digits[p[i] & 15]));
    }
    return s;
}

// Locates the serial number's content in a DER certificate: the walk enters
// Certificate and TBSCertificate, skips the explicit version and stops at
// the first INTEGER. Every step stays within len.
bool find_serial(const uchar* der, size_t len, size_t* off, size_t* n)
{
    if (!der || len < 2 || der[0] != 0x30)
        return false;
    size_t pos = 0;
    int counter = 0;
    // counter tells where the walk is: 0 at Certificate, 1 at TBSCertificate, 2 at the version, 3
    // at the serial. With two-byte lengths (30 82 ..) the positions are 0, 4 and 8; a version
    // field of 3 content bytes at 8 leads to 8 + 2 + 3 = 13, and the serial's content begins at
    // 15.
    while (counter < 4) {
        if (pos + 1 >= len)
            return false;
        uchar lb = der[pos + 1];
        size_t next;
        if (lb & 0x80) {
            if (counter == 3)  // a serial of 128 bytes or more
                return false;
            // In the long form the low seven bits count the length bytes that follow. Skipping
            // just those lands on the first element inside, which is how the walk enters a
            // structure.
            next = pos + 2 + (lb & 0x7f);
        } else if (counter == 3) {
            // Empty serials, those above the limit and those running past the buffer are refused
            // before off and n are set.
            if (lb == 0 || lb > kSerialMaxBytes || pos + 2 + lb > len)
                return false;
            *off = pos + 2;
            *n = lb;
            return true;
        } else {
            next = pos + 2 + lb;
        }
        if (next >= len)
            return false;
        pos = next;
        // An INTEGER tag jumps straight to state 3, so a certificate that leaves out the version
        // field is handled as well.
        counter = der[pos] == 0x02 ? 3 : counter + 1;
    }
    return false;
}

bool get_bn(EVP_PKEY* key, const char* name, bn_ptr& out)
{
    // Starting from null makes OpenSSL allocate the number, and out then owns it. On failure out
    // keeps what it had.
    BIGNUM* b = nullptr;
    if (!EVP_PKEY_get_bn_param(key, name, &b))
        return false;
    out.reset(b);
    return true;
}

// Writes b right-aligned into a field of width bytes; false when it does not fit.
bool put_bn(const BIGNUM* b, uchar* field, size_t width)
{
    if (static_cast<size_t>(BN_num_bytes(b)) > width)
        return false;
    // The bytes in front are filled with zeros: 65537 in a field of 4 becomes 00 01 00 01.
    return BN_bn2binpad(b, field, static_cast<int>(width)) == static_cast<int>(width);
}

bool key_has_private(EVP_PKEY* key)
{
    bn_ptr d;
    // Asks for the private number itself, since a key object holding only the public half has the
    // same type.
    if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA)
        return get_bn(key, OSSL_PKEY_PARAM_RSA_D, d);
    return get_bn(key, OSSL_PKEY_PARAM_PRIV_KEY, d);
}

// The key's curve is P-256 (named, not explicit parameters).
bool ec_is_p256(EVP_PKEY* key)
{
    char name[80] = {0};
    size_t len = 0;
    if (!EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof(name), &len))
        return false;
    // The name may be the object's short name or the NIST form such as "P-256", so both tables are
    // tried.
    int nid = OBJ_sn2nid(name);
    if (nid == NID_undef)
        nid = EC_curve_nist2nid(name);
    return nid == NID_X9_62_prime256v1;
}

// The certificate's public key is the key's own (same parameters and value).
bool cert_matches_key(X509* cert, EVP_PKEY* key)
{
    if (!cert || !key)
        return false;
    EVP_PKEY* pub = X509_get0_pubkey(cert);
    // Only 1 means equal; EVP_PKEY_eq returns 0 for different keys and negative values for types
    // that differ or can't be compared.
    bool same = pub && EVP_PKEY_eq(pub, key) == 1;
    ERR_clear_error();
    return same;
}

int encode_der(X509* cert, uchar* der, long* derLen)
{
    // The first call only measures, so a certificate above kCertDerMax is refused before der is
    // touched. The second moves the pointer it is given, hence the copy p.
    int n = i2d_X509(cert, nullptr);
    if (n <= 0 || static_cast<size_t>(n) > kCertDerMax)
        return -1;
    uchar* p = der;
    if (i2d_X509(cert, &p) != n)
        return -1;
    *derLen = n;
    return 0;
}

int parse_ec(X509* cert, EVP_PKEY* key, bool wantPrivate, uchar* pubBlob, uchar* privBlob, uchar* der, long* derLen,
             long* keyType)
{
    // Other curves are refused first, as the offsets and widths below are fixed for 256-bit
    // numbers.
    if (!ec_is_p256(key))
        return kReadKeySize;
    bn_ptr d;
    if (get_bn(key, OSSL_PKEY_PARAM_PRIV_KEY, d)) {
        if (BN_num_bytes(d.get()) > 32)
            return kReadEcPrivate;
        put_u32(privBlob + ecc_blob::BitLen, 256);
        // The value goes into the 32 bytes that start at offset 32 of the field. The bytes before
        // them are not written here and keep what the caller put there.
        if (!put_bn(d.get(), privBlob + ecc_blob::PrivateKey + 32, 32))
            return kReadEcPrivate;
    } else {
        // Without a private number a PKCS#12 file fails, while a plain certificate goes on with
        // its public point.
        if (wantPrivate)
            return kReadNoKey;
        qDebug() << "EC_KEY_get0_private_key null";
    }
    bn_ptr x, y;
    if (!get_bn(key, OSSL_PKEY_PARAM_EC_PUB_X, x) || !get_bn(key, OSSL_PKEY_PARAM_EC_PUB_Y, y))
        return kReadEcPublic;
    put_u32(pubBlob + ecc_blob::BitLen, 256);
    if (!put_bn(x.get(), pubBlob + ecc_blob::X + 32, 32) || !put_bn(y.get(), pubBlob + ecc_blob::Y + 32, 32))
        return kReadEcPublic;
    if (cert && encode_der(cert, der, derLen) != 0)
        return kReadEcDer;
    *keyType = kKeyTypeEcc;
    return kReadOk;
}

}  // namespace

// Null until a public-only RSA read has succeeded. It then points into the static buffer above,
// which the next such read overwrites, so it must not be freed.
uchar* g_p_cer_pubkey = nullptr;
uint32_t g_cer_pubkey_len = 0;

st_import_cert_info::st_import_cert_info() : derLen(0), keySpec(0)
{
    // The text fields are filled by copy_text, which writes no terminator; the zeros set here
    // supply it.
    memset(der, 0, sizeof(der));
    memset(notBefore, 0, sizeof(notBefore));
    memset(notAfter, 0, sizeof(notAfter));
    memset(serialHex, 0, sizeof(serialHex));
}

bool ext_is_pkcs12(const QString& ext)
{
    // ext is expected with its dot, and case does not matter: ".PFX" matches, "pfx" does not.
    return ext.compare(QLatin1String(".pfx"), Qt::CaseInsensitive) == 0 ||
           ext.compare(QLatin1String(".p12"), Qt::CaseInsensitive) == 0;
}

bool ext_is_p7b(const QString& ext) { return ext.compare(QLatin1String(".p7b"), Qt::CaseInsensitive) == 0; }

bool ext_is_cert(const QString& ext)
{
    return ext.compare(QLatin1String(".cer"), Qt::CaseInsensitive) == 0 ||
           ext.compare(QLatin1String(".crt"), Qt::CaseInsensitive) == 0 || ext_is_p7b(ext);
}

char* getSerialNumbe(const uchar* der, size_t len)
{
    size_t off = 0, n = 0;
    if (!find_serial(der, len, &off, &n))
        return nullptr;
    QByteArray hex = hex_lower(der + off, n).toLatin1();
    // Comes from malloc, so the caller releases it with free, not delete. The extra byte takes the
    // terminator that QByteArray keeps behind its data.
    char* out = static_cast<char*>(malloc(hex.size() + 1));
    if (!out)
        return nullptr;
    memcpy(out, hex.constData(), hex.size() + 1);
    return out;
}

int load_standard_cert(char* path, char* password, EVP_PKEY** key, X509** cert)
{
    ctx_scope scope;
    *key = nullptr;
    *cert = nullptr;
    FILE* f = fopen(path, "rb");
    if (!f)
        return 1;
    // Reads DER only. A file that is not PKCS#12 gives 1, which sends TavrikAnalyzePFX on to
    // load_standard_cert_cer.
    PKCS12* p12 = d2i_PKCS12_fp(f, nullptr);
    fclose(f);
    if (!p12)
        return 1;
    STACK_OF(X509)* ca = nullptr;
    int ok = PKCS12_parse(p12, password ? password : "", key, cert, &ca);
    PKCS12_free(p12);
    if (!ok) {
        ERR_clear_error();
        sk_X509_pop_free(ca, X509_free);
        return 1;
    }
    if (*key) {
        // The key goes with its own certificate only: the one whose public
        // key is the key's, wherever it stands in the file. A file without
        // such a certificate gives the key alone.
        if (*cert && !cert_matches_key(*cert, *key)) {
            X509_free(*cert);
            *cert = nullptr;
        }
        for (int i = 0; !*cert && ca && i < sk_X509_num(ca); ++i) {
            X509* x = sk_X509_value(ca, i);
            if (cert_matches_key(x, *key)) {
                *cert = x;
                // Taking the certificate off the stack hands it to the caller; left there,
                // sk_X509_pop_free below would free it a second time. The loop ends here because
                // *cert is now set.
                sk_X509_delete(ca, i);
            }
        }
    } else if (!*cert && ca && sk_X509_num(ca) > 0) {
        *cert = sk_X509_pop(ca);
    }
    sk_X509_pop_free(ca, X509_free);
    return 0;
}

int load_standard_cert_cer(char* path, char* /*password*/, EVP_PKEY** key, X509** cert, char* serialOut)
{
    ctx_scope scope;
    *key = nullptr;
    *cert = nullptr;
    FILE* f = fopen(path, "rb");
    if (!f)
        return 1;
    X509* x = d2i_X509_fp(f, nullptr);
    fclose(f);
    // Remembers which form was read, as a key that can't be extracted is an error for DER but
    // gives 0 with no key for PEM.
    bool asDer = x != nullptr;
    if (!x) {
        ERR_clear_error();
        BIO* bio = BIO_new_file(path, "rb");
        // A file that is neither DER nor PEM returns 0 with key and cert null. my_parse_cert_info
        // then reports it as kReadNoKey, and a PKCS#12 file with a wrong password ends the same
        // way.
        if (!bio)
            return 0;
        x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        if (!x) {
            ERR_clear_error();
            return 0;
        }
    }
    // Adds a reference of its own, so the key and the certificate are freed separately. On success
    // both pass to the caller.
    EVP_PKEY* pk = X509_get_pubkey(x);
    if (!pk) {
        ERR_clear_error();
        X509_free(x);
        return asDer ? 1 : 0;
    }
    int n = i2d_X509(x, nullptr);
    if (n <= 0 || static_cast<size_t>(n) > kCertWorkMax) {
        EVP_PKEY_free(pk);
        X509_free(x);
        return 1;
    }
    // The serial is read from the encoded bytes, so the certificate is encoded again; this gives
    // DER also for a PEM file.
    std::unique_ptr<uchar[]> work(new uchar[kCertWorkMax]());
    uchar* p = work.get();
    i2d_X509(x, &p);
    char* serial = getSerialNumbe(work.get(), static_cast<size_t>(n));
    if (!serial) {
        EVP_PKEY_free(pk);
        X509_free(x);
        return 1;
    }
    copy_text(serialOut, kCertTextMax, QByteArray(serial));
    free(serial);
    *key = pk;
    *cert = x;
    return 0;
}

int load_standard_cert_p7b(char* path, stack_st_X509** certs, PKCS7** p7)
{
    ctx_scope scope;
    *certs = nullptr;
    *p7 = nullptr;
    BIO* bio = BIO_new_file(path, "rb");
    if (!bio) {
        ERR_clear_error();
        return 0;
    }
    PKCS7* p = d2i_PKCS7_bio(bio, nullptr);
    BIO_free(bio);
    if (!p) {
        ERR_clear_error();
        return -1;
    }
    *p7 = p;
    // *p7 is already set here, so the caller has to free it even when the content type is refused.
    // The set in *certs belongs to p7 and must not be freed or used after it.
    int nid = OBJ_obj2nid(p->type);
    if (nid == NID_pkcs7_signed)
        *certs = p->d.sign ? p->d.sign->cert : nullptr;
    else if (nid == NID_pkcs7_signedAndEnveloped)
        *certs = p->d.signed_and_enveloped ? p->d.signed_and_enveloped->cert : nullptr;
    else
        return -1;
    return 0;
}

int d2i_RSACrefPrivateKey(EVP_PKEY* rsa, void* blobv, bool publicOnly)
{
    ctx_scope scope;
    uchar* blob = static_cast<uchar*>(blobv);
    // The first four bytes of the blob are left as they are. Everything after them is zeroed, so
    // short numbers need no clearing of their own.
    memset(blob + 4, 0, rsa_blob::End - 4);
    put_u32(blob + rsa_blob::AlgID, kKeyTypeRsa);
    bn_ptr n, e;
    if (!get_bn(rsa, OSSL_PKEY_PARAM_RSA_N, n) || !get_bn(rsa, OSSL_PKEY_PARAM_RSA_E, e))
        return 2;
    size_t size = static_cast<size_t>(BN_num_bytes(n.get()));
    // Counts whole bytes: a modulus of 2047 bits takes 256 bytes and is entered as 2048.
    put_u32(blob + rsa_blob::BitLen, static_cast<uint32_t>(size * 8));
    if (size == 0)
        return 2;
    if (size != 128 && size != 256)
        return kReadKeySize;
    // Right-aligned in 256 bytes, so a 1024-bit modulus stands behind 128 zero bytes. It can't
    // fail to fit after the size check.
    put_bn(n.get(), blob + rsa_blob::Modulus, 256);
    if (publicOnly) {
        memset(g_cer_pubkey_buf, 0, sizeof(g_cer_pubkey_buf));
        BN_bn2bin(n.get(), g_cer_pubkey_buf);
        g_p_cer_pubkey = g_cer_pubkey_buf;
        g_cer_pubkey_len = static_cast<uint32_t>(size);
        return 0;
    }
    // Each number must fit the part of its field that the import sends:
    // d the modulus size, the CRT values half of it.
    bn_ptr d, p, q, dp, dq, qi;
    if (!get_bn(rsa, OSSL_PKEY_PARAM_RSA_D, d) || !get_bn(rsa, OSSL_PKEY_PARAM_RSA_FACTOR1, p) ||
        !get_bn(rsa, OSSL_PKEY_PARAM_RSA_FACTOR2, q) || !get_bn(rsa, OSSL_PKEY_PARAM_RSA_EXPONENT1, dp) ||
        !get_bn(rsa, OSSL_PKEY_PARAM_RSA_EXPONENT2, dq) || !get_bn(rsa, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qi)) {
        memset(blob + 4, 0, rsa_blob::End - 4);
        return kReadNoKey;
    }
    bn_ptr third;
    // The blob has places for two primes only, so a key with a third is refused.
    bool multiPrime = get_bn(rsa, OSSL_PKEY_PARAM_RSA_FACTOR3, third);
    size_t half = size / 2;
    // The exponent field has 4 bytes; 65537 needs 3. For a 2048-bit key d may take 256 bytes and
    // each CRT value 128, for a 1024-bit key 128 and 64.
    bool fits = !multiPrime && static_cast<size_t>(BN_num_bytes(e.get())) <= 4 &&
                static_cast<size_t>(BN_num_bytes(d.get())) <= size;
    for (BIGNUM* b : {p.get(), q.get(), dp.get(), dq.get(), qi.get()})
        fits = fits && static_cast<size_t>(BN_num_bytes(b)) <= half;
    if (!fits) {
        // Clears the modulus and length written above, so a refused key leaves no half-filled
        // blob.
        memset(blob + 4, 0, rsa_blob::End - 4);
        return kReadKeySize;
    }
    put_bn(e.get(), blob + rsa_blob::PublicExponent, 4);
    put_bn(d.get(), blob + rsa_blob::PrivateExponent, 256);
    put_bn(p.get(), blob + rsa_blob::Prime1, 128);
    put_bn(q.get(), blob + rsa_blob::Prime2, 128);
    put_bn(dp.get(), blob + rsa_blob::Prime1Exponent, 128);
    put_bn(dq.get(), blob + rsa_blob::Prime2Exponent, 128);
    put_bn(qi.get(), blob + rsa_blob::Coefficient, 128);
    return 0;
}

int convert_ASN1TIME(const ASN1_TIME* time, QString& text)
{
    struct tm t;
    memset(&t, 0, sizeof(t));
    // The null test has to come first: ASN1_TIME_to_tm takes a null time to mean the current time,
    // which would pass for a real date.
    if (!time || !ASN1_TIME_to_tm(time, &t))
        return 1;
    // Date and time with two-digit fields: 2026-12-19 07:19:09.
    text = QString("%1-%2-%3 %4:%5:%6")
               .arg(t.tm_year + 1900, 4, 10, QLatin1Char('0'))
               .arg(t.tm_mon + 1, 2, 10, QLatin1Char('0'))
               .arg(t.tm_mday, 2, 10, QLatin1Char('0'))
               .arg(t.tm_hour, 2, 10, QLatin1Char('0'))
               .arg(t.tm_min, 2, 10, QLatin1Char('0'))
               .arg(t.tm_sec, 2, 10, QLatin1Char('0'));
    return 0;
}

int X509GetNotBeforeAndAfter(X509* cert, char* notBefore, char* notAfter)
{
    // Both dates are converted before either is written, so a certificate with one unreadable date
    // leaves both output texts untouched.
    QString before, after;
    if (convert_ASN1TIME(X509_get0_notBefore(cert), before) != 0) {
        qDebug() << "get tBefore failure";
        return 0;
    }
    if (convert_ASN1TIME(X509_get0_notAfter(cert), after) != 0) {
        qDebug() << "get tAfte failure";
        return 0;
    }
    copy_text(notBefore, kCertTextMax, before.toLocal8Bit());
    copy_text(notAfter, kCertTextMax, after.toLocal8Bit());
    return 0;
}

int my_parse_cert_info(X509* cert, EVP_PKEY* key, QString ext, uchar* pubBlob, uchar* privBlob, uchar* der,
                       long* derLen, long* keyType, char* notBefore, char* notAfter)
{
    if (!key)
        return kReadNoKey;
    ctx_scope scope;
    // From here the key is freed on every return, so a caller must not use or free it after this
    // call. The certificate stays with the caller.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> owned(key, EVP_PKEY_free);
    // A PKCS#12 file must bring its private key; any other file gives the
    // public key only.
    bool wantPrivate = ext_is_pkcs12(ext);
    int r;
    int id = EVP_PKEY_get_base_id(key);
    // A PKCS#12 key whose certificate is not in the file comes alone: its
    // blobs are filled and the record keeps no certificate (derLen 0).
    if (!cert && !wantPrivate) {
        r = kReadNoKey;
    } else if (id == EVP_PKEY_EC) {
        r = parse_ec(cert, key, wantPrivate, pubBlob, privBlob, der, derLen, keyType);
    } else if (id == EVP_PKEY_RSA) {
        if (wantPrivate && !key_has_private(key)) {
            r = kReadNoKey;
        } else {
            // A public-only read also puts its result into privBlob, as the RSA blob has one
            // layout for both cases. pubBlob is filled for EC keys only.
            r = d2i_RSACrefPrivateKey(key, privBlob, !wantPrivate);
            if (r == 0) {
                if (cert && encode_der(cert, der, derLen) != 0) {
                    r = kReadRsaDer;
                } else {
                    *keyType = kKeyTypeRsa;
                }
            }
        }
    } else {
        r = kReadKeyKind;
    }
    if (r == 0) {
        if (cert)
            X509GetNotBeforeAndAfter(cert, notBefore, notAfter);
    } else if (wantPrivate) {
        // Wipes private numbers that were written before the failure. privBlob must therefore be
        // at least kKeyBlobBuffer bytes long.
        OPENSSL_cleanse(privBlob, kKeyBlobBuffer);
    }
    return r;
}

int TavrikAnalyzePFX(QString ext, char* path, char* password, uchar* pubBlob, uchar* privBlob, long* keyType,
                     QVector<st_import_cert_info>& certs)
{
    if (!path || !pubBlob || !privBlob || !keyType)
        return kReadNotCert;
    ctx_scope scope;
    if (ext_is_p7b(ext)) {
        STACK_OF(X509)* set = nullptr;
        PKCS7* p7 = nullptr;
        int r = load_standard_cert_p7b(path, &set, &p7);
        if (r != 0 || !set) {
            PKCS7_free(p7);
            return r;
        }
        std::unique_ptr<uchar[]> work(new uchar[kCertWorkMax]());
        // The blobs and keyType are shared by the whole set, so a later certificate of the same
        // key kind writes over an earlier one. Only the appended records are separate.
        for (int i = 0; i < sk_X509_num(set); ++i) {
            X509* x = sk_X509_value(set, i);
            if (!x) {
                r = kReadP7Bad;
                break;
            }
            EVP_PKEY* pk = X509_get_pubkey(x);
            if (!pk) {
                ERR_clear_error();
                r = kReadP7Bad;
                break;
            }
            int n = i2d_X509(x, nullptr);
            char* serial = nullptr;
            if (n > 0 && static_cast<size_t>(n) <= kCertWorkMax) {
                uchar* p = work.get();
                i2d_X509(x, &p);
                serial = getSerialNumbe(work.get(), static_cast<size_t>(n));
            }
            // A certificate whose serial can't be read, or that is too large for the work buffer,
            // is passed over without ending the loop. pk was not handed on yet and has to be freed
            // here.
            if (!serial) {
                EVP_PKEY_free(pk);
                continue;
            }
            st_import_cert_info rec;
            copy_text(rec.serialHex, kCertTextMax, QByteArray(serial));
            free(serial);
            long derLen = 0;
            r = my_parse_cert_info(x, pk, ext, pubBlob, privBlob, rec.der, &derLen, keyType, rec.notBefore,
                                   rec.notAfter);
            rec.derLen = derLen;
            // The record is added before the result is checked, so the certificate that stops the
            // loop is in the list too, with derLen 0.
            certs.append(rec);
            if (r != 0)
                break;
        }
        PKCS7_free(p7);
        return r;
    }

    // For a single certificate the caller provides the one record to fill; the .p7b path above
    // appends its own.
    if (certs.size() != 1)
        return kReadNotCert;
    st_import_cert_info& rec = certs[0];
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    if (load_standard_cert(path, password, &key, &cert) != 0) {
        int r = load_standard_cert_cer(path, password, &key, &cert, rec.serialHex);
        if (r != 0)
            return r;
    }
    long derLen = 0;
    int r =
        my_parse_cert_info(cert, key, ext, pubBlob, privBlob, rec.der, &derLen, keyType, rec.notBefore, rec.notAfter);
    rec.derLen = derLen;
    // The key is already gone, freed by my_parse_cert_info. cert may be null here, which X509_free
    // accepts.
    X509_free(cert);
    return r;
}

int AnalysisCertInfo(const uchar* der, int derLen, char* version, char* serial, char* issuer, char* subject,
                     char* notBefore, char* notAfter, uchar* pubKey, long* pubKeyLen)
{
    if (!der || derLen <= 0)
        return 1;
    ctx_scope scope;
    size_t off = 0, n = 0;
    if (!find_serial(der, static_cast<size_t>(derLen), &off, &n))
        return 1;
    // Written before the certificate is parsed, so serial may be filled although the function
    // returns 1.
    copy_text(serial, kCertTextMax, hex_lower(der + off, n).toLatin1());

    const uchar* p = der;
    X509* x = d2i_X509(nullptr, &p, derLen);
    if (!x) {
        ERR_clear_error();
        return 1;
    }
    std::unique_ptr<X509, decltype(&X509_free)> owned(x, X509_free);
    EVP_PKEY* pk = X509_get_pubkey(x);
    if (!pk) {
        ERR_clear_error();
        return 1;
    }
    // The first call measures the bare public key, without the algorithm header. The second writes
    // through kp, which it moves, so pubKey itself keeps its value.
    int klen = i2d_PublicKey(pk, nullptr);
    if (klen <= 0 || static_cast<size_t>(klen) > kCertPubKeyMax) {
        EVP_PKEY_free(pk);
        return 1;
    }
    uchar* kp = pubKey;
    i2d_PublicKey(pk, &kp);
    EVP_PKEY_free(pk);
    *pubKeyLen = klen;

    long v = X509_get_version(x);
    memset(version, 0, kCertVersionMax);
    // X.509 counts versions from 0, so the value 2 gives "V3". Other values are shown as a blank.
    if (v >= 0 && v <= 2) {
        version[0] = 'V';
        version[1] = static_cast<char>('1' + v);
    } else {
        version[0] = ' ';
    }

    static const int name_nid[] = {13, 17, 15, 18, 14, 16, 48, 174};
    char* outs[2] = {issuer, subject};
    X509_NAME* names[2] = {X509_get_issuer_name(x), X509_get_subject_name(x)};
    for (int k = 0; k < 2; ++k) {
        if (!names[k])
            return 1;
        // The attributes are tried in the order of the table, and the first with non-empty text
        // becomes the display name. If none is present the output keeps what it held.
        for (int nid : name_nid) {
            int idx = X509_NAME_get_index_by_NID(names[k], nid, -1);
            if (idx < 0)
                continue;
            unsigned char* utf8 = nullptr;
            int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(names[k], idx)));
            if (len < 0) {
                ERR_clear_error();
                continue;
            }
            // At most 127 bytes, cut at a character boundary.
            int cut = std::min(len, static_cast<int>(kCertNameMax) - 1);
            // A byte of the form 10xxxxxx continues a character. With 200 bytes and a two-byte
            // character at 126 and 127, cut goes from 127 back to 126 and the character is left
            // out whole. A text that fits has cut equal to len, so nothing beyond its end is read.
            while (cut > 0 && cut < len && (utf8[cut] & 0xC0) == 0x80)
                --cut;
            bool empty = cut == 0;
            if (!empty)
                memcpy(outs[k], utf8, static_cast<size_t>(cut));
            OPENSSL_free(utf8);
            if (!empty)
                break;
        }
    }

    // Local zeroed buffers, so the full-length copies below carry a terminator and clear old text;
    // a date that can't be read comes out as an empty string.
    char before[kCertTextMax] = {0};
    char after[kCertTextMax] = {0};
    X509GetNotBeforeAndAfter(x, before, after);
    memcpy(notBefore, before, kCertTextMax);
    memcpy(notAfter, after, kCertTextMax);
    return 0;
}

QByteArray cert_rsa_modulus(const uchar* der, size_t len)
{
    if (!der || len == 0 || len > kCertDerMax)
        return QByteArray();
    ctx_scope scope;
    const uchar* p = der;
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(len));
    if (!x) {
        ERR_clear_error();
        return QByteArray();
    }
    QByteArray out;
    EVP_PKEY* pk = X509_get_pubkey(x);
    if (pk && EVP_PKEY_get_base_id(pk) == EVP_PKEY_RSA) {
        bn_ptr n;
        // Moduli up to 4096 bits are returned, big-endian and without leading zeros. Other key
        // types, larger moduli and unreadable input give an empty array.
        if (get_bn(pk, OSSL_PKEY_PARAM_RSA_N, n) && BN_num_bytes(n.get()) <= 512) {
            out.resize(BN_num_bytes(n.get()));
            BN_bn2bin(n.get(), reinterpret_cast<uchar*>(out.data()));
        }
    }
    ERR_clear_error();
    EVP_PKEY_free(pk);
    X509_free(x);
    return out;
}
