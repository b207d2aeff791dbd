// Access-condition bytes of files, keys and PINs, checked against the
// session's security state.
//
//   0xFF  always
//   0x00  never
//   0x11  after the user PIN (PIN 2) or the security-officer PIN (PIN 1)
//         was verified in this session
//   0x10  after the security-officer PIN (PIN 1) was verified
//   other values: never
#pragma once

#include <cstdint>

#include "card.h"

namespace vtoken {

namespace ac {
constexpr uint8_t kAlways = 0xFF;
constexpr uint8_t kNever = 0x00;
constexpr uint8_t kUser = 0x11;
constexpr uint8_t kOfficer = 0x10;
constexpr uint32_t kOfficerPin = 1;
constexpr uint32_t kUserPin = 2;
}  // namespace ac

inline bool access_allowed(const Session& s, uint8_t condition)
{
    switch (condition) {
    case ac::kAlways: return true;
    case ac::kUser: return s.verified_pins.count(ac::kUserPin) != 0 || s.verified_pins.count(ac::kOfficerPin) != 0;
    case ac::kOfficer: return s.verified_pins.count(ac::kOfficerPin) != 0;
    default: return false;
    }
}

// Throws CardError 6982 when the condition is not met.
inline void require_access(const Session& s, uint8_t condition)
{
    if (!access_allowed(s, condition))
        throw CardError{sw::kSecurityNotSatisfied};
}

}  // namespace vtoken
