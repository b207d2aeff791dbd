// Deployment settings from the generated header.
#include "cardapp/vq_settings.h"

#include "vq_deploy_settings.h"

#include <cstring>

// sizeof counts the terminating NUL, so 32 characters give 33. Without this check a shorter key
// would compile and be padded with zeros.
static_assert(sizeof(VQ_DEV_AUTH_KEY) == 33, "the device-authentication key has 32 characters");
static_assert(sizeof(VQ_DEV_OEMID) <= 13, "the OEM identifier has at most 12 characters");

// The header's extern declarations give these constants external linkage; a const at namespace
// scope is otherwise private to its source file.
const char g_dev_auth_key[33] = VQ_DEV_AUTH_KEY;
const char g_dev_oemid[13] = VQ_DEV_OEMID;
const char g_default_so_pin[33] = VQ_DEFAULT_SO_PIN;
const char g_default_user_pin[33] = VQ_DEFAULT_USER_PIN;

namespace {
// Both cases are accepted, so 'b' and 'B' give 11. Other characters count as 0.
constexpr int hexval(char c)
{
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : 0;
}
struct static_key {
    unsigned char v[68];
    // v() zeroes the array first, so the bytes left of a short key stay 0.
    constexpr static_key() : v()
    {
        constexpr const char* t = VQ_STATIC_HOST_KEY;
        constexpr int n = sizeof(VQ_STATIC_HOST_KEY) - 1;
        static_assert(n % 2 == 0 && n <= 136, "the static host key has at most 68 bytes");
        // Right-aligns the key: 132 digits are 66 bytes and fill v[2] to v[67].
        for (int i = 0; i < n / 2; ++i)
            v[68 - n / 2 + i] = (unsigned char)(hexval(t[2 * i]) << 4 | hexval(t[2 * i + 1]));
    }
};
constexpr static_key k_static;
}  // namespace

// clang-format off
const unsigned char g_static_host_key[68] = {
#define B(i) k_static.v[i]
    B(0),  B(1),  B(2),  B(3),  B(4),  B(5),  B(6),  B(7),  B(8),  B(9),  B(10), B(11), B(12), B(13), B(14), B(15), B(16),
    B(17), B(18), B(19), B(20), B(21), B(22), B(23), B(24), B(25), B(26), B(27), B(28), B(29), B(30), B(31), B(32), B(33),
    B(34), B(35), B(36), B(37), B(38), B(39), B(40), B(41), B(42), B(43), B(44), B(45), B(46), B(47), B(48), B(49), B(50),
    B(51), B(52), B(53), B(54), B(55), B(56), B(57), B(58), B(59), B(60), B(61), B(62), B(63), B(64), B(65), B(66), B(67)
#undef B
};
// clang-format on
