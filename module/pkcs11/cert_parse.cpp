// DER certificate and DER RSA private-key parsing on mbed TLS.
#include "pkcs11/cert_parse.h"

#include <cstring>
#include <vector>

#include <mbedtls/bignum.h>
#include <mbedtls/oid.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>

#include "base/zq_wipe.h"

// A zero-filled x509_crt is an initialised, empty one.
mbedtls_x509_crt g_cert;

namespace {

// True only between a successful parse_cert_attributes() and the next reset. The getters ask it
// before they read g_cert.
bool g_cert_loaded = false;

const size_t MAX_RSA_BYTES = 256;   // widest modulus the records hold
const size_t MAX_HALF_BYTES = 128;  // widest prime / CRT value

// Length of the DER SEQUENCE (tag 0x30, definite length) that starts the
// input, header included, or 0 when the input does not start with one that
// fits. Refuses PEM text, BER indefinite lengths and lengths past the end.
// Bytes after the SEQUENCE are not looked at (the parsers ignore them too).
size_t der_sequence_length(const unsigned char* p, size_t n, size_t* header)
{
    if (n < 2 || p[0] != 0x30)
        return 0;
    size_t hdr, len;
    unsigned char b = p[1];
    if (b < 0x80) {
        hdr = 2;
        len = b;
    } else {
        // Long form: the low seven bits count the length bytes that follow. For 30 82 01 0A, k is
        // 2, len is 0x010A = 266 and hdr is 4, so the result is 270. A k of 0 is the indefinite
        // form, and more than 4 bytes are refused.
        size_t k = b & 0x7F;
        if (k == 0 || k > 4 || n < 2 + k)
            return 0;
        len = 0;
        for (size_t i = 0; i < k; ++i)
            len = (len << 8) | p[2 + i];
        hdr = 2 + k;
    }
    // hdr is at most n by now, so the subtraction cannot wrap, whereas hdr + len could where
    // size_t has 32 bits.
    if (len > n - hdr)
        return 0;
    if (header)
        *header = hdr;
    return hdr + len;
}

// Unencrypted private keys (PKCS#1 RSAPrivateKey, PKCS#8 PrivateKeyInfo,
// SEC1 ECPrivateKey) start with a version INTEGER; an EncryptedPrivateKeyInfo
// starts with its AlgorithmIdentifier SEQUENCE.
size_t plain_private_key_length(const unsigned char* p, size_t n)
{
    size_t hdr = 0;
    size_t total = der_sequence_length(p, n, &hdr);
    // Asks for room for the INTEGER's tag, its length and one value byte, which also makes p[hdr]
    // readable below.
    if (total == 0 || total < hdr + 3)
        return 0;
    if (p[hdr] != 0x02)
        return 0;
    return total;
}

// Writes x big-endian, zero-padded to exactly width bytes; false when it does
// not fit.
bool write_fixed(const mbedtls_mpi* x, unsigned char* out, size_t width)
{
    return mbedtls_mpi_write_binary(x, out, width) == 0;
}

const unsigned char* common_name(const mbedtls_x509_name* name, int* length)
{
    for (const mbedtls_x509_name* cur = name; cur; cur = cur->next) {
        if (cur->oid.p == nullptr || cur->oid.len == 0)
            continue;
        char text[64];
        int r = mbedtls_oid_get_numeric_string(text, sizeof(text), &cur->oid);
        if (r <= 0)
            continue;
        if (std::strcmp(text, "2.5.4.3") == 0) {
            if (length)
                *length = static_cast<int>(cur->val.len);
            return cur->val.p;
        }
    }
    if (length)
        *length = 0;
    return nullptr;
}

const unsigned char* none(int* length)
{
    if (length)
        *length = 0;
    return nullptr;
}

// Fills from the right with leading zeros and no terminating NUL: 7 with count 2 becomes "07".
// Higher digits that do not fit are dropped.
void put_digits(unsigned char* out, unsigned value, int count)
{
    for (int i = count - 1; i >= 0; --i) {
        out[i] = static_cast<unsigned char>('0' + value % 10);
        value /= 10;
    }
}

// Writes 4, 2 and 2 ASCII digits; a null pointer skips that part. Without a loaded certificate it
// returns 1 and writes nothing.
int put_date(const mbedtls_x509_time& t, unsigned char* year, unsigned char* month, unsigned char* day)
{
    if (!g_cert_loaded)
        return 1;
    if (year)
        put_digits(year, static_cast<unsigned>(t.year) % 10000, 4);
    if (month)
        put_digits(month, static_cast<unsigned>(t.mon) % 100, 2);
    if (day)
        put_digits(day, static_cast<unsigned>(t.day) % 100, 2);
    return 0;
}

// Initialises all eight numbers at once so that the destructor can free them on whichever return
// is taken. Copying is deleted because two copies would free the same limbs.
struct mpi_set {
    mbedtls_mpi n, e, d, p, q, dp, dq, qp;
    mpi_set()
    {
        for (mbedtls_mpi* x : {&n, &e, &d, &p, &q, &dp, &dq, &qp})
            mbedtls_mpi_init(x);
    }
    ~mpi_set()
    {
        for (mbedtls_mpi* x : {&n, &e, &d, &p, &q, &dp, &dq, &qp})
            mbedtls_mpi_free(x);
    }
    mpi_set(const mpi_set&) = delete;
    mpi_set& operator=(const mpi_set&) = delete;
};

struct pk_holder {
    mbedtls_pk_context pk;
    pk_holder() { mbedtls_pk_init(&pk); }
    ~pk_holder() { mbedtls_pk_free(&pk); }
    pk_holder(const pk_holder&) = delete;
    pk_holder& operator=(const pk_holder&) = delete;
};

// The converted numbers before they go into the caller's records.
struct rsa_staging {
    unsigned char n[MAX_RSA_BYTES], e[4], d[MAX_RSA_BYTES];
    unsigned char p[MAX_HALF_BYTES], q[MAX_HALF_BYTES], dp[MAX_HALF_BYTES], dq[MAX_HALF_BYTES], qp[MAX_HALF_BYTES];
    // Runs on the failure returns as well, so a private number already converted does not stay on
    // the stack.
    ~rsa_staging() { zq_wipe(this, sizeof(*this)); }
};

}  // namespace

// Takes an unencrypted RSA key and returns 0 on success, 1 on failure. The caller's records are
// written only after parsing, checking and conversion have all succeeded, so a failure leaves both
// untouched.
int parse_pkcs8_to_rsa_keypairs(const unsigned char* der, int length, struRSAPublicBlob* pub, struRSAPrivateBlob* pri)
{
    if (!der || length <= 0 || !pub || !pri)
        return 1;
    size_t total = plain_private_key_length(der, static_cast<size_t>(length));
    if (total == 0)
        return 1;

    // mbed TLS reads a buffer whose last byte is NUL as PEM text; hand it the
    // DER followed by one non-NUL byte so that it only ever parses DER.
    std::vector<unsigned char> copy(der, der + total);
    copy.push_back(0xFF);

    pk_holder key;
    int r = mbedtls_pk_parse_key(&key.pk, copy.data(), copy.size(), nullptr, 0);
    zq_wipe(copy.data(), copy.size());
    if (r != 0)
        return 1;
    if (mbedtls_pk_get_type(&key.pk) != MBEDTLS_PK_RSA)
        return 1;

    mbedtls_rsa_context* rsa = mbedtls_pk_rsa(key.pk);
    // The parser does not check that the numbers belong together.
    if (mbedtls_rsa_check_privkey(rsa) != 0)
        return 1;

    size_t bits = mbedtls_pk_get_bitlen(&key.pk);
    // A multiple of 16 bits makes the modulus and its half-size parts whole bytes: 2048 bits give
    // n = 256 and h = 128.
    if (bits == 0 || bits > 8 * MAX_RSA_BYTES || bits % 16 != 0)
        return 1;
    size_t n = bits / 8, h = bits / 16;

    mpi_set m;
    if (mbedtls_rsa_export(rsa, &m.n, &m.p, &m.q, &m.d, &m.e) != 0)
        return 1;
    if (mbedtls_rsa_export_crt(rsa, &m.dp, &m.dq, &m.qp) != 0)
        return 1;

    rsa_staging s;
    // Also refuses a public exponent over 32 bits and primes of uneven size, where one would need
    // more than h bytes.
    if (!write_fixed(&m.n, s.n, n) || !write_fixed(&m.e, s.e, 4) || !write_fixed(&m.d, s.d, n) ||
        !write_fixed(&m.p, s.p, h) || !write_fixed(&m.q, s.q, h) || !write_fixed(&m.dp, s.dp, h) ||
        !write_fixed(&m.dq, s.dq, h) || !write_fixed(&m.qp, s.qp, h))
        return 1;

    unsigned int bitlen = static_cast<unsigned int>(bits);
    std::memcpy(&pub->BitLen, &bitlen, sizeof(bitlen));
    // Numbers sit at the end of their fields. For a 1024-bit key h is 64, so Prime1 is written
    // from offset 64. The bytes before a number are not touched and keep what the caller had
    // there.
    std::memcpy(pub->Modulus + sizeof(pub->Modulus) - n, s.n, n);
    std::memcpy(pub->PublicExponent, s.e, 4);

    std::memcpy(&pri->BitLen, &bitlen, sizeof(bitlen));
    std::memcpy(pri->PrivateExponent + sizeof(pri->PrivateExponent) - n, s.d, n);
    std::memcpy(pri->Prime1 + MAX_HALF_BYTES - h, s.p, h);
    std::memcpy(pri->Prime2 + MAX_HALF_BYTES - h, s.q, h);
    std::memcpy(pri->Exponent1 + MAX_HALF_BYTES - h, s.dp, h);
    std::memcpy(pri->Exponent2 + MAX_HALF_BYTES - h, s.dq, h);
    std::memcpy(pri->Coefficient + MAX_HALF_BYTES - h, s.qp, h);
    return 0;
}

// Drops the previous certificate first, so after a failure none is loaded, and pointers from
// earlier getter calls are no longer valid. mbed TLS keeps its own copy of the DER, so the
// caller's buffer may go afterwards.
int parse_cert_attributes(const unsigned char* der, int length)
{
    parse_cert_attributes_free();
    if (!der || length <= 0)
        return 1;
    size_t total = der_sequence_length(der, static_cast<size_t>(length), nullptr);
    if (total == 0)
        return 1;
    if (mbedtls_x509_crt_parse_der(&g_cert, der, total) != 0) {
        parse_cert_attributes_free();
        return 1;
    }
    g_cert_loaded = true;
    return 0;
}

// Ends the life of the pointers the getters gave out. The init after the free leaves g_cert ready
// for the next parse.
void parse_cert_attributes_free()
{
    mbedtls_x509_crt_free(&g_cert);
    mbedtls_x509_crt_init(&g_cert);
    g_cert_loaded = false;
}

// Gives the content bytes of the serial INTEGER, without tag and length; a leading zero byte may
// be present.
const unsigned char* parse_cert_get_serial_num(int* length)
{
    if (!g_cert_loaded || !g_cert.serial.p)
        return none(length);
    if (length)
        *length = static_cast<int>(g_cert.serial.len);
    return g_cert.serial.p;
}

// Unlike the serial, this is the complete DER Name with its SEQUENCE header; the issuer getter
// returns the same form.
const unsigned char* parse_cert_get_subject(int* length)
{
    if (!g_cert_loaded || !g_cert.subject_raw.p)
        return none(length);
    if (length)
        *length = static_cast<int>(g_cert.subject_raw.len);
    return g_cert.subject_raw.p;
}

const unsigned char* parse_cert_get_issuer(int* length)
{
    if (!g_cert_loaded || !g_cert.issuer_raw.p)
        return none(length);
    if (length)
        *length = static_cast<int>(g_cert.issuer_raw.len);
    return g_cert.issuer_raw.p;
}

const unsigned char* parse_x509_string(const mbedtls_x509_name* name, int* length) { return common_name(name, length); }

const unsigned char* parse_cert_get_CN(int* length)
{
    if (!g_cert_loaded)
        return none(length);
    return common_name(&g_cert.subject, length);
}

const unsigned char* parse_issuer_name(int* length)
{
    if (!g_cert_loaded)
        return none(length);
    return common_name(&g_cert.issuer, length);
}

// Falls back to the first attribute of the subject, whatever its type, when there is no common
// name. An empty subject gives null and length 0.
const unsigned char* parse_cert_get_label(int* length)
{
    if (!g_cert_loaded)
        return none(length);
    const unsigned char* cn = common_name(&g_cert.subject, length);
    if (cn)
        return cn;
    const mbedtls_x509_name& first = g_cert.subject;
    if (!first.oid.p || !first.val.p)
        return none(length);
    if (length)
        *length = static_cast<int>(first.val.len);
    return first.val.p;
}

int parse_cert_get_start_date(unsigned char* year, unsigned char* month, unsigned char* day)
{
    return put_date(g_cert.valid_from, year, month, day);
}

int parse_cert_get_end_date(unsigned char* year, unsigned char* month, unsigned char* day)
{
    return put_date(g_cert.valid_to, year, month, day);
}

// Writes the bit length as 4 big-endian bytes, then the modulus, then the exponent in 4 bytes. A
// 2048-bit key takes 4 + 256 + 4 = 264 bytes and starts with 00 00 08 00. *length holds the room
// on entry and the size used on success. It parses into a certificate of its own, so the one
// loaded in g_cert is not disturbed.
int get_public_key_from_cert(const unsigned char* der, int der_length, unsigned char* out, int* length)
{
    if (!der || der_length <= 0 || !out || !length || *length < 0)
        return 1;
    size_t total = der_sequence_length(der, static_cast<size_t>(der_length), nullptr);
    if (total == 0)
        return 1;

    struct crt_holder {
        mbedtls_x509_crt crt;
        crt_holder() { mbedtls_x509_crt_init(&crt); }
        ~crt_holder() { mbedtls_x509_crt_free(&crt); }
    } c;
    if (mbedtls_x509_crt_parse_der(&c.crt, der, total) != 0)
        return 1;
    if (mbedtls_pk_get_type(&c.crt.pk) != MBEDTLS_PK_RSA)
        return 1;

    mbedtls_rsa_context* rsa = mbedtls_pk_rsa(c.crt.pk);
    size_t mod_len = mbedtls_rsa_get_len(rsa);
    if (mod_len == 0 || mod_len + 8 > static_cast<size_t>(*length))
        return 1;

    mbedtls_mpi n, e;
    mbedtls_mpi_init(&n);
    mbedtls_mpi_init(&e);
    std::vector<unsigned char> buf(mod_len + 8);
    size_t bits = mod_len * 8;
    buf[0] = static_cast<unsigned char>(bits >> 24);
    buf[1] = static_cast<unsigned char>(bits >> 16);
    buf[2] = static_cast<unsigned char>(bits >> 8);
    buf[3] = static_cast<unsigned char>(bits);
    bool ok = mbedtls_rsa_export(rsa, &n, nullptr, nullptr, nullptr, &e) == 0 &&
              write_fixed(&n, buf.data() + 4, mod_len) && write_fixed(&e, buf.data() + 4 + mod_len, 4);
    mbedtls_mpi_free(&n);
    mbedtls_mpi_free(&e);
    if (!ok)
        return 1;
    // The result is built in buf and copied only now, so a failed export or an exponent over 4
    // bytes leaves the caller's buffer and length unchanged.
    std::memcpy(out, buf.data(), buf.size());
    *length = static_cast<int>(buf.size());
    return 0;
}
