// Command trace: the card keeps a short list of the commands it ran, so
// that a test can see which commands one module call sent.
//
//   trace          the list, oldest first: "CLA.INS" per command, for a
//                  SELECT also ".P1P2.DATA" (a file path or name, no secret)
//   trace clear    empties the list
//
// The list holds the last 4096 commands and survives power events. Wrapped
// commands are listed by their plain class. Registered before the failure
// family, so a command that family refuses is not listed.
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "card.h"

using namespace vtoken;

namespace {

const size_t kTraceMax = 4096;
std::deque<std::string> g_trace;

std::string hex(const uint8_t* p, size_t n)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

void note(const Command& c)
{
    uint8_t head[2] = {c.base_cla(), c.ins};
    std::string item = hex(head, 1) + "." + hex(head + 1, 1);
    if (c.ins == 0xA4) {
        uint8_t p[2] = {c.p1, c.p2};
        item += "." + hex(p, 2) + "." + (c.data.empty() ? std::string("-") : hex(c.data.data(), c.data.size()));
    }
    g_trace.push_back(item);
    while (g_trace.size() > kTraceMax)
        g_trace.pop_front();
}

std::string control(Card&, const std::vector<std::string>& args)
{
    if (args.size() == 1 && args[0] == "clear") {
        g_trace.clear();
        return "";
    }
    if (!args.empty())
        throw std::runtime_error("usage: trace [clear]");
    std::string out;
    for (const std::string& s : g_trace) {
        if (!out.empty())
            out += ' ';
        out += s;
    }
    return out;
}

}  // namespace

VTOKEN_COMMANDS(cmd_trace)
{
    const uint8_t classes[] = {0x00, 0x80, 0xF0};
    for (uint8_t cla : classes) {
        for (unsigned ins = 0; ins < 256; ++ins) {
            const Registry::Entry* e = registry.find(cla, uint8_t(ins));
            if (!e)
                continue;
            Handler inner = e->handler;
            std::string name = e->name;
            registry.add(cla, uint8_t(ins), name, [inner](Card& card, const Command& c) {
                note(c);
                return inner(card, c);
            });
        }
    }
    registry.add_control("trace", control);
}
