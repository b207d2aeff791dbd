// Byte strings written as upper-case hex in card command tests.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

using Bytes = std::vector<unsigned char>;

// Hex text to bytes; spaces are ignored.
inline Bytes hex(const std::string& s)
{
    Bytes out;
    std::string digits;
    for (char c : s)
        if (c != ' ')
            digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back((unsigned char)std::stoi(digits.substr(i, 2), nullptr, 16));
    return out;
}

inline std::string to_hex(const Bytes& b)
{
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (unsigned char c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

}  // namespace testsupport
