// GET DATA (00 CA tag-high tag-low) and PUT DATA (00 DA).
//
// GET DATA answers from the configuration entry "do.XXXX" (four lower-case
// hex digits of the tag) when it exists, else:
//   0x0102  version record, 6 bytes (default 01 00 01 00 00 01)
//   0x0103  storage: total space (4), free space (4), number of files (2), big-endian
//   0x0106  ids of the EFs of the current folder, 2 bytes each, big-endian
//   0x0107  current folder: 00, depth (MF 1), parent id (2), current EF id
//           (2, 0 when none), folder id (2)
//   0x0108  authentication state: 00, verified PINs (bit 0 PIN 1, bit 1 PIN 2),
//           authenticated keys (bit n-1 key n, keys 1..8), 00
//   0x0109  format's secure-messaging requirement, 00000000 until set
// and 6A88 for any other tag. 0x0103 and 0x0106 to 0x0108 are always computed.
//
// PUT DATA 0x0101 (1 to 32 bytes) sets the label, bytes 64..95 of the device
// information record (zero-filled); every other tag answers 6A88.
#include <algorithm>
#include <cstdio>

#include "filesys.h"

using namespace vtoken;

namespace {

void put16(Bytes& b, size_t v)
{
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

void put32(Bytes& b, size_t v)
{
    put16(b, (v >> 16) & 0xFFFF);
    put16(b, v & 0xFFFF);
}

size_t count_files(const FileNode& n)
{
    size_t c = 0;
    for (const auto& ch : n.children)
        c += 1 + count_files(ch);
    return c;
}

Bytes storage(Card& card)
{
    size_t total = fs::total_space(card.state());
    size_t used = fs::used_space(card.state().mf);
    Bytes r;
    put32(r, total);
    put32(r, used > total ? 0 : total - used);
    put16(r, std::min<size_t>(count_files(card.state().mf), 0xFFFF));
    return r;
}

Bytes current_folder(Card& card)
{
    fs::current_df(card);
    const Session& s = card.session();
    Bytes r{0x00, uint8_t(s.current_df.size())};
    put16(r, s.current_df.size() > 1 ? s.current_df[s.current_df.size() - 2] : 0);
    FileNode* ef = fs::current_ef(card);
    put16(r, ef ? ef->fid : 0);
    put16(r, s.current_df.back());
    return r;
}

Bytes auth_state(const Session& s)
{
    uint8_t pins = 0, keys = 0;
    if (s.verified_pins.count(1))
        pins |= 0x01;
    if (s.verified_pins.count(2))
        pins |= 0x02;
    for (uint32_t k : s.authenticated_keys)
        if (k >= 1 && k <= 8)
            keys |= uint8_t(1u << (k - 1));
    return Bytes{0x00, pins, keys, 0x00};
}

Response get_data(Card& card, const Command& c)
{
    if (!c.data.empty())
        return Response(sw::kWrongLength);
    uint16_t tag = uint16_t(c.p1 << 8 | c.p2);
    switch (tag) {
    case 0x0103: return Response(storage(card), sw::kOk);
    case 0x0106: return Response(fs::ef_ids(card), sw::kOk);
    case 0x0107: return Response(current_folder(card), sw::kOk);
    case 0x0108: return Response(auth_state(card.session()), sw::kOk);
    default: break;
    }
    char name[16];
    snprintf(name, sizeof name, "do.%02x%02x", c.p1, c.p2);
    const Props& cfg = card.state().config;
    auto it = cfg.find(name);
    if (it != cfg.end())
        return Response(it->second, sw::kOk);
    if (tag == 0x0102)
        return Response(Bytes{1, 0, 1, 0, 0, 1}, sw::kOk);
    if (tag == 0x0109)
        return Response(Bytes(4, 0), sw::kOk);
    return Response(0x6A88);
}

Response put_data(Card& card, const Command& c)
{
    if (c.has_le)
        return Response(sw::kWrongLength);
    uint16_t tag = uint16_t(c.p1 << 8 | c.p2);
    if (tag != 0x0101)
        return Response(0x6A88);
    if (c.data.empty() || c.data.size() > 32)
        return Response(sw::kWrongLength);
    Bytes& info = card.state().config["do.0101"];
    if (info.size() < 128)
        info.resize(128, 0);
    std::fill(info.begin() + 64, info.begin() + 96, 0);
    std::copy(c.data.begin(), c.data.end(), info.begin() + 64);
    return Response(sw::kOk);
}

}  // namespace

VTOKEN_COMMANDS(cmd_data)
{
    registry.add(0x00, 0xCA, "GetData", get_data);
    registry.add(0x00, 0xDA, "PutData", put_data);
}
