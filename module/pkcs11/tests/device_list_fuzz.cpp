// Fuzz target for the walk over a device list: arbitrary bytes and lengths
// must give only paths that end inside the list, and the walk must end.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pkcs11/pkcs11_token_mgr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The first byte shortens the length the walk is told (a list that
    // claims less than it holds); the rest is the list.
    if (size == 0)
        return 0;
    std::vector<char> list(data + 1, data + size);
    int length = (int)list.size() - (data[0] & 7);
    if (length < 0)
        length = 0;
    int pos = 0, steps = 0;
    while (const char* p = vq_next_device_path(list.data(), length, &pos)) {
        size_t off = (size_t)(p - list.data());
        if (off >= (size_t)length || off + strnlen(p, (size_t)length - off) >= (size_t)length || !*p)
            abort();
        if (pos <= (int)off || pos > length || ++steps > length)
            abort();
    }
    return 0;
}
