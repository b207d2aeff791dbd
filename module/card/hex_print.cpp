/*
 * Prints bytes as lowercase hex on standard output, either as one run or in groups of four bytes
 * for the fixed sizes of 12, 16 and 32.
 */
#include "card/hex_print.h"

#include <stdio.h>

namespace {

void print_grouped(const unsigned char* data, int length)
{
    if (data == nullptr)
        return;
    for (int i = 0; i < length; i++) {
        printf("%02x", data[i]);
        if (i % 4 == 3)
            printf(" ");
    }
    printf("\n");
}

}  // namespace

extern "C" {

// Unlike an ordinary empty line, a zero length prints nothing, not even the newline.
void print_hex(const unsigned char* data, int length)
{
    if (data == nullptr || length <= 0)
        return;
    for (int i = 0; i < length; i++)
        printf("%02x", data[i]);
    printf("\n");
}

void print128(const unsigned char* data) { print_grouped(data, 16); }
void print256(const unsigned char* data) { print_grouped(data, 32); }
void print96(const unsigned char* data) { print_grouped(data, 12); }

}  // extern "C"
