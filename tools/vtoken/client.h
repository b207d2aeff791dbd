// Helpers for tests that run under vtoken-harness.
#pragma once

#include <string>

namespace vtoken {

// Sends one line to the simulator's control socket (default: $VTOKEN_CONTROL)
// and returns its answer line without the line end. False when the socket
// cannot be reached; the answer then holds the reason.
bool control_command(const std::string& line, std::string& answer, const std::string& socket_path = "");

// Convenience: true when the answer starts with "ok".
bool control_ok(const std::string& line, const std::string& socket_path = "");

// Runs "$VTOKEN_HARNESS <subcommand> $VTOKEN_DIR" (for example
// "restart-card", "reader-off", "reader-on") and returns its exit status,
// or -1 when not running under the harness.
int harness_command(const std::string& subcommand);

}  // namespace vtoken
