// Certificate and key file reader: turns a PKCS#12 file, an X.509
// certificate (DER or PEM) or a DER PKCS#7 bundle into the program's import
// records and key blobs, and a DER certificate read back from the token into
// display fields. Everything is parsed with OpenSSL in the program's own
// library context (default and legacy providers), so that old PKCS#12 files
// protected with RC2-40 or triple DES still open.
//
// All functions run on the GUI thread. Results are int codes, 0 success.
// Text outputs are copied without a terminating NUL into zero-filled buffers
// supplied by the caller.
#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>

#include <cstddef>
#include <cstdint>

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;
typedef struct asn1_string_st ASN1_TIME;
typedef struct pkcs7_st PKCS7;
struct stack_st_X509;
typedef unsigned char uchar;

// Sizes of the records and of the work buffers.
enum : size_t {
    kCertDerMax = 16384,       // st_import_cert_info::der
    kCertTextMax = 128,        // notBefore, notAfter, serialHex
    kCertWorkMax = 9128,       // a certificate file or bundle member in DER
    kSerialMaxBytes = 63,      // serial numbers that serialHex holds
    kRsaBlobSize = 1164,       // st_rsa_private_blob
    kEccPublicBlobSize = 132,  // st_ecc_public_blob
    kEccPrivateBlobSize = 68,  // st_ecc_private_blob
    kKeyBlobBuffer = 2048,     // what the dialog provides for each blob
    kCertPubKeyMax = 512,      // public key buffer of AnalysisCertInfo
    kCertVersionMax = 8,
    kCertNameMax = 128,
};

// Key type codes.
enum : long {
    kKeyTypeRsa = 0x10000,
    kKeyTypeEcc = 0x20100,
};

// Result codes of TavrikAnalyzePFX.
enum : int {
    kReadOk = 0,
    kReadNotCert = 1,     // no PKCS#12, and no readable certificate file
    kReadEcPrivate = 2,   // EC private value unusable
    kReadEcPublic = 3,    // EC public key unusable
    kReadEcDer = 4,       // EC certificate not encodable
    kReadKeyKind = 5,     // key neither EC nor RSA
    kReadRsaDer = 6,      // RSA certificate not encodable
    kReadNoKey = 8,       // no key at all (a wrong password ends here)
    kReadKeySize = 4096,  // a key the token cannot hold
    kReadP7Bad = -1,      // PKCS#7 not decodable or a member unusable
};

struct st_import_cert_info {
    uchar der[kCertDerMax];
    int64_t derLen;
    char notBefore[kCertTextMax];
    char notAfter[kCertTextMax];
    char serialHex[kCertTextMax];
    QString containerName;
    int64_t keySpec;

    st_import_cert_info();
};

// Layout of st_rsa_private_blob (host-order words, big-endian numbers
// right-aligned in their fields).
namespace rsa_blob {
enum : size_t {
    AlgID = 0,
    BitLen = 4,
    Modulus = 8,
    PublicExponent = 264,
    PrivateExponent = 268,
    Prime1 = 524,
    Prime2 = 652,
    Prime1Exponent = 780,
    Prime2Exponent = 908,
    Coefficient = 1036,
    End = 1164,
};
}
// st_ecc_public_blob: BitLen at 0, X (64 bytes) at 4, Y (64 bytes) at 68.
// st_ecc_private_blob: BitLen at 0, PrivateKey (64 bytes) at 4.
namespace ecc_blob {
enum : size_t { BitLen = 0, X = 4, Y = 68, PrivateKey = 4, Field = 64 };
}

// The modulus (big-endian, no leading zero bytes) and its length of the last
// RSA key taken apart in public-only mode.
extern uchar* g_p_cer_pubkey;
extern uint32_t g_cer_pubkey_len;

// Entry of the import dialog. ext is the file's extension with its dot,
// compared without regard to letter case; path is in the local 8-bit
// encoding; password NUL-terminated (Latin-1). pubBlob and privBlob each
// hold kKeyBlobBuffer bytes. certs holds exactly one new record, or none for
// ".p7b". A PKCS#12 key is paired only with the certificate whose public key
// is the key's; when the file holds none, the key's blobs are filled and the
// record's derLen stays 0. The file's other certificates are left out.
int TavrikAnalyzePFX(QString ext, char* path, char* password, uchar* pubBlob, uchar* privBlob, long* keyType,
                     QVector<st_import_cert_info>& certs);

// Pieces of the entry, usable on their own. Objects handed out belong to the
// caller.
int load_standard_cert(char* path, char* password, EVP_PKEY** key, X509** cert);
// serialOut receives the serial text (at most kCertTextMax - 1 characters).
int load_standard_cert_cer(char* path, char* password, EVP_PKEY** key, X509** cert, char* serialOut);
// The certificate set belongs to *p7, which the caller frees.
int load_standard_cert_p7b(char* path, stack_st_X509** certs, PKCS7** p7);

// Serial number of a DER certificate as newly allocated lower-case hex
// (free with free()), or null. The walk never leaves the given bytes, and a
// serial longer than kSerialMaxBytes is refused.
char* getSerialNumbe(const uchar* der, size_t len);

// Takes ownership of key. der holds kCertDerMax bytes.
int my_parse_cert_info(X509* cert, EVP_PKEY* key, QString ext, uchar* pubBlob, uchar* privBlob, uchar* der,
                       long* derLen, long* keyType, char* notBefore, char* notAfter);
// Builds an st_rsa_private_blob (kRsaBlobSize bytes) from an RSA key, or in
// public-only mode only its modulus and the current certificate modulus.
// Does not take ownership. 0, 2 (size 0) or 4096 (size not supported).
int d2i_RSACrefPrivateKey(EVP_PKEY* rsa, void* blob, bool publicOnly);
int X509GetNotBeforeAndAfter(X509* cert, char* notBefore, char* notAfter);
int convert_ASN1TIME(const ASN1_TIME* time, QString& text);

// Display fields of a DER certificate. version 8 bytes, serial, issuer,
// subject, notBefore and notAfter 128 bytes each, pubKey kCertPubKeyMax.
int AnalysisCertInfo(const uchar* der, int derLen, char* version, char* serial, char* issuer, char* subject,
                     char* notBefore, char* notAfter, uchar* pubKey, long* pubKeyLen);

// The RSA modulus of a DER certificate in the form of g_p_cer_pubkey; empty
// for a certificate without RSA key.
QByteArray cert_rsa_modulus(const uchar* der, size_t len);

// Extension tests of the reader and the dialog, without regard to case.
bool ext_is_pkcs12(const QString& ext);
bool ext_is_p7b(const QString& ext);
bool ext_is_cert(const QString& ext);
