// The persistent state of the virtual token (its "EEPROM") and its text file form.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "apdu.h"

namespace vtoken {

// Named extra attributes. Names are [A-Za-z0-9._-]+; command families keep
// whatever they need here (access conditions, sizes, algorithm ids, ...)
// without changing the file format.
using Props = std::map<std::string, Bytes>;

bool valid_prop_name(const std::string& name);

// Reads and writes small integers kept in Props (big-endian, 1..8 bytes).
uint64_t prop_uint(const Props& p, const std::string& name, uint64_t fallback = 0);
void set_prop_uint(Props& p, const std::string& name, uint64_t value, size_t width = 4);

// One node of the card's file system. The meaning of `type` belongs to the
// file-system commands; the infrastructure only knows kDf for folders.
struct FileNode {
    static constexpr uint8_t kDf = 0x38;

    uint16_t fid = 0;
    uint8_t type = kDf;
    Bytes name;  // DF name (AID), empty when none
    Props props;
    Bytes body;                  // transparent content
    std::vector<Bytes> records;  // record content
    std::vector<FileNode> children;

    bool is_df() const { return type == kDf; }
    FileNode* child(uint16_t id);
    const FileNode* child(uint16_t id) const;
    bool remove_child(uint16_t id);
};

struct Pin {
    Bytes value;
    uint8_t max_tries = 0;
    uint8_t tries_left = 0;
    Props props;
};

struct Key {
    uint32_t type = 0;
    Bytes value;
    Props props;
};

struct CardState {
    FileNode mf;  // fid 0x3F00
    std::map<uint32_t, Pin> pins;
    std::map<uint32_t, Key> keys;
    Props config;  // GET DATA objects, configuration values

    // A blank card: an empty MF, no PINs, no keys.
    static CardState factory();

    // Follows a path of fids from the MF (path[0] must be 0x3F00); null if absent.
    FileNode* find(const std::vector<uint16_t>& path);
    const FileNode* find(const std::vector<uint16_t>& path) const;

    bool operator==(const CardState& o) const;
    bool operator!=(const CardState& o) const { return !(*this == o); }
};

bool operator==(const FileNode& a, const FileNode& b);
bool operator==(const Pin& a, const Pin& b);
bool operator==(const Key& a, const Key& b);

// Text form, version 1 (see README.md). parse_state never throws and rejects
// anything it does not fully understand.
std::string serialize_state(const CardState& s);
bool parse_state(const std::string& text, CardState& out, std::string& error);

// Atomic save: a temporary file in the same folder (mode 0600), fsync, rename.
bool save_state_file(const std::string& path, const CardState& s, std::string& error);
// Loads a state file. A missing file is reported with `missing` set.
bool load_state_file(const std::string& path, CardState& out, std::string& error, bool* missing = nullptr);

}  // namespace vtoken
