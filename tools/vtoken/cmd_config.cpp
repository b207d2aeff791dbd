// Configuration of the token's USB personality (CLA F0): P1 00 sets, P1 01
// reads. INS 10 USB vendor and product id (set: 4 bytes big-endian; read:
// each least significant byte first), 12 USB vendor name, 20 reader name,
// 30 CD-ROM inquiry data (24 bytes), 40 CD-ROM switch (P1 0 off, 1 on, no
// data), 60 USB reset (data "usb.reset"; the simulated card has no USB
// interface to reset and only answers).
//
// Configuration values: usb_vidpid (4 bytes), usb_vendor, reader_name
// (1 to 64 bytes each), cd_inquiry (24 bytes), cd_enabled (1 byte).
#include <cstring>
#include <string>

#include "card.h"

using namespace vtoken;

namespace {

constexpr size_t kTextMax = 64;

Bytes text(const char* s) { return Bytes(s, s + strlen(s)); }

Bytes config_or(const Card& card, const std::string& name, const Bytes& fallback)
{
    auto it = card.state().config.find(name);
    return it == card.state().config.end() ? fallback : it->second;
}

Bytes default_inquiry()
{
    Bytes b(24, ' ');
    const char* vendor = "Tavrik";
    const char* product = "Virtual CD-ROM";
    std::copy(vendor, vendor + strlen(vendor), b.begin());
    std::copy(product, product + strlen(product), b.begin() + 8);
    return b;
}

// A value with a setting form (P1 00, 1..max bytes, or exactly `exact`) and a reading form (P1 01).
Response value_command(Card& card, const Command& c, const std::string& name, const Bytes& fallback, size_t exact)
{
    if (c.p2)
        return Response(sw::kIncorrectP1P2);
    if (c.p1 == 0x01) {
        if (!c.data.empty())
            return Response(sw::kWrongLength);
        return Response(config_or(card, name, fallback), sw::kOk);
    }
    if (c.p1 != 0x00)
        return Response(sw::kIncorrectP1P2);
    if (c.has_le)
        return Response(sw::kWrongLength);
    if (exact ? c.data.size() != exact : (c.data.empty() || c.data.size() > kTextMax))
        return Response(sw::kWrongLength);
    card.state().config[name] = c.data;
    return Response(sw::kOk);
}

Response vid_pid(Card& card, const Command& c)
{
    if (c.p1 == 0x01 && c.p2 == 0 && c.data.empty()) {
        Bytes v = config_or(card, "usb_vidpid", {0x5A, 0x17, 0x8B, 0x15});
        return Response(Bytes{v[1], v[0], v[3], v[2]}, sw::kOk);
    }
    return value_command(card, c, "usb_vidpid", {}, 4);
}

Response vendor(Card& card, const Command& c)
{
    return value_command(card, c, "usb_vendor", text("TavrikQuendrafix"), 0);
}

Response reader(Card& card, const Command& c)
{
    return value_command(card, c, "reader_name", text("TavrikQuendrafix"), 0);
}

Response inquiry(Card& card, const Command& c) { return value_command(card, c, "cd_inquiry", default_inquiry(), 24); }

Response enable_cd(Card& card, const Command& c)
{
    if (!c.data.empty() || c.has_le)
        return Response(sw::kWrongLength);
    if (c.p1 > 1 || c.p2)
        return Response(sw::kIncorrectP1P2);
    card.state().config["cd_enabled"] = Bytes{c.p1};
    return Response(sw::kOk);
}

Response usb_reset(Card&, const Command& c)
{
    if (c.p1 || c.p2)
        return Response(sw::kIncorrectP1P2);
    if (c.data != text("usb.reset"))
        return Response(sw::kWrongData);
    return Response(sw::kOk);
}

}  // namespace

VTOKEN_COMMANDS(cmd_config)
{
    registry.add(0xF0, 0x10, "SetUSBVIDPID", vid_pid);
    registry.add(0xF0, 0x12, "SetVendorName", vendor);
    registry.add(0xF0, 0x20, "SetReaderName", reader);
    registry.add(0xF0, 0x30, "SetCDInquriy", inquiry);
    registry.add(0xF0, 0x40, "EnableDisableCD", enable_cd);
    registry.add(0xF0, 0x60, "USB Reset", usb_reset);
}
