// A device for the card command tests: records every command; answers from a
// script, or, when the script is empty and a card is attached, with the
// in-process virtual token.
#pragma once

#include "device/device_base.h"

#include "card.h"

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace cmds2 {

using Bytes = std::vector<unsigned char>;

// Digits are paired after the spaces are removed; a single digit left at the end is ignored.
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

// The first argument is taken by value, so the caller's buffer stays as it was.
inline Bytes cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class test_device : public device_base {
public:
    int device_io(unsigned char* command, int length, unsigned char* out, int* out_length) override
    {
        sent.emplace_back(command, command + length);
        Bytes a;
        // Scripted answers go before the card. A command answered from the script does not reach
        // the card and so cannot change its state.
        if (!answers.empty()) {
            a = answers.front();
            answers.pop_front();
        } else if (card) {
            a = card->transmit(command, (size_t)length);
        } else {
            return 2;
        }
        // The size check comes before the copy, but by then the answer is used up or the card has
        // already run the command.
        if ((int)a.size() > *out_length)
            return 2;
        // An empty vector may have a null data pointer, which memcpy does not accept even for zero
        // bytes.
        if (!a.empty())
            memcpy(out, a.data(), a.size());
        *out_length = (int)a.size();
        return 0;
    }

    void answer(const std::string& reply_hex) { answers.push_back(hex(reply_hex)); }
    void answer(const Bytes& reply) { answers.push_back(reply); }
    // Attaches a powered, blank virtual token.
    vtoken::Card& attach_card()
    {
        // A second call destroys the earlier card, and references returned for it become invalid.
        card.reset(new vtoken::Card());
        card->power_on();
        return *card;
    }
    // Gives an empty string when nothing was sent, so a comparison fails instead of reading from
    // an empty vector.
    std::string last() const { return sent.empty() ? "" : to_hex(sent.back()); }

    std::vector<Bytes> sent;
    std::deque<Bytes> answers;
    std::unique_ptr<vtoken::Card> card;
};

}  // namespace cmds2
