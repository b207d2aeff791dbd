// The simulated card's file system as the file and data-object commands see
// it: the current folder and file, file information, sizes and space.
#pragma once

#include <string>
#include <vector>

#include "access.h"
#include "card.h"

namespace vtoken {
namespace fs {

// EF types (FileNode::type of a file; folders are FileNode::kDf).
constexpr uint8_t kBinary = 0x00;
constexpr uint8_t kRecord = 0x10;
constexpr uint8_t kPublicKey = 0x20;
constexpr uint8_t kPrivateKey = 0x30;
constexpr size_t kNameMax = 16;
// Folders from the MF down, MF included (the state file takes 16).
constexpr size_t kMaxDepth = 8;
constexpr uint16_t kMf = 0x3F00;
constexpr uint32_t kDefaultSpace = 0x20000;

inline bool valid_ef_type(uint8_t t) { return t == kBinary || t == kRecord || t == kPublicKey || t == kPrivateKey; }

// Access condition n (1..3); files without one (the MF) allow everything.
inline uint8_t ac(const FileNode& n, int which)
{
    return uint8_t(prop_uint(n.props, "ac" + std::to_string(which), ac::kAlways));
}

inline size_t ef_size(const FileNode& n)
{
    return n.type == kBinary ? n.body.size() : size_t(prop_uint(n.props, "size", 0));
}

inline size_t used_space(const FileNode& n)
{
    size_t total = n.is_df() ? 0 : ef_size(n);
    for (const auto& c : n.children)
        total += used_space(c);
    return total;
}

inline size_t total_space(const CardState& s) { return size_t(prop_uint(s.config, "fs_max_space", kDefaultSpace)); }

// The current folder; a path that no longer exists falls back to the MF.
inline FileNode& current_df(Card& card)
{
    Session& s = card.session();
    FileNode* df = card.state().find(s.current_df);
    if (!df || !df->is_df()) {
        s.current_df = {kMf};
        s.ef_selected = false;
        df = &card.state().mf;
    }
    return *df;
}

// The current EF of the current folder, or null.
inline FileNode* current_ef(Card& card)
{
    FileNode& df = current_df(card);
    Session& s = card.session();
    if (!s.ef_selected)
        return nullptr;
    FileNode* ef = df.child(s.current_ef);
    if (!ef || ef->is_df()) {
        s.ef_selected = false;
        return nullptr;
    }
    return ef;
}

// Ids of the EFs of the current folder, 2 bytes each, big-endian.
inline Bytes ef_ids(Card& card)
{
    Bytes out;
    for (const auto& c : current_df(card).children)
        if (!c.is_df()) {
            out.push_back(uint8_t(c.fid >> 8));
            out.push_back(uint8_t(c.fid));
        }
    return out;
}

}  // namespace fs
}  // namespace vtoken
