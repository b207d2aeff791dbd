/*
 * Translates command APDUs between raw bytes and Command, encodes responses, and converts hex
 * text. The parser has no explicit form field to read, so it infers the case from the total length
 * and the byte after the four header bytes. The encoder writes the same layouts back, choosing the
 * extended form when the sizes demand it.
 */
#include "apdu.h"

namespace vtoken {

ParseResult parse_command(const uint8_t* b, size_t n, Command& c)
{
    if (b == nullptr || n < 4)
        return ParseResult::kTooShort;
    // Clears data and flags left from an earlier parse, since the branches below set only what
    // their case needs.
    c = Command{};
    c.cla = b[0];
    c.ins = b[1];
    c.p1 = b[2];
    c.p2 = b[3];
    if (n == 4) {
        c.case_no = 1;
        return ParseResult::kOk;
    }
    if (n == 5) {
        c.case_no = 2;
        c.has_le = true;
        c.ne = b[4] ? b[4] : 256;
        return ParseResult::kOk;
    }
    // A zero fifth byte with at least two more marks the extended form, whose next two bytes are
    // Lc, or Le when nothing follows. For example, 00 01 00 at the end of a 7-byte command asks
    // for 256 bytes.
    if (b[4] == 0 && n >= 7) {
        c.extended = true;
        size_t v = (size_t(b[5]) << 8) | b[6];
        if (n == 7) {
            c.case_no = 0x12;
            c.has_le = true;
            c.ne = v ? v : 65536;
            return ParseResult::kOk;
        }
        if (v == 0)
            return ParseResult::kBadLength;
        size_t lc = v;
        if (n < 7 + lc)
            return ParseResult::kBadLength;
        c.data.assign(b + 7, b + 7 + lc);
        size_t rest = n - 7 - lc;
        if (rest == 0) {
            c.case_no = 0x13;
            return ParseResult::kOk;
        }
        if (rest != 2)
            return ParseResult::kBadLength;
        size_t le = (size_t(b[7 + lc]) << 8) | b[8 + lc];
        c.case_no = 0x14;
        c.has_le = true;
        c.ne = le ? le : 65536;
        return ParseResult::kOk;
    }
    size_t lc = b[4];
    if (lc == 0)
        return ParseResult::kBadLength;  // short Lc 00 with more bytes
    if (n < 5 + lc)
        return ParseResult::kBadLength;
    c.data.assign(b + 5, b + 5 + lc);
    size_t rest = n - 5 - lc;
    if (rest == 0) {
        c.case_no = 3;
        return ParseResult::kOk;
    }
    // After the data only a single Le byte may remain.
    if (rest != 1)
        return ParseResult::kBadLength;
    c.case_no = 4;
    c.has_le = true;
    c.ne = b[5 + lc] ? b[5 + lc] : 256;
    return ParseResult::kOk;
}

Bytes encode_command(const Command& c)
{
    Bytes out{c.cla, c.ins, c.p1, c.p2};
    // One length byte cannot hold more than 255 data bytes or an Le above 256.
    bool ext = c.extended || c.data.size() > 255 || c.ne > 256;
    if (!c.data.empty()) {
        if (ext) {
            out.push_back(0);
            out.push_back(uint8_t(c.data.size() >> 8));
            out.push_back(uint8_t(c.data.size()));
        } else {
            out.push_back(uint8_t(c.data.size()));
        }
        out.insert(out.end(), c.data.begin(), c.data.end());
    }
    if (c.has_le) {
        if (ext) {
            // The 00 marker precedes the first extended length only, so Le adds it just when no Lc
            // was written.
            if (c.data.empty())
                out.push_back(0);
            out.push_back(uint8_t(c.ne >> 8));
            out.push_back(uint8_t(c.ne));
        } else {
            // The cast turns 256 into 00, which the parser reads back as 256.
            out.push_back(uint8_t(c.ne));
        }
    }
    return out;
}

Bytes Response::encode() const
{
    Bytes out = data;
    out.push_back(uint8_t(sw >> 8));
    out.push_back(uint8_t(sw));
    return out;
}

std::string to_hex(const uint8_t* p, size_t n)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        s.push_back(digits[p[i] >> 4]);
        s.push_back(digits[p[i] & 15]);
    }
    return s;
}

static int hex_value(char ch)
{
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return -1;
}

// Blanks and colons may even split a pair. On failure, out keeps the bytes decoded so far.
bool from_hex(const std::string& text, Bytes& out)
{
    out.clear();
    int hi = -1;
    for (char ch : text) {
        if (ch == ' ' || ch == ':' || ch == '\t')
            continue;
        int v = hex_value(ch);
        if (v < 0)
            return false;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(uint8_t(hi << 4 | v));
            hi = -1;
        }
    }
    return hi < 0;
}

}  // namespace vtoken
