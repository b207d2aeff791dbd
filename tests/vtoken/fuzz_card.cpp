// Fuzz target: arbitrary bytes as a command APDU, as control lines and as a
// state file. Built with the plain driver in fuzz_main.cpp under gcc.
#include <cstddef>
#include <cstdint>
#include <string>

#include "card.h"
#include "control.h"
#include "faults.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace vtoken;
    Card card;
    card.transmit(data, size);
    // The same bytes split into several commands at 0xFF markers.
    size_t start = 0;
    for (size_t i = 0; i <= size; ++i) {
        if (i == size || data[i] == 0xFF) {
            card.transmit(data + start, i - start);
            start = i + 1;
        }
    }
    std::string text(reinterpret_cast<const char*>(data), size);
    CardState s;
    std::string err;
    if (parse_state(text, s, err)) {
        // What parses must serialise back to something that parses the same.
        CardState again;
        if (!parse_state(serialize_state(s), again, err) || !(again == s))
            __builtin_trap();
    }
    Faults faults;
    ControlContext ctx{card, faults, nullptr, nullptr, nullptr};
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            nl = text.size();
        handle_control_line(ctx, text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return 0;
}
