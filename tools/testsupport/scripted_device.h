// A device that records every command and answers from a script.
#pragma once

#include "device/device_base.h"

#include "byte_hex.h"

#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace testsupport {

class scripted_device : public device_base {
public:
    int device_io(unsigned char* command, int length, unsigned char* out, int* out_length) override
    {
        sent.emplace_back(command, command + length);
        Bytes a;
        if (!answers.empty()) {
            a = answers.front();
            answers.pop_front();
        } else if (!unscripted(command, length, a)) {
            return fail_rc;
        }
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
    int fail_rc = 2;  // result of an exchange with no answer

protected:
    // Answer to a command the script has none for; false fails the exchange.
    virtual bool unscripted(const unsigned char* /*command*/, int /*length*/, Bytes& /*reply*/) { return false; }
};

}  // namespace testsupport
