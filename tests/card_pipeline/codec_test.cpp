// APDU encoder, decoder and command parser.
#include "card/apdu.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Skips spaces, then reads the digits two at a time as base 16, so "01 2C" becomes 0x01, 0x2C. The
// condition i + 1 < size drops a leftover single digit, and text without digits gives an empty
// vector.
Bytes hex(const std::string& s)
{
    Bytes out;
    std::string digits;
    for (char c : s)
        if (c != ' ')
            digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back((unsigned char)std::stoi(digits.substr(i, 2), nullptr, 16));
    return out;
}

// Values count up from start and wrap at 256 through the cast: seq(256, 1) runs from 1 to 255 and
// ends in 0. Neighbouring bytes differ, so a shifted copy shows up in a comparison.
Bytes seq(int n, int start = 0)
{
    Bytes b((size_t)n);
    for (int i = 0; i < n; ++i)
        b[(size_t)i] = (unsigned char)(start + i);
    return b;
}

// One encoder input with its expected outcome. When rc is not 0 the test goes no further than
// comparing it, so length, head, tail and resolved carry no meaning in those rows.
struct EncodeCase {
    const char* what;
    // 1 to 4 are the short cases, 0x12 to 0x14 the extended ones, and 0x22 to 0x24 let the encoder
    // choose between the two.
    int cse;
    int lc;  // data bytes given through set_lc_data
    int le;
    int rc;            // expected result
    int length;        // expected encoded length (when rc == 0)
    // Four header bytes plus the length field in front of the data; for a command without data it
    // also holds Le.
    const char* head;  // expected bytes before the data (hex)
    const char* tail;  // expected bytes after the data (hex)
    int resolved;      // expected case after encoding, 0 = unchanged
};

// Le 256 is written as a short 00 and 65536 as an extended 00 00; one more is refused. An
// automatic case turns extended once Lc or Le exceeds 255, so Le 256 gives 00 01 00 under 0x22
// while explicit case 2 keeps a single 00. The row "ext 4" adds up as 4 header bytes, 3 for Lc, 2
// of data and 2 for Le, 11 in all.
const EncodeCase kEncode[] = {
    {"case 1", 1, 0, 0, 0, 4, "80 16 00 00", "", 0},
    {"case 1 with Le", 1, 0, 5, APDU_ERR_CHECK, 0, "", "", 0},
    {"case 1 with data", 1, 3, 0, APDU_ERR_CHECK, 0, "", "", 0},
    {"case 2 Le 8", 2, 0, 8, 0, 5, "80 16 00 00 08", "", 0},
    {"case 2 Le 0", 2, 0, 0, 0, 5, "80 16 00 00 00", "", 0},
    {"case 2 Le 256", 2, 0, 256, 0, 5, "80 16 00 00 00", "", 0},
    {"case 2 Le 257", 2, 0, 257, APDU_ERR_CHECK, 0, "", "", 0},
    {"case 2 with data", 2, 1, 8, APDU_ERR_CHECK, 0, "", "", 0},
    {"case 3", 3, 2, 0, 0, 7, "80 16 00 00 02", "", 0},
    {"case 3 with Le", 3, 2, 8, APDU_ERR_CHECK, 0, "", "", 0},
    {"case 3 no data", 3, 0, 0, APDU_ERR_CHECK, 0, "", "", 0},
    {"case 3 255 bytes", 3, 255, 0, 0, 260, "80 16 00 00 FF", "", 0},
    {"case 3 256 bytes", 3, 256, 0, APDU_ERR_CHECK, 0, "", "", 0},
    {"case 4", 4, 3, 0x10, 0, 9, "80 16 00 00 03", "10", 0},
    {"case 4 no data", 4, 0, 0x10, APDU_ERR_CHECK, 0, "", "", 0},
    {"ext 2 Le 65536", 0x12, 0, 65536, 0, 7, "80 16 00 00 00 00 00", "", 0},
    {"ext 2 Le 300", 0x12, 0, 300, 0, 7, "80 16 00 00 00 01 2C", "", 0},
    {"ext 2 Le 65537", 0x12, 0, 65537, APDU_ERR_CHECK, 0, "", "", 0},
    {"ext 3", 0x13, 2, 0, 0, 9, "80 16 00 00 00 00 02", "", 0},
    {"ext 3 with Le", 0x13, 2, 1, APDU_ERR_CHECK, 0, "", "", 0},
    {"ext 4", 0x14, 2, 0, 0, 11, "80 16 00 00 00 00 02", "00 00", 0},
    {"ext 4 Le 65536", 0x14, 2, 65536, 0, 11, "80 16 00 00 00 00 02", "00 00", 0},
    {"ext 4 Le 258", 0x14, 2, 258, 0, 11, "80 16 00 00 00 00 02", "01 02", 0},
    {"auto 2 Le 255", 0x22, 0, 255, 0, 5, "80 16 00 00 FF", "", 2},
    {"auto 2 Le 256 goes extended", 0x22, 0, 256, 0, 7, "80 16 00 00 00 01 00", "", 0x12},
    {"auto 3 Lc 255", 0x23, 255, 0, 0, 260, "80 16 00 00 FF", "", 3},
    {"auto 3 Lc 256", 0x23, 256, 0, 0, 263, "80 16 00 00 00 01 00", "", 0x13},
    {"auto 4 Lc 255 Le 0", 0x24, 255, 0, 0, 261, "80 16 00 00 FF", "00", 4},
    {"auto 4 Lc 256 Le 0", 0x24, 256, 0, 0, 265, "80 16 00 00 00 01 00", "00 00", 0x14},
    {"auto 4 Lc 1 Le 300", 0x24, 1, 300, 0, 10, "80 16 00 00 00 00 01", "01 2C", 0x14},
    {"case 0x11 has no encoding", 0x11, 0, 0, APDU_ERR_ENCODING, 0, "", "", 0},
    {"case 0x15 unknown", 0x15, 0, 0, APDU_ERR_CHECK, 0, "", "", 0},
    {"case 0x21 unknown", 0x21, 0, 0, APDU_ERR_CHECK, 0, "", "", 0},
    {"case 0", 0, 0, 0, APDU_ERR_CHECK, 0, "", "", 0},
    {"case 5", 5, 0, 0, APDU_ERR_CHECK, 0, "", "", 0},
    {"negative Le", 2, 0, -1, APDU_ERR_CHECK, 0, "", "", 0},
};

TEST(ApduEncode, Table)
{
    for (const EncodeCase& t : kEncode) {
        SCOPED_TRACE(t.what);
        apdu a(t.cse, 0x80, 0x16, 0, 0, "Test");
        Bytes data = seq(t.lc, 1);
        // Rows with lc 0 skip set_lc_data, so they encode a command that has no data attached.
        if (t.lc)
            a.set_lc_data(data.data(), t.lc);
        a.set_le(t.le);
        unsigned char out[70000];
        int length = sizeof out;
        int rc = a.serialize(out, &length);
        // A wrong code ends the whole table here, because ASSERT_EQ returns from the test
        // function.
        ASSERT_EQ(rc, t.rc);
        if (rc)
            continue;
        EXPECT_EQ(length, t.length);
        Bytes expect = hex(t.head);
        // The low nibble is the case number without its extended or automatic flag: 0x24 & 0x0F is
        // 4, a case that carries data.
        if (t.lc && (t.cse & 0x0F) >= 3)
            expect.insert(expect.end(), data.begin(), data.end());
        Bytes tail = hex(t.tail);
        expect.insert(expect.end(), tail.begin(), tail.end());
        EXPECT_EQ(Bytes(out, out + length), expect);
        // serialize writes the case it chose back into the object: 0x24 with 256 bytes ends as
        // 0x14. A fixed case must stay as it was.
        EXPECT_EQ(a.m_case, t.resolved ? t.resolved : t.cse);
    }
}

// Automatic case 4 with 256 bytes becomes extended: 4 + 3 + 256 + 2 = 265. A null output buffer
// asks for that size, which is then tried as a capacity: 264 is refused and 265 is enough.
TEST(ApduEncode, LengthQueryAndCapacity)
{
    apdu a(APDU_CASE_4_AUTO, 0x80, 0x11, 0, 0, "Test");
    Bytes data = seq(256);
    a.set_lc_data(data.data(), 256);
    int length = 0;
    ASSERT_EQ(a.serialize(nullptr, &length), 0);
    EXPECT_EQ(length, 265);
    unsigned char out[265];
    length = 264;
    EXPECT_EQ(a.serialize(out, &length), APDU_ERR_CAPACITY);
    length = 265;
    EXPECT_EQ(a.serialize(out, &length), 0);
    EXPECT_EQ(a.serialize(out, nullptr), APDU_ERR_CHECK);
}

// Changing m_lc behind set_lc_data leaves four attached bytes with a stated length of three. The
// encoder must refuse this instead of sending a truncated command.
TEST(ApduEncode, DataLengthMustMatchLc)
{
    apdu a(APDU_CASE_3, 0x80, 0x11, 0, 0, "Test");
    Bytes data = seq(4);
    a.set_lc_data(data.data(), 4);
    a.m_lc = 3;  // the two copies disagree
    unsigned char out[64];
    int length = sizeof out;
    EXPECT_EQ(a.serialize(out, &length), APDU_ERR_CHECK);
}

// The last two bytes of a reply are the status word, high byte first, and whatever precedes them
// is data: 01 02 03 6A 82 splits into three data bytes and 0x6A82. One object is reused for all
// replies, so leftovers from an earlier one would show.
TEST(ApduDecode, Replies)
{
    apdu a;
    Bytes ok = hex("90 00");
    ASSERT_EQ(a.deserialize(ok.data(), 2), 0);
    EXPECT_EQ(a.get_sw(), 0x9000u);
    // Starts at -1 so that the 0 expected below proves the call wrote it.
    int n = -1;
    EXPECT_EQ(a.get_response_data(&n), nullptr);
    EXPECT_EQ(n, 0);

    Bytes data = hex("01 02 03 6A 82");
    ASSERT_EQ(a.deserialize(data.data(), 5), 0);
    EXPECT_EQ(a.get_sw(), 0x6A82u);
    unsigned char* p = a.get_response_data(&n);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(Bytes(p, p + n), hex("01 02 03"));

    // A later short reply replaces the earlier data.
    ASSERT_EQ(a.deserialize(ok.data(), 2), 0);
    EXPECT_EQ(a.get_response_data(&n), nullptr);

    // Fewer than two bytes cannot hold a status word, and set_resp applies the same minimum.
    EXPECT_EQ(a.deserialize(ok.data(), 1), APDU_ERR_ENCODING);
    EXPECT_EQ(a.deserialize(ok.data(), 0), APDU_ERR_ENCODING);
    EXPECT_EQ(a.deserialize(nullptr, 2), APDU_ERR_ENCODING);
    EXPECT_EQ(a.set_resp(ok.data(), 1), APDU_ERR_ENCODING);
}

// One command to parse and the fields expected from it; cse, lc and le are not compared when rc is
// an error.
struct ParseCase {
    const char* bytes;
    int rc;
    int cse;
    int lc;
    int le;
};

// A fifth byte of 00 with more bytes after it announces two-byte lengths; alone at the end it is a
// short Le. The parser stores the meaning of Le, not its encoding, so 00 becomes 256 and 00 00
// becomes 65536. Lengths must add up exactly: after Lc 02 and its two bytes, a short command has
// room for one Le byte, so two are refused.
const ParseCase kParse[] = {
    {"00 A4 00 00", 0, 1, 0, 0},
    {"00 A4 00 00 02 3F 00", 0, 3, 2, 0},
    {"00 A4 00 00 02 3F 00 00", 0, 4, 2, 256},
    {"00 A4 00 00 02 3F 00 10", 0, 4, 2, 16},
    {"00 CA 01 06 00", 0, 2, 0, 256},
    {"00 CA 01 06 08", 0, 2, 0, 8},
    {"00 CA 01 06 00 00 00", 0, 0x12, 0, 65536},
    {"00 CA 01 06 00 01 00", 0, 0x12, 0, 256},
    {"80 02 00 00 00 00 02 AA BB", 0, 0x13, 2, 0},
    {"80 02 00 00 00 00 02 AA BB 00 00", 0, 0x14, 2, 65536},
    {"80 02 00 00 00 00 02 AA BB 01 00", 0, 0x14, 2, 256},
    {"00 A4 00", APDU_ERR_PARSE, 0, 0, 0},
    {"00 A4 00 00 03 3F 00", APDU_ERR_PARSE, 0, 0, 0},
    {"00 A4 00 00 02 3F 00 00 00", APDU_ERR_PARSE, 0, 0, 0},
    {"80 02 00 00 00 00 03 AA BB", APDU_ERR_PARSE, 0, 0, 0},
    {"80 02 00 00 00 00 02 AA BB 00", APDU_ERR_PARSE, 0, 0, 0},
    {"80 02 00 00 00 00 02 AA BB 00 00 00", APDU_ERR_PARSE, 0, 0, 0},
};

TEST(ApduParse, Table)
{
    for (const ParseCase& t : kParse) {
        SCOPED_TRACE(t.bytes);
        Bytes b = hex(t.bytes);
        // A new object for each row keeps fields from an earlier parse from satisfying the checks.
        apdu a;
        int rc = a.bytes2apdu(b.data(), (int)b.size());
        ASSERT_EQ(rc, t.rc);
        if (rc)
            continue;
        EXPECT_EQ(a.m_case, t.cse);
        EXPECT_EQ(a.m_lc, t.lc);
        EXPECT_EQ(a.m_le, t.le);
        EXPECT_EQ(a.m_cla, b[0]);
        EXPECT_EQ(a.m_ins, b[1]);
    }
    apdu a;
    EXPECT_EQ(a.bytes2apdu(nullptr, 4), APDU_ERR_CHECK);
}

TEST(ApduParse, RoundTripThroughEncoder)
{
    for (int cse : {1, 2, 3, 4, 0x12, 0x13, 0x14}) {
        SCOPED_TRACE(cse);
        apdu a(cse, 0x00, 0xB0, 1, 2, "RoundTrip");
        Bytes data = seq(300);
        // Extended cases get 300 bytes, which a one-byte Lc could not express, short ones get 200,
        // and cases 1 and 2 get none.
        int lc = (cse & 0x0F) >= 3 ? ((cse & 0x10) ? 300 : 200) : 0;
        if (lc)
            a.set_lc_data(data.data(), lc);
        if ((cse & 0x0F) == 2 || (cse & 0x0F) == 4)
            a.set_le(17);
        // The longest command here is case 0x14 with 4 + 3 + 300 + 2 = 309 bytes.
        unsigned char out[400];
        int length = sizeof out;
        ASSERT_EQ(a.serialize(out, &length), 0);
        apdu b;
        ASSERT_EQ(b.bytes2apdu(out, length), 0);
        EXPECT_EQ(b.m_case, cse);
        EXPECT_EQ(b.m_lc, lc);
        EXPECT_EQ(b.m_le, a.m_le);
        if (lc) {
            EXPECT_EQ(Bytes(b.m_data, b.m_data + lc), Bytes(data.begin(), data.begin() + lc));
        }
    }
}

TEST(ApduMisc, HelpersAndOctets)
{
    apdu a(APDU_CASE_2_AUTO, 0x80, 0x03, 0, 0, "GetChipID");
    EXPECT_EQ(a.is_sm(), 0);
    EXPECT_EQ(a.get_ins(), 0x03);
    EXPECT_STREQ(a.m_name, "GetChipID");
    // Sets bit 0x10 of CLA, the chaining bit, turning 0x80 into 0x90; set_last_ins clears it
    // again.
    EXPECT_EQ(a.set_not_last_ins(), 0x90);
    EXPECT_EQ(a.set_last_ins(), 0x80);
    a.m_cla = 0x84;
    EXPECT_EQ(a.is_sm(), 1);
    a.set_le(300);
    // An Le of 300 does not fit one byte, so automatic case 2 resolves to extended case 2.
    EXPECT_EQ(a.detect_cse(), 0x12);
    unsigned char out[16];
    int length = sizeof out;
    // get_octets does not resolve the automatic case.
    EXPECT_EQ(a.get_octets(out, &length), APDU_ERR_ENCODING);
    EXPECT_EQ(a.get_octets(nullptr, &length), APDU_ERR_CHECK);
    a.change_case(2);
    a.set_le(8);
    EXPECT_EQ(a.get_length(), 5);
    length = 4;
    EXPECT_EQ(a.get_octets(out, &length), APDU_ERR_CAPACITY);
    length = sizeof out;
    ASSERT_EQ(a.get_octets(out, &length), 0);
    EXPECT_EQ(Bytes(out, out + length), hex("84 03 00 00 08"));
    // A case with data but none attached is refused rather than read.
    a.change_case(3);
    a.m_lc = 5;
    length = sizeof out;
    EXPECT_EQ(a.get_octets(out, &length), APDU_ERR_CHECK);
    // Makes the length agree with the missing data again before the object is cloned.
    a.m_lc = 0;

    // The caller owns the clone and deletes it. Its Le is 0 although set_le(8) ran earlier, before
    // the change to case 3.
    apdu* c = a.clone();
    EXPECT_EQ(c->m_case, 3);
    EXPECT_EQ(c->m_cla, 0x84);
    EXPECT_STREQ(c->m_name, "GetChipID");
    EXPECT_EQ(c->m_le, 0);
    delete c;

    std::string longname(100, 'x');
    apdu named(1, 0, 0, 0, 0, longname.c_str());
    // A name is cut to 63 characters, not refused.
    EXPECT_EQ(std::string(named.m_name), longname.substr(0, 63));
}

// The output is the text without its NUL, then the two byte fields in order, with no lengths or
// separators between them. A null text adds nothing.
TEST(OtherInfo, Serialize)
{
    unsigned char zeros[32] = {0};
    struOtherInfo info = {nullptr, zeros, 32, zeros, 32};
    unsigned char out[600];
    int length = sizeof out;
    ASSERT_EQ(apdu_mgr_base::OtherInfoSerialize(&info, out, &length), 0);
    EXPECT_EQ(length, 64);
    EXPECT_EQ(Bytes(out, out + 64), Bytes(64, 0));

    unsigned char u[3] = {1, 2, 3}, v[2] = {4, 5};
    struOtherInfo text = {"AB", u, 3, v, 2};
    length = sizeof out;
    ASSERT_EQ(apdu_mgr_base::OtherInfoSerialize(&text, out, &length), 0);
    EXPECT_EQ(Bytes(out, out + length), hex("41 42 01 02 03 04 05"));
    length = 6;
    // Seven bytes are needed and six offered: the call returns 2 and leaves the length alone.
    EXPECT_EQ(apdu_mgr_base::OtherInfoSerialize(&text, out, &length), 2);
    EXPECT_EQ(length, 6);

    // A negative length counts as an empty field, so the total here is 0.
    struOtherInfo negative = {nullptr, u, -3, v, 0};
    length = sizeof out;
    ASSERT_EQ(apdu_mgr_base::OtherInfoSerialize(&negative, out, &length), 0);
    EXPECT_EQ(length, 0);

    // The total is limited to 512 bytes whatever the buffer holds: 300 + 213 = 513 returns 1 even
    // with 600 bytes available, while 300 + 212 passes.
    Bytes big(513, 7);
    struOtherInfo over = {nullptr, big.data(), 300, big.data(), 213};
    length = sizeof out;
    EXPECT_EQ(apdu_mgr_base::OtherInfoSerialize(&over, out, &length), 1);
    struOtherInfo exact = {nullptr, big.data(), 300, big.data(), 212};
    length = sizeof out;
    EXPECT_EQ(apdu_mgr_base::OtherInfoSerialize(&exact, out, &length), 0);
    EXPECT_EQ(length, 512);
}

// With the switch on, GetCLA sets bit 0x04, the secure messaging mark: 0x80 becomes 0x84. The
// constructor argument and EnableSMChannel have the same effect.
TEST(ApduMgrBase, ClaSwitch)
{
    EXPECT_EQ(apdu_mgr_base().GetCLA(0x80), 0x80);
    EXPECT_EQ(apdu_mgr_base(1).GetCLA(0x80), 0x84);
    EXPECT_EQ(apdu_mgr_base(1).GetCLA(0x00), 0x04);
    apdu_mgr_base b;
    b.EnableSMChannel(1);
    EXPECT_EQ(b.GetCLA(0x00), 0x04);
}

}  // namespace
