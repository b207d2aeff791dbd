// The line protocol of the control socket (see README.md).
#pragma once

#include <functional>
#include <string>

#include "card.h"
#include "faults.h"

namespace vtoken {

struct ControlContext {
    Card& card;
    Faults& faults;
    std::function<bool(std::string& error)> save;     // write the state file now
    std::function<void(bool inserted)> set_inserted;  // card-in / card-out
    std::function<std::string()> status;              // extra words for "status"
};

// Runs one command line; the answer is "ok[ ...]" or "error: ...".
std::string handle_control_line(ControlContext& ctx, const std::string& line);

}  // namespace vtoken
