#pragma once
// DER certificate and DER RSA private-key parsing for object attributes.
//
// Only DER is accepted and private keys must be unencrypted: PEM text and
// encrypted PKCS#8 are refused before the parser sees them.
//
// The certificate functions share one parsed certificate, g_cert, with no
// lock of its own; callers serialise them (the module-wide lock). Pointers the
// getters return point into g_cert and stay valid until the next
// parse_cert_attributes or parse_cert_attributes_free; with no certificate
// parsed the getters return null and length 0.
#include <mbedtls/x509_crt.h>

#include "card/zumi_key_records.h"

extern mbedtls_x509_crt g_cert;

// DER RSA private key (PKCS#1 RSAPrivateKey or unencrypted PKCS#8) into the
// two card key records. 0 converted; 1 otherwise (not an RSA private key in
// DER, larger than 2048 bits, a size that is not a multiple of 16 bits, or a
// number wider than its field), and then nothing is written. Only the
// bit-length fields and the bytes of each number right-aligned in its field
// are written; every other byte keeps what the caller put there.
int parse_pkcs8_to_rsa_keypairs(const unsigned char* der, int length, struRSAPublicBlob* pub, struRSAPrivateBlob* pri);

// Parses a DER certificate into g_cert (replacing what it held). 0 parsed,
// 1 does not parse (g_cert is then empty).
int parse_cert_attributes(const unsigned char* der, int length);
void parse_cert_attributes_free();

// Serial number content bytes (the INTEGER without tag and length).
const unsigned char* parse_cert_get_serial_num(int* length);
// Complete DER of the subject / issuer name (SEQUENCE with tag and length).
const unsigned char* parse_cert_get_subject(int* length);
const unsigned char* parse_cert_get_issuer(int* length);
// Subject common name, or null with length 0.
const unsigned char* parse_cert_get_CN(int* length);
// Subject common name; without one the value of the subject's first
// attribute; null with length 0 for an empty subject.
const unsigned char* parse_cert_get_label(int* length);
// Issuer common name, or null with length 0.
const unsigned char* parse_issuer_name(int* length);
// Common name of a parsed name, or null with length 0.
const unsigned char* parse_x509_string(const mbedtls_x509_name* name, int* length);

// Validity dates as CK_DATE parts: four year digits, two month digits and two
// day digits, ASCII, no terminator. 0 done; 1 when no certificate is parsed
// (nothing written).
int parse_cert_get_start_date(unsigned char* year, unsigned char* month, unsigned char* day);
int parse_cert_get_end_date(unsigned char* year, unsigned char* month, unsigned char* day);

// RSA public key of a DER certificate (parsed on its own, g_cert untouched):
// bit length as 4 bytes big-endian, the modulus (its length in bytes), the
// public exponent as 4 bytes big-endian. *length holds the capacity of out on
// entry and the bytes written on success. 0 done; 1 when the certificate does
// not parse, its key is not RSA, the exponent does not fit 4 bytes or out is
// too small (nothing written, *length unchanged).
int get_public_key_from_cert(const unsigned char* der, int der_length, unsigned char* out, int* length);
