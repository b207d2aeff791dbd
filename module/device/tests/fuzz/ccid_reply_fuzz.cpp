// Fuzz target: one bulk-IN message as the USB token sends it, checked
// against a sequence number and a caller buffer taken from the input.
#include "device/device_scard.h"

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    unsigned char seq = data[0];
    int capacity = data[1] * 8;  // 0 .. 2040
    const unsigned char* message = data + 2;
    const size_t max = static_cast<size_t>(CCID_MESSAGE_MAX);
    int length = static_cast<int>(size - 2 > max ? max : size - 2);

    std::vector<unsigned char> out(static_cast<size_t>(capacity) + 16, 0xEE);
    int out_length = -1;
    int rc = ccid_check_reply(message, length, seq, out.data(), capacity, &out_length);
    if (rc == 0) {
        if (out_length < 0 || out_length > capacity || out_length > length - CCID_HEADER_SIZE)
            __builtin_trap();
        if (out_length && memcmp(out.data(), message + CCID_HEADER_SIZE, static_cast<size_t>(out_length)) != 0)
            __builtin_trap();
    } else if (out_length != -1) {
        __builtin_trap();  // a failed check writes nothing
    }
    for (size_t i = static_cast<size_t>(capacity); i < out.size(); ++i)
        if (out[i] != 0xEE)
            __builtin_trap();

    // The filter splitter sees the same bytes as text.
    std::vector<char> text(message, message + length);
    text.push_back('\0');
    char rows[16][64];
    int n = split_device_filter(text.data(), rows, 16);
    if (n < 0 || n > 16)
        __builtin_trap();
    for (int i = 0; i < n; ++i)
        if (strlen(rows[i]) == 0 || strlen(rows[i]) > 63)
            __builtin_trap();
    return 0;
}
