// Unit tests of the virtual token's engine: APDU parsing, dispatch, state
// file, power semantics, faults and the control protocol.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "card.h"
#include "control.h"
#include "faults.h"

using namespace vtoken;

namespace {

// A bad literal is reported through EXPECT_TRUE, which marks the test failed but lets it run on,
// so the caller still gets whatever from_hex left in b.
Bytes hex(const std::string& s)
{
    Bytes b;
    EXPECT_TRUE(from_hex(s, b)) << s;
    return b;
}

std::string sw_of(const Bytes& reply)
{
    // Without this guard a reply of zero or one byte would make the pointer below start before the
    // buffer. The word "short" equals no status word, so the comparison in the calling test fails
    // with a readable value.
    if (reply.size() < 2)
        return "short";
    return to_hex(reply.data() + reply.size() - 2, 2);
}

}  // namespace

// ---- parser ----

struct ParseCase {
    const char* apdu;
    // The low digit is the ISO 7816 command case, 1 to 4. A high digit of 1 marks the extended
    // length form, so 0x13 is case 3 with a three-byte Lc.
    int case_no;
    size_t nc;
    bool has_le;
    // The decoded length, not the raw Le byte: a short Le of 00 means 256 and an extended Le of
    // 0000 means 65536. It is 0 when has_le is false.
    size_t ne;
};

TEST(VtokenParse, WellFormedCases)
{
    // 00B0000000 and 00B00000000100 both ask for 256 bytes, the first with one Le byte of 00, the
    // second with a leading 00 and then 0100. Command must therefore remember which form it came
    // in, or the re-encoding check below could not restore both.
    const ParseCase cases[] = {
        {"00A40000", 1, 0, false, 0},
        {"00B0000000", 2, 0, true, 256},
        {"00B0000008", 2, 0, true, 8},
        {"00A40000023F00", 3, 2, false, 0},
        {"00A40000023F0000", 4, 2, true, 256},
        {"00A40000023F0010", 4, 2, true, 16},
        {"00B00000000000", 0x12, 0, true, 65536},
        {"00B00000000100", 0x12, 0, true, 256},
        {"00D60000000003AABBCC", 0x13, 3, false, 0},
        {"00D60000000003AABBCC0000", 0x14, 3, true, 65536},
        {"00D60000000003AABBCC0102", 0x14, 3, true, 0x102},
    };
    for (const auto& c : cases) {
        Bytes b = hex(c.apdu);
        Command cmd;
        // ASSERT leaves the whole test at the first row that does not parse, since the fields of
        // cmd would mean nothing after a failure.
        ASSERT_EQ(parse_command(b.data(), b.size(), cmd), ParseResult::kOk) << c.apdu;
        EXPECT_EQ(cmd.case_no, c.case_no) << c.apdu;
        EXPECT_EQ(cmd.data.size(), c.nc) << c.apdu;
        EXPECT_EQ(cmd.has_le, c.has_le) << c.apdu;
        EXPECT_EQ(cmd.ne, c.ne) << c.apdu;
        EXPECT_EQ(cmd.extended, c.case_no > 0x10) << c.apdu;
        EXPECT_EQ(encode_command(cmd), b) << c.apdu;  // secure messaging re-encodes the header
    }
}

TEST(VtokenParse, ExtendedDataOf300Bytes)
{
    // The fifth byte 00 announces extended lengths and 012C is 300, more than the 255 bytes a
    // one-byte Lc can state. No Le follows, hence case 0x13.
    Bytes b = hex("80D6000000012C");
    b.resize(b.size() + 300, 0x5A);
    Command cmd;
    ASSERT_EQ(parse_command(b.data(), b.size(), cmd), ParseResult::kOk);
    EXPECT_EQ(cmd.case_no, 0x13);
    EXPECT_EQ(cmd.data, Bytes(300, 0x5A));
    EXPECT_EQ(encode_command(cmd), b);
}

TEST(VtokenParse, MalformedLengths)
{
    const char* bad[] = {
        "",                            // nothing
        "00A400",                      // 3 bytes
        "00A4000003AABB",              // Lc 3, 2 data bytes
        "00A4000002AABB0000",          // two bytes after short data
        "00A400000000",                // short Lc 00 followed by a byte
        "00D60000000000AA",            // extended Lc 0 with data
        "00D60000000003AABB",          // extended data short by one
        "00D60000000003AABBCC00",      // incomplete extended Le
        "00D60000000003AABBCC000000",  // bytes left over
    };
    for (const char* h : bad) {
        Bytes b = hex(h);
        Command cmd;
        // Any result but kOk is accepted, so the parser may tell kinds of length error apart. What
        // the terminal sees is fixed by the next check: each of them ends as 6700.
        EXPECT_NE(parse_command(b.data(), b.size(), cmd), ParseResult::kOk) << h;
        // A fresh card for each input, so that no earlier command can influence the answer.
        Card card;
        EXPECT_EQ(sw_of(card.transmit(b)), "6700") << h;
    }
}

// ---- dispatch ----

TEST(VtokenDispatch, ClassesAndInstructions)
{
    struct {
        const char* apdu;
        const char* sw;
    } cases[] = {
        {"00A40000023F00", "9000"},    // SELECT MF
        {"00A4000002500000", "6A82"},  // no such file
        {"00A40400023F00", "6A82"},    // no folder of that name
        {"00A4000000", "6700"},        // SELECT without a file id
        {"00FF0000", "6D00"},         {"80FF0000", "6D00"},
        {"F0FF0000", "6D00"},         {"10A40000023F00", "6E00"},  // chaining bit: not a class this card knows
        {"01A40000023F00", "6E00"},   {"A0A40000023F00", "6E00"},
        {"FFA40000", "6E00"},         {"84A4000000", "6882"},  // wrapped, but no secure messaging installed
    };
    // One card serves all rows in order, so a selection made by one row is still in force for the
    // next. Rows that depend on the current folder need care when they are moved.
    Card card;
    for (auto& c : cases)
        EXPECT_EQ(sw_of(card.transmit(hex(c.apdu))), c.sw) << c.apdu;
}

TEST(VtokenDispatch, RegisteredHandlersAndErrors)
{
    Card card;
    card.registry().add(0x80, 0x50, "ECHO", [](Card&, const Command& c) { return Response(c.data, sw::kOk); });
    card.registry().add(0x80, 0x51, "THROWS_SW", [](Card&, const Command&) -> Response { throw CardError{0x6985}; });
    card.registry().add(0x80, 0x52, "THROWS",
                        [](Card&, const Command&) -> Response { throw std::runtime_error("boom"); });
    // Without an Le the length check does not apply: the three bytes come back although the
    // command announced no expected length.
    EXPECT_EQ(card.transmit(hex("8050000003010203")), hex("0102039000"));    // case 3 echo
    EXPECT_EQ(card.transmit(hex("805000000301020300")), hex("0102039000"));  // Le 256
    // Le is 2 but the handler returns 3 bytes. The dispatcher withholds the data and answers 6Cxx,
    // with the real length, 03, in the low byte.
    EXPECT_EQ(card.transmit(hex("805000000301020302")), hex("6C03"));        // more than Le
    // A thrown CardError carries its own status word to the reply, while the std::runtime_error of
    // the next check becomes the general 6F00. Neither may escape from transmit.
    EXPECT_EQ(sw_of(card.transmit(hex("80510000"))), "6985");
    EXPECT_EQ(sw_of(card.transmit(hex("80520000"))), "6F00");
    // The same INS in another class is not registered.
    EXPECT_EQ(sw_of(card.transmit(hex("00500000"))), "6D00");
    // A later registration replaces the earlier one.
    card.registry().add(0x80, 0x50, "ECHO2", [](Card&, const Command&) { return Response(0x6A80); });
    // The input is the one echoed above, so 6A80 can only come from the second handler registered
    // for class 80, INS 50.
    EXPECT_EQ(sw_of(card.transmit(hex("8050000003010203"))), "6A80");
}

namespace {
// Test double: a "wrapped" command carries its data XORed with 0x55; replies
// are XORed back and get a trailing marker byte.
class XorMessaging : public SecureMessaging {
public:
    // On refusal the method sets status and returns false; the dispatcher then sends that status
    // and runs no handler.
    bool unwrap(Card&, const Command& w, Command& plain, uint16_t& status) override
    {
        if (w.data.empty()) {
            status = 0x6987;
            return false;
        }
        // The copy keeps the header and lengths of the wrapped command. The class must then be
        // reduced, here from 84 to 80, because handlers are registered under the base class.
        plain = w;
        plain.cla = w.base_cla();
        for (auto& b : plain.data)
            b ^= 0x55;
        return true;
    }
    void wrap(Card&, const Command& plain, Response& r) override
    {
        // The dispatcher has to pass a command still flagged as secure, even though its class byte
        // has been reduced by unwrap.
        EXPECT_TRUE(plain.secure);
        for (auto& b : r.data)
            b ^= 0x55;
        // Added after the XOR loop so that it appears as EE in the reply; added before it, it
        // would come out as BB.
        r.data.push_back(0xEE);
    }
};
}  // namespace

TEST(VtokenDispatch, SecureMessagingHook)
{
    Card card;
    bool saw_secure = false;
    card.registry().add(0x80, 0x50, "ECHO", [&](Card&, const Command& c) {
        saw_secure = c.secure;
        return Response(c.data, sw::kOk);
    });
    card.registry().set_secure_messaging(std::make_shared<XorMessaging>());
    // 54 AB XOR 55 gives 01 FE, which the handler echoes. wrap turns it back into 54 AB and
    // appends EE, and the status word follows untouched. The final 00 of the command is Le 256, so
    // the longer reply fits.
    EXPECT_EQ(card.transmit(hex("845000000254AB00")), hex("54ABEE9000"));  // plain data 01 FE
    EXPECT_TRUE(saw_secure);
    // No data field makes unwrap refuse, and its own status, 6987, reaches the terminal.
    EXPECT_EQ(sw_of(card.transmit(hex("84500000"))), "6987");
    // A plain command bypasses both hooks although messaging is installed: the data is not XORed
    // and no EE is added.
    EXPECT_EQ(card.transmit(hex("80500000020102")), hex("01029000"));  // plain still works
    EXPECT_FALSE(saw_secure);
}

TEST(VtokenDispatch, AtrOffersT1)
{
    const Bytes& atr = Card::default_atr();
    // Stops the test before the fixed indexes below could run past a short ATR.
    ASSERT_GE(atr.size(), 4u);
    EXPECT_EQ(atr[0], 0x3B);
    // Index 2 is TD1 only while T0 announces no TA1, TB1 or TC1; adding one of those to the ATR
    // would shift this byte.
    EXPECT_EQ(atr[2] & 0x0F, 1) << "TD1 must offer T=1 first";
    uint8_t x = 0;
    // TCK is chosen so that the XOR of everything from T0 through TCK is zero. TS, at index 0, is
    // not part of the sum.
    for (size_t i = 1; i < atr.size(); ++i)
        x ^= atr[i];
    EXPECT_EQ(x, 0) << "TCK";
    // The low half of T0 counts the historical bytes. The 7 others are TS, T0, four interface
    // bytes and TCK, so a change to the interface bytes must change this number too.
    EXPECT_EQ(size_t(atr[1] & 0x0F), atr.size() - 7) << "historical byte count";
}

// ---- power and session ----

TEST(VtokenPower, ResetClearsSecurityStateKeepsCardState)
{
    CardState s = CardState::factory();
    FileNode df;
    df.fid = 0x5000;
    // The folder is added before the card is built from s, so it is part of the state the card
    // starts with.
    s.mf.children.push_back(df);
    Card card(s);
    card.power_on();
    EXPECT_EQ(sw_of(card.transmit(hex("00A4000002500000"))), "9000");
    card.session().verified_pins.insert(2);
    card.session().ext<int>("counter") = 7;
    card.state().config["label"] = hex("4142");
    // Proves that SELECT really moved into 5000, giving the path 3F00, 5000. Otherwise the check
    // for the bare MF after the reset could pass without the reset doing anything.
    ASSERT_EQ(card.session().current_df.size(), 2u);
    card.reset();
    EXPECT_TRUE(card.session().verified_pins.empty());
    EXPECT_FALSE(card.session().has_ext("counter"));
    EXPECT_EQ(card.session().current_df, std::vector<uint16_t>{0x3F00});
    // config and the file tree belong to the card's lasting state, so they outlive the reset that
    // empties the session.
    EXPECT_EQ(card.state().config["label"], hex("4142"));
    EXPECT_NE(card.state().mf.child(0x5000), nullptr);
    card.power_off();
    EXPECT_FALSE(card.powered());
}

// ---- state file ----

namespace {
// Builds a state that uses each kind of entry in the file format with awkward values: empty, long,
// binary and repeated ones. The truncation test cuts up the same text, so an entry added here is
// covered there as well.
CardState rich_state()
{
    CardState s = CardState::factory();
    s.mf.name = hex("A000000001");
    s.mf.props["ac.create"] = hex("11");
    s.config["vidpid"] = hex("1234ABCD");
    // An entry with an empty value has to come back as present and empty, not vanish.
    s.config["empty"] = {};
    Pin p;
    // The value contains a zero byte, a line feed, a carriage return and a blank.
    p.value = hex("00FF0A0D20");  // bytes that would break a naive text form
    p.max_tries = 10;
    p.tries_left = 3;
    p.props["state"] = hex("01");
    s.pins[2] = p;
    s.pins[1] = Pin{hex("31323334"), 15, 15, {}};
    Key k;
    k.type = 0x40001011;
    k.value = Bytes(600, 0x7E);
    k.props["usage"] = hex("0003");
    s.keys[3] = k;
    FileNode df;
    // The type keeps its default, which acts as a folder: the parser accepts the children placed
    // below it, while it refuses children of an EF.
    df.fid = 0x5000;
    df.name = hex("0102030405060708090A0B0C0D0E0F10");
    FileNode ef;
    ef.fid = 0x5001;
    ef.type = 0x01;
    ef.body = Bytes(2500, 0);
    // The product is cut to one byte. As 7 is odd, the pattern passes through all 256 values
    // before it repeats, so lost or shifted bytes show up in the comparison.
    for (size_t i = 0; i < ef.body.size(); ++i)
        ef.body[i] = uint8_t(i * 7);
    ef.props["ac.read"] = hex("FF");
    FileNode rec;
    rec.fid = 0x5002;
    rec.type = 0x02;
    // The empty record in the middle must keep its place, or BBCC would move from third to second.
    rec.records = {hex("AA"), {}, hex("BBCC")};
    FileNode inner;
    inner.fid = 0x6000;
    FileNode deep;
    deep.fid = 0x5001;  // same id as a file elsewhere in the tree
    deep.type = 0x01;
    inner.children.push_back(deep);
    // The braces copy the nodes, so each must be complete, inner with its child included, before
    // this line. Later changes to ef, rec or inner would not reach the tree.
    df.children = {ef, rec, inner};
    s.mf.children.push_back(df);
    // The values are matched to the members by position, so reordering the fields of FileNode
    // would change what this line builds.
    s.mf.children.push_back(FileNode{0x2F00, 0x01, {}, {}, hex("61"), {}, {}});
    return s;
}
}  // namespace

TEST(VtokenState, TextRoundTrip)
{
    CardState s = rich_state();
    std::string text = serialize_state(s);
    CardState back;
    std::string err;
    ASSERT_TRUE(parse_state(text, back, err)) << err;
    EXPECT_TRUE(back == s);
    // Writing the parsed state again must give identical text, so the order of entries has to be
    // deterministic.
    EXPECT_EQ(serialize_state(back), text);
    // Checks the comparison itself: changing one counter from 3 to 2 must make the states unequal,
    // or the equality above would prove nothing.
    back.pins[2].tries_left = 2;
    EXPECT_FALSE(back == s);
}

TEST(VtokenState, FileSaveLoadIsAtomicAndPrivate)
{
    // mkdtemp writes the generated name over the X characters, so this must be a writable array,
    // not a pointer to a literal.
    char tmpl[] = "/tmp/vtoken-state-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string path = std::string(tmpl) + "/card.state";
    // The destructor also runs when a failed ASSERT returns early, so the directory is removed on
    // every normal way out of the test.
    struct Cleanup {
        std::string dir;
        ~Cleanup() { (void)system(("rm -rf '" + dir + "'").c_str()); }
    } cleanup{tmpl};
    CardState s = rich_state(), back;
    std::string err;
    bool missing = false;
    // load_state_file returns false both for an absent and for a damaged file; only the missing
    // flag tells them apart. It is true here and false for the damaged file at the end of the
    // test.
    EXPECT_FALSE(load_state_file(path, back, err, &missing));
    EXPECT_TRUE(missing);
    ASSERT_TRUE(save_state_file(path, s, err)) << err;
    ASSERT_TRUE(load_state_file(path, back, err, &missing)) << err;
    EXPECT_TRUE(back == s);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds. Only the owner may read or write,
    // as the file contains PIN and key values.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No temporary file is left behind.
    std::string listing;
    // With -A names starting with a dot are listed too, but not the entries . and .., so a hidden
    // temporary file would show up.
    FILE* ls = popen(("ls -A " + std::string(tmpl)).c_str(), "r");
    char buf[256];
    while (fgets(buf, sizeof buf, ls))
        listing += buf;
    pclose(ls);
    EXPECT_EQ(listing, "card.state\n");
    // A damaged file is refused and left as it is.
    {
        // Truncating replaces the good content with a header and an MF line but no closing end
        // line, which the parser demands.
        std::ofstream f(path, std::ios::trunc);
        f << "vtoken-state 1\nfile 3F00 56 - -\n";
    }
    EXPECT_FALSE(load_state_file(path, back, err, &missing));
    EXPECT_FALSE(missing);
}

TEST(VtokenState, EveryTruncationIsRefused)
{
    std::string text = serialize_state(rich_state());
    CardState out;
    std::string err;
    // Tries each prefix while n is below 400, then only every 97th, since file bodies make up
    // thousands of hex digits. The full text is excluded by the bound; all shorter ones lack the
    // complete end line.
    for (size_t n = 0; n < text.size(); n += (n < 400 ? 1 : 97)) {
        EXPECT_FALSE(parse_state(text.substr(0, n), out, err)) << "prefix " << n;
    }
}

TEST(VtokenState, MalformedFilesAreRefused)
{
    const std::string head = "vtoken-state 1\n";
    const std::string mf = "file 3F00 56 - -\n";
    const char* bodies[] = {
        "",                              // no MF, no end
        "end\n",                         // no MF
        "file 3F00 56 - -\nend\nend\n",  // data after end
        "file 3F00 1 - -\nend\n",        // MF that is not a folder
        "file 3F01 56 - -\nend\n",       // wrong MF id
        "file 3F00/5000 56 - -\nend\n",  // child before MF
    };
    CardState out;
    std::string err;
    // The word and the version number are both checked: the rest of these two texts is valid, so
    // the first line alone causes the refusal.
    EXPECT_FALSE(parse_state("vtoken-state 2\n" + mf + "end\n", out, err));
    EXPECT_FALSE(parse_state("something 1\n" + mf + "end\n", out, err));
    for (const char* b : bodies)
        EXPECT_FALSE(parse_state(head + b, out, err)) << b;
    // Each entry is placed between a valid MF line and the end line, so it is the only thing
    // wrong. The last check of the test shows that the same frame without an entry parses.
    const char* lines[] = {
        "file 3F00/5000/6000 56 - -\n",                       // parent missing
        "file 3F00/5000 56 - -\nfile 3F00/5000 56 - -\n",     // duplicate
        "file 3F00/5001 1 - -\nfile 3F00/5001/0001 1 - -\n",  // child of an EF
        "file 3F00/5000 56 - ABC\n",                          // odd hex
        "file 3F00/5000 56 - XY\n",                           // bad hex
        "file 3F00/5000 256 - -\n",                           // type out of range
        "file 3F00/500 56 - -\n",                             // short fid
        "file 3F00//5000 56 - -\n",
        "file.prop 3F00/7000 ac 11\n",  // owner missing
        "file.prop 3F00 a$c 11\n",      // bad name
        "file.record 3F00/7000 11\n",
        "pin 2 10 3 -\npin 2 10 3 -\n",  // duplicate pin
        "pin 2 10 300 -\n",              // tries out of range
        "pin 99999999999 10 3 -\n",
        "pin.prop 2 x 11\n",  // owner missing
        "key 1 5\n",          // missing field
        "key.prop 1 x 11\n",
        "config a 11\nconfig a 12\n",
        "config  a 11\n",  // double blank
        "config a 11 \n",  // trailing blank
        "mystery 1\n",
        "\n",
    };
    for (const char* l : lines)
        EXPECT_FALSE(parse_state(head + mf + l + "end\n", out, err)) << l;
    EXPECT_FALSE(parse_state(head + mf + "end", out, err));  // no final line end
    EXPECT_TRUE(parse_state(head + mf + "end\n", out, err)) << err;
}

// ---- faults ----

TEST(VtokenFaults, ArmingSyntax)
{
    // Optional parts have a fixed order, "on" and then "after". The prefix after "on" needs whole
    // bytes: three are accepted, nine are refused.
    struct {
        const char* words;
        bool ok;
    } cases[] = {
        {"sw 6A82", true},
        {"sw 6A8", false},
        {"sw 6A82X", false},
        {"sw", false},
        {"reply 01", true},
        {"reply -", true},
        {"reply 0", false},
        {"drop", true},
        {"drop after 2", true},
        {"drop after", false},
        {"drop after x", false},
        {"delay 10", true},
        {"delay -1", false},
        {"corrupt mac", true},
        {"corrupt last", true},
        {"corrupt sw", false},
        {"clear", true},
        {"explode", false},
        {"sw 9000 later", false},
        {"", false},
        {"sw 6A80 on 801101", true},
        {"sw 6A80 on 801101 after 1", true},
        {"sw 6A80 on", false},
        {"sw 6A80 on 8", false},
        {"sw 6A80 on 001122334455667788", false},
        {"sw 6A80 after 1 on 80", false},
    };
    for (auto& c : cases) {
        // A new object for each row keeps faults armed by earlier rows out of the result.
        Faults f;
        std::istringstream in(c.words);
        std::vector<std::string> w;
        std::string s;
        // Extraction splits at blanks, so the empty row yields an empty word list, which arm must
        // refuse rather than index.
        while (in >> s)
            w.push_back(s);
        std::string err;
        EXPECT_EQ(f.arm(w, err), c.ok) << c.words;
    }
}

TEST(VtokenFaults, OneShotWithCountdown)
{
    Faults f;
    std::string err;
    // "after 1" lets one command pass and strikes at the second. The corruption armed next has no
    // countdown and is due at once, so the later one fires first.
    ASSERT_TRUE(f.arm({"sw", "6982", "after", "1"}, err));
    ASSERT_TRUE(f.arm({"corrupt", "mac"}, err));
    Faults::Plan p1 = f.next();  // first command: only the MAC corruption
    EXPECT_FALSE(p1.skip_card);
    EXPECT_TRUE(p1.corrupt_mac);
    Bytes reply = hex("AABBCC9000");
    Faults::apply(p1, reply);
    // Only the last byte before the status word changes, CC to CD; 9000 stays intact.
    EXPECT_EQ(reply, hex("AABBCD9000"));
    Faults::Plan p2 = f.next();  // second: the status word
    EXPECT_TRUE(p2.skip_card);
    reply = hex("AABBCC9000");
    Faults::apply(p2, reply);
    // The armed status replaces the entire reply, data included.
    EXPECT_EQ(reply, hex("6982"));
    Faults::Plan p3 = f.next();  // then nothing
    EXPECT_FALSE(p3.skip_card || p3.corrupt_mac || p3.drop || p3.delay_ms);
    Bytes sw_only = hex("9000");
    Faults::Plan corrupt_last;
    corrupt_last.corrupt_last = true;
    Faults::apply(corrupt_last, sw_only);
    // corrupt_last alters the very last byte of the reply, which is part of the status word: 9000
    // becomes 9001.
    EXPECT_EQ(sw_only, hex("9001"));
    Faults::Plan corrupt_mac;
    corrupt_mac.corrupt_mac = true;
    sw_only = hex("9000");
    Faults::apply(corrupt_mac, sw_only);  // nothing before SW: unchanged
    EXPECT_EQ(sw_only, hex("9000"));
}

TEST(VtokenFaults, OnlyMatchingCommandsCountAndTrigger)
{
    Faults f;
    std::string err;
    // The second key agreement, plain or wrapped, whatever comes between.
    ASSERT_TRUE(f.arm({"sw", "6A80", "on", "801101", "after", "1"}, err));
    Bytes gen = hex("8011000005"), agree = hex("8011010098"), agree_sm = hex("8411010098"), other = hex("00A40000");
    // Uses up the countdown of 1. The three calls after it must leave the count alone, and the
    // wrapped agreement then triggers the fault.
    EXPECT_FALSE(f.next(agree).skip_card);  // first agreement passes (counted)
    EXPECT_FALSE(f.next(gen).skip_card);    // not matching: neither counted nor hit
    EXPECT_FALSE(f.next(other).skip_card);
    EXPECT_FALSE(f.next(hex("80")).skip_card);  // shorter than the prefix
    // 84 11 01 matches the prefix 80 11 01 because the secure messaging bit, 04, is ignored in the
    // class byte.
    Faults::Plan hit = f.next(agree_sm);
    EXPECT_TRUE(hit.skip_card);
    EXPECT_EQ(hit.reply, hex("6A80"));
    // A fault is removed once it has struck, so the next matching command would pass.
    EXPECT_EQ(f.pending(), 0u);
    EXPECT_TRUE(Faults::matches(hex("80"), hex("84")));
    EXPECT_TRUE(Faults::matches(hex("8002"), hex("8402")));
    // The tolerance covers the class byte only; the bytes after it must be equal.
    EXPECT_FALSE(Faults::matches(hex("0011"), hex("0012")));
}

TEST(VtokenChannel, ACardWithoutTheChannelDoesNotKnowTheCommands)
{
    Card card;
    card.power_on();
    Bytes gen = hex("80110000054000101100");
    Bytes r = card.transmit(gen);
    ASSERT_GE(r.size(), 2u);
    EXPECT_EQ(Bytes(r.end() - 2, r.end()), hex("9000"));
    // The setting is changed on a running card and takes effect with the next command: the bytes
    // that just gave 9000 now give 6D00, the answer for an unknown instruction.
    card.state().config["sm_channel"] = Bytes{0x00};
    EXPECT_EQ(card.transmit(gen), hex("6D00"));
    EXPECT_EQ(card.transmit(hex("8011010000")), hex("6D00"));
}

TEST(VtokenFaults, CaptureRecordsCommandsWhileOn)
{
    Faults f;
    f.next(hex("00A4000002"));  // before the capture
    f.capture_start();
    f.next(hex("80020000"));
    f.next(hex("8411010098"));
    // Stopping ends the recording but keeps what was recorded, so it can still be read until the
    // next start clears it.
    f.capture_stop();
    f.next(hex("00B00000"));
    // ASSERT guards the two index accesses that follow.
    ASSERT_EQ(f.captured().size(), 2u);
    EXPECT_EQ(f.captured()[0], hex("80020000"));
    EXPECT_EQ(f.captured()[1], hex("8411010098"));
    f.capture_start();  // a new capture starts empty
    EXPECT_TRUE(f.captured().empty());
}

// ---- control protocol ----

TEST(VtokenControl, Commands)
{
    Card card;
    Faults faults;
    bool inserted = true;
    int saves = 0;
    // The context works on the card and faults declared above, not on copies, so the test can
    // check the effect of each line on them directly. The two callbacks stand in for saving the
    // state and moving the card.
    ControlContext ctx{card, faults,
                       [&](std::string&) {
                           ++saves;
                           return true;
                       },
                       [&](bool in) { inserted = in; }, nullptr};
    card.registry().add_control("echo", [](Card&, const std::vector<std::string>& a) {
        return a.empty() ? std::string() : a[0];
    });
    EXPECT_EQ(handle_control_line(ctx, "ping"), "ok");
    EXPECT_EQ(handle_control_line(ctx, "fault sw 6A82"), "ok");
    EXPECT_EQ(faults.pending(), 1u);
    EXPECT_EQ(handle_control_line(ctx, "fault clear"), "ok");
    EXPECT_EQ(faults.pending(), 0u);
    EXPECT_EQ(handle_control_line(ctx, "security pin 2"), "ok");
    EXPECT_EQ(card.session().verified_pins.count(2), 1u);
    EXPECT_EQ(handle_control_line(ctx, "security clear"), "ok");
    EXPECT_TRUE(card.session().verified_pins.empty());
    EXPECT_EQ(handle_control_line(ctx, "config set label 4142"), "ok");
    EXPECT_EQ(handle_control_line(ctx, "config get label"), "ok 4142");
    EXPECT_EQ(handle_control_line(ctx, "wipe"), "ok");
    // rfind with position 0 is a test for "starts with": only the prefix is fixed and the message
    // text may change. After the wipe the label set above is gone.
    EXPECT_EQ(handle_control_line(ctx, "config get label").rfind("error", 0), 0u);
    EXPECT_EQ(handle_control_line(ctx, "save"), "ok");
    EXPECT_EQ(saves, 1);
    EXPECT_EQ(handle_control_line(ctx, "card-out"), "ok");
    EXPECT_FALSE(inserted);
    // The text returned by a registered control handler is sent after "ok "; the command name is
    // not among its arguments.
    EXPECT_EQ(handle_control_line(ctx, "echo hi"), "ok hi");
    EXPECT_EQ(handle_control_line(ctx, "status").rfind("ok powered=", 0), 0u);
    EXPECT_EQ(handle_control_line(ctx, "capture start"), "ok");
    faults.next(hex("80020000"));
    // An empty command is recorded as well. It counts towards the 2 below and is printed as "-",
    // so it cannot be mistaken for a reply without a value.
    faults.next(Bytes());
    EXPECT_EQ(handle_control_line(ctx, "capture stop"), "ok");
    EXPECT_EQ(handle_control_line(ctx, "capture count"), "ok 2");
    EXPECT_EQ(handle_control_line(ctx, "capture get 0"), "ok 80020000");
    EXPECT_EQ(handle_control_line(ctx, "capture get 1"), "ok -");
    EXPECT_EQ(handle_control_line(ctx, "capture get 2").rfind("error", 0), 0u);
    // Covers an empty line, an unknown word, missing arguments and malformed values. Each must
    // come back as an error line, not as an exception or an ok.
    for (const char* bad : {"", "nonsense", "security pin x", "fault", "config set bad$name 11", "config set a XYZ",
                            "capture", "capture get", "capture get x", "capture begin"})
        EXPECT_EQ(handle_control_line(ctx, bad).rfind("error", 0), 0u) << bad;
}
