// vtoken-unblock: the remote-unblock response for a token challenge, as the
// administrator computes it: AES-256-CMAC(unblock key, challenge).
//
//   vtoken-unblock CHALLENGE-HEX            key from $VTOKEN_UNBLOCK_KEY (64 hex digits)
//   vtoken-unblock --key-file FILE CHALLENGE-HEX
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "apdu.h"

namespace {

// Computes an AES-256-CMAC over a challenge and prints the 16-byte result as hex. The key comes
// from a file or an environment variable, the challenge from the command line, and both must be
// valid hex of the right length before OpenSSL is called. Exit code 2 means bad input, 1 a failure
// in the computation.
int usage()
{
    fprintf(stderr, "usage: vtoken-unblock [--key-file FILE] CHALLENGE-HEX (key: $VTOKEN_UNBLOCK_KEY)\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string key_text, challenge_text;
    if (argc == 4 && strcmp(argv[1], "--key-file") == 0) {
        std::ifstream f(argv[2]);
        // Reads one word, so white space around the key, such as a final newline, is skipped.
        if (!f || !(f >> key_text)) {
            fprintf(stderr, "vtoken-unblock: cannot read the key file\n");
            return 2;
        }
        challenge_text = argv[3];
    } else if (argc == 2) {
        const char* k = getenv("VTOKEN_UNBLOCK_KEY");
        if (!k)
            return usage();
        key_text = k;
        challenge_text = argv[1];
    } else {
        return usage();
    }
    vtoken::Bytes key, challenge;
    if (!vtoken::from_hex(key_text, key) || key.size() != 32) {
        fprintf(stderr, "vtoken-unblock: the key must be 32 bytes of hex\n");
        return 2;
    }
    if (!vtoken::from_hex(challenge_text, challenge) || challenge.size() < 8 || challenge.size() > 32) {
        fprintf(stderr, "vtoken-unblock: the challenge must be 8 to 32 bytes of hex\n");
        return 2;
    }
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    // CMAC is named by the CBC mode of its cipher. The parameter constructor takes a non-const
    // pointer, hence the array, and length 0 makes it measure the string itself.
    char cipher[] = "AES-256-CBC";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
                           OSSL_PARAM_construct_end()};
    unsigned char out[16];
    size_t len = 0;
    // The chain stops at the first failure, including a null ctx when the fetch failed. The two
    // free calls below accept null.
    bool ok = ctx && EVP_MAC_init(ctx, key.data(), key.size(), params) &&
              EVP_MAC_update(ctx, challenge.data(), challenge.size()) && EVP_MAC_final(ctx, out, &len, sizeof out);
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    OPENSSL_cleanse(key.data(), key.size());
    if (!ok || len != 16) {
        fprintf(stderr, "vtoken-unblock: CMAC failed\n");
        return 1;
    }
    printf("%s\n", vtoken::to_hex(out, sizeof out).c_str());
    return 0;
}
