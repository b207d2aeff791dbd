// CRC-16/KERMIT over a table of the reflected polynomial.
#include "cardapp/crc_ccitt.h"

#include <cstring>

namespace {
// Computes the CRC through a 256-entry table worked out at compile time. The table is copied into
// the exported array, and buffers and names alike pass through crc_ccitt_byte, one byte at a time
// from a start value of 0.
struct crc_table {
    unsigned short v[256];
    constexpr crc_table() : v()
    {
        for (unsigned i = 0; i < 256; ++i) {
            unsigned c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? (c >> 1) ^ 0x8408 : c >> 1;
            // Entry 1 becomes 0x8408 after the first step, 0x1081 after the fourth and 0x1189
            // after the eighth.
            v[i] = (unsigned short)c;
        }
    }
};
constexpr crc_table k_table;
}  // namespace

#define T4(i) k_table.v[i], k_table.v[i + 1], k_table.v[i + 2], k_table.v[i + 3]
#define T16(i) T4(i), T4(i + 4), T4(i + 8), T4(i + 12)
#define T64(i) T16(i), T16(i + 16), T16(i + 32), T16(i + 48)
const unsigned short crc_ccitt_table[256] = {T64(0), T64(64), T64(128), T64(192)};
#undef T64
#undef T16
#undef T4

// The low byte of crc ^ c picks the entry: from crc 0, the byte 0x01 gives 0x1189.
unsigned short crc_ccitt_byte(unsigned short crc, unsigned char c)
{
    return (unsigned short)((crc >> 8) ^ crc_ccitt_table[(crc ^ c) & 0xFF]);
}

unsigned short crc_ccitt(const char* data, unsigned length)
{
    unsigned short crc = 0;
    if (!data)
        return 0;
    const unsigned char* p = (const unsigned char*)data;
    unsigned i = 0;
    // An odd length takes the first byte alone, then two bytes a step.
    if (length & 1)
        crc = crc_ccitt_byte(crc, p[i++]);
    for (; i < length; i += 2) {
        crc = crc_ccitt_byte(crc, p[i]);
        crc = crc_ccitt_byte(crc, p[i + 1]);
    }
    return crc;
}

unsigned short crc_ccitt_name(const char* name) { return name ? crc_ccitt(name, (unsigned)strlen(name)) : 0; }
