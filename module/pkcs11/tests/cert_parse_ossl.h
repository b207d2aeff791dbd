/*
 * Generates RSA and EC keys and signed certificates, turns them into plain byte vectors for a
 * parser to read, and takes the expected values from the same OpenSSL objects. A key comes from
 * rsa_key or ec_key, or from rsa_custom by way of rsa_from_parts, and then goes through one of the
 * encoders; a cert_spec goes through make_cert and then der_cert or pem_cert. Keys, certificates
 * and numbers are owned by unique_ptr types, while encoded buffers are copied into vectors before
 * OpenSSL's memory is freed. The functions share no state, and check turns a failed OpenSSL call
 * into an exception.
 */
#pragma once
// OpenSSL 3 helpers for the certificate and key parsing tests: key and
// certificate generation, DER/PEM encodings and the reference values.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace ossl {

using bytes = std::vector<unsigned char>;

// A stateless functor as deleter keeps the unique_ptr default-constructible and as small as a raw
// pointer.
struct pkey_free {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct x509_free {
    void operator()(X509* x) const { X509_free(x); }
};
struct bn_free {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_free>;
using x509_ptr = std::unique_ptr<X509, x509_free>;
using bn_ptr = std::unique_ptr<BIGNUM, bn_free>;

// The exception ends the running test as failed, so callers can use a returned object without
// testing it again.
inline void check(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(what);
}

inline pkey_ptr rsa_key(unsigned bits)
{
    // The argument after the type is variadic and read as size_t for RSA; without the cast an
    // unsigned int would be passed, which is undefined where the two differ in size.
    EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
    check(k != nullptr, "RSA keygen");
    return pkey_ptr(k);
}

inline pkey_ptr ec_key(const char* curve)
{
    EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve);
    check(k != nullptr, "EC keygen");
    return pkey_ptr(k);
}

// Takes ownership of b. The memory behind p belongs to the BIO, so it is copied out before
// BIO_free.
inline bytes bio_bytes(BIO* b)
{
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    bytes out(p, p + n);
    BIO_free(b);
    return out;
}

// Type-specific DER: PKCS#1 RSAPrivateKey for RSA, SEC1 ECPrivateKey for EC.
inline bytes der_traditional(EVP_PKEY* k)
{
    // A null p makes i2d_PrivateKey allocate the buffer and leave p at its start, which is why p
    // can be both read and freed here. The later i2d helpers rely on the same rule.
    unsigned char* p = nullptr;
    int n = i2d_PrivateKey(k, &p);
    check(n > 0, "i2d_PrivateKey");
    bytes out(p, p + n);
    OPENSSL_free(p);
    return out;
}

inline bytes der_pkcs8(EVP_PKEY* k)
{
    PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(k);
    check(p8 != nullptr, "EVP_PKEY2PKCS8");
    unsigned char* p = nullptr;
    int n = i2d_PKCS8_PRIV_KEY_INFO(p8, &p);
    // Freed before the check, so that a throw does not leak it; the encoding in p is a separate
    // buffer.
    PKCS8_PRIV_KEY_INFO_free(p8);
    check(n > 0, "i2d_PKCS8_PRIV_KEY_INFO");
    bytes out(p, p + n);
    OPENSSL_free(p);
    return out;
}

inline bytes der_pkcs8_encrypted(EVP_PKEY* k)
{
    BIO* b = BIO_new(BIO_s_mem());
    char pass[] = "correct horse";
    // Giving a cipher yields an EncryptedPrivateKeyInfo, whose first element is an
    // AlgorithmIdentifier instead of a version INTEGER.
    check(i2d_PKCS8PrivateKey_bio(b, k, EVP_aes_128_cbc(), pass, (int)strlen(pass), nullptr, nullptr) == 1,
          "i2d_PKCS8PrivateKey_bio");
    return bio_bytes(b);
}

inline bytes pem_private(EVP_PKEY* k)
{
    BIO* b = BIO_new(BIO_s_mem());
    // This call writes the PKCS#8 form, headed PRIVATE KEY; the traditional variant below writes
    // RSA PRIVATE KEY for an RSA key.
    check(PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr) == 1, "PEM_write");
    return bio_bytes(b);
}

inline bytes pem_private_traditional(EVP_PKEY* k)
{
    BIO* b = BIO_new(BIO_s_mem());
    check(PEM_write_bio_PrivateKey_traditional(b, k, nullptr, nullptr, 0, nullptr, nullptr) == 1, "PEM_write");
    return bio_bytes(b);
}

// Big-endian with zeros in front up to width: 65537 in 4 bytes gives 00 01 00 01. A number wider
// than width throws instead of being cut.
inline bytes bn_bytes(const BIGNUM* bn, int width)
{
    bytes out(width);
    check(BN_bn2binpad(bn, out.data(), width) == width, "BN_bn2binpad");
    return out;
}

inline bn_ptr bn_param(EVP_PKEY* k, const char* name)
{
    // Starting from null makes OpenSSL allocate a new number, which the returned pointer then
    // owns.
    BIGNUM* bn = nullptr;
    check(EVP_PKEY_get_bn_param(k, name, &bn) == 1, name);
    return bn_ptr(bn);
}

// RSA components as OpenSSL holds them.
struct rsa_parts {
    bn_ptr n, e, d, p, q, dp, dq, qinv;
};

inline rsa_parts parts_of(EVP_PKEY* k)
{
    // Positional initialisation: the order must follow the members n, e, d, p, q, dp, dq, qinv,
    // since a swap of two would still compile.
    return rsa_parts{bn_param(k, OSSL_PKEY_PARAM_RSA_N),         bn_param(k, OSSL_PKEY_PARAM_RSA_E),
                     bn_param(k, OSSL_PKEY_PARAM_RSA_D),         bn_param(k, OSSL_PKEY_PARAM_RSA_FACTOR1),
                     bn_param(k, OSSL_PKEY_PARAM_RSA_FACTOR2),   bn_param(k, OSSL_PKEY_PARAM_RSA_EXPONENT1),
                     bn_param(k, OSSL_PKEY_PARAM_RSA_EXPONENT2), bn_param(k, OSSL_PKEY_PARAM_RSA_COEFFICIENT1)};
}

// An RSA key made of the given components, as it stands (no consistency check).
inline pkey_ptr rsa_from_parts(const rsa_parts& r)
{
    // The builder only refers to the pushed numbers until OSSL_PARAM_BLD_to_param copies them, so
    // r must stay alive up to that call.
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, r.n.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, r.e.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, r.d.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR1, r.p.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR2, r.q.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT1, r.dp.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT2, r.dq.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, r.qinv.get());
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* k = nullptr;
    // Short-circuits on the first failure; the result is kept in ok so that the context,
    // parameters and builder are freed before check can throw.
    bool ok = ctx && EVP_PKEY_fromdata_init(ctx) == 1 && EVP_PKEY_fromdata(ctx, &k, EVP_PKEY_KEYPAIR, params) == 1;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    check(ok, "EVP_PKEY_fromdata");
    return pkey_ptr(k);
}

// A consistent RSA key from primes of the given sizes and a public exponent
// (a prime of e_bits bits, or 65537 when e_bits is 0).
inline rsa_parts rsa_custom(int p_bits, int q_bits, int e_bits)
{
    BN_CTX* ctx = BN_CTX_new();
    // Starts over with fresh primes when p equals q or when e shares a factor with (p-1)(q-1) and
    // so has no inverse.
    for (;;) {
        rsa_parts r{bn_ptr(BN_new()), bn_ptr(BN_new()), bn_ptr(BN_new()), bn_ptr(BN_new()),
                    bn_ptr(BN_new()), bn_ptr(BN_new()), bn_ptr(BN_new()), bn_ptr(BN_new())};
        if (e_bits == 0)
            BN_set_word(r.e.get(), 65537);
        else
            check(BN_generate_prime_ex2(r.e.get(), e_bits, 0, nullptr, nullptr, nullptr, ctx) == 1, "prime e");
        check(BN_generate_prime_ex2(r.p.get(), p_bits, 0, nullptr, nullptr, nullptr, ctx) == 1, "prime p");
        check(BN_generate_prime_ex2(r.q.get(), q_bits, 0, nullptr, nullptr, nullptr, ctx) == 1, "prime q");
        if (BN_cmp(r.p.get(), r.q.get()) == 0)
            continue;
        // In small numbers: p=11, q=3, e=3 give n=33, phi=20 and d=7, because 3*7=21 leaves 1
        // modulo 20. Then dp=7 mod 10=7, dq=7 mod 2=1 and qinv=4, because 3*4=12 leaves 1 modulo
        // 11.
        bn_ptr p1(BN_dup(r.p.get())), q1(BN_dup(r.q.get())), phi(BN_new());
        BN_sub_word(p1.get(), 1);
        BN_sub_word(q1.get(), 1);
        BN_mul(r.n.get(), r.p.get(), r.q.get(), ctx);
        BN_mul(phi.get(), p1.get(), q1.get(), ctx);
        if (!BN_mod_inverse(r.d.get(), r.e.get(), phi.get(), ctx))
            continue;
        if (!BN_mod_inverse(r.qinv.get(), r.q.get(), r.p.get(), ctx))
            continue;
        BN_mod(r.dp.get(), r.d.get(), p1.get(), ctx);
        BN_mod(r.dq.get(), r.d.get(), q1.get(), ctx);
        BN_CTX_free(ctx);
        return r;
    }
}

// --- certificates ---

struct rdn {
    const char* field;
    std::string value;
    bool merge = false;  // add to the previous RDN (multi-valued)
};

// Tests fill this by position, so members must keep their order; trailing ones may be left out and
// take the defaults.
struct cert_spec {
    std::vector<rdn> subject;
    std::vector<rdn> issuer;
    std::string serial_hex = "01";
    std::string not_before = "20240307120000Z";
    std::string not_after = "20341231235959Z";
};

// The caller owns the result and frees it. An empty list gives a valid name without entries.
inline X509_NAME* make_name(const std::vector<rdn>& rdns)
{
    X509_NAME* n = X509_NAME_new();
    for (const rdn& r : rdns)
        check(X509_NAME_add_entry_by_txt(n, r.field, MBSTRING_UTF8,
                                         reinterpret_cast<const unsigned char*>(r.value.data()),
                                         static_cast<int>(r.value.size()), -1, r.merge ? 1 : 0) == 1,
              "X509_NAME_add_entry");
    return n;
}

inline x509_ptr make_cert(const cert_spec& s, EVP_PKEY* subject_key, EVP_PKEY* issuer_key)
{
    x509_ptr x(X509_new());
    // The encoded version counts from zero, so 2 means X.509 v3.
    check(X509_set_version(x.get(), 2) == 1, "version");
    BIGNUM* bn = nullptr;
    check(BN_hex2bn(&bn, s.serial_hex.c_str()) > 0, "serial");
    ASN1_INTEGER* serial = BN_to_ASN1_INTEGER(bn, nullptr);
    BN_free(bn);
    // The serial and both names are copied into the certificate, so the temporaries are freed
    // right after being set.
    X509_set_serialNumber(x.get(), serial);
    ASN1_INTEGER_free(serial);
    X509_NAME* sub = make_name(s.subject);
    X509_NAME* iss = make_name(s.issuer);
    X509_set_subject_name(x.get(), sub);
    X509_set_issuer_name(x.get(), iss);
    X509_NAME_free(sub);
    X509_NAME_free(iss);
    // The _X509 variant picks the type by year as certificates require: UTCTime up to 2049,
    // GeneralizedTime from 2050.
    check(ASN1_TIME_set_string_X509(X509_getm_notBefore(x.get()), s.not_before.c_str()) == 1, "notBefore");
    check(ASN1_TIME_set_string_X509(X509_getm_notAfter(x.get()), s.not_after.c_str()) == 1, "notAfter");
    check(X509_set_pubkey(x.get(), subject_key) == 1, "pubkey");
    // Signing comes last because the signature covers the fields set above.
    check(X509_sign(x.get(), issuer_key, EVP_sha256()) > 0, "sign");
    return x;
}

inline bytes der_cert(X509* x)
{
    unsigned char* p = nullptr;
    int n = i2d_X509(x, &p);
    check(n > 0, "i2d_X509");
    bytes out(p, p + n);
    OPENSSL_free(p);
    return out;
}

inline bytes pem_cert(X509* x)
{
    BIO* b = BIO_new(BIO_s_mem());
    check(PEM_write_bio_X509(b, x) == 1, "PEM_write_bio_X509");
    return bio_bytes(b);
}

inline bytes der_name(const X509_NAME* n)
{
    unsigned char* p = nullptr;
    int len = i2d_X509_NAME(n, &p);
    check(len > 0, "i2d_X509_NAME");
    bytes out(p, p + len);
    OPENSSL_free(p);
    return out;
}

// Content bytes of a DER TLV (tag and length removed).
inline bytes der_content(const bytes& tlv)
{
    check(tlv.size() >= 2, "tlv");
    // In the long form the low seven bits of the second byte count the length bytes: 30 82 01 0A
    // has a 4-byte header, 02 01 05 a 2-byte one.
    size_t hdr = 2;
    if (tlv[1] & 0x80)
        hdr += tlv[1] & 0x7F;
    return bytes(tlv.begin() + hdr, tlv.end());
}

// Keeps the zero byte DER puts before a number with its top bit set: serial 80 is encoded 02 02 00
// 80 and returns 00 80.
inline bytes serial_content(X509* x)
{
    unsigned char* p = nullptr;
    int n = i2d_ASN1_INTEGER(X509_get_serialNumber(x), &p);
    check(n > 0, "i2d_ASN1_INTEGER");
    bytes der(p, p + n);
    OPENSSL_free(p);
    return der_content(der);
}

// Value bytes of the first entry of a name with the given NID, or empty with
// found = false.
inline bytes name_entry(const X509_NAME* n, int nid, bool* found)
{
    // The search starts after the given index, so -1 includes entry 0.
    int i = X509_NAME_get_index_by_NID(n, nid, -1);
    *found = i >= 0;
    if (i < 0)
        return {};
    const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(n, i));
    const unsigned char* d = ASN1_STRING_get0_data(s);
    return bytes(d, d + ASN1_STRING_length(s));
}

// Takes entry 0 whatever its type; found tells a name without entries from an empty value.
inline bytes first_entry(const X509_NAME* n, bool* found)
{
    *found = X509_NAME_entry_count(n) > 0;
    if (!*found)
        return {};
    const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(n, 0));
    const unsigned char* d = ASN1_STRING_get0_data(s);
    return bytes(d, d + ASN1_STRING_length(s));
}

// YYYYMMDD of a certificate time, as OpenSSL reads it.
inline std::string ck_date_of(const ASN1_TIME* t)
{
    struct tm tm;
    check(ASN1_TIME_to_tm(t, &tm) == 1, "ASN1_TIME_to_tm");
    char buf[48];
    // struct tm counts years from 1900 and months from 0: 124, 2 and 7 give 20240307.
    snprintf(buf, sizeof(buf), "%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return buf;
}

}  // namespace ossl
