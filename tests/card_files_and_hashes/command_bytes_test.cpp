// The configuration, hash, MAC, file and data-object commands on a scripted
// device: the exact command bytes, the reply layouts and the result codes.
#include "card/zumi_config.h"
#include "card/zumi_file.h"
#include "card/zumi_hash.h"

#include "scripted_device.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>

namespace {

using namespace testsupport;

// Fixture with a fresh device for each test. The two session keys are set even for tests that keep
// the switch off, so one fixture serves both the plain and the wrapped commands.
class Cmds : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The two keys get separate value ranges, 0x40 to 0x5F and 0x80 to 0x9F, so they share no
        // byte.
        unsigned char enc[32], mac[32];
        for (int i = 0; i < 32; ++i) {
            enc[i] = (unsigned char)(0x40 + i);
            mac[i] = (unsigned char)(0x80 + i);
        }
        dev.set_sm_keys(enc, mac);
    }
    // The empty string for an unused device makes a comparison with expected bytes fail cleanly,
    // where back() on an empty vector would be undefined.
    std::string last() const { return dev.sent.empty() ? "" : to_hex(dev.sent.back()); }
    scripted_device dev;
};

// One row of the command table. The call builds its own command object from the device and the
// secure messaging switch, so no state passes from one row to the next except through the device.
struct Case {
    const char* what;
    std::function<int(device_base*, int sm)> call;
    const char* bytes;  // the command sent with the switch off
};

// Eight bytes, "mscp" and four zeros. With the flag, the offset and the counted name "cardapps"
// they make 1 + 2 + 1 + 8 + 8 = 20 bytes, the length 14 hex in the UpdateBinaryName row.
const Bytes kFileData = hex("6D73637000000000");

// Every command with the switch off, answered 9000.
TEST_F(Cmds, ExactCommandBytes)
{
    // These arrays are captured by reference in the table, so they have to outlive the loop that
    // runs the calls.
    const unsigned char fid2[2] = {0x3F, 0x00};
    // The rows pass the whole path from the MF, and path + 2 with length 2 for the path from the
    // DF, where just 20 00 may appear in the command.
    const unsigned char path[4] = {0x3F, 0x00, 0x20, 0x00};
    // The two values differ so that swapped access bytes would show: CreateDF has to send FF and
    // then 11. A null access pointer is sent as 00, as the CreateEF data file row expects.
    struAccessControl ff{0xFF}, u{0x11};
    // Exactly fills the 16-byte name field, leaving no room for a terminator. The body is then 3 +
    // 16 + 2 = 21 bytes, 15 hex, the same length as for the zero-padded "mscp".
    std::string name16(16, 'n');
    // clang-format off
    const Case cases[] = {
        {"ConfigureVIDPID", [](device_base* d, int sm) { return zumiapi_configuremgr(d, sm).Configure_VIDPID(0x1234, 0x5678); },
         "F010000004 12345678"},
        {"ConfigureVIDPID low bits", [](device_base* d, int sm) { return zumiapi_configuremgr(d, sm).Configure_VIDPID(0xAB1234, 0x15678); },
         "F010000004 12345678"},
        {"ConfigureReader", [](device_base* d, int sm) { return zumiapi_configuremgr(d, sm).Configure_Reader((const unsigned char*)"Rdr", 3); },
         "F020000003 526472"},
        {"ConfigureCDInquiry short texts", [](device_base* d, int sm) { return zumiapi_configuremgr(d, sm).Configure_CD_Inquiry("abc", "defgh"); },
         "F030000018 6162632020202020 6465666768 2020202020202020202020"},
        {"ConfigureCDInquiry long vendor", [](device_base* d, int sm) { return zumiapi_configuremgr(d, sm).Configure_CD_Inquiry("ABCDEFGHIJKL", nullptr); },
         "F030000018 4142434445464748 20202020202020202020202020202020"},
        {"EnableCD 1", [](device_base* d, int sm) { return zumiapi_configuremgr(d, sm).Enable_CD(1); }, "F0400100"},
        {"EnableCD 0x101", [](device_base* d, int sm) { return zumiapi_configuremgr(d, sm).Enable_CD(0x101); }, "F0400100"},
        {"ConfigureVendor", [](device_base* d, int sm) { return zumiapi_configuremgr(d, sm).Configure_USB_Vendor((const unsigned char*)"V", 1); },
         "F012000001 56"},
        {"USBReset", [](device_base* d, int sm) { return zumiapi_configuremgr(d, sm).ResetUSB(); },
         "F060000009 7573622E7265736574"},
        {"HashInit", [](device_base* d, int sm) { return zumiapi_hashmgr(d, sm).HashInit(0x40000013); }, "8051000004 40000013"},
        {"HashUpdate", [](device_base* d, int sm) { return zumiapi_hashmgr(d, sm).HashUpdate((const unsigned char*)"ab", 2); }, "8052000002 6162"},
        {"MacInit", [](device_base* d, int sm) { return zumiapi_macmgr(d, sm).MacInit(0x40004002); }, "80710002"},
        {"MacInit 0x40004000", [](device_base* d, int sm) { return zumiapi_macmgr(d, sm).MacInit(0x40004000); }, "80710000"},
        {"MacUpdate", [](device_base* d, int sm) { return zumiapi_macmgr(d, sm).MacUpdate((const unsigned char*)"x", 1); }, "8072000001 78"},
        {"SelectFileById", [&](device_base* d, int sm) { struFILE f; return zumiapi_filemgr(d, sm).SelectFileById(fid2, &f); }, "00A4000002 3F00 00"},
        {"SelectChildDFById", [](device_base* d, int sm) { struFILE f; return zumiapi_filemgr(d, sm).SelectChildDFById(0x2000, &f); }, "00A4010002 2000 00"},
        {"SelectEFById", [](device_base* d, int sm) { struFILE f; return zumiapi_filemgr(d, sm).SelectEFById(0x4001, &f); }, "00A4020002 4001 00"},
        {"SelectParentDF", [](device_base* d, int sm) { struFILE f; return zumiapi_filemgr(d, sm).SelectParentDF(&f); }, "00A4030000"},
        {"SelectDFByName", [](device_base* d, int sm) { struFILE f; return zumiapi_filemgr(d, sm).SelectDFByName("mscp", &f); }, "00A4040004 6D736370 00"},
        {"SelectEFByName", [](device_base* d, int sm) { struFILE f; return zumiapi_filemgr(d, sm).SelectEFByName("mscp", &f); }, "00A4040104 6D736370 00"},
        {"SelectDFByPathFromMF", [&](device_base* d, int sm) { struFILE f; return zumiapi_filemgr(d, sm).SelectFileByPathFromMF(path, 4, &f); }, "00A4080004 3F002000 00"},
        {"SelectDFByPathFromDF", [&](device_base* d, int sm) { struFILE f; return zumiapi_filemgr(d, sm).SelectFileByPathFromDF(path + 2, 2, &f); }, "00A4090002 2000 00"},
        {"CreateDF", [&](device_base* d, int sm) { return zumiapi_filemgr(d, sm).CreateDF("mscp", 0x4000, &ff, &u); },
         "8042000015 00FF11 6D736370000000000000000000000000 4000"},
        {"CreateDF 16-byte name", [&](device_base* d, int sm) { return zumiapi_filemgr(d, sm).CreateDF(name16.c_str(), 0x4000, &ff, &u); },
         "8042000015 00FF11 6E6E6E6E6E6E6E6E6E6E6E6E6E6E6E6E 4000"},
        {"CreateEF key file", [&](device_base* d, int sm) { return zumiapi_filemgr(d, sm).CreateEF(0x20, 0x4100, 0, 0, 0, "", &ff, &u, &u); },
         "804200001B 0120FF1111 00 00000000000000000000000000000000 4100 00 0000"},
        {"CreateEF data file", [&](device_base* d, int sm) { return zumiapi_filemgr(d, sm).CreateEF(0x00, 0x4001, 0x07, 688, 0x09, "cmapfile", &ff, &u, nullptr); },
         "804200001B 0100FF1100 09 636D617066696C650000000000000000 4001 07 02B0"},
        {"DeleteCurrentFile", [](device_base* d, int sm) { return zumiapi_filemgr(d, sm).DeleteCurrentFile(); }, "80430000"},
        {"DeleteFileById", [](device_base* d, int sm) { return zumiapi_filemgr(d, sm).DeleteFileById(0x4100); }, "8043020002 4100"},
        {"DeleteFileByName", [](device_base* d, int sm) { return zumiapi_filemgr(d, sm).DeleteFileByName(1, "cmapfile"); }, "8043030109 08 636D617066696C65"},
        {"ReadBinaryName", [](device_base* d, int sm) { unsigned char b[16]; int n = 16; return zumiapi_filemgr(d, sm).ReadBinaryName("cardid", 18, 12, b, &n); },
         "8044400009 0012 06 636172646964 0C"},
        {"ReadBinary 1024 extended", [](device_base* d, int sm) { unsigned char b[8]; int n = 8; return zumiapi_filemgr(d, sm).ReadBinary(0x0010, 1024, b, &n); },
         "8044000000 0002 0010 0400"},
        {"ReadBinarySid", [](device_base* d, int sm) { unsigned char b[8]; int n = 8; return zumiapi_filemgr(d, sm).ReadBinarySid(0x103, 2, 4, b, &n); },
         "8044800302 0002 04"},
        {"UpdateBinaryName", [](device_base* d, int sm) { return zumiapi_filemgr(d, sm).UpdateBinaryName("cardapps", 0, kFileData.data(), 8, 1); },
         "8045400014 01 0000 08 6361726461707073 6D73637000000000"},
        {"UpdateBinary", [](device_base* d, int sm) { return zumiapi_filemgr(d, sm).UpdateBinary(0x0102, (const unsigned char*)"\xAA\xBB", 2, 0); },
         "8045000005 00 0102 AABB"},
        {"UpdateBinarySid", [](device_base* d, int sm) { return zumiapi_filemgr(d, sm).UpdateBinarySid(5, 1, (const unsigned char*)"\xAA", 1, 1); },
         "8045800504 01 0001 AA"},
        {"AppendRecord empty", [](device_base* d, int sm) { int r; return zumiapi_filemgr(d, sm).AppendRecord(nullptr, 0, &r); }, "80460000"},
        {"AppendRecord", [](device_base* d, int sm) { int r; return zumiapi_filemgr(d, sm).AppendRecord((const unsigned char*)"\x01\x02", 2, &r); }, "8046000002 0102 00"},
        {"AppendRecordSid", [](device_base* d, int sm) { int r; return zumiapi_filemgr(d, sm).AppendRecordSid(3, (const unsigned char*)"\x01", 1, &r); }, "8046800301 01 00"},
        {"AppendRecordName", [](device_base* d, int sm) { int r; return zumiapi_filemgr(d, sm).AppendRecordName("abc", (const unsigned char*)"\x01", 1, &r); }, "8046400005 03616263 01 00"},
        {"ReadRecordLength", [](device_base* d, int sm) { int n; return zumiapi_filemgr(d, sm).ReadRecordLength(1, &n); }, "8047010002 0001 00"},
        {"ReadRecordLengthSid", [](device_base* d, int sm) { int n; return zumiapi_filemgr(d, sm).ReadRecordLengthSid(2, 1, &n); }, "8047810202 0001 00"},
        {"ReadRecordLengthName", [](device_base* d, int sm) { int n; return zumiapi_filemgr(d, sm).ReadRecordLengthName("abc", 1, &n); }, "8047410006 0001 03616263 00"},
        {"ReadRecord", [](device_base* d, int sm) { unsigned char b[4]; int n = 4; return zumiapi_filemgr(d, sm).ReadRecord(0x0102, b, &n); }, "8047000002 0102 00"},
        {"ReadRecordSid", [](device_base* d, int sm) { unsigned char b[4]; int n = 4; return zumiapi_filemgr(d, sm).ReadRecordSid(4, 1, b, &n); }, "8047800402 0001 00"},
        {"ReadRecordName", [](device_base* d, int sm) { unsigned char b[4]; int n = 4; return zumiapi_filemgr(d, sm).ReadRecordName("abc", 1, b, &n); },
         "8047400013 0001 03 61626300000000000000000000000000 00"},
        {"UpdateRecord", [](device_base* d, int sm) { return zumiapi_filemgr(d, sm).UpdateRecord(2, (const unsigned char*)"\x05", 1); }, "8048000003 0002 05"},
        {"UpdateRecordSid", [](device_base* d, int sm) { return zumiapi_filemgr(d, sm).UpdateRecordSid(6, 2, (const unsigned char*)"\x05", 1); }, "8048800603 0002 05"},
        {"UpdateRecordName", [](device_base* d, int sm) { return zumiapi_filemgr(d, sm).UpdateRecordName("ab", 2, (const unsigned char*)"\x05", 1); }, "8048400006 0002 026162 05"},
        {"GetData", [](device_base* d, int sm) { unsigned char b[8]; int n = 8; return zumiapi_filemgr(d, sm).GetData(0x0106, b, &n); }, "00CA010600"},
        {"PutData", [](device_base* d, int sm) { return zumiapi_filemgr(d, sm).PutData(0x0101, (const unsigned char*)"Label", 5); }, "00DA010105 4C6162656C"},
    };
    // clang-format on
    for (const Case& c : cases) {
        // Clearing the record lets the count below speak for this row alone.
        dev.sent.clear();
        dev.answer("9000");
        // The expected result depends on what the command needs from its reply. A bare 9000
        // carries no data, so SELECT, the append commands and the record length queries return 3,
        // while plain reads accept an empty answer and return 0.
        int rc = c.call(&dev, 0);
        // This has to stop the test. A command that was not sent would leave its 9000 in the
        // script, and the following rows would then run on the wrong answers.
        ASSERT_EQ(dev.sent.size(), 1u) << c.what;
        // The expected text goes through hex and back to remove the spaces that group its fields.
        EXPECT_EQ(last(), to_hex(hex(c.bytes))) << c.what;
        // SELECT replies need file information; everything else succeeds on a bare 9000.
        if (std::string(c.bytes).rfind("00A4", 0) == 0)
            EXPECT_EQ(rc, 3) << c.what;
        else if (std::string(c.what).rfind("AppendRecord", 0) == 0)
            EXPECT_EQ(rc, 3) << c.what;  // no record number in the reply
        else if (std::string(c.what) == "ReadRecordLength" || std::string(c.what).rfind("ReadRecordLength", 0) == 0)
            EXPECT_EQ(rc, 3) << c.what;
        else
            EXPECT_EQ(rc, 0) << c.what;
    }
}

// With the switch on: the file family leaves wrapped (CLA 04 / 84), the
// configuration, hash and MAC commands plain with their fixed CLA.
TEST_F(Cmds, SecureMessagingBitOnlyForTheFileFamily)
{
    // Rows pair a call made with the switch on with the first byte it has to send. Wrapping adds
    // the bit 04 to the class, so 00 becomes 04 and 80 becomes 84; the classes 80 and F0 of the
    // other families stay as they are.
    struct {
        const char* what;
        std::function<int(device_base*)> call;
        unsigned char cla;
    } cases[] = {
        {"Select",
         [](device_base* d) {
             struFILE f;
             return zumiapi_filemgr(d, 1).SelectChildDFById(0x2000, &f);
         },
         0x04},
        {"GetData",
         [](device_base* d) {
             unsigned char b[4];
             int n = 4;
             return zumiapi_filemgr(d, 1).GetData(0x0106, b, &n);
         },
         0x04},
        {"CreateDF",
         [](device_base* d) {
             struAccessControl a{0xFF};
             return zumiapi_filemgr(d, 1).CreateDF("x", 1, &a, &a);
         },
         0x84},
        {"ReadBinary",
         [](device_base* d) {
             unsigned char b[4];
             int n = 4;
             return zumiapi_filemgr(d, 1).ReadBinary(0, 4, b, &n);
         },
         0x84},
        {"AppendRecordName empty",
         [](device_base* d) {
             // An empty append by name is sent when the switch is on, whereas the same call with
             // the switch off is refused in RefusedBeforeSending.
             int r;
             return zumiapi_filemgr(d, 1).AppendRecordName("abc", nullptr, 0, &r);
         },
         0x84},
        {"DigestInit", [](device_base* d) { return zumiapi_hashmgr(d, 1).HashInit(0x40000013); }, 0x80},
        {"MacInit", [](device_base* d) { return zumiapi_macmgr(d, 1).MacInit(0x40004000); }, 0x80},
        {"GetVIDPID",
         [](device_base* d) {
             // The values may stay uninitialised because a status word other than 9000 is returned
             // without the test reading them.
             int v, p;
             return zumiapi_configuremgr(d, 1).Get_VIDPID(&v, &p);
         },
         0xF0},
    };
    for (auto& c : cases) {
        dev.sent.clear();
        // A bare error status comes back unchanged from wrapped and plain commands alike, so the
        // rows need no protected reply and can share one answer.
        dev.answer("6982");
        EXPECT_EQ(c.call(&dev), 0x6982) << c.what;
        ASSERT_EQ(dev.sent.size(), 1u) << c.what;
        // The class byte is enough to tell the two forms apart, so the wrapped body is not
        // compared here.
        EXPECT_EQ(dev.sent[0][0], c.cla) << c.what;
    }
    // DigestInit keeps its plain form exactly.
    dev.sent.clear();
    // Here the whole command is compared: header 80 51 00 00, length 04 and the four algorithm
    // bytes, with nothing added although the switch is on.
    dev.answer("9000");
    EXPECT_EQ(zumiapi_hashmgr(&dev, 1).HashInit(0x40000013), 0);
    EXPECT_EQ(last(), "805100000440000013");
}

// Commands that cannot be encoded return 2 and send nothing.
TEST_F(Cmds, RefusedBeforeSending)
{
    // One character more than the 16-byte name field holds, the first length that has to be
    // refused. The 16-character name in ExactCommandBytes is the longest accepted one.
    std::string name17(17, 'n');
    struAccessControl a{0xFF};
    struct {
        const char* what;
        std::function<int(device_base*)> call;
    } cases[] = {
        {"HashUpdate 0", [](device_base* d) { return zumiapi_hashmgr(d, 0).HashUpdate((const unsigned char*)"", 0); }},
        {"MacUpdate 0", [](device_base* d) { return zumiapi_macmgr(d, 0).MacUpdate((const unsigned char*)"", 0); }},
        {"AppendRecordName empty, switch off",
         [](device_base* d) {
             // With no record data and the switch off there is nothing to append, and the call has
             // to stop before the exchange.
             int r;
             return zumiapi_filemgr(d, 0).AppendRecordName("abc", nullptr, 0, &r);
         }},
        {"CreateDF long name",
         [&](device_base* d) { return zumiapi_filemgr(d, 0).CreateDF(name17.c_str(), 1, &a, &a); }},
        {"CreateEF long name",
         [&](device_base* d) { return zumiapi_filemgr(d, 0).CreateEF(0, 1, 0, 4, 0, name17.c_str(), &a, &a, &a); }},
        {"SelectDFByName long name",
         [&](device_base* d) {
             struFILE f;
             return zumiapi_filemgr(d, 0).SelectDFByName(name17.c_str(), &f);
         }},
        {"SelectEFByName long name",
         [&](device_base* d) {
             struFILE f;
             return zumiapi_filemgr(d, 0).SelectEFByName(name17.c_str(), &f);
         }},
        {"DeleteFileByName long name",
         [&](device_base* d) { return zumiapi_filemgr(d, 0).DeleteFileByName(1, name17.c_str()); }},
        {"ReadBinaryName long name",
         [&](device_base* d) {
             unsigned char b[4];
             int n = 4;
             return zumiapi_filemgr(d, 0).ReadBinaryName(name17.c_str(), 0, 4, b, &n);
         }},
        {"UpdateBinaryName long name",
         [&](device_base* d) {
             return zumiapi_filemgr(d, 0).UpdateBinaryName(name17.c_str(), 0, (const unsigned char*)"x", 1, 0);
         }},
        {"ReadRecordName long name",
         [&](device_base* d) {
             unsigned char b[4];
             int n = 4;
             return zumiapi_filemgr(d, 0).ReadRecordName(name17.c_str(), 1, b, &n);
         }},
        {"UpdateBinary negative length",
         [](device_base* d) { return zumiapi_filemgr(d, 0).UpdateBinary(0, (const unsigned char*)"x", -1, 0); }},
        {"UpdateBinary too long",
         [](device_base* d) {
             // Static, so the large buffer is zeroed and kept off the stack. It really holds 5000
             // bytes, so the refusal rests on the length alone and not on an unreadable source.
             static unsigned char big[5000];
             return zumiapi_filemgr(d, 0).UpdateBinary(0, big, 5000, 0);
         }},
        {"ReadBinary negative length",
         [](device_base* d) {
             // The caller's room is valid here, which leaves the negative request as the reason
             // for the refusal.
             unsigned char b[4];
             int n = 4;
             return zumiapi_filemgr(d, 0).ReadBinary(0, -1, b, &n);
         }},
        {"Path too long",
         [](device_base* d) {
             static unsigned char p[5000];
             struFILE f;
             return zumiapi_filemgr(d, 0).SelectFileByPathFromMF(p, 5000, &f);
         }},
        {"PutData empty", [](device_base* d) { return zumiapi_filemgr(d, 0).PutData(0x0101, nullptr, 0); }},
        {"ConfigureReader empty",
         [](device_base* d) { return zumiapi_configuremgr(d, 0).Configure_Reader(nullptr, 0); }},
        {"ConfigureReader huge length",
         [](device_base* d) {
             // The text is a single character, so the length has to be refused before anything is
             // copied. Adding a header size to it in 32-bit unsigned arithmetic would wrap, for
             // example UINT_MAX + 5 to 4, and could slip past a check made on the sum.
             return zumiapi_configuremgr(d, 0).Configure_Reader((const unsigned char*)"x", UINT_MAX);
         }},
    };
    for (auto& c : cases) {
        dev.sent.clear();
        // The result alone proves little, since a failed exchange can also give 2, as
        // UsbResetReportsFailures shows. The empty record on the next line is what tells a refusal
        // from a failure on the device.
        EXPECT_EQ(c.call(&dev), 2) << c.what;
        EXPECT_TRUE(dev.sent.empty()) << c.what;
    }
}

// Covers the final commands of both families with and without a last block, the caller's room for
// the result, and the switch to the extended length form.
TEST_F(Cmds, HashFinalForms)
{
    unsigned char digest[64];
    // Goes in as the room in digest and comes back as the number of bytes written, without the
    // status word: 3 for the reply 01 02 03 90 00.
    int n = sizeof digest;
    dev.answer("0102039000");
    EXPECT_EQ(zumiapi_hashmgr(&dev, 0).HashFinal(nullptr, 0, digest, &n), 0);
    // Without a last block the command is the header and a single expected-length byte 00, with no
    // data length at all.
    EXPECT_EQ(last(), "8053000000");
    EXPECT_EQ(n, 3);
    EXPECT_EQ(Bytes(digest, digest + 3), hex("010203"));

    // The call before set n to 3, so the full room has to be restored.
    n = sizeof digest;
    dev.answer("AA9000");
    EXPECT_EQ(zumiapi_macmgr(&dev, 0).MacFinal((const unsigned char*)"\x01\x02", 2, digest, &n), 0);
    // Two bytes of data give the length 02, the data and then the expected-length byte 00.
    EXPECT_EQ(last(), "80730000020102"
                      "00");

    // A 32-byte digest into room for 20: 3, the length unchanged.
    Bytes reply(32, 0x5A);
    reply.push_back(0x90);
    reply.push_back(0x00);
    dev.answer(reply);
    // Twenty bytes are too few for the 32-byte digest. The buffer is cleared too, because a copied
    // byte would read 5A and so reveal a partial write.
    n = 20;
    memset(digest, 0, sizeof digest);
    EXPECT_EQ(zumiapi_hashmgr(&dev, 0).HashFinal(nullptr, 0, digest, &n), 3);
    EXPECT_EQ(n, 20);
    EXPECT_EQ(digest[0], 0);

    // Extended update of 300 bytes.
    Bytes data(300, 0x11);
    // 300 is above the 255 that a one-byte length can hold, so the length becomes 00 01 2C. The
    // command is then 4 header bytes, 3 length bytes and 300 data bytes, 307 in all.
    dev.answer("9000");
    EXPECT_EQ(zumiapi_hashmgr(&dev, 0).HashUpdate(data.data(), 300), 0);
    EXPECT_EQ(to_hex(Bytes(dev.sent.back().begin(), dev.sent.back().begin() + 7)), "8052000000012C");
    EXPECT_EQ(dev.sent.back().size(), 307u);
}

// Reply handling of the configuration queries: byte order, wrong sizes and the caller's room.
// Unlike HashFinal, which gives 3 when the caller's buffer is too small, this family gives 1 for
// it.
TEST_F(Cmds, ConfigurationReplies)
{
    // Starting from -1 sets all the high bytes. A query that wrote just two bytes of each int
    // would leave 0xFFFF1234 instead of 0x1234.
    int vid = -1, pid = -1;
    // Each number arrives with its low byte first: 34 12 is 0x1234 and 78 56 is 0x5678.
    // Configure_VIDPID sends them the other way round, as 12 34 56 78.
    dev.answer("341278569000");
    EXPECT_EQ(zumiapi_configuremgr(&dev, 0).Get_VIDPID(&vid, &pid), 0);
    EXPECT_EQ(last(), "F010010000");
    // Whole values: no stale high bytes.
    EXPECT_EQ(vid, 0x1234);
    EXPECT_EQ(pid, 0x5678);

    // Three bytes are one short of the two numbers and give 1.
    dev.answer("3412789000");
    EXPECT_EQ(zumiapi_configuremgr(&dev, 0).Get_VIDPID(&vid, &pid), 1);
    // An oversized reply is told apart from a short one: 33 data bytes give 3, not 1.
    Bytes big(33, 1);
    big.push_back(0x90);
    big.push_back(0x00);
    dev.answer(big);
    EXPECT_EQ(zumiapi_configuremgr(&dev, 0).Get_VIDPID(&vid, &pid), 3);
    dev.answer("6A88");
    EXPECT_EQ(zumiapi_configuremgr(&dev, 0).Get_VIDPID(&vid, &pid), 0x6A88);

    unsigned char name[64];
    memset(name, 0, sizeof name);
    // Room for 8 against a 12-byte name. The call gives 1, keeps n at 8 and writes nothing, which
    // name[0] shows by staying 0 rather than becoming 41.
    int n = 8;
    dev.answer("414243444546474849505152"
               "9000");  // 12 bytes
    EXPECT_EQ(zumiapi_configuremgr(&dev, 0).Get_ReaderName(name, &n), 1);
    EXPECT_EQ(n, 8);
    EXPECT_EQ(name[0], 0);
    EXPECT_EQ(last(), "F020010000");
    // An exact fit is accepted, so no spare byte for a terminator is needed. The last byte, 52 at
    // index 11, proves the full copy.
    n = 12;
    dev.answer("414243444546474849505152"
               "9000");
    EXPECT_EQ(zumiapi_configuremgr(&dev, 0).Get_ReaderName(name, &n), 0);
    EXPECT_EQ(n, 12);
    EXPECT_EQ(name[11], 0x52);

    // The room is set again before each query because a successful one replaces it with the reply
    // size, here 2.
    n = sizeof name;
    dev.answer("41429000");
    EXPECT_EQ(zumiapi_configuremgr(&dev, 0).Get_CDInquiry(name, &n), 0);
    EXPECT_EQ(last(), "F030010000");
    n = sizeof name;
    dev.answer("41429000");
    EXPECT_EQ(zumiapi_configuremgr(&dev, 0).Get_USB_Vendor(name, &n), 0);
    EXPECT_EQ(last(), "F012010000");
    // More than the family's 1024-byte area: 3.
    Bytes huge(1025, 0x41);
    huge.push_back(0x90);
    huge.push_back(0x00);
    dev.answer(huge);
    // The caller has room for far more than 1025 bytes, so the result 3 comes from the family's
    // own area and not from the caller's size, which would give 1. The length stays at 4096.
    n = 4096;
    unsigned char wide[4096];
    EXPECT_EQ(zumiapi_configuremgr(&dev, 0).Get_USB_Vendor(wide, &n), 3);
    EXPECT_EQ(n, 4096);
}

// USB reset reports the exchange's and the card's failures.
TEST_F(Cmds, UsbResetReportsFailures)
{
    // Nothing is scripted for the first two calls, so the device returns fail_rc. The values 2 and
    // 1 show that the exchange's own code is passed on and not replaced by a fixed one.
    dev.fail_rc = 2;
    EXPECT_EQ(zumiapi_configuremgr(&dev, 0).ResetUSB(), 2);
    dev.fail_rc = 1;
    EXPECT_EQ(zumiapi_configuremgr(&dev, 0).ResetUSB(), 1);
    dev.answer("6A80");
    EXPECT_EQ(zumiapi_configuremgr(&dev, 0).ResetUSB(), 0x6A80);
    // A single byte is too short to hold a status word and is reported as 0x8005, apart from both
    // exchange errors and card status words.
    dev.answer("90");
    EXPECT_EQ(zumiapi_configuremgr(&dev, 0).ResetUSB(), 0x8005);
    dev.answer("9000");
    EXPECT_EQ(zumiapi_configuremgr(&dev, 0).ResetUSB(), 0);
}

// Shows how the two number-returning commands read their replies. Both take the first two bytes as
// a big-endian number, but they differ in the reply sizes they accept.
TEST_F(Cmds, RecordReplies)
{
    // An append reply may hold one to eight bytes. A single 07 is the number 7, 01 00 is 256, and
    // of eight bytes just the leading 00 01 counts. Nine bytes or none give 3.
    struct {
        const char* reply;
        int rc;
        int number;
    } appends[] = {
        {"00079000", 0, 7},
        {"079000", 0, 7},
        {"01009000", 0, 256},  // big-endian, not a sum of the bytes
        {"12349000", 0, 0x1234},
        {"0001020304050607"
         "9000",
         0, 1},
        {"000102030405060708"
         "9000",
         3, -1},
        {"9000", 3, -1},
        {"6A83", 0x6A83, -1},
    };
    for (auto& a : appends) {
        // Stays at -1 when the call fails, which shows that the output is written on success
        // alone.
        int number = -1;
        dev.answer(a.reply);
        EXPECT_EQ(zumiapi_filemgr(&dev, 0).AppendRecord((const unsigned char*)"\x01", 1, &number), a.rc) << a.reply;
        EXPECT_EQ(number, a.number) << a.reply;
    }
    // A record length needs at least two bytes, so a lone 05 gives 3 here although an append
    // accepts it. Bytes after the second are ignored: 01 00 FF is still 256.
    struct {
        const char* reply;
        int rc;
        int length;
    } lengths[] = {
        {"01009000", 0, 256}, {"0100FF9000", 0, 256}, {"059000", 3, -1}, {"9000", 3, -1}, {"6A82", 0x6A82, -1},
    };
    for (auto& l : lengths) {
        int length = -1;
        dev.answer(l.reply);
        EXPECT_EQ(zumiapi_filemgr(&dev, 0).ReadRecordLength(1, &length), l.rc) << l.reply;
        EXPECT_EQ(length, l.length) << l.reply;
    }
}

// The caller's room is compared with the bytes that arrive, not with the number requested. The
// same request for 10 bytes fails or succeeds with n at 8, depending on the reply.
TEST_F(Cmds, ReadBinaryUnderTheCallersLength)
{
    unsigned char out[16];
    memset(out, 0xEE, sizeof out);
    int n = 8;
    // Ten bytes do not fit into eight. Nothing is copied, not even the part that would fit: out[0]
    // keeps its EE instead of becoming 00.
    dev.answer("00112233445566778899"
               "9000");
    EXPECT_EQ(zumiapi_filemgr(&dev, 0).ReadBinary(0, 10, out, &n), 3);
    EXPECT_EQ(n, 8);
    EXPECT_EQ(out[0], 0xEE);
    // Six bytes fit although ten were requested. A short read counts as success, and n tells the
    // caller how much arrived.
    dev.answer("001122334455"
               "9000");
    EXPECT_EQ(zumiapi_filemgr(&dev, 0).ReadBinary(0, 10, out, &n), 0);
    EXPECT_EQ(n, 6);
    EXPECT_EQ(out[5], 0x55);
    // Restored from the 6 of the last read, so that the check after the error can show that n is
    // unchanged.
    n = 8;
    dev.answer("6982");
    EXPECT_EQ(zumiapi_filemgr(&dev, 0).ReadBinaryName("pri00", 0, 8, out, &n), 0x6982);
    EXPECT_EQ(n, 8);
}

Bytes info(const std::string& h) { return hex(h); }

// SELECT replies taken apart into struFILE.
TEST_F(Cmds, SelectReplyLayouts)
{
    // The file asked for does not matter in this test; the scripted reply alone decides what lands
    // in the record.
    const unsigned char mf[2] = {0x3F, 0x00};
    struFILE f;
    // Answers with the given data and 9000, then runs SELECT on a record filled with CC. The fill
    // lets the checks tell a byte cleared by the call from one it did not touch. The record is
    // captured by reference, so the checks after each call read the result of that call.
    auto select = [&](const Bytes& data) {
        Bytes r = data;
        r.push_back(0x90);
        r.push_back(0x00);
        dev.answer(r);
        memset(&f, 0xCC, sizeof f);
        return zumiapi_filemgr(&dev, 0).SelectFileById(mf, &f);
    };
    // A byte view for checking the record's layout. In the replies below, data after the type byte
    // sits one place further on in the record, because the type, at reply offset 23, is moved up
    // beside the kind.
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&f);

    // DF of exactly 21 bytes.
    ASSERT_EQ(select(info("00 4D460000000000000000000000000000 3F00 FF11")), 0);
    // The 21 bytes are the kind, 16 of name, 2 of file id and 2 access bytes. The rest of the
    // record, from 22 to 36, has to be cleared.
    EXPECT_EQ(f.kind, 0);
    EXPECT_EQ(f.ef_type, 0);
    EXPECT_EQ(memcmp(f.name, "MF\0\0", 4), 0);
    EXPECT_EQ(f.file_id, 0x3F00);
    EXPECT_EQ(b[20], 0xFF);
    EXPECT_EQ(b[21], 0x11);
    for (int i = 22; i < 37; ++i)
        EXPECT_EQ(b[i], 0) << i;
    // DF of 20 bytes: 4, only the kind.
    EXPECT_EQ(select(info("00 4D460000000000000000000000000000 3F00 FF")), 4);
    // The whole record is zero, the kind included since a DF has kind 0. The name and id that did
    // arrive are not kept from a reply that is too short.
    for (int i = 0; i < 37; ++i)
        EXPECT_EQ(b[i], 0) << i;

    // EF type 0x00: 26 bytes fail, 27 succeed.
    const std::string ef00 = "01 63617264696400000000000000000000 2001 0000 0020 00 FF10";
    // The type byte at offset 23 is present, so kind and type are known even though the reply is
    // one byte short of the 27 this type needs.
    EXPECT_EQ(select(info(ef00)), 4);
    EXPECT_EQ(f.kind, 1);
    EXPECT_EQ(f.ef_type, 0);
    ASSERT_EQ(select(info(ef00 + "00")), 0);
    // 00 20 is big-endian and gives 32; the file id 20 01 is read the same way.
    EXPECT_EQ(f.size, 32);
    EXPECT_EQ(f.file_id, 0x2001);
    EXPECT_EQ(b[25], 0xFF);
    EXPECT_EQ(b[26], 0x10);
    // The helper reports where the access bytes lie for the record's type, and its answers have to
    // match the offsets 25 and 26 read directly above.
    int a1 = 0, a2 = 0;
    ASSERT_TRUE(zumi_file_ac_offsets(&f, &a1, &a2));
    EXPECT_EQ(a1, 25);
    EXPECT_EQ(a2, 26);
    EXPECT_EQ(b[28], 0);  // beyond the type's layout: cleared

    // EF type 0x10: 28 bytes.
    const std::string ef10 = "01 72656300000000000000000000000000 0010 0000 0100 10 03 1111";
    // The string holds 27 bytes, enough for type 0x00 but one too few for type 0x10. The minimum
    // therefore depends on the type byte.
    EXPECT_EQ(select(info(ef10)), 4);
    ASSERT_EQ(select(info(ef10 + "FF")), 0);
    EXPECT_EQ(f.ef_type, 0x10);
    EXPECT_EQ(f.size, 256);
    // The byte 03 comes before the two 11 bytes and moves them to 26 and 27, one place later than
    // the access bytes of type 0x00.
    EXPECT_EQ(b[26], 0x11);
    EXPECT_EQ(b[27], 0x11);

    // Key file, type 0x20, 36 bytes.
    const std::string ef20 = "01 00000000000000000000000000000000 4100 0000 0000 20 40001001 0800 0000 FF11 11";
    EXPECT_EQ(select(info(ef20)), 4);
    ASSERT_EQ(select(info(ef20 + "00")), 0);
    uint32_t v32;
    uint16_t v16;
    // Copied with memcpy because offsets 25 and 29 are not aligned for these types. The values are
    // compared as numbers, so the record holds them in host order and not as the big-endian bytes
    // of the reply.
    memcpy(&v32, b + 25, 4);
    memcpy(&v16, b + 29, 2);
    EXPECT_EQ(v32, 0x40001001u);
    EXPECT_EQ(v16, 0x0800);
    // Four bytes at 25, two at 29 and two more at 31 come first, which puts the access bytes of a
    // key file at 33 and 34.
    EXPECT_EQ(b[33], 0xFF);
    EXPECT_EQ(b[34], 0x11);
    EXPECT_EQ(f.file_id, 0x4100);
    // Longer replies are accepted.
    EXPECT_EQ(select(info(ef20 + "00 0102030405")), 0);

    // Unknown EF type: 4, kind and type only.
    EXPECT_EQ(select(info("01 00000000000000000000000000000000 4100 0000 0000 40 00000000000000000000000000")), 4);
    EXPECT_EQ(f.kind, 1);
    EXPECT_EQ(f.ef_type, 0x40);
    for (int i = 2; i < 37; ++i)
        EXPECT_EQ(b[i], 0) << i;
    // EF too short to reach its type byte.
    EXPECT_EQ(select(info("01 0000")), 4);
    // Zero here means cleared: an untouched byte would still be CC.
    EXPECT_EQ(f.ef_type, 0);

    // A status word leaves the record untouched; a bare 9000 gives 3.
    memset(&f, 0xCC, sizeof f);
    dev.answer("6A82");
    EXPECT_EQ(zumiapi_filemgr(&dev, 0).SelectFileById(mf, &f), 0x6A82);
    EXPECT_EQ(b[0], 0xCC);
    dev.answer("9000");
    // A success status without file information also leaves the record alone, unlike the result 4
    // above, where the record is cleared and the kind filled in.
    EXPECT_EQ(zumiapi_filemgr(&dev, 0).SelectFileById(mf, &f), 3);
    EXPECT_EQ(b[0], 0xCC);
}

}  // namespace
