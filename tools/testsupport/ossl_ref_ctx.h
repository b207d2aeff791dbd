// OpenSSL as a reference in tests: a library context of the tests' own with
// the default and the legacy provider (MD5, DES, RC2, RC4).
#pragma once

#include <openssl/crypto.h>
#include <openssl/provider.h>

inline OSSL_LIB_CTX* ossl_ref_ctx()
{
    static OSSL_LIB_CTX* ctx = [] {
        OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
        OSSL_PROVIDER_load(c, "default");
        OSSL_PROVIDER_load(c, "legacy");
        return c;
    }();
    return ctx;
}
