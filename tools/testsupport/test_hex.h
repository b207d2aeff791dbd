/*
 * Converts hex text to bytes and bytes to lower-case hex; H skips characters that are not hex
 * digits, so separators may stand anywhere.
 */
#pragma once
#include <stdexcept>
#include <string>
#include <vector>

inline std::vector<unsigned char> H(const std::string& text)
{
    std::vector<unsigned char> out;
    /* Holds the first digit of a pair, or -1 between pairs: "4a" stores 4, then pushes 4 * 16 + 10
       = 74. */
    int hi = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;
        if (hi < 0)
            hi = v;
        else {
            out.push_back((unsigned char)(hi * 16 + v));
            hi = -1;
        }
    }
    /* A digit still pending here means the text had an odd number of them. */
    if (hi >= 0)
        throw std::invalid_argument("odd hex");
    return out;
}

inline std::string hexstr(const unsigned char* p, size_t n)
{
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}
inline std::string hexstr(const std::vector<unsigned char>& v) { return hexstr(v.data(), v.size()); }
