// Independent reference computations with OpenSSL 3.
#pragma once

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace ossl {

using Bytes = std::vector<unsigned char>;

// Computes AES-256 CMAC and AES-256-CBC through OpenSSL's EVP interface, giving the tests a second
// implementation to compare with. A failed init, update or final step throws, so a test stops
// there and does not compare half-made output.
inline Bytes cmac256(const Bytes& key, const unsigned char* data, size_t n)
{
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    char cipher[] = "AES-256-CBC";
    // CMAC works over a block cipher chosen by name, so the name must be in the parameters given
    // to init.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
                           OSSL_PARAM_construct_end()};
    Bytes out(16);
    size_t len = 0;
    if (!EVP_MAC_init(ctx, key.data(), key.size(), params) || !EVP_MAC_update(ctx, data, n) ||
        !EVP_MAC_final(ctx, out.data(), &len, out.size()))
        throw std::runtime_error("cmac");
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    return out;
}

inline Bytes cmac256(const Bytes& key, const Bytes& data) { return cmac256(key, data.data(), data.size()); }

// AES-256-CBC, zero IV; pad selects PKCS#7 padding.
inline Bytes aes256cbc(bool encrypt, const Bytes& key, const Bytes& in, bool pad = true)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    unsigned char iv[16] = {0};
    // Leaves room for the padding block: 16 bytes in with padding give 32 out. The final resize
    // trims to what was written.
    Bytes out(in.size() + 32);
    int n1 = 0, n2 = 0;
    if (!EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv, encrypt ? 1 : 0))
        throw std::runtime_error("cipher init");
    EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0);
    if (!EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), (int)in.size()) ||
        !EVP_CipherFinal_ex(ctx, out.data() + n1, &n2))
        throw std::runtime_error("cipher");
    EVP_CIPHER_CTX_free(ctx);
    out.resize((size_t)(n1 + n2));
    return out;
}

inline Bytes cat(Bytes a, const Bytes& b)
{
    // a is the function's own copy, so the caller's buffer stays as it was.
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace ossl
