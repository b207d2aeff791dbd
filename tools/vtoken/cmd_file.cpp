// The file system: SELECT (by id, child folder, EF, parent, folder or EF
// name, path from the MF or from the current folder), CREATE FILE, DELETE
// FILE, READ / UPDATE BINARY and the record commands, each content command
// on the current EF, an EF given by its short id or an EF given by its name.
// Access conditions: access.h; choices: README.md.
#include <algorithm>
#include <string>

#include "filesys.h"

using namespace vtoken;

namespace {

using fs::current_df;

// Reads exactly two bytes, high byte first (3F 00 gives 0x3F00). There is no length argument, so
// the caller checks the size beforehand.
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// Only the low 16 bits survive: 0x12345 is written as 23 45. A caller whose value can grow larger
// has to cap it first.
void put16(Bytes& b, size_t v)
{
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

// Pads with zeros, or cuts, to exactly kNameMax bytes, so the fields after the name in a SELECT
// reply keep fixed offsets.
Bytes name_field(const Bytes& name)
{
    Bytes f(fs::kNameMax, 0);
    std::copy(name.begin(), name.begin() + long(std::min(name.size(), fs::kNameMax)), f.begin());
    return f;
}

// A fixed name field without its trailing zero bytes.
Bytes trim_name(const uint8_t* p, size_t n)
{
    // Only the tail is trimmed, so a zero inside the name stays. A field of nothing but zeros
    // gives an empty name, which the rest of this file treats as "no name".
    while (n > 0 && p[n - 1] == 0)
        --n;
    return Bytes(p, p + n);
}

// File information of a SELECT reply.
Bytes file_info(const FileNode& n)
{
    Bytes r;
    r.push_back(n.is_df() ? 0x00 : 0x01);
    Bytes name = name_field(n.name);
    r.insert(r.end(), name.begin(), name.end());
    put16(r, n.fid);
    // A folder's reply ends here with its two access conditions; everything below applies to EFs
    // alone.
    if (n.is_df()) {
        r.push_back(fs::ac(n, 1));
        r.push_back(fs::ac(n, 2));
        return r;
    }
    r.push_back(uint8_t(prop_uint(n.props, "va", 0)));
    r.push_back(uint8_t(prop_uint(n.props, "vb", 0)));
    put16(r, fs::ef_size(n));
    r.push_back(n.type);
    switch (n.type) {
    case fs::kBinary: break;
    // The count has one byte here although append_record allows up to 0xFFFF records, so 300
    // records are reported as 255 rather than wrapping to 44.
    case fs::kRecord: r.push_back(uint8_t(std::min<size_t>(n.records.size(), 255))); break;
    default: {  // key files: algorithm id (4), key bits (2), two zero bytes
        uint64_t alg = prop_uint(n.props, "alg", 0);
        // Writes the id from the highest byte down: i = 3 shifts by 24, i = 0 by nothing, so
        // 0x00010203 becomes 00 01 02 03.
        for (int i = 3; i >= 0; --i)
            r.push_back(uint8_t(alg >> (8 * i)));
        put16(r, size_t(prop_uint(n.props, "bits", 0)));
        r.push_back(0);
        r.push_back(0);
        break;
    }
    }
    r.push_back(fs::ac(n, 1));
    r.push_back(fs::ac(n, 2));
    r.push_back(fs::ac(n, 3));
    if (n.type == fs::kPublicKey || n.type == fs::kPrivateKey)
        r.push_back(0);
    return r;
}

// ---- selection

// Makes the folder at `path` current and answers its information.
Response enter_df(Card& card, const std::vector<uint16_t>& path)
{
    // `path` must name an existing folder, because the result of find() is dereferenced unchecked.
    // Callers build it from nodes they have just found.
    Session& s = card.session();
    s.current_df = path;
    // The current EF is stored only as an id relative to the current folder, so it must be dropped
    // when the folder changes.
    s.ef_selected = false;
    return Response(file_info(*card.state().find(path)), sw::kOk);
}

// Makes EF `fid` of the folder at `path` current.
Response enter_ef(Card& card, const std::vector<uint16_t>& path, uint16_t fid)
{
    // `path` is the folder holding the EF and does not include `fid` itself. Both must exist,
    // since neither lookup is tested for null.
    Session& s = card.session();
    s.current_df = path;
    s.ef_selected = true;
    s.current_ef = fid;
    return Response(file_info(*card.state().find(path)->child(fid)), sw::kOk);
}

enum class Want { kAny, kDf, kEf };

// For kEf the left side of the last comparison is false, so only nodes that are not folders fit;
// for kDf it is true and only folders do.
bool fits(const FileNode& n, Want w) { return w == Want::kAny || (w == Want::kDf) == n.is_df(); }

// A file of the current folder (or the folder itself, or its parent) by id.
Response select_id(Card& card, uint16_t fid, Want want)
{
    FileNode& df = current_df(card);
    std::vector<uint16_t> path = card.session().current_df;
    // The MF can be reached by its id from any depth, but not when the caller asked for an EF.
    if (fid == fs::kMf && want != Want::kEf)
        return enter_df(card, {fs::kMf});
    // Children are tried before the folder itself and its parent. taken() does not compare a new
    // id with the parent's, so a child may share that id, and then the child wins.
    if (FileNode* c = df.child(fid)) {
        if (!fits(*c, want))
            return Response(sw::kFileNotFound);
        if (c->is_df()) {
            path.push_back(fid);
            return enter_df(card, path);
        }
        return enter_ef(card, path, fid);
    }
    if (want == Want::kAny) {
        if (fid == df.fid)
            return enter_df(card, path);
        // The entry before the last is the parent: with the path 3F00, 1000, 2000, id 1000 matches
        // and the path is cut to 3F00, 1000.
        if (path.size() > 1 && fid == path[path.size() - 2]) {
            path.pop_back();
            return enter_df(card, path);
        }
    }
    return Response(sw::kFileNotFound);
}

// Depth-first search in which a folder is tested before its own subfolders. `path` must already
// lead to `n`. On success it leads to the match; on failure each pushed id has been popped again,
// so it is unchanged.
bool find_df_by_name(FileNode& n, std::vector<uint16_t>& path, const Bytes& name)
{
    for (auto& c : n.children) {
        if (!c.is_df())
            continue;
        path.push_back(c.fid);
        if (c.name == name || find_df_by_name(c, path, name))
            return true;
        path.pop_back();
    }
    return false;
}

// The nearest match wins: the current folder, then its direct children, then the MF, then the
// whole tree. Names may repeat in different folders, so changing this order changes which one is
// selected. select_file refuses empty names, so unnamed folders cannot match.
Response select_df_name(Card& card, const Bytes& name)
{
    FileNode& df = current_df(card);
    std::vector<uint16_t> path = card.session().current_df;
    if (df.name == name)
        return enter_df(card, path);
    for (auto& c : df.children)
        if (c.is_df() && c.name == name) {
            path.push_back(c.fid);
            return enter_df(card, path);
        }
    std::vector<uint16_t> anywhere{fs::kMf};
    if (card.state().mf.name == name)
        return enter_df(card, anywhere);
    if (find_df_by_name(card.state().mf, anywhere, name))
        return enter_df(card, anywhere);
    return Response(sw::kFileNotFound);
}

FileNode* ef_by_name(FileNode& df, const Bytes& name)
{
    // Unnamed EFs store an empty name, so without this test an empty argument would match the
    // first of them.
    if (name.empty())
        return nullptr;
    for (auto& c : df.children)
        if (!c.is_df() && c.name == name)
            return &c;
    return nullptr;
}

Response select_path(Card& card, const Bytes& data, bool from_mf)
{
    // Refusing empty data also guarantees that ids.front() below has an element to read.
    if (data.empty() || data.size() % 2)
        return Response(sw::kWrongLength);
    std::vector<uint16_t> ids;
    for (size_t i = 0; i < data.size(); i += 2)
        ids.push_back(be16(&data[i]));
    std::vector<uint16_t> path;
    if (from_mf) {
        path = {fs::kMf};
        // A leading 3F00 is optional: 3F00 1000 and 1000 reach the same folder. If 3F00 was the
        // only id, the list becomes empty, the loop is skipped and the MF is selected.
        if (ids.front() == fs::kMf)
            ids.erase(ids.begin());
    } else {
        // The result is unused; the call is made for its effect on the session, before the path is
        // copied from there.
        current_df(card);
        path = card.session().current_df;
    }
    FileNode* n = card.state().find(path);
    // Walks on a local copy of the path, and the session is switched only by enter_df or enter_ef
    // once the whole path has resolved. A missing id halfway therefore does not leave the card in
    // an intermediate folder.
    for (size_t i = 0; i < ids.size(); ++i) {
        FileNode* c = n->child(ids[i]);
        if (!c)
            return Response(sw::kFileNotFound);
        if (!c->is_df()) {
            // An EF has no children to descend into, so it is accepted only as the last id.
            if (i + 1 != ids.size())
                return Response(sw::kFileNotFound);
            return enter_ef(card, path, ids[i]);
        }
        path.push_back(ids[i]);
        n = c;
    }
    return enter_df(card, path);
}

Response select_file(Card& card, const Command& c)
{
    const Bytes& d = c.data;
    bool id_data = d.size() == 2;
    switch (c.p1) {
    case 0x00:
    case 0x01:
    case 0x02:
        if (c.p2 != 0)
            return Response(sw::kIncorrectP1P2);
        if (!id_data)
            return Response(sw::kWrongLength);
        // P1 00 takes a file of either kind, 01 only a folder and 02 only an EF.
        return select_id(card, be16(d.data()), c.p1 == 0 ? Want::kAny : c.p1 == 1 ? Want::kDf : Want::kEf);
    case 0x03: {
        if (c.p2 != 0)
            return Response(sw::kIncorrectP1P2);
        if (!d.empty())
            return Response(sw::kWrongLength);
        current_df(card);
        std::vector<uint16_t> path = card.session().current_df;
        // The path of the MF has a single entry, so there is no parent to move to.
        if (path.size() < 2)
            return Response(sw::kFileNotFound);
        path.pop_back();
        return enter_df(card, path);
    }
    case 0x04: {
        if (d.empty() || d.size() > fs::kNameMax)
            return Response(sw::kWrongLength);
        if (c.p2 == 0x00)
            return select_df_name(card, d);
        if (c.p2 != 0x01)
            return Response(sw::kIncorrectP1P2);
        FileNode* ef = ef_by_name(current_df(card), d);
        if (!ef)
            return Response(sw::kFileNotFound);
        return enter_ef(card, card.session().current_df, ef->fid);
    }
    case 0x08:
    case 0x09:
        if (c.p2 != 0)
            return Response(sw::kIncorrectP1P2);
        return select_path(card, d, c.p1 == 0x08);
    default: return Response(sw::kIncorrectP1P2);
    }
}

// ---- creation and deletion

bool taken(const FileNode& df, uint16_t fid, const Bytes& name)
{
    // 3F00 is reserved in every folder, and a child may not carry the id of the folder that holds
    // it. Folders and EFs share one set of names, but any number of files may be unnamed.
    if (fid == fs::kMf || fid == df.fid)
        return true;
    for (const auto& c : df.children)
        if (c.fid == fid || (!name.empty() && c.name == name))
            return true;
    return false;
}

// Parses the whole request into a detached node and attaches it only after the access, duplicate,
// depth and space checks, so a refused command leaves no partial file. The new file becomes
// current.
Response create_file(Card& card, const Command& c)
{
    if (c.p1 || c.p2)
        return Response(sw::kIncorrectP1P2);
    const Bytes& d = c.data;
    if (d.empty())
        return Response(sw::kWrongLength);
    FileNode& df = current_df(card);
    Session& s = card.session();
    FileNode n;
    size_t size = 0;
    if (d[0] == 0x00) {
        // Folder request: 00, two access conditions, name (16), id (2), which makes 1 + 2 + 16 + 2
        // = 21 bytes.
        if (d.size() != 21)
            return Response(sw::kWrongLength);
        n.type = FileNode::kDf;
        set_prop_uint(n.props, "ac1", d[1], 1);
        set_prop_uint(n.props, "ac2", d[2], 1);
        n.name = trim_name(&d[3], 16);
        n.fid = be16(&d[19]);
    } else if (d[0] == 0x01) {
        // EF request: 01, type, three access conditions, "va", name (16), id (2), "vb", size (2),
        // which makes 1 + 1 + 3 + 1 + 16 + 2 + 1 + 2 = 27 bytes.
        if (d.size() != 27)
            return Response(sw::kWrongLength);
        if (!fs::valid_ef_type(d[1]))
            return Response(sw::kWrongData);
        n.type = d[1];
        set_prop_uint(n.props, "ac1", d[2], 1);
        set_prop_uint(n.props, "ac2", d[3], 1);
        set_prop_uint(n.props, "ac3", d[4], 1);
        set_prop_uint(n.props, "va", d[5], 1);
        n.name = trim_name(&d[6], 16);
        n.fid = be16(&d[22]);
        set_prop_uint(n.props, "vb", d[24], 1);
        size = be16(&d[25]);
        // A binary EF gets its full, zero-filled body now, and that length is what READ and UPDATE
        // BINARY check offsets against. Other types only note their size as a property.
        if (n.type == fs::kBinary)
            n.body.assign(size, 0);
        else
            set_prop_uint(n.props, "size", size, 2);
    } else {
        return Response(sw::kWrongData);
    }
    // The first condition of the containing folder governs creation. It is checked before taken(),
    // so a caller without the right gets the access error whether or not the id exists.
    require_access(s, fs::ac(df, 1));
    if (taken(df, n.fid, n.name))
        return Response(sw::kFileExists);
    // The path length counts the MF, so a new folder would sit one level below the current size.
    // EFs are not limited by this.
    if (n.is_df() && s.current_df.size() >= fs::kMaxDepth)
        return Response(sw::kNotEnoughMemory);
    if (fs::used_space(card.state().mf) + size > fs::total_space(card.state()))
        return Response(sw::kNotEnoughMemory);

    // Both values are copied out first because `n` must not be read after the move below.
    uint16_t fid = n.fid;
    bool is_df = n.is_df();
    df.children.push_back(std::move(n));
    if (is_df) {
        s.current_df.push_back(fid);
        s.ef_selected = false;
    } else {
        s.ef_selected = true;
        s.current_ef = fid;
    }
    return Response(sw::kOk);
}

// Removes child `fid` of the folder at `path` after its delete condition
// (its second access condition); a deleted current file or folder moves
// the selection to the folder that held it.
Response remove(Card& card, const std::vector<uint16_t>& path, uint16_t fid)
{
    FileNode* parent = card.state().find(path);
    FileNode* n = parent ? parent->child(fid) : nullptr;
    if (!n)
        return Response(sw::kFileNotFound);
    Session& s = card.session();
    // Checked before the session or the tree is touched, so a refusal changes nothing.
    require_access(s, fs::ac(*n, 2));
    std::vector<uint16_t> full = path;
    full.push_back(fid);
    // True if the current folder is the deleted one or lies below it: deleting 3F00, 1000 while in
    // 3F00, 1000, 2000 matches and moves the selection to 3F00. The size test comes first so that
    // std::equal does not read past the shorter path.
    bool in_current = s.current_df.size() >= full.size() && std::equal(full.begin(), full.end(), s.current_df.begin());
    if (in_current) {
        s.current_df = path;
        s.ef_selected = false;
    } else if (s.current_df == path && s.ef_selected && s.current_ef == fid) {
        s.ef_selected = false;
    }
    // Comes last because `n` no longer refers to a valid node afterwards.
    parent->remove_child(fid);
    return Response(sw::kOk);
}

Response delete_file(Card& card, const Command& c)
{
    const Bytes& d = c.data;
    FileNode& df = current_df(card);
    std::vector<uint16_t> path = card.session().current_df;
    switch (c.p1) {
    case 0x00: {
        if (c.p2)
            return Response(sw::kIncorrectP1P2);
        if (!d.empty())
            return Response(sw::kWrongLength);
        // Without data the current EF is deleted if there is one; otherwise the current folder
        // itself is removed from its parent, hence the pop of its own id below.
        if (FileNode* ef = fs::current_ef(card))
            return remove(card, path, ef->fid);
        if (path.size() < 2)
            return Response(sw::kConditionsNotSatisfied);  // the MF stays
        uint16_t fid = path.back();
        path.pop_back();
        return remove(card, path, fid);
    }
    case 0x02:
        if (c.p2)
            return Response(sw::kIncorrectP1P2);
        if (d.size() != 2)
            return Response(sw::kWrongLength);
        return remove(card, path, be16(d.data()));
    case 0x03: {
        if (c.p2 > 1)
            return Response(sw::kIncorrectP1P2);
        // The length byte has to account for all the data: a name of 4 bytes needs exactly 5 bytes
        // in total.
        if (d.empty() || d[0] == 0 || d[0] > fs::kNameMax || d.size() != size_t(1 + d[0]))
            return Response(sw::kWrongLength);
        Bytes name(d.begin() + 1, d.end());
        // P2 0 looks for a folder and 1 for an EF. The loop must be left as soon as a match is
        // removed, since removal alters the list being walked.
        for (const auto& n : df.children)
            if (n.name == name && n.is_df() == (c.p2 == 0))
                return remove(card, path, n.fid);
        return Response(sw::kFileNotFound);
    }
    default: return Response(sw::kIncorrectP1P2);
    }
}

// ---- content

// The EF that a content command addresses: P1 bits 0x80 short id in P2,
// 0x40 a name (length byte and name) at `name_at` of the data, neither the
// current EF. `consumed` receives the end of the name field.
FileNode* target_ef(Card& card, const Command& c, size_t name_at, size_t& consumed, bool fixed_name)
{
    // Errors leave as CardError exceptions, so the returned pointer is never null.
    FileNode& df = current_df(card);
    Session& s = card.session();
    uint8_t mode = c.p1 & 0xC0;
    // When no name is given, the command's remaining data starts directly at `name_at`.
    consumed = name_at;
    if (c.p1 & 0x3F)
        throw CardError{sw::kIncorrectP1P2};
    FileNode* ef = nullptr;
    if (mode == 0x00) {
        if (c.p2 != 0)
            throw CardError{sw::kIncorrectP1P2};
        ef = fs::current_ef(card);
        if (!ef)
            throw CardError{0x6986};  // no current EF
        return ef;
    }
    if (mode == 0x80) {
        uint8_t sid = c.p2;
        // The short id is the low five bits of the file id, so 0x1005 answers to 5. If several EFs
        // share those bits, the first child wins.
        if (sid == 0 || sid > 30)
            throw CardError{sw::kIncorrectP1P2};
        for (auto& n : df.children)
            if (!n.is_df() && (n.fid & 0x1F) == sid) {
                ef = &n;
                break;
            }
    } else if (mode == 0x40) {
        if (c.p2 != 0)
            throw CardError{sw::kIncorrectP1P2};
        const Bytes& d = c.data;
        if (d.size() <= name_at)
            throw CardError{sw::kWrongLength};
        size_t len = d[name_at];
        if (len == 0 || len > fs::kNameMax)
            throw CardError{sw::kWrongLength};
        // A fixed field takes kNameMax bytes whatever the length byte says; otherwise the name
        // takes just `len` bytes.
        size_t field = fixed_name ? fs::kNameMax : len;
        if (d.size() < name_at + 1 + field)
            throw CardError{sw::kWrongLength};
        // In a fixed field the bytes after the name must be zero.
        if (fixed_name)
            for (size_t i = len; i < fs::kNameMax; ++i)
                if (d[name_at + 1 + i] != 0)
                    throw CardError{sw::kWrongData};
        ef = ef_by_name(df, Bytes(d.begin() + long(name_at + 1), d.begin() + long(name_at + 1 + len)));
        // Skips the length byte and the field: with `name_at` 2 and a variable name of 4 bytes,
        // the next data starts at 7.
        consumed = name_at + 1 + field;
    } else {
        throw CardError{sw::kIncorrectP1P2};
    }
    if (!ef)
        throw CardError{sw::kFileNotFound};
    // Addressing an EF by short id or name also selects it. This happens before the caller checks
    // access and type, so the EF stays current even if the command is then refused.
    s.ef_selected = true;
    s.current_ef = ef->fid;
    return ef;
}

void require_type(const FileNode& ef, uint8_t type)
{
    if (ef.type != type)
        throw CardError{0x6981};  // command incompatible with the file structure
}

Response read_binary(Card& card, const Command& c)
{
    if (c.data.size() < 2)
        return Response(sw::kWrongLength);
    if (!c.has_le)
        return Response(sw::kWrongLength);
    size_t end = 0;
    FileNode* ef = target_ef(card, c, 2, end, false);
    // Nothing may follow the offset and the optional name.
    if (end != c.data.size())
        return Response(sw::kWrongLength);
    require_access(card.session(), fs::ac(*ef, 1));
    require_type(*ef, fs::kBinary);
    size_t offset = be16(c.data.data());
    // An offset equal to the file size is allowed and gives an empty reply. It also keeps the
    // subtraction below from wrapping.
    if (offset > ef->body.size())
        return Response(sw::kWrongP1P2);
    // A read is shortened at the end of the file: 100 bytes, offset 90 and a request for 256
    // return 10.
    size_t n = std::min(c.ne, ef->body.size() - offset);
    return Response(Bytes(ef->body.begin() + long(offset), ef->body.begin() + long(offset + n)), sw::kOk);
}

Response update_binary(Card& card, const Command& c)
{
    const Bytes& d = c.data;
    if (d.size() < 3)
        return Response(sw::kWrongLength);
    if (c.has_le)
        return Response(sw::kWrongLength);
    if (d[0] > 1)
        return Response(sw::kWrongData);  // leading byte: 0 write, 1 write to end
    size_t at = 0;
    FileNode* ef = target_ef(card, c, 3, at, false);
    require_access(card.session(), fs::ac(*ef, 2));
    require_type(*ef, fs::kBinary);
    size_t offset = be16(&d[1]);
    // What follows the header and the optional name is the content. With the current EF, 00 00 10
    // AA BB gives `at` 3 and n 2, written at offsets 16 and 17.
    size_t n = d.size() - at;
    if (offset > ef->body.size())
        return Response(sw::kWrongP1P2);
    // Writing never extends the file, and a write that does not fit is refused whole rather than
    // cut.
    if (offset + n > ef->body.size())
        return Response(sw::kNotEnoughMemory);  // past the end of the file
    std::copy(d.begin() + long(at), d.end(), ef->body.begin() + long(offset));
    return Response(sw::kOk);
}

size_t records_bytes(const FileNode& ef)
{
    size_t n = 0;
    for (const auto& r : ef.records)
        n += r.size();
    return n;
}

Response append_record(Card& card, const Command& c)
{
    size_t at = 0;
    FileNode* ef = target_ef(card, c, 0, at, false);
    require_access(card.session(), fs::ac(*ef, 2));
    require_type(*ef, fs::kRecord);
    Bytes record(c.data.begin() + long(at), c.data.end());
    // The count limit keeps the returned number within two bytes. The size limit counts record
    // contents only, with no overhead per record.
    if (ef->records.size() >= 0xFFFF || records_bytes(*ef) + record.size() > fs::ef_size(*ef))
        return Response(sw::kNotEnoughMemory);
    ef->records.push_back(record);
    Bytes number;
    // Record numbers start at 1, so the count after the append is the number of the new record.
    put16(number, ef->records.size());
    return Response(number, sw::kOk);
}

// READ RECORD (P1 bit 0x01 clear) and READ RECORD LENGTH (set).
Response read_record(Card& card, const Command& c)
{
    if (c.data.size() < 2)
        return Response(sw::kWrongLength);
    bool length_only = (c.p1 & 0x01) != 0;
    Command addressed = c;
    // target_ef refuses any of the low six bits of P1, so the length flag is cleared in a copy
    // first; the other five are still rejected there.
    addressed.p1 = uint8_t(c.p1 & ~0x01);
    size_t end = 0;
    // Only READ RECORD by name uses the fixed, zero-padded field; READ RECORD LENGTH takes a name
    // of just its stated length.
    FileNode* ef = target_ef(card, addressed, 2, end, !length_only && (c.p1 & 0x40));
    if (end != c.data.size())
        return Response(sw::kWrongLength);
    require_access(card.session(), fs::ac(*ef, 1));
    require_type(*ef, fs::kRecord);
    size_t number = be16(c.data.data());
    // Number 0 must be refused here, as `number - 1` below would wrap.
    if (number == 0 || number > ef->records.size())
        return Response(0x6A83);  // record not found
    const Bytes& r = ef->records[number - 1];
    if (!length_only)
        return Response(r, sw::kOk);
    Bytes out;
    put16(out, r.size());
    return Response(out, sw::kOk);
}

Response update_record(Card& card, const Command& c)
{
    if (c.data.size() < 2)
        return Response(sw::kWrongLength);
    size_t at = 0;
    FileNode* ef = target_ef(card, c, 2, at, false);
    require_access(card.session(), fs::ac(*ef, 2));
    require_type(*ef, fs::kRecord);
    size_t number = be16(c.data.data());
    if (number == 0 || number > ef->records.size())
        return Response(0x6A83);
    Bytes record(c.data.begin() + long(at), c.data.end());
    // The old record's size is taken off before the new one is added. In an EF of 100 bytes
    // holding 90, replacing 20 bytes by 30 gives 90 - 20 + 30 = 100 and still fits.
    if (records_bytes(*ef) - ef->records[number - 1].size() + record.size() > fs::ef_size(*ef))
        return Response(sw::kNotEnoughMemory);
    // Replaces the record in place, so the other records keep their numbers.
    ef->records[number - 1] = record;
    return Response(sw::kOk);
}

}  // namespace

// Class 80 is shared with the commands in cmd_device.cpp, so a new instruction byte here has to
// differ from those as well.
VTOKEN_COMMANDS(cmd_file)
{
    registry.add(0x00, 0xA4, "SelectFile", select_file);
    registry.add(0x80, 0x42, "CreateFile", create_file);
    registry.add(0x80, 0x43, "DeleteFile", delete_file);
    registry.add(0x80, 0x44, "ReadBinary", read_binary);
    registry.add(0x80, 0x45, "UpdateBinary", update_binary);
    registry.add(0x80, 0x46, "AppendRecord", append_record);
    registry.add(0x80, 0x47, "ReadRecord", read_record);
    registry.add(0x80, 0x48, "UpdateRecord", update_record);
}
