/*
 * Holds a queue of faults that change how coming commands are answered. `arm` parses one from
 * words and queues it, `next` takes out those due for a command and merges them into a Plan, and
 * `apply` edits the reply by that Plan. Call `next` once per command, since it also captures the
 * command and counts faults down. `apply` does not act on drop or delay; these are left to the
 * caller.
 */
#include "faults.h"

#include <cstdlib>

namespace vtoken {

namespace {
// Nine digits at most keep strtoul from overflowing. `out` is also written when the value exceeds
// `max`, so use it only after a true result.
bool parse_number(const std::string& s, unsigned long max, unsigned long& out)
{
    if (s.empty() || s.size() > 9)
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    out = std::strtoul(s.c_str(), nullptr, 10);
    return out <= max;
}
}  // namespace

// The options have a fixed order, "on" before "after", and nothing is queued unless all words are
// used up. "sw 6A82 on 00A4 after 2" lets two matching commands pass and answers 6A82 to the
// third.
bool Faults::arm(const std::vector<std::string>& w, std::string& error)
{
    if (w.empty()) {
        error = "missing fault";
        return false;
    }
    if (w[0] == "clear" && w.size() == 1) {
        clear();
        return true;
    }
    Fault f{};
    // Counts the words consumed so far; each part parsed moves it on.
    size_t used = 1;
    const std::string& k = w[0];
    if (k == "sw") {
        Bytes b;
        if (w.size() < 2 || w[1].size() != 4 || !from_hex(w[1], b) || b.size() != 2) {
            error = "usage: sw XXXX";
            return false;
        }
        f.kind = Kind::kStatus;
        f.sw = uint16_t(b[0] << 8 | b[1]);
        used = 2;
    } else if (k == "reply") {
        if (w.size() < 2 || (w[1] != "-" && !from_hex(w[1], f.reply)) || f.reply.size() > 65538) {
            error = "usage: reply HEX|-";
            return false;
        }
        f.kind = Kind::kReply;
        used = 2;
    } else if (k == "drop") {
        f.kind = Kind::kDrop;
    } else if (k == "delay") {
        unsigned long ms;
        if (w.size() < 2 || !parse_number(w[1], 600000, ms)) {
            error = "usage: delay MS";
            return false;
        }
        f.kind = Kind::kDelay;
        f.delay_ms = unsigned(ms);
        used = 2;
    } else if (k == "corrupt") {
        if (w.size() < 2 || (w[1] != "mac" && w[1] != "last")) {
            error = "usage: corrupt mac|last";
            return false;
        }
        f.kind = w[1] == "mac" ? Kind::kCorruptMac : Kind::kCorruptLast;
        used = 2;
    } else {
        error = "unknown fault " + k.substr(0, 32);
        return false;
    }
    if (w.size() >= used + 2 && w[used] == "on") {
        if (!from_hex(w[used + 1], f.on) || f.on.empty() || f.on.size() > 8) {
            error = "usage: on HEX (1 to 8 bytes)";
            return false;
        }
        used += 2;
    }
    if (w.size() == used + 2 && w[used] == "after") {
        unsigned long n;
        if (!parse_number(w[used + 1], 1000000, n)) {
            error = "bad count after 'after'";
            return false;
        }
        f.after = unsigned(n);
        used += 2;
    }
    if (w.size() != used) {
        error = "unexpected words after fault";
        return false;
    }
    pending_.push_back(f);
    return true;
}

bool Faults::matches(const Bytes& prefix, const Bytes& command)
{
    if (command.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        uint8_t a = prefix[i], b = command[i];
        if (i == 0) {
            // Bit 0x04 of the class byte is ignored on both sides, so prefix 00A4 also matches a
            // command starting 04A4.
            a &= uint8_t(~0x04);
            b &= uint8_t(~0x04);
        }
        if (a != b)
            return false;
    }
    return true;
}

Faults::Plan Faults::next(const Bytes& command)
{
    // Capturing stops adding at 100000 commands, which bounds the memory used.
    if (capturing_ && captured_.size() < 100000)
        captured_.push_back(command);
    Plan p;
    std::vector<Fault> keep;
    for (auto& f : pending_) {
        if (!f.on.empty() && !matches(f.on, command)) {
            keep.push_back(f);
            continue;
        }
        // Only commands that passed the `on` test count down.
        if (f.after > 0) {
            --f.after;
            keep.push_back(f);
            continue;
        }
        // A fault that gets here is not kept, so it fires once. Several can fire on one command:
        // delays add up, and the last queued status or reply wins.
        switch (f.kind) {
        case Kind::kStatus:
            p.skip_card = true;
            p.reply = Bytes{uint8_t(f.sw >> 8), uint8_t(f.sw)};
            break;
        case Kind::kReply:
            p.skip_card = true;
            p.reply = f.reply;
            break;
        case Kind::kDrop: p.drop = true; break;
        case Kind::kDelay: p.delay_ms += f.delay_ms; break;
        case Kind::kCorruptMac: p.corrupt_mac = true; break;
        case Kind::kCorruptLast: p.corrupt_last = true; break;
        }
    }
    pending_.swap(keep);
    return p;
}

void Faults::apply(const Plan& p, Bytes& reply)
{
    // The replacement comes first, so a corruption in the same plan hits the forced reply.
    if (p.skip_card)
        reply = p.reply;
    // Flips a bit in the last byte before the two status bytes: index 7 of a 10-byte reply.
    if (p.corrupt_mac && reply.size() >= 3)
        reply[reply.size() - 3] ^= 0x01;
    // The last byte is the low status byte, so 9000 becomes 9001.
    if (p.corrupt_last && !reply.empty())
        reply.back() ^= 0x01;
}

}  // namespace vtoken
