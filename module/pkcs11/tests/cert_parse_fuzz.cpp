// Fuzz target for the certificate and RSA private-key parsers: every input
// goes through both; whatever parses must yield pointers inside the parsed
// certificate and digits for the dates, and a refused key leaves the records
// untouched.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pkcs11/cert_parse.h"

namespace {

[[noreturn]] void fail(int line)
{
    fprintf(stderr, "parser invariant broken at line %d\n", line);
    abort();
}
#define CHECK(cond)         \
    do {                    \
        if (!(cond))        \
            fail(__LINE__); \
    } while (0)

// A null pointer must come with length 0; otherwise the whole range must lie inside g_cert.raw.
// len starts at -1, so a getter that never writes it fails either check.
void in_bounds(const unsigned char* (*get)(int*))
{
    int len = -1;
    const unsigned char* p = get(&len);
    if (!p) {
        CHECK(len == 0);
        return;
    }
    CHECK(len >= 0 && p >= g_cert.raw.p && p + len <= g_cert.raw.p + g_cert.raw.len);
}

bool all_bytes(const void* p, size_t n, unsigned char v)
{
    const unsigned char* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i)
        if (b[i] != v)
            return false;
    return true;
}

// The year goes to d[0..3], the month to d[4..5] and the day to d[6..7], so a full date leaves
// eight digits in a row, such as 20240307.
void check_date(int (*get)(unsigned char*, unsigned char*, unsigned char*))
{
    unsigned char d[8];
    CHECK(get(d, d + 4, d + 6) == 0);
    for (unsigned char c : d)
        CHECK(c >= '0' && c <= '9');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The 1 MiB cap also keeps the cast to int below from overflowing.
    if (size > 1 << 20)
        return 0;
    int n = static_cast<int>(size);

    struRSAPublicBlob pub;
    struRSAPrivateBlob pri;
    std::memset(&pub, 0x5A, sizeof(pub));
    std::memset(&pri, 0x5A, sizeof(pri));
    if (parse_pkcs8_to_rsa_keypairs(data, n, &pub, &pri) == 0) {
        // A multiple of 16 bits gives a whole number of bytes for the half-size fields as well:
        // 1040 bits make 130 and 65 bytes.
        CHECK(pub.BitLen > 0 && pub.BitLen <= 2048 && pub.BitLen % 16 == 0 && pri.BitLen == pub.BitLen);
    } else {
        CHECK(all_bytes(&pub, sizeof(pub), 0x5A));
        CHECK(all_bytes(&pri, sizeof(pri), 0x5A));
    }

    int len = -1;
    if (parse_cert_attributes(data, n) == 0) {
        in_bounds(parse_cert_get_serial_num);
        in_bounds(parse_cert_get_subject);
        in_bounds(parse_cert_get_issuer);
        in_bounds(parse_cert_get_CN);
        in_bounds(parse_cert_get_label);
        in_bounds(parse_issuer_name);
        check_date(parse_cert_get_start_date);
        check_date(parse_cert_get_end_date);
    }
    // Runs after a failed parse too, so the free has to work with no certificate held.
    parse_cert_attributes_free();
    len = -1;
    CHECK(parse_cert_get_subject(&len) == nullptr && len == 0);

    // The output is a 4-byte bit length, the modulus and a 4-byte exponent, so 9 bytes means a
    // one-byte modulus. On refusal len must keep the capacity passed in.
    unsigned char out[1100];
    len = sizeof(out);
    if (get_public_key_from_cert(data, n, out, &len) == 0)
        CHECK(len >= 9 && len <= static_cast<int>(sizeof(out)));
    else
        CHECK(len == static_cast<int>(sizeof(out)));
    return 0;
}
