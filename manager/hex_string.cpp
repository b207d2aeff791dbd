/*
 * Converts between bytes and hex text through a digit table one way and nibble() the other.
 */
#include "hex_string.h"

namespace {

int nibble(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

bool CHexString::FillStringWithHexBuff(const unsigned char* data, char* out, long count)
{
    static const char digits[] = "0123456789abcdef";
    for (long i = 0; i < count; ++i) {
        out[2 * i] = digits[data[i] >> 4];
        out[2 * i + 1] = digits[data[i] & 0x0F];
    }
    return true;
}

int CHexString::FillHexBuffWithString(const char* hex, unsigned char* out, long count)
{
    for (long i = 0; i < count; ++i) {
        int hi = nibble(hex[2 * i]);
        // Tested before the second character is read, so a string ending on a pair boundary stops
        // at its NUL and is not read past.
        if (hi < 0)
            return 1;
        int lo = nibble(hex[2 * i + 1]);
        if (lo < 0)
            return 1;
        // "3f" gives 3 * 16 + 15 = 63.
        out[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    return 0;
}
