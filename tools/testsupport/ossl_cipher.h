// OpenSSL as the reference for cipher tests: one unpadded encryption or
// decryption, and the AES cipher for a key length.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <vector>

// Runs one buffer through an EVP cipher in a single init, update and final pass, encrypting when
// enc is 1 and decrypting when it is 0. The cipher may come from ossl_aes, which chooses by key
// length in bytes.
inline std::vector<unsigned char> ossl_crypt(const EVP_CIPHER* c, const std::vector<unsigned char>& key,
                                             const unsigned char* iv, const std::vector<unsigned char>& in, int enc)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::vector<unsigned char> out(in.size() + 32);
    int l1 = 0, l2 = 0;
    EVP_CipherInit_ex(ctx, c, nullptr, key.data(), iv, enc);
    // Without padding the output is as long as the input, so a block mode such as CBC needs whole
    // blocks.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_CipherUpdate(ctx, out.data(), &l1, in.data(), (int)in.size());
    EVP_CipherFinal_ex(ctx, out.data() + l1, &l2);
    EVP_CIPHER_CTX_free(ctx);
    out.resize((size_t)(l1 + l2));
    return out;
}

inline const EVP_CIPHER* ossl_aes(size_t key_len, bool cbc)
{
    if (key_len == 16)
        return cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
    if (key_len == 24)
        return cbc ? EVP_aes_192_cbc() : EVP_aes_192_ecb();
    return cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb();
}
