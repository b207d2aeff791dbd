// Fuzz target of the checks that read what the card's private-key
// operation returned and what a public-key operation recovered: EME-OAEP
// decoding, EMSA-PSS verification, the X9.31 block check and its
// recovery, and the EC point parser of the ECDSA handler's public key.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "mechanism/rsa_padding.h"
#include "pkcs11/storage_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    // First byte: which hash; the rest: the block.
    static const unsigned long ids[] = {0x40000000, 0x40000011, 0x40000012, 0x40000013,
                                        0x40000014, 0x40000015, 0,          0x40000099};
    unsigned long id = ids[data[0] & 7];
    const uint8_t* em = data + 1;
    size_t n = size - 1;

    std::vector<uint8_t> out(n + 1);
    size_t out_len = out.size();
    int code = rsa_oaep_hash_code(id);
    QX_RSA_padding_check_PKCS1_OAEP_mgf1(em, n, code, em, n > 8 ? 8 : n, out.data(), &out_len);
    out_len = n / 2;
    QX_RSA_padding_check_PKCS1_OAEP_mgf1(em, n, code, nullptr, 0, out.data(), &out_len);

    size_t hlen = rsa_hash_len(id);
    if (hlen && n > hlen) {
        rsa_pss_verify(id, em, hlen, 8 * (n - hlen) - (data[0] >> 5), em + hlen, n - hlen);
        rsa_pss_verify(id, em, hlen, 8 * n, em, n);
    }

    out_len = 0;
    rsa_padding_check_X931(out.data(), out.size(), em, n, n, &out_len);
    rsa_padding_check_X931(out.data(), n / 3, em, n, n, &out_len);
    if (n >= 4) {
        size_t k = n / 2;
        std::vector<uint8_t> m(em, em + k);
        rsa_x931_recover_block(m.data(), em + k, k);
        rsa_x931_min_signature(m.data(), em + k, k);
    }

    const uint8_t *x = nullptr, *y = nullptr;
    ec_point_parse(em, n, 256, &x, &y);
    ec_point_parse(em, n, 521, &x, &y);
    ec_params_bits(em, n);
    return 0;
}
