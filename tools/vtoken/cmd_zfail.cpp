// Chosen-command failures: a control command makes the card answer a given
// status word to the next commands with a given instruction, without running
// them (for example 6A82 to GET DATA, so that a caller's retry can be seen).
//
//   fail-command INS SW [times N] [cla CLA]   hex INS, SW and CLA; N decimal (default 1)
//   fail-command clear
//
// CLA is the plain class (00, 80 or F0); without it every class matches. A
// wrapped command matches by its plain class and gets the status wrapped.
// The rules belong to the card session: a reset or power-off drops them.
//
// The family registers last (its file name sorts after the others), so it
// can put a wrapper around every command registered before it.
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "card.h"

using namespace vtoken;

namespace {

struct FailRule {
    int cla = -1;  // -1: any class
    uint8_t ins = 0;
    uint16_t sw = 0;
    unsigned times = 0;
};

struct FailRules {
    std::vector<FailRule> rules;
};

const char kExt[] = "fail-command";

unsigned long parse_hex(const std::string& s, unsigned long max)
{
    size_t used = 0;
    unsigned long v = std::stoul(s, &used, 16);
    if (used != s.size() || v > max)
        throw std::runtime_error("bad number: " + s);
    return v;
}

std::string control(Card& card, const std::vector<std::string>& args)
{
    FailRules& r = card.session().ext<FailRules>(kExt);
    if (args.size() == 1 && args[0] == "clear") {
        r.rules.clear();
        return "";
    }
    if (args.size() < 2)
        throw std::runtime_error("usage: fail-command INS SW [times N] [cla CLA] | clear");
    FailRule rule;
    rule.ins = uint8_t(parse_hex(args[0], 0xFF));
    rule.sw = uint16_t(parse_hex(args[1], 0xFFFF));
    if (rule.sw < 0x6100 || rule.sw == 0x9000)
        throw std::runtime_error("SW must be a failure status");
    rule.times = 1;
    for (size_t i = 2; i < args.size(); i += 2) {
        if (i + 1 >= args.size())
            throw std::runtime_error("missing value after " + args[i]);
        if (args[i] == "times") {
            size_t used = 0;
            unsigned long n = std::stoul(args[i + 1], &used, 10);
            if (used != args[i + 1].size() || n == 0 || n > 1000)
                throw std::runtime_error("times: 1 to 1000");
            rule.times = unsigned(n);
        } else if (args[i] == "cla") {
            unsigned long c = parse_hex(args[i + 1], 0xFF);
            if (!Registry::known_class(uint8_t(c)))
                throw std::runtime_error("cla: 00, 80 or F0");
            rule.cla = int(c);
        } else {
            throw std::runtime_error("unknown option " + args[i]);
        }
    }
    r.rules.push_back(rule);
    return "";
}

// Takes one use of the first rule that matches the command.
bool take_rule(Card& card, uint8_t cla, uint8_t ins, uint16_t& sw)
{
    if (!card.session().has_ext(kExt))
        return false;
    FailRules& r = card.session().ext<FailRules>(kExt);
    for (auto it = r.rules.begin(); it != r.rules.end(); ++it) {
        if (it->ins != ins || (it->cla >= 0 && it->cla != cla))
            continue;
        sw = it->sw;
        if (--it->times == 0)
            r.rules.erase(it);
        return true;
    }
    return false;
}

}  // namespace

VTOKEN_COMMANDS(cmd_zfail)
{
    const uint8_t classes[] = {0x00, 0x80, 0xF0};
    for (uint8_t cla : classes) {
        for (unsigned ins = 0; ins < 256; ++ins) {
            const Registry::Entry* e = registry.find(cla, uint8_t(ins));
            if (!e)
                continue;
            Handler inner = e->handler;
            std::string name = e->name;
            registry.add(cla, uint8_t(ins), name, [inner, cla](Card& card, const Command& c) {
                uint16_t sw = 0;
                if (take_rule(card, cla, c.ins, sw))
                    return Response(sw);
                return inner(card, c);
            });
        }
    }
    registry.add_control("fail-command", control);
}
