// The simulated card's file system, data objects, hash and MAC engines and
// configuration commands, driven directly (no pcscd).
#include "card.h"
#include "card_state.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace vtoken;

// The command strings in this file use spaces to group fields, which from_hex accepts. Bad hex
// fails the test but does not stop it.
Bytes hx(const std::string& s)
{
    Bytes b;
    EXPECT_TRUE(from_hex(s, b)) << s;
    return b;
}

// A freshly powered-on card for each test, with commands handed straight to it. Tests also reach
// into card to set configuration values and verified PINs that would otherwise need commands of
// their own.
struct Sim {
    Card card;
    Sim() { card.power_on(); }
    // The whole reply in hex.
    std::string send(const std::string& apdu) { return to_hex(card.transmit(hx(apdu))); }
    // The last four hex digits are the two status bytes. A reply without even those gives "short",
    // which no expected status equals.
    std::string sw(const std::string& apdu)
    {
        std::string r = send(apdu);
        return r.size() < 4 ? "short" : r.substr(r.size() - 4);
    }
    // Everything before the status, which is not looked at. A refused command and a successful
    // empty reply both give an empty string, so use sw where the status matters.
    std::string data(const std::string& apdu)
    {
        std::string r = send(apdu);
        return r.size() < 4 ? "short" : r.substr(0, r.size() - 4);
    }
};

// Fills the name field of 16 bytes, 32 hex digits, with zeros on the right: "app" becomes 617070
// and 26 zeros. A longer name would be cut off.
std::string name16(const std::string& name)
{
    std::string h = to_hex(Bytes(name.begin(), name.end()));
    h.resize(32, '0');
    return h;
}

// The length byte is fixed at 0x15 = 21: one kind byte, two conditions, 16 name bytes and two id
// bytes. acs must therefore be exactly four hex digits.
std::string create_df(const std::string& name, const std::string& fid, const std::string& acs)
{
    return "8042000015 00" + acs + name16(name) + fid;
}

// Here the length is 0x1B = 27: kind, type, three conditions, a zero, 16 name bytes, two id bytes,
// another zero and a two-byte size. acs must be six hex digits and size four.
std::string create_ef(const std::string& name, const std::string& fid, const std::string& type, const std::string& acs,
                      const std::string& size)
{
    return "804200001B 01" + type + acs + "00" + name16(name) + fid + "00" + size;
}

TEST(SimFs, CreateSelectAndInformation)
{
    Sim s;
    // MF information: a folder without a name, id 3F00, both conditions FF.
    EXPECT_EQ(s.send("00A40000023F0000"), "00" + std::string(32, '0') + "3F00FFFF9000");
    EXPECT_EQ(s.sw(create_df("root", "2000", "FF11")), "9000");
    // The new folder is current: its files go into it.
    EXPECT_EQ(s.sw(create_ef("cardid", "2001", "00", "FF1000", "0020")), "9000");
    EXPECT_EQ(s.sw(create_ef("cardid", "2009", "00", "FF1000", "0020")), "6A89");  // name taken
    EXPECT_EQ(s.sw(create_ef("other", "2001", "00", "FF1000", "0020")), "6A89");   // id taken
    // A file may have no name at all; it is then reached by its id, as in the select further down.
    EXPECT_EQ(s.sw(create_ef("", "4100", "20", "FF1111", "0000")), "9000");
    // 0x40 is not a file type the card knows.
    EXPECT_EQ(s.sw(create_ef("bad", "4101", "40", "FF1111", "0000")), "6A80");

    EXPECT_EQ(s.data("00A4040106" + to_hex(Bytes{'c', 'a', 'r', 'd', 'i', 'd'}) + "00"),
              "01" + name16("cardid") + "2001" + "0000" + "0020" + "00" + "FF1000");
    // For type 20 the information has eight more bytes between the type and the conditions, so the
    // conditions are not at the same place in every reply.
    EXPECT_EQ(s.data("00A40200024100"
                     "00"),
              "01" + std::string(32, '0') +
                  "4100"
                  "0000"
                  "0000"
                  "20"
                  "00000000"
                  "0000"
                  "0000"
                  "FF1111"
                  "00");
    EXPECT_EQ(s.data("00A4030000"), "00" + std::string(32, '0') + "3F00FFFF");  // parent of root
    // By path from the MF (with or without 3F00), by name from anywhere, by child id.
    EXPECT_EQ(s.sw("00A40800043F00200000"), "9000");
    EXPECT_EQ(s.sw("00A408000420002001"
                   "00"),
              "9000");  // EF at the end of the path
    // The folder exists but has no entry 3001.
    EXPECT_EQ(s.sw("00A40800042000300100"), "6A82");
    // Back to the MF, so that the select by name has to find the folder from outside it.
    EXPECT_EQ(s.sw("00A40000023F0000"), "9000");
    EXPECT_EQ(s.data("00A4040004" + to_hex(Bytes{'r', 'o', 'o', 't'}) + "00").substr(0, 2), "00");
    EXPECT_EQ(s.sw("00A40300"
                   "00"),
              "9000");
    EXPECT_EQ(s.sw("00A4010002200000"), "9000");
    EXPECT_EQ(s.sw("00A4010002200100"), "6A82");  // an EF is not a child folder
    EXPECT_EQ(s.sw("00A4020002200100"), "9000");
    EXPECT_EQ(s.sw("00A40900022001"
                   "00"),
              "9000");
    // P1 = 05 is not one of the ways to select.
    EXPECT_EQ(s.sw("00A4050000"), "6A86");

    // GET DATA 0x0106 lists the EF ids of the current folder; 0x0107 the folder.
    EXPECT_EQ(s.data("00CA010600"), "20014100");
    // Bytes 2 and 3 hold the parent's id and the last two the folder's own.
    EXPECT_EQ(s.data("00CA010700"), "0002"
                                    "3F00"
                                    "2001"
                                    "2000");
}

TEST(SimFs, ReadWriteLimitsAndAccess)
{
    Sim s;
    ASSERT_EQ(s.sw(create_df("app", "4000", "FF11")), "9000");
    ASSERT_EQ(s.sw(create_ef("pub", "4001", "00", "FFFF00", "0008")), "9000");
    ASSERT_EQ(s.sw(create_ef("pri", "4002", "00", "111100", "0004")), "9000");
    // The binary commands take a name as a length byte followed by the characters, without
    // padding.
    const std::string pub = "03" + to_hex(Bytes{'p', 'u', 'b'});
    const std::string pri = "03" + to_hex(Bytes{'p', 'r', 'i'});
    // Write in place, read back; past the end is refused and changes nothing.
    EXPECT_EQ(s.sw("804540000A 00 0002" + pub + "AABBCC"), "9000");
    EXPECT_EQ(s.data("8044400006 0000" + pub + "08"), "0000AABBCC000000");
    // Offset 6 plus 3 bytes reaches 9 in a file of 8. The read from offset 6 below still finds
    // zeros, so not even the two bytes that would fit were written.
    EXPECT_EQ(s.sw("804540000A 01 0006" + pub + "AABBCC"), "6A84");
    EXPECT_EQ(s.sw("8045400008 00 0009" + pub + "AA"), "6B00");
    EXPECT_EQ(s.sw("8045400008 02 0000" + pub + "AA"), "6A80");  // unknown leading byte
    EXPECT_EQ(s.data("8044400006 0006" + pub + "08"), "0000");   // shorter than asked
    // An offset equal to the size is allowed and gives nothing; one byte further is refused with
    // 6B00.
    EXPECT_EQ(s.data("8044400006 0008" + pub + "08"), "");
    EXPECT_EQ(s.sw("8044400006 0009" + pub + "08"), "6B00");
    EXPECT_EQ(s.sw("8044400006 0000 03787878 08"), "6A82");
    // The current-EF form after selecting, the short-id form by the id's low bits.
    EXPECT_EQ(s.sw("00A4020002400100"), "9000");
    EXPECT_EQ(s.data("8044000002000004"), "0000AABB");
    EXPECT_EQ(s.data("8044800102000202"), "AABB");
    EXPECT_EQ(s.sw("8044800702000002"), "6A82");

    // Access conditions: 11 needs PIN 2 (or PIN 1), 10 only PIN 1.
    EXPECT_EQ(s.sw("8044400006 0000" + pri + "04"), "6982");
    EXPECT_EQ(s.sw("8045400008 00 0000" + pri + "01"), "6982");
    s.card.session().verified_pins.insert(2);
    EXPECT_EQ(s.data("8044400006 0000" + pri + "04"), "00000000");
    EXPECT_EQ(s.sw("8045400008 00 0000" + pri + "01"), "9000");
    // A reset drops the verified PINs and goes back to the MF but keeps the files, so the folder
    // must be selected again before pri can be found.
    s.card.reset();
    EXPECT_EQ(s.sw("00A4080004 3F004000 00"), "9000");
    EXPECT_EQ(s.sw("8044400006 0000" + pri + "04"), "6982");
    s.card.session().verified_pins.insert(1);
    EXPECT_EQ(s.sw("8044400006 0000" + pri + "04"), "9000");
    s.card.reset();
    // Created right after a reset, so this file goes into the MF.
    ASSERT_EQ(s.sw(create_ef("so", "4003", "00", "1010FF", "0004")), "9000");
    s.card.session().verified_pins.insert(2);
    EXPECT_EQ(s.sw("8044400005 0000 02736F 04"), "6982");
    s.card.session().verified_pins.insert(1);
    EXPECT_EQ(s.sw("8044400005 0000 02736F 04"), "9000");
    s.card.reset();
    // Private-key file: 00 never reads.
    ASSERT_EQ(s.sw(create_ef("", "4200", "30", "001111", "0000")), "9000");
    s.card.session().verified_pins.insert(1);
    s.card.session().verified_pins.insert(2);
    // Reads the file just created, which is the current EF. Both PINs are verified, so only the
    // read condition 00 can be refusing.
    EXPECT_EQ(s.sw("8044000002000000"), "6982");
}

TEST(SimFs, DeleteAndSpace)
{
    Sim s;
    ASSERT_EQ(s.sw(create_df("app", "4000", "FF11")), "9000");
    ASSERT_EQ(s.sw(create_ef("a", "4001", "00", "FFFF00", "0010")), "9000");
    ASSERT_EQ(s.sw(create_ef("b", "4002", "00", "FF1100", "0010")), "9000");
    EXPECT_EQ(s.sw("8043030102 0162"), "6982");  // b: delete needs PIN 2
    // The last parameter byte says which kind is meant, and it must match even when the name
    // exists.
    EXPECT_EQ(s.sw("8043030002 0161"), "6A82");  // kind 0: a is not a folder
    EXPECT_EQ(s.sw("8043030102 0161"), "9000");
    EXPECT_EQ(s.sw("8043030102 0161"), "6A82");
    s.card.session().verified_pins.insert(2);
    // By id this time. With PIN 2 verified, the delete refused above goes through.
    EXPECT_EQ(s.sw("80430200024002"), "9000");
    EXPECT_EQ(s.data("00CA010600"), "");
    // Deleting the current folder returns to its parent; the MF stays.
    EXPECT_EQ(s.sw("80430000"), "9000");
    EXPECT_EQ(s.data("00CA010700"), "0001"
                                    "0000"
                                    "0000"
                                    "3F00");
    // The MF is current now and cannot be deleted.
    EXPECT_EQ(s.sw("80430000"), "6985");
    // Space: total from fs_max_space.
    s.card.state().config["fs_max_space"] = hx("00000100");
    EXPECT_EQ(s.sw(create_ef("big", "5001", "00", "FFFF00", "0101")), "6A84");
    EXPECT_EQ(s.sw(create_ef("fit", "5001", "00", "FFFF00", "0100")), "9000");
    EXPECT_EQ(s.data("00CA010300"), "00000100"
                                    "00000000"
                                    "0001");
}

TEST(SimFs, RecordsByEveryAddress)
{
    Sim s;
    // The low bits of 0105 give short id 5, used in the commands below.
    ASSERT_EQ(s.sw(create_ef("rec", "0105", "10", "FFFF00", "0010")), "9000");
    EXPECT_EQ(s.data("8046000003 010203 00"), "0001");
    EXPECT_EQ(s.data("80460000"), "0002");  // an empty record
    EXPECT_EQ(s.data("8046400005 03726563 AA 00"), "0003");
    EXPECT_EQ(s.data("8046800502 BBCC 00"), "0004");
    EXPECT_EQ(s.data("8047010002000100"), "0003");
    EXPECT_EQ(s.data("8047410006 0004 03726563 00"), "0002");
    EXPECT_EQ(s.data("8047000002000100"), "010203");
    // A name may also be sent padded to 16 bytes, but the padding has to be zero: the same command
    // ending in 01 is refused.
    EXPECT_EQ(s.data("8047400013 0003 03 72656300000000000000000000000000 00"), "AA");
    EXPECT_EQ(s.sw("8047400013 0003 03 72656300000000000000000000000001 00"), "6A80");
    EXPECT_EQ(s.data("8047800502000400"), "BBCC");
    EXPECT_EQ(s.sw("8047000002000500"), "6A83");
    EXPECT_EQ(s.sw("8048000004 0001 DDEE"), "9000");
    EXPECT_EQ(s.data("8047000002000100"), "DDEE");
    // 16 bytes would fit an empty file, so the limit must count the records already there, 2 + 0 +
    // 1 + 2 = 5 bytes by now.
    EXPECT_EQ(s.sw("8046000010 00112233445566778899AABBCCDDEE00"), "6A84");  // over the file's 16 bytes
    EXPECT_EQ(s.sw("8044000002000004"), "6981");                             // not a transparent file
}

std::string digest(const EVP_MD* md, const Bytes& data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
    return to_hex(out, n);
}

TEST(SimHash, EngineAgreesWithOpenSsl)
{
    Sim s;
    Bytes data(100);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 7);
    struct {
        const char* id;
        const EVP_MD* md;
    } algs[] = {{"40000000", EVP_md5()},        {"40000011", EVP_sha1()},      {"40000012", EVP_sha224()},
                {"40000013", EVP_sha256()},     {"40000014", EVP_sha384()},    {"40000015", EVP_sha512()},
                {"40000016", EVP_sha512_224()}, {"40000017", EVP_sha512_256()}};
    for (auto& a : algs) {
        EXPECT_EQ(s.sw(std::string("8051000004") + a.id), "9000");
        // 0x32 is 50, so the update takes the first half of the 100 bytes and the final brings the
        // second.
        EXPECT_EQ(s.sw("8052000032" + to_hex(Bytes(data.begin(), data.begin() + 50))), "9000");
        EXPECT_EQ(s.data("8053000032" + to_hex(Bytes(data.begin() + 50, data.end())) + "00"), digest(a.md, data))
            << a.id;
    }
    EXPECT_EQ(s.sw("8053000000"), "6985");  // no running hash
    EXPECT_EQ(s.sw("805200000100"), "6985");
    EXPECT_EQ(s.sw("805100000440000099"), "6A80");
    // The algorithm id itself is good. The extra byte at the end asks for reply data, which this
    // command does not have.
    EXPECT_EQ(s.sw("80510000044000001300"), "6700");
}

TEST(SimHash, MacNeedsItsKey)
{
    Sim s;
    // P2 chooses the algorithm. Without a key in the configuration the MAC cannot start.
    EXPECT_EQ(s.sw("80710002"), "6985");
    s.card.state().config["mac_key"] = Bytes(16, 0x01);
    EXPECT_EQ(s.sw("80710002"), "6985");  // AES-256 needs 32 bytes
    // The same 16-byte key is long enough for AES-128.
    EXPECT_EQ(s.sw("80710000"), "9000");
    EXPECT_EQ(s.sw("80710003"), "6A86");
    EXPECT_EQ(s.sw("80720000"), "6700");
}

TEST(SimConfig, ValuesRoundTrip)
{
    Sim s;
    EXPECT_EQ(s.data("F010010000"), "175A158B");
    EXPECT_EQ(s.sw("F010000004 12345678"), "9000");
    // Values are written high byte first but come back low byte first within each half, so 1234 is
    // read as 3412.
    EXPECT_EQ(s.data("F010010000"), "34127856");
    EXPECT_EQ(s.sw("F010000003 123456"), "6700");
    EXPECT_EQ(s.sw("F020000003 414243"), "9000");
    EXPECT_EQ(s.data("F020010000"), "414243");
    // This value has a fixed length, so three bytes are refused and the read below still gives the
    // 8 + 16 byte default.
    EXPECT_EQ(s.sw("F030000003 414243"), "6700");
    EXPECT_EQ(s.data("F030010000"),
              to_hex(Bytes{'T', 'a', 'v', 'r', 'i', 'k', ' ', ' '}) +
                  to_hex(Bytes{'V', 'i', 'r', 't', 'u', 'a', 'l', ' ', 'C', 'D', '-', 'R', 'O', 'M', ' ', ' '}));
    EXPECT_EQ(s.sw("F0400000"), "9000");
    EXPECT_EQ(s.card.state().config["cd_enabled"], Bytes{0});
    EXPECT_EQ(s.sw("F0400200"), "6A86");
    // The reset wants its exact nine bytes; the first three alone are refused.
    EXPECT_EQ(s.sw("F060000009 7573622E7265736574"), "9000");
    EXPECT_EQ(s.sw("F060000003 757362"), "6A80");
    EXPECT_EQ(s.sw("F012000001 41"), "9000");
    EXPECT_EQ(s.data("F012010000"), "41");
}

TEST(SimData, LabelAndAuthenticationState)
{
    Sim s;
    EXPECT_EQ(s.sw("00DA010105 4C6162656C"), "9000");
    Bytes info = s.card.state().config["do.0101"];
    ASSERT_EQ(info.size(), 128u);
    EXPECT_EQ(Bytes(info.begin() + 64, info.begin() + 70), (Bytes{'L', 'a', 'b', 'e', 'l', 0}));
    // 66 hex digits are 33 bytes, too long for a label.
    EXPECT_EQ(s.sw("00DA010121" + std::string(66, '4')), "6700");
    EXPECT_EQ(s.sw("00DA010901 01"), "6A88");
    EXPECT_EQ(s.data("00CA010800"), "00000000");
    s.card.session().verified_pins.insert(2);
    s.card.session().authenticated_keys.insert(3);
    // PIN 2 appears as 02 in byte 1 and key 3 as 04 in byte 2.
    EXPECT_EQ(s.data("00CA010800"), "00020400");
    EXPECT_EQ(s.data("00CA010200"), "010001000001");
    EXPECT_EQ(s.sw("00CA7F0000"), "6A88");
}

// The file tree survives the state file.
TEST(SimFs, StateFileKeepsTheTree)
{
    Sim s;
    ASSERT_EQ(s.sw(create_df("app", "4000", "FF11")), "9000");
    ASSERT_EQ(s.sw(create_ef("a", "4001", "00", "FFFF00", "0004")), "9000");
    ASSERT_EQ(s.sw("8045400007 00 0000 0161 CAFE"), "9000");
    ASSERT_EQ(s.sw(create_ef("r", "4002", "10", "FFFF00", "0010")), "9000");
    ASSERT_EQ(s.sw("8046000002 0102 00"), "9000");
    CardState back;
    std::string err;
    // Writes the state out and parses it into an empty one. A folder, a binary file with content
    // and a file with a record are all present, so each has to survive for the two states to be
    // equal.
    ASSERT_TRUE(parse_state(serialize_state(s.card.state()), back, err)) << err;
    EXPECT_TRUE(back == s.card.state());
}

}  // namespace
