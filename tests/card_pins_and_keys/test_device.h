// A device for the card command tests: records every command; answers from a
// script, or, when the script is empty and a card is attached, with the
// in-process virtual token.
#pragma once

#include "scripted_device.h"

#include "card.h"

#include <memory>
#include <string>

namespace cmds2 {

using testsupport::Bytes;
using testsupport::hex;
using testsupport::to_hex;

inline Bytes cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class test_device : public testsupport::scripted_device {
public:
    // Attaches a powered, blank virtual token.
    vtoken::Card& attach_card()
    {
        card.reset(new vtoken::Card());
        card->power_on();
        return *card;
    }
    std::string last() const { return sent.empty() ? "" : to_hex(sent.back()); }

    std::unique_ptr<vtoken::Card> card;

protected:
    bool unscripted(const unsigned char* command, int length, Bytes& reply) override
    {
        if (!card)
            return false;
        reply = card->transmit(command, (size_t)length);
        return true;
    }
};

}  // namespace cmds2
