// File selection. For now only SELECT by file id (P1 00) among the MF and
// the children of the current folder; the file-system family extends it.
#include "card.h"

using namespace vtoken;

namespace {

Response select_file(Card& card, const Command& c) {
  if (c.p1 != 0x00) return Response(sw::kIncorrectP1P2);
  if (c.data.size() != 2) return Response(sw::kWrongLength);
  uint16_t fid = uint16_t(c.data[0] << 8 | c.data[1]);
  Session& s = card.session();
  if (fid == card.state().mf.fid) {
    s.current_df = {fid};
    s.ef_selected = false;
    return Response(sw::kOk);
  }
  FileNode* df = card.state().find(s.current_df);
  if (!df) {
    s.current_df = {card.state().mf.fid};
    df = &card.state().mf;
  }
  FileNode* n = df->child(fid);
  if (!n) return Response(sw::kFileNotFound);
  if (n->is_df()) {
    s.current_df.push_back(fid);
    s.ef_selected = false;
  } else {
    s.ef_selected = true;
    s.current_ef = fid;
  }
  return Response(sw::kOk);
}

}  // namespace

VTOKEN_COMMANDS(cmd_file) {
  registry.add(0x00, 0xA4, "SELECT", select_file);
}
