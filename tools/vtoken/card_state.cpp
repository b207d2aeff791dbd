#include "card_state.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace vtoken {

namespace {
constexpr const char* kMagic = "vtoken-state";
constexpr int kVersion = 1;
constexpr size_t kMaxDepth = 16;
}  // namespace

bool valid_prop_name(const std::string& name)
{
    if (name.empty() || name.size() > 64)
        return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                  c == '-';
        if (!ok)
            return false;
    }
    return true;
}

uint64_t prop_uint(const Props& p, const std::string& name, uint64_t fallback)
{
    auto it = p.find(name);
    if (it == p.end() || it->second.empty() || it->second.size() > 8)
        return fallback;
    uint64_t v = 0;
    for (uint8_t b : it->second)
        v = v << 8 | b;
    return v;
}

void set_prop_uint(Props& p, const std::string& name, uint64_t value, size_t width)
{
    if (width == 0 || width > 8)
        width = 8;
    Bytes b(width);
    for (size_t i = 0; i < width; ++i)
        b[width - 1 - i] = uint8_t(value >> (8 * i));
    p[name] = b;
}

FileNode* FileNode::child(uint16_t id)
{
    for (auto& c : children)
        if (c.fid == id)
            return &c;
    return nullptr;
}

const FileNode* FileNode::child(uint16_t id) const
{
    for (auto& c : children)
        if (c.fid == id)
            return &c;
    return nullptr;
}

bool FileNode::remove_child(uint16_t id)
{
    for (auto it = children.begin(); it != children.end(); ++it) {
        if (it->fid == id) {
            children.erase(it);
            return true;
        }
    }
    return false;
}

bool operator==(const FileNode& a, const FileNode& b)
{
    return a.fid == b.fid && a.type == b.type && a.name == b.name && a.props == b.props && a.body == b.body &&
           a.records == b.records && a.children == b.children;
}
bool operator==(const Pin& a, const Pin& b)
{
    return a.value == b.value && a.max_tries == b.max_tries && a.tries_left == b.tries_left && a.props == b.props;
}
bool operator==(const Key& a, const Key& b) { return a.type == b.type && a.value == b.value && a.props == b.props; }

CardState CardState::factory()
{
    CardState s;
    s.mf.fid = 0x3F00;
    s.mf.type = FileNode::kDf;
    return s;
}

bool CardState::operator==(const CardState& o) const
{
    return mf == o.mf && pins == o.pins && keys == o.keys && config == o.config;
}

FileNode* CardState::find(const std::vector<uint16_t>& path)
{
    if (path.empty() || path[0] != mf.fid)
        return nullptr;
    FileNode* n = &mf;
    for (size_t i = 1; i < path.size() && n; ++i)
        n = n->child(path[i]);
    return n;
}

const FileNode* CardState::find(const std::vector<uint16_t>& path) const
{
    return const_cast<CardState*>(this)->find(path);
}

// ---- text form ----

namespace {

std::string hex_or_dash(const Bytes& b) { return b.empty() ? "-" : to_hex(b); }

bool parse_hex_field(const std::string& f, Bytes& out)
{
    if (f == "-") {
        out.clear();
        return true;
    }
    if (f.empty())
        return false;
    for (char c : f)
        if (c == ' ' || c == ':' || c == '\t')
            return false;
    return from_hex(f, out);
}

bool parse_uint(const std::string& f, uint64_t max, int base, uint64_t& out)
{
    if (f.empty() || f.size() > 20)
        return false;
    uint64_t v = 0;
    for (char c : f) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else
            return false;
        if (v > (max - d) / base)
            return false;
        v = v * base + d;
    }
    out = v;
    return true;
}

std::string path_text(const std::vector<uint16_t>& path)
{
    std::string s;
    char buf[8];
    for (size_t i = 0; i < path.size(); ++i) {
        snprintf(buf, sizeof buf, "%s%04X", i ? "/" : "", path[i]);
        s += buf;
    }
    return s;
}

bool parse_path(const std::string& f, std::vector<uint16_t>& path)
{
    path.clear();
    size_t start = 0;
    while (start <= f.size()) {
        size_t slash = f.find('/', start);
        std::string part = f.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        uint64_t v;
        if (part.size() != 4 || !parse_uint(part, 0xFFFF, 16, v))
            return false;
        path.push_back(uint16_t(v));
        if (path.size() > kMaxDepth)
            return false;
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return !path.empty();
}

void write_props(std::ostringstream& o, const char* kind, const std::string& owner, const Props& p)
{
    for (auto& kv : p)
        o << kind << ' ' << owner << ' ' << kv.first << ' ' << hex_or_dash(kv.second) << '\n';
}

void write_file(std::ostringstream& o, const FileNode& n, std::vector<uint16_t>& path)
{
    path.push_back(n.fid);
    std::string p = path_text(path);
    o << "file " << p << ' ' << unsigned(n.type) << ' ' << hex_or_dash(n.name) << ' ' << hex_or_dash(n.body) << '\n';
    write_props(o, "file.prop", p, n.props);
    for (auto& r : n.records)
        o << "file.record " << p << ' ' << hex_or_dash(r) << '\n';
    for (auto& c : n.children)
        write_file(o, c, path);
    path.pop_back();
}

std::vector<std::string> split(const std::string& line)
{
    std::vector<std::string> f;
    size_t i = 0;
    while (i < line.size()) {
        size_t j = line.find(' ', i);
        if (j == std::string::npos)
            j = line.size();
        f.push_back(line.substr(i, j - i));
        i = j + 1;
    }
    return f;
}

}  // namespace

std::string serialize_state(const CardState& s)
{
    std::ostringstream o;
    o << kMagic << ' ' << kVersion << '\n';
    for (auto& kv : s.config)
        o << "config " << kv.first << ' ' << hex_or_dash(kv.second) << '\n';
    for (auto& kv : s.pins) {
        o << "pin " << kv.first << ' ' << unsigned(kv.second.max_tries) << ' ' << unsigned(kv.second.tries_left) << ' '
          << hex_or_dash(kv.second.value) << '\n';
        write_props(o, "pin.prop", std::to_string(kv.first), kv.second.props);
    }
    for (auto& kv : s.keys) {
        o << "key " << kv.first << ' ' << kv.second.type << ' ' << hex_or_dash(kv.second.value) << '\n';
        write_props(o, "key.prop", std::to_string(kv.first), kv.second.props);
    }
    std::vector<uint16_t> path;
    write_file(o, s.mf, path);
    o << "end\n";
    return o.str();
}

bool parse_state(const std::string& text, CardState& out, std::string& error)
{
    CardState s = CardState::factory();
    bool have_header = false, have_mf = false, have_end = false;
    size_t line_no = 0;
    size_t pos = 0;
    auto fail = [&](const std::string& why) {
        error = "line " + std::to_string(line_no) + ": " + why;
        return false;
    };
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) {
            ++line_no;
            return fail("missing line end");
        }
        std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        ++line_no;
        if (have_end)
            return fail("data after end");
        if (line.empty() || line.back() == ' ')
            return fail("bad spacing");
        std::vector<std::string> f = split(line);
        if (f.empty())
            return fail("empty line");
        for (auto& x : f)
            if (x.empty())
                return fail("bad spacing");
        const std::string& kw = f[0];
        if (!have_header) {
            if (f.size() != 2 || kw != kMagic)
                return fail("not a vtoken state file");
            if (f[1] != std::to_string(kVersion))
                return fail("unsupported version " + f[1]);
            have_header = true;
            continue;
        }
        uint64_t a, b, c;
        Bytes hex;
        if (kw == "end") {
            if (f.size() != 1)
                return fail("bad end");
            have_end = true;
        } else if (kw == "config") {
            if (f.size() != 3 || !valid_prop_name(f[1]) || !parse_hex_field(f[2], hex))
                return fail("bad config");
            if (!s.config.emplace(f[1], hex).second)
                return fail("duplicate config " + f[1]);
        } else if (kw == "pin") {
            if (f.size() != 5 || !parse_uint(f[1], 0xFFFFFFFF, 10, a) || !parse_uint(f[2], 255, 10, b) ||
                !parse_uint(f[3], 255, 10, c) || !parse_hex_field(f[4], hex))
                return fail("bad pin");
            Pin p;
            p.max_tries = uint8_t(b);
            p.tries_left = uint8_t(c);
            p.value = hex;
            if (!s.pins.emplace(uint32_t(a), p).second)
                return fail("duplicate pin");
        } else if (kw == "key") {
            if (f.size() != 4 || !parse_uint(f[1], 0xFFFFFFFF, 10, a) || !parse_uint(f[2], 0xFFFFFFFF, 10, b) ||
                !parse_hex_field(f[3], hex))
                return fail("bad key");
            Key k;
            k.type = uint32_t(b);
            k.value = hex;
            if (!s.keys.emplace(uint32_t(a), k).second)
                return fail("duplicate key");
        } else if (kw == "pin.prop" || kw == "key.prop") {
            if (f.size() != 4 || !parse_uint(f[1], 0xFFFFFFFF, 10, a) || !valid_prop_name(f[2]) ||
                !parse_hex_field(f[3], hex))
                return fail("bad " + kw);
            Props* props = nullptr;
            if (kw == "pin.prop") {
                auto it = s.pins.find(uint32_t(a));
                if (it != s.pins.end())
                    props = &it->second.props;
            } else {
                auto it = s.keys.find(uint32_t(a));
                if (it != s.keys.end())
                    props = &it->second.props;
            }
            if (!props)
                return fail(kw + " before its owner");
            if (!props->emplace(f[2], hex).second)
                return fail("duplicate " + kw);
        } else if (kw == "file") {
            std::vector<uint16_t> path;
            Bytes name;
            if (f.size() != 5 || !parse_path(f[1], path) || !parse_uint(f[2], 255, 10, a) ||
                !parse_hex_field(f[3], name) || !parse_hex_field(f[4], hex))
                return fail("bad file");
            if (path.size() == 1) {
                if (have_mf || path[0] != 0x3F00)
                    return fail("bad MF");
                if (a != FileNode::kDf)
                    return fail("MF must be a folder");
                have_mf = true;
                s.mf.name = name;
                s.mf.body = hex;
            } else {
                if (!have_mf)
                    return fail("file before MF");
                std::vector<uint16_t> parent_path(path.begin(), path.end() - 1);
                FileNode* parent = s.find(parent_path);
                if (!parent || !parent->is_df())
                    return fail("file without parent folder");
                if (parent->child(path.back()))
                    return fail("duplicate file");
                FileNode n;
                n.fid = path.back();
                n.type = uint8_t(a);
                n.name = name;
                n.body = hex;
                parent->children.push_back(std::move(n));
            }
        } else if (kw == "file.prop" || kw == "file.record") {
            std::vector<uint16_t> path;
            if (!parse_path(f[1], path))
                return fail("bad " + kw);
            FileNode* n = s.find(path);
            if (!n)
                return fail(kw + " before its file");
            if (kw == "file.prop") {
                if (f.size() != 4 || !valid_prop_name(f[2]) || !parse_hex_field(f[3], hex))
                    return fail("bad file.prop");
                if (!n->props.emplace(f[2], hex).second)
                    return fail("duplicate file.prop");
            } else {
                if (f.size() != 3 || !parse_hex_field(f[2], hex))
                    return fail("bad file.record");
                n->records.push_back(hex);
            }
        } else {
            return fail("unknown entry " + kw.substr(0, 32));
        }
    }
    if (!have_header)
        return fail("empty file");
    if (!have_mf)
        return fail("no MF");
    if (!have_end)
        return fail("truncated (no end)");
    out = std::move(s);
    return true;
}

bool save_state_file(const std::string& path, const CardState& s, std::string& error)
{
    std::string text = serialize_state(s);
    std::string tmp = path + ".tmp." + std::to_string(getpid());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot create " + tmp + ": " + strerror(errno);
        return false;
    }
    size_t done = 0;
    while (done < text.size()) {
        ssize_t w = write(fd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            error = std::string("write failed: ") + strerror(errno);
            close(fd);
            unlink(tmp.c_str());
            return false;
        }
        done += size_t(w);
    }
    if (fsync(fd) != 0 || close(fd) != 0) {
        error = std::string("flush failed: ") + strerror(errno);
        unlink(tmp.c_str());
        return false;
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        error = std::string("rename failed: ") + strerror(errno);
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

bool load_state_file(const std::string& path, CardState& out, std::string& error, bool* missing)
{
    if (missing)
        *missing = false;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) {
        if (missing)
            *missing = (errno == ENOENT);
        error = "cannot open " + path + ": " + strerror(errno);
        return false;
    }
    std::string text;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    bool read_error = ferror(f) != 0;
    fclose(f);
    if (read_error) {
        error = "cannot read " + path;
        return false;
    }
    if (!parse_state(text, out, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

}  // namespace vtoken
