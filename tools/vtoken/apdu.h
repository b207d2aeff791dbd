// Command and response APDUs as the virtual token sees them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vtoken {

using Bytes = std::vector<uint8_t>;

// Status words used by the card's own infrastructure.
namespace sw {
constexpr uint16_t kOk = 0x9000;
constexpr uint16_t kWrongLength = 0x6700;
constexpr uint16_t kSmNotSupported = 0x6882;
constexpr uint16_t kSecurityNotSatisfied = 0x6982;
constexpr uint16_t kAuthBlocked = 0x6983;
constexpr uint16_t kConditionsNotSatisfied = 0x6985;
constexpr uint16_t kSmDataIncorrect = 0x6988;
constexpr uint16_t kWrongData = 0x6A80;
constexpr uint16_t kFileNotFound = 0x6A82;
constexpr uint16_t kNotEnoughMemory = 0x6A84;
constexpr uint16_t kIncorrectP1P2 = 0x6A86;
constexpr uint16_t kFileExists = 0x6A89;
constexpr uint16_t kWrongP1P2 = 0x6B00;
constexpr uint16_t kWrongLe = 0x6C00;  // | exact length
constexpr uint16_t kInsNotSupported = 0x6D00;
constexpr uint16_t kClaNotSupported = 0x6E00;
constexpr uint16_t kUnknown = 0x6F00;
}  // namespace sw

// One parsed command APDU (ISO 7816-4 short cases 1-4, extended cases 2-4).
struct Command {
    uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
    int case_no = 1;  // 1..4 short, 0x12..0x14 extended
    bool extended = false;
    Bytes data;  // command data (Nc bytes)
    bool has_le = false;
    size_t ne = 0;        // expected reply length; Le 00 / 00 00 reads as 256 / 65536
    bool secure = false;  // arrived wrapped (CLA bit 0x04) and was unwrapped

    uint8_t base_cla() const { return static_cast<uint8_t>(cla & ~0x04); }
    bool wrapped() const { return (cla & 0x04) != 0; }
};

enum class ParseResult { kOk, kTooShort, kBadLength };

// Parses raw command bytes; on failure the command is left unspecified.
ParseResult parse_command(const uint8_t* bytes, size_t n, Command& out);

// Encodes a command again (used by tests and by secure messaging).
Bytes encode_command(const Command& c);

struct Response {
    Bytes data;
    uint16_t sw = sw::kOk;

    Response() = default;
    explicit Response(uint16_t status) : sw(status) {}
    Response(Bytes d, uint16_t status) : data(std::move(d)), sw(status) {}
    Bytes encode() const;
};

// A handler may throw this to answer a bare status word.
struct CardError {
    uint16_t sw;
};

std::string to_hex(const uint8_t* p, size_t n);
inline std::string to_hex(const Bytes& b) { return to_hex(b.data(), b.size()); }
// Accepts upper or lower case, optional blanks and colons; false on odd length or bad digits.
bool from_hex(const std::string& text, Bytes& out);

}  // namespace vtoken
