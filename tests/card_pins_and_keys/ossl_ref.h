// Reference computations and key conversions with OpenSSL 3 for the tests.
#pragma once

#include "card/zumi_key_records.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/rsa.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace ref {

using Bytes = std::vector<unsigned char>;

inline Bytes sha256(const Bytes& in)
{
    Bytes out(32);
    unsigned n = 0;
    EVP_Digest(in.data(), in.size(), out.data(), &n, EVP_sha256(), nullptr);
    return out;
}

inline Bytes digest(const EVP_MD* md, const Bytes& in)
{
    Bytes out((size_t)EVP_MD_get_size(md));
    unsigned n = 0;
    EVP_Digest(in.data(), in.size(), out.data(), &n, md, nullptr);
    return out;
}

// One-shot symmetric cipher; pad selects PKCS#7.
inline Bytes cipher(const EVP_CIPHER* c, bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& in, bool pad)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The extra 32 bytes leave room for a full padding block, which PKCS#7 adds even when the
    // input is already a multiple of the block size.
    Bytes out(in.size() + 32);
    int n1 = 0, n2 = 0;
    bool ok = EVP_CipherInit_ex(ctx, c, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0) &&
              EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0) &&
              EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), (int)in.size()) &&
              EVP_CipherFinal_ex(ctx, out.data() + n1, &n2);
    EVP_CIPHER_CTX_free(ctx);
    // The context is freed before this throw, so a failure leaks nothing. Unpadded input that is
    // not a whole number of blocks ends up here when encrypting.
    if (!ok)
        throw std::runtime_error("cipher");
    out.resize((size_t)(n1 + n2));
    return out;
}

// The cipher is fixed to AES-256, so the key must have 32 bytes; the tag is one AES block of 16
// bytes.
inline Bytes cmac256(const Bytes& key, const Bytes& data)
{
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    // A writable array, because the parameter constructor takes a non-const pointer. Length 0
    // tells it to measure the string itself.
    char name[] = "AES-256-CBC";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, name, 0),
                           OSSL_PARAM_construct_end()};
    Bytes out(16);
    size_t len = 0;
    EVP_MAC_init(ctx, key.data(), key.size(), params);
    EVP_MAC_update(ctx, data.data(), data.size());
    EVP_MAC_final(ctx, out.data(), &len, out.size());
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    return out;
}

inline Bytes aes_ecb(const Bytes& key, const Bytes& in)
{
    // A 16-byte key selects AES-128 and any other size is taken as AES-256. There is no padding,
    // so the input must be a multiple of 16 bytes.
    const EVP_CIPHER* c = key.size() == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb();
    return cipher(c, true, key, {}, in, false);
}

// The PIN proof: AES-128-ECB(SHA-256(PIN)[0..15], challenge).
inline Bytes pin_proof(const std::string& pin, const Bytes& challenge)
{
    Bytes d = sha256(Bytes(pin.begin(), pin.end()));
    // Only the first half of the 32-byte hash is used, which makes aes_ecb pick AES-128.
    d.resize(16);
    return aes_ecb(d, challenge);
}

// The size of kek selects the cipher. The input must be a multiple of 8 bytes and the result is 8
// bytes longer, so a 32-byte key wraps to 40 bytes.
inline Bytes aes_key_wrap(const Bytes& kek, const Bytes& in)
{
    const char* name = kek.size() == 16 ? "AES-128-WRAP" : kek.size() == 24 ? "AES-192-WRAP" : "AES-256-WRAP";
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 16);
    int n1 = 0, n2 = 0;
    bool ok = EVP_EncryptInit_ex2(ctx, c, kek.data(), nullptr, nullptr) &&
              EVP_EncryptUpdate(ctx, out.data(), &n1, in.data(), (int)in.size()) &&
              EVP_EncryptFinal_ex(ctx, out.data() + n1, &n2);
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(c);
    if (!ok)
        throw std::runtime_error("wrap");
    out.resize((size_t)(n1 + n2));
    return out;
}

// Owns one OpenSSL key and frees it. Copying is disabled because two owners would free the same
// key; a move empties its source for the same reason. A null k is allowed and means that no key
// was built.
struct Key {
    EVP_PKEY* k = nullptr;
    Key() = default;
    explicit Key(EVP_PKEY* p) : k(p) {}
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    Key(Key&& o) noexcept : k(o.k) { o.k = nullptr; }
    ~Key() { EVP_PKEY_free(k); }
};

// Takes over bld and frees it, so callers must not use it afterwards. On failure the returned Key
// holds null instead of an exception being thrown, and the tests can check k.
inline Key from_params(const char* type, OSSL_PARAM_BLD* bld, int selection)
{
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
    EVP_PKEY* k = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx) <= 0 || EVP_PKEY_fromdata(ctx, &k, selection, params) <= 0)
        k = nullptr;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return Key(k);
}

// A public key from a host-order record.
inline Key rsa_public(const struRSAPublicBlob& r)
{
    // The modulus sits at the end of the 256-byte field. A 1024-bit key has 128 zero bytes in
    // front, and these do not change the number read.
    BIGNUM* n = BN_bin2bn(r.Modulus, 256, nullptr);
    BIGNUM* e = BN_bin2bn(r.PublicExponent, 4, nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
    Key k = from_params("RSA", bld, EVP_PKEY_PUBLIC_KEY);
    // The builder keeps pointers to these numbers until from_params converts it, so they may be
    // freed only after that call.
    BN_free(n);
    BN_free(e);
    return k;
}

inline Key ec_public(const struECCPublicBlob& r)
{
    // Any bit length other than 256 is treated as P-521.
    size_t fs = r.BitLen == 256 ? 32 : 66;
    Bytes pt{0x04};
    // Coordinates are right-aligned in 68-byte fields, so P-256 starts at offset 68 - 32 = 36 and
    // P-521 at 68 - 66 = 2. The leading 0x04 marks an uncompressed point.
    pt.insert(pt.end(), r.X + 68 - fs, r.X + 68);
    pt.insert(pt.end(), r.Y + 68 - fs, r.Y + 68);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, r.BitLen == 256 ? "P-256" : "P-521", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pt.data(), pt.size());
    return from_params("EC", bld, EVP_PKEY_PUBLIC_KEY);
}

// Writes the value big-endian and left-padded with zeros to width. A missing parameter or a value
// that does not fit throws with the parameter's name.
inline void put_bn(EVP_PKEY* k, const char* name, unsigned char* field, int width)
{
    BIGNUM* b = nullptr;
    if (!EVP_PKEY_get_bn_param(k, name, &b) || BN_bn2binpad(b, field, width) < 0)
        throw std::runtime_error(name);
    BN_clear_free(b);
}

inline void put_be32(unsigned char* p, unsigned v)
{
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}

// Private records as the card application wraps them (bit length big-endian).
inline Bytes rsa_private_record(EVP_PKEY* k, unsigned bits)
{
    struRSAPrivateBlob r;
    memset(&r, 0, sizeof r);
    put_be32((unsigned char*)&r.BitLen, bits);
    // The byte length of one prime: 2048 / 16 = 128 fills its field, while 1024 / 16 = 64 leaves
    // 64 zero bytes in front.
    int half = (int)bits / 16;
    put_bn(k, OSSL_PKEY_PARAM_RSA_D, r.PrivateExponent + 256 - bits / 8, (int)bits / 8);
    put_bn(k, OSSL_PKEY_PARAM_RSA_FACTOR1, r.Prime1 + 128 - half, half);
    put_bn(k, OSSL_PKEY_PARAM_RSA_FACTOR2, r.Prime2 + 128 - half, half);
    put_bn(k, OSSL_PKEY_PARAM_RSA_EXPONENT1, r.Exponent1 + 128 - half, half);
    put_bn(k, OSSL_PKEY_PARAM_RSA_EXPONENT2, r.Exponent2 + 128 - half, half);
    put_bn(k, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, r.Coefficient + 128 - half, half);
    return Bytes((unsigned char*)&r, (unsigned char*)&r + sizeof r);
}

inline Bytes ec_private_record(EVP_PKEY* k, unsigned bits)
{
    struECCPrivateBlob r;
    memset(&r, 0, sizeof r);
    put_be32((unsigned char*)&r.BitLen, bits);
    // The scalar is padded to 68 bytes for both curves, so a P-256 key has at least 36 leading
    // zero bytes.
    put_bn(k, OSSL_PKEY_PARAM_PRIV_KEY, r.PrivateKey, 68);
    return Bytes((unsigned char*)&r, (unsigned char*)&r + sizeof r);
}

inline bool rsa_verify(EVP_PKEY* k, const EVP_MD* md, const Bytes& data, const Bytes& sig)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr);
    // data is the digest. With a null md no hash identifier is expected inside the padding, which
    // suits signatures made over the bytes as they are.
    bool ok = EVP_PKEY_verify_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
              (!md || EVP_PKEY_CTX_set_signature_md(ctx, md) > 0) &&
              EVP_PKEY_verify(ctx, sig.data(), sig.size(), data.data(), data.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

// r || s against a digest.
inline bool ecdsa_verify(EVP_PKEY* k, const Bytes& hash, const Bytes& raw)
{
    // Both halves have the same width, for example 66 + 66 for a 132-byte P-521 signature. They
    // are re-encoded as DER because that is the form EVP_PKEY_verify reads.
    size_t fs = raw.size() / 2;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // set0 hands the two numbers over to sig, so freeing sig frees them as well.
    ECDSA_SIG_set0(sig, BN_bin2bn(raw.data(), (int)fs, nullptr), BN_bin2bn(raw.data() + fs, (int)fs, nullptr));
    unsigned char* der = nullptr;
    int n = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr);
    bool ok =
        n > 0 && EVP_PKEY_verify_init(ctx) > 0 && EVP_PKEY_verify(ctx, der, (size_t)n, hash.data(), hash.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    OPENSSL_free(der);
    return ok;
}

inline Bytes rsa_encrypt(EVP_PKEY* k, const Bytes& in)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr);
    size_t n = 0;
    Bytes out;
    if (EVP_PKEY_encrypt_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
        EVP_PKEY_encrypt(ctx, nullptr, &n, in.data(), in.size()) > 0) {
        // The first call gave only an upper limit for the size; the second writes the data and
        // sets n to the real length. An empty result means failure.
        out.resize(n);
        if (EVP_PKEY_encrypt(ctx, out.data(), &n, in.data(), in.size()) <= 0)
            out.clear();
        else
            out.resize(n);
    }
    EVP_PKEY_CTX_free(ctx);
    return out;
}

}  // namespace ref
