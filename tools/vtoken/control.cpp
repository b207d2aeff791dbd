/*
 * Turns one text line into an action on the card, the fault list or the transport, and answers
 * with one line starting "ok" or "error: ". The first word selects the command and the rest are
 * its arguments. Built-in commands are tried first; any other word goes to the card's own control
 * commands, so a built-in name hides a card command of the same name. Hooks in the context may be
 * unset and are tested before use.
 */
#include "control.h"

#include <exception>
#include <sstream>
#include <vector>

namespace vtoken {

namespace {

// Splits at whitespace and collapses runs of it, so no word is empty and an argument cannot
// contain a space. A blank line gives no words.
std::vector<std::string> words_of(const std::string& line)
{
    std::vector<std::string> w;
    std::istringstream in(line);
    std::string s;
    while (in >> s)
        w.push_back(s);
    return w;
}

// Accepts plain digits only, without a sign. Nine digits at most keep the value below 2^32, and
// `out` is written only on success.
bool parse_id(const std::string& s, uint32_t& out)
{
    if (s.empty() || s.size() > 9)
        return false;
    uint32_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + uint32_t(c - '0');
    }
    out = v;
    return true;
}

}  // namespace

std::string handle_control_line(ControlContext& ctx, const std::string& line)
{
    std::vector<std::string> w = words_of(line);
    if (w.empty())
        return "error: empty command";
    const std::string& cmd = w[0];
    std::vector<std::string> args(w.begin() + 1, w.end());
    std::string err;
    if (cmd == "ping")
        return "ok";
    if (cmd == "fault") {
        if (!ctx.faults.arm(args, err))
            return "error: " + err;
        return "ok";
    }
    if (cmd == "capture") {
        // Set only by parse_id in the "get" condition, and read only when that succeeded.
        uint32_t i;
        if (args.size() == 1 && args[0] == "start") {
            ctx.faults.capture_start();
            return "ok";
        }
        if (args.size() == 1 && args[0] == "stop") {
            ctx.faults.capture_stop();
            return "ok";
        }
        if (args.size() == 1 && args[0] == "count")
            return "ok " + std::to_string(ctx.faults.captured().size());
        if (args.size() == 2 && args[0] == "get" && parse_id(args[1], i)) {
            // Indexes start at 0: with a count of 3, "get 0" to "get 2" are valid.
            if (i >= ctx.faults.captured().size())
                return "error: no such command";
            const Bytes& c = ctx.faults.captured()[i];
            // A lone "-" stands for an empty command, so the answer still has a second word.
            return c.empty() ? "ok -" : "ok " + to_hex(c);
        }
        return "error: usage: capture start | capture stop | capture count | capture get N";
    }
    if (cmd == "save") {
        if (!ctx.save)
            return "error: no state file";
        if (!ctx.save(err))
            return "error: " + err;
        return "ok";
    }
    if (cmd == "wipe") {
        ctx.card.replace_state(CardState::factory());
        return "ok";
    }
    if (cmd == "reset") {
        ctx.card.reset();
        return "ok";
    }
    if (cmd == "security") {
        Session& s = ctx.card.session();
        uint32_t id;
        if (args.size() == 1 && args[0] == "clear") {
            s.verified_pins.clear();
            s.authenticated_keys.clear();
            return "ok";
        }
        // Grants the state directly, without presenting a PIN or key. Repeating an id changes
        // nothing.
        if (args.size() == 2 && (args[0] == "pin" || args[0] == "key") && parse_id(args[1], id)) {
            (args[0] == "pin" ? s.verified_pins : s.authenticated_keys).insert(id);
            return "ok";
        }
        return "error: usage: security pin N | security key N | security clear";
    }
    if (cmd == "config") {
        Props& cfg = ctx.card.state().config;
        Bytes value;
        // "-" stores an empty value, which is not the same as a missing one: "get" answers "ok -"
        // for the first and an error for the second.
        if (args.size() == 3 && args[0] == "set" && valid_prop_name(args[1]) &&
            (args[2] == "-" || from_hex(args[2], value))) {
            cfg[args[1]] = value;
            return "ok";
        }
        if (args.size() == 2 && args[0] == "get") {
            auto it = cfg.find(args[1]);
            if (it == cfg.end())
                return "error: no such value";
            return it->second.empty() ? "ok -" : "ok " + to_hex(it->second);
        }
        // Deleting a name that is not there also answers "ok".
        if (args.size() == 2 && args[0] == "del") {
            cfg.erase(args[1]);
            return "ok";
        }
        return "error: usage: config set NAME HEX | config get NAME | config del NAME";
    }
    if (cmd == "card-out" || cmd == "card-in") {
        if (!ctx.set_inserted)
            return "error: no transport";
        ctx.set_inserted(cmd == "card-in");
        return "ok";
    }
    if (cmd == "status") {
        std::ostringstream o;
        o << "ok powered=" << (ctx.card.powered() ? 1 : 0) << " commands=" << ctx.card.commands_seen()
          << " faults=" << ctx.faults.pending();
        if (ctx.status)
            o << ' ' << ctx.status();
        return o.str();
    }
    // Card commands report bad arguments by throwing; the catch turns that into an error line
    // instead of letting it reach the caller. A false result means no such command exists.
    try {
        std::string answer;
        if (ctx.card.control(cmd, args, answer))
            return answer.empty() ? "ok" : "ok " + answer;
    } catch (const std::exception& e) {
        return std::string("error: ") + e.what();
    }
    // The cut at 32 characters keeps a long unknown word from filling the answer.
    return "error: unknown command " + cmd.substr(0, 32);
}

}  // namespace vtoken
