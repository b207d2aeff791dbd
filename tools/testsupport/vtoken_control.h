// Helpers of the tests that run against the virtual token: the
// environment, the token's control channel and its command counter.
#pragma once

#include "client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace testsupport {

inline std::string env(const char* name)
{
    const char* v = getenv(name);
    return v ? v : "";
}

// Sends one control line to the token and returns its answer.
inline std::string control(const std::string& line)
{
    std::string answer;
    EXPECT_TRUE(vtoken::control_command(line, answer)) << answer;
    return answer;
}

// Number of card commands the token has seen, -1 when it does not say.
inline long commands_seen()
{
    std::string s = control("status");
    size_t p = s.find("commands=");
    return p == std::string::npos ? -1 : atol(s.c_str() + p + 9);
}

}  // namespace testsupport
