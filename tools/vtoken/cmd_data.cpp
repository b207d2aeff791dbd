// GET DATA (00 CA tag-high tag-low): data objects kept in the configuration
// under "do.XXXX" (four lower-case hex digits of the tag). Absent objects
// answer 6A88, except 0x0109 (the format's secure-messaging requirement),
// which reads 00000000 until set.
#include <cstdio>

#include "card.h"

using namespace vtoken;

namespace {

Response get_data(Card& card, const Command& c) {
  if (!c.data.empty()) return Response(sw::kWrongLength);
  char name[16];
  snprintf(name, sizeof name, "do.%02x%02x", c.p1, c.p2);
  const Props& cfg = card.state().config;
  auto it = cfg.find(name);
  if (it != cfg.end()) return Response(it->second, sw::kOk);
  if (c.p1 == 0x01 && c.p2 == 0x09) return Response(Bytes(4, 0), sw::kOk);
  return Response(0x6A88);
}

}  // namespace

VTOKEN_COMMANDS(cmd_data) {
  registry.add(0x00, 0xCA, "GetData", get_data);
}
