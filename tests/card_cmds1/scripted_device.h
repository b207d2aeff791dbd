// A device that records every command and answers from a script.
#pragma once

#include "device/device_base.h"

#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace cmds1 {

using Bytes = std::vector<unsigned char>;

// Spaces are dropped first, so "90 00" becomes the bytes 90 and 00. An odd last digit is ignored,
// and a pair such as "GG" makes std::stoi throw.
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

class scripted_device : public device_base {
public:
    // On entry *out_length is the room in out, on success the reply size; a failure leaves it
    // unchanged.
    int device_io(unsigned char* command, int length, unsigned char* out, int* out_length) override
    {
        // Recorded before the script is consulted, so an exchange that fails still shows up in
        // sent.
        sent.emplace_back(command, command + length);
        if (answers.empty())
            return fail_rc;
        // The answer leaves the script even when it turns out too large, so the next exchange gets
        // the next one.
        Bytes a = answers.front();
        answers.pop_front();
        if ((int)a.size() > *out_length)
            return 2;
        if (!a.empty())
            memcpy(out, a.data(), a.size());
        *out_length = (int)a.size();
        return 0;
    }

    void answer(const Bytes& reply) { answers.push_back(reply); }
    void answer(const std::string& reply_hex) { answers.push_back(hex(reply_hex)); }

    std::vector<Bytes> sent;
    std::deque<Bytes> answers;
    int fail_rc = 2;  // result of an exchange with no scripted answer
};

}  // namespace cmds1
