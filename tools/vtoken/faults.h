// Faults that a test arms through the control socket; each applies to one
// later command APDU.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "apdu.h"

namespace vtoken {

class Faults {
public:
    enum class Kind { kStatus, kReply, kDrop, kDelay, kCorruptMac, kCorruptLast };

    struct Fault {
        Kind kind;
        uint16_t sw = 0;  // kStatus
        Bytes reply;      // kReply
        unsigned delay_ms = 0;
        unsigned after = 0;  // commands to let pass first (matching ones, with `on`)
        Bytes on;            // only commands that start with these bytes (CLA bit 0x04 ignored)
    };

    // What the transport must do with the next command.
    struct Plan {
        bool skip_card = false;  // do not run the command; answer `reply`
        Bytes reply;
        bool drop = false;          // close the connection instead of answering
        unsigned delay_ms = 0;      // wait before answering
        bool corrupt_mac = false;   // flip the last byte before SW1 SW2
        bool corrupt_last = false;  // flip the last byte of the reply
    };

    // Parses and arms "sw XXXX", "reply HEX", "drop", "delay MS",
    // "corrupt mac|last", each optionally followed by "on HEX" and then by
    // "after N"; "clear" disarms all.
    bool arm(const std::vector<std::string>& words, std::string& error);
    void clear() { pending_.clear(); }
    size_t pending() const { return pending_.size(); }

    // Takes the faults that apply to the command now arriving, and records
    // the command while the capture is on.
    Plan next(const Bytes& command);
    Plan next() { return next(Bytes()); }

    // Capture of the command APDUs as they arrive on the link (test use; held
    // in memory only, never logged). Starting clears what was captured.
    void capture_start()
    {
        captured_.clear();
        capturing_ = true;
    }
    void capture_stop() { capturing_ = false; }
    const std::vector<Bytes>& captured() const { return captured_; }

    // A command that starts with `prefix`, comparing the CLA without bit 0x04.
    static bool matches(const Bytes& prefix, const Bytes& command);

    // Applies a plan's changes to the card's reply.
    static void apply(const Plan& p, Bytes& reply);

private:
    std::vector<Fault> pending_;
    std::vector<Bytes> captured_;
    bool capturing_ = false;
};

}  // namespace vtoken
