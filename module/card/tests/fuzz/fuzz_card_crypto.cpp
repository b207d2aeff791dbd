// Untrusted bytes through the primitives that see card data: key unwrap,
// padding removal, the card's ECDH point and CMAC over a reply.
#include "card/cmac.h"
#include "card/ecdh521.h"
#include "card/key_wrap.h"
#include "card/pkcs5_pad.h"

#include <stdint.h>
#include <string.h>
#include <vector>

// The first byte picks one of five operations and the rest becomes its input, copied to a heap
// vector so that a memory checker can spot reads past its end. Results are ignored.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    static const unsigned char kek[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
    const unsigned op = data[0] % 5;
    std::vector<unsigned char> in(data + 1, data + size);
    const unsigned len = (unsigned)in.size();
    std::vector<unsigned char> out(len + 16);
    unsigned short out_len = (unsigned short)(len > 0xFFF0 ? 0xFFFF : len + 16);
    switch (op) {
    case 0:
        // The input length also selects the key size: 24 bytes give 16, 40 give 24 and 32 give 32.
        AES_unwrap_key(reinterpret_cast<char*>(const_cast<unsigned char*>(kek)), 16 + 8 * (len % 3), nullptr,
                       reinterpret_cast<unsigned long*>(in.data()), len, reinterpret_cast<char*>(out.data()), &out_len);
        break;
    case 1:
        DES3_unwrap_key(const_cast<unsigned char*>(kek), 24, nullptr, reinterpret_cast<int*>(in.data()), len,
                        out.data(), &out_len);
        break;
    case 2: {
        int plain = 0;
        pkcs5_unpadding(16, in.data(), (int)len, &plain);
        pkcs5_unpadding(8, in.data(), (int)len, &plain);
        break;
    }
    case 3: {
        static unsigned char priv[68], pub[136];
        // The key pair is made once, on the first input that comes here, and then reused.
        static bool have = ECDH521_Generate(priv, pub) == 0;
        // A peer point takes 136 bytes, so shorter inputs are skipped.
        if (have && len >= 136) {
            unsigned char z[66];
            // Sizes run from 0 to 79. Those above 66 fit z, because the exchange writes at most 66
            // bytes.
            ECDH521_Exchange(priv, pub, in.data(), z, (int)(len % 80));
        }
        break;
    }
    default: {
        unsigned char mac[16];
        CMAC_AES(reinterpret_cast<const char*>(kek), 32, reinterpret_cast<const char*>(in.data()), (int)len, mac);
        break;
    }
    }
    return 0;
}
