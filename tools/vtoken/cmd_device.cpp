// Device administration (CLA 0x80): file-system space, chip identifier,
// health status, error log, working mode, health check, DRBG reseed, boot
// switch and FORMAT DEVICE.
//
// Values live in the persistent configuration (control: "config set NAME HEX"):
//   chip_id        GET CHIP ID reply (default 56544F4B454E2D53494D000000000001)
//   health_status  8 bytes (default zeros)       error_log  8 bytes (default zeros)
//   fs_max_space   4 bytes big-endian (default 00020000; FORMAT stores its value field)
//   do.0104        working mode record, first byte the mode (GET DATA 0x0104)
//   do.0101        device information record of 128 bytes (GET DATA 0x0101)
//   do.0109        non-zero first 4 bytes: FORMAT DEVICE must arrive wrapped
#include <cstring>

#include "card.h"

using namespace vtoken;

namespace {

const char kFormatTag[] = "DEV:FORMAT:ENABLE";  // 17 characters and a NUL
const char kBootTag[] = "DEV:BOOT:ENABLE";      // 15 characters and a NUL

Bytes config_or(const Card& card, const std::string& name, const Bytes& fallback)
{
    auto it = card.state().config.find(name);
    return it == card.state().config.end() ? fallback : it->second;
}

Response fixed_reply(Card& card, const Command& c, const std::string& name, const Bytes& fallback)
{
    if (!c.data.empty())
        return Response(sw::kWrongLength);
    return Response(config_or(card, name, fallback), sw::kOk);
}

Response get_fs_max_space(Card& card, const Command& c)
{
    return fixed_reply(card, c, "fs_max_space", {0x00, 0x02, 0x00, 0x00});
}

Response get_chip_id(Card& card, const Command& c)
{
    return fixed_reply(card, c, "chip_id", {'V', 'T', 'O', 'K', 'E', 'N', '-', 'S', 'I', 'M', 0, 0, 0, 0, 0, 1});
}

Response get_health_status(Card& card, const Command& c) { return fixed_reply(card, c, "health_status", Bytes(8, 0)); }

Response get_error_log(Card& card, const Command& c)
{
    // P2 selects a log; the simulated card keeps one.
    return fixed_reply(card, c, "error_log", Bytes(8, 0));
}

Response change_working_mode(Card& card, const Command& c)
{
    if (!c.data.empty() || c.has_le)
        return Response(sw::kWrongLength);
    if (c.p2 != 0)
        return Response(sw::kIncorrectP1P2);
    card.state().config["do.0104"] = Bytes{c.p1, 0, 0, 0};
    return Response(sw::kOk);
}

Response status_only(Card&, const Command& c)
{
    if (!c.data.empty() || c.has_le)
        return Response(sw::kWrongLength);
    if (c.p1 || c.p2)
        return Response(sw::kIncorrectP1P2);
    return Response(sw::kOk);
}

Response clear_fw(Card&, const Command& c)
{
    if (c.data.size() != sizeof kBootTag)
        return Response(sw::kWrongLength);
    if (memcmp(c.data.data(), kBootTag, sizeof kBootTag) != 0)
        return Response(sw::kWrongData);
    return Response(sw::kOk);  // the simulated card has no boot loader to enter
}

bool format_needs_channel(const Card& card)
{
    Bytes v = config_or(card, "do.0109", {});
    for (size_t i = 0; i < v.size() && i < 4; ++i)
        if (v[i])
            return true;
    return false;
}

// Record: tag, four 32-byte texts, value at 150, mode at 160, name length at
// 161, the name, then three key entries {algorithm(4), key(32), tries(1)}.
Response format_device(Card& card, const Command& c)
{
    const Bytes& d = c.data;
    if (d.size() < 273)
        return Response(sw::kWrongLength);
    if (memcmp(d.data(), kFormatTag, sizeof kFormatTag) != 0)
        return Response(sw::kWrongData);
    size_t n = d[161];
    if (d.size() != 273 + n)
        return Response(sw::kWrongLength);
    if (c.p1 || c.p2)
        return Response(sw::kIncorrectP1P2);
    if (format_needs_channel(card) && !c.secure)
        return Response(sw::kSecurityNotSatisfied);

    CardState& s = card.state();
    s.mf = FileNode{};
    s.mf.fid = 0x3F00;
    s.mf.type = FileNode::kDf;
    s.mf.name.assign(d.begin() + 162, d.begin() + 162 + long(n));
    s.pins.clear();
    s.keys.clear();
    const uint8_t* e = d.data() + 162 + n;
    for (uint32_t id = 1; id <= 3; ++id, e += 37) {
        Key k;
        k.type = uint32_t(e[0]) << 24 | uint32_t(e[1]) << 16 | uint32_t(e[2]) << 8 | e[3];
        k.value.assign(e + 4, e + 36);
        set_prop_uint(k.props, "max_tries", e[36], 1);
        set_prop_uint(k.props, "tries", e[36], 1);
        s.keys[id] = k;
    }
    for (auto it = s.config.begin(); it != s.config.end();) {
        if (it->first.rfind("do.", 0) == 0 && it->first != "do.0109")
            it = s.config.erase(it);
        else
            ++it;
    }
    Bytes info(128, 0);
    std::copy(d.begin() + 18, d.begin() + 146, info.begin());
    s.config["do.0101"] = info;
    s.config["do.0104"] = Bytes{d[160], 0, 0, 0};
    s.config["fs_max_space"] = Bytes(d.begin() + 150, d.begin() + 154);

    Session& ses = card.session();
    ses.verified_pins.clear();
    ses.authenticated_keys.clear();
    ses.current_df = {0x3F00};
    ses.ef_selected = false;
    ses.challenge.clear();
    return Response(sw::kOk);
}

}  // namespace

VTOKEN_COMMANDS(cmd_device)
{
    registry.add(0x80, 0x01, "GetFSMaxSpace", get_fs_max_space);
    registry.add(0x80, 0x02, "FormatDevice", format_device);
    registry.add(0x80, 0x03, "GetChipID", get_chip_id);
    registry.add(0x80, 0x04, "ClearFW", clear_fw);
    registry.add(0x80, 0x05, "GetHealthStatus", get_health_status);
    registry.add(0x80, 0x06, "ChangeWorkingMode", change_working_mode);
    registry.add(0x80, 0x07, "GetErrorLog", get_error_log);
    registry.add(0x80, 0x16, "HealthCheck", status_only);
    registry.add(0x80, 0x21, "DrbgReseed", status_only);
}
