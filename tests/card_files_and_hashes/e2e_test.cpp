// The configuration, hash, MAC, file and data-object functions of the card
// C interface end to end, over the real pcscd and the virtual token (each
// test case has a token of its own).
#include "card/tavrik_api.h"
#include "card/tavrik_config.h"
#include "card/tavrik_file.h"
#include "card/tavrik_hash.h"

#include "byte_hex.h"
#include "client.h"
#include "vtoken_control.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::Bytes;
using testsupport::commands_seen;
using testsupport::control;
using testsupport::env;
using testsupport::to_hex;

// Multiplying by 31 makes the low byte repeat every 256 bytes, so the block number i >> 8 is mixed
// in to tell the blocks apart. With seed 5, byte 0 is 5, byte 1 is 36, and byte 256 is 5 ^ 1 = 4.
// A 1024-byte piece that lands at the wrong multiple of 1024 therefore fails the comparison.
Bytes pattern(size_t n, unsigned seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = (unsigned char)((i * 31 + seed) ^ (i >> 8));
    return b;
}

// Reference value for the card's hashes. If the digest call fails, n is still 0 and the result is
// empty, so the caller's comparison fails too.
Bytes ossl_digest(const EVP_MD* md, const Bytes& data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out, &n, md, nullptr), 1);
    return Bytes(out, out + n);
}

// Reference value for the card's MACs. The parameter name must suit the MAC: a cipher name for
// CMAC, a digest name for HMAC. For CMAC the key must also be exactly as long as that cipher's
// key.
Bytes ossl_mac(const char* mac_name, const char* param_name, const char* value, const Bytes& key, const Bytes& data)
{
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, mac_name, nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    // The OSSL_PARAM constructor takes a non-const pointer and keeps it, so the value is copied
    // into a string that stays alive until EVP_MAC_init has read it.
    std::string v = value;
    // A size of 0 makes OpenSSL take the length from the terminating zero.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(param_name, &v[0], 0), OSSL_PARAM_construct_end()};
    unsigned char out[64];
    size_t n = 0;
    EXPECT_EQ(EVP_MAC_init(ctx, key.data(), key.size(), params), 1);
    EXPECT_EQ(EVP_MAC_update(ctx, data.data(), data.size()), 1);
    EXPECT_EQ(EVP_MAC_final(ctx, out, &n, sizeof out), 1);
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    return Bytes(out, out + n);
}

// Gives each test its own connection. The helpers hand back the interface's status code unchanged
// and assert nothing themselves, so a test can expect a refusal such as 0x6982 as easily as 0.
class Cmds1E2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        reader = env("VTOKEN_READER");
        // A fatal failure here skips the test body but not TearDown, which is why dev starts as
        // null and is tested there.
        ASSERT_FALSE(reader.empty()) << "not running under vtoken-harness";
        ASSERT_EQ(Tavrik_ConnectDev(&reader[0], &dev), 0);
    }
    void TearDown() override
    {
        // The switch takes no device handle, so disconnecting cannot be relied on to turn it off.
        // Two tests turn it on and leave it on; without this line a later test in the same process
        // would start with it set.
        Tavrik_UseSecureChannel(0);
        if (dev)
            Tavrik_DisconnectDev(dev);
    }

    // The created folder becomes the current one, so whatever a test creates next goes inside it.
    // Condition 0xFF lets everyone through, 0x11 asks for a verified PIN.
    int create_df(const char* name, int fid, unsigned char a1, unsigned char a2)
    {
        struAccessControl x{a1}, y{a2};
        return Tavrik_CreateDF(dev, const_cast<char*>(name), fid, &x, &y);
    }
    // For files, a1 guards reading and a2 guards writing and deleting; the tests pass 0xFF for
    // open, 0x11 for PIN 1 or 2 and 0x10 for PIN 1 only. The new file becomes the current EF,
    // which the record and delete tests rely on.
    int create_ef(const char* name, int fid, int type, int size, unsigned char a1, unsigned char a2,
                  unsigned char a3 = 0)
    {
        struAccessControl x{a1}, y{a2}, z{a3};
        return Tavrik_CreateEF(dev, type, fid, 0, size, 0, const_cast<char*>(name), &x, &y, &z);
    }
    // Writes in pieces of at most 1024 bytes, as the card application does.
    int write(const char* name, const Bytes& data, int lead)
    {
        // Stops at the first refused piece, and the pieces before it stay written. Empty data
        // sends nothing and gives 0.
        for (size_t off = 0; off < data.size(); off += 1024) {
            // The last piece carries the rest: 2500 bytes go out as 1024, 1024 and 452.
            int n = (int)std::min<size_t>(1024, data.size() - off);
            int rc = Tavrik_UpdateBinaryName(dev, const_cast<char*>(name), (int)off, (char*)data.data() + off, n, lead);
            if (rc)
                return rc;
        }
        return 0;
    }
    // Collects the file in pieces of up to 1024 bytes. On an error, out keeps the pieces read so
    // far.
    int read(const char* name, size_t size, Bytes& out)
    {
        out.clear();
        for (size_t off = 0; off < size; off += 1024) {
            int want = (int)std::min<size_t>(1024, size - off);
            unsigned char buf[1024];
            // Holds the buffer's capacity on the way in and the number of bytes read on the way
            // out, so it is set afresh for each piece.
            int n = sizeof buf;
            int rc = Tavrik_ReadBinaryName(dev, const_cast<char*>(name), (int)off, want, buf, &n);
            if (rc)
                return rc;
            // Appends what was returned, not what was asked for. A short read makes the result
            // shorter than the expected data and so fails the comparison.
            out.insert(out.end(), buf, buf + n);
        }
        return 0;
    }

    // Kept for the whole test because the restart test connects a second time with the same name.
    std::string reader;
    // Null whenever there is no open connection. Code that disconnects in mid-test must reset it,
    // or TearDown would disconnect the same handle again.
    device_base* dev = nullptr;
};

TEST_F(Cmds1E2E, HashOfEachLengthEqualsOpenSsl)
{
    struct {
        unsigned long id;
        const EVP_MD* md;
    } algs[] = {{0x40000000, EVP_md5()},    {0x40000011, EVP_sha1()},   {0x40000012, EVP_sha224()},
                {0x40000013, EVP_sha256()}, {0x40000014, EVP_sha384()}, {0x40000015, EVP_sha512()}};
    // The lengths sit around the 1024-byte piece size: nothing at all, less than a piece, exactly
    // one and two pieces, and two pieces with 452 bytes left over.
    for (size_t length : {0, 1, 1024, 2048, 2500}) {
        Bytes data = pattern(length, (unsigned)length);
        for (auto& a : algs) {
            unsigned char digest[64];
            int n = sizeof digest;
            // Taken right before the call so that the difference counts this hash alone. Lengths 0
            // and 1 cost 2 commands, 1024 costs 3, and 2048 and 2500 both cost 4, since the 452
            // left over travel in the final.
            long before = commands_seen();
            ASSERT_EQ(Tavrik_Hash(dev, a.id, (char*)data.data(), (int)length, digest, &n), 0) << length;
            EXPECT_EQ(to_hex(Bytes(digest, digest + n)), to_hex(ossl_digest(a.md, data))) << a.id << " " << length;
            // Init, one update per whole 1024 bytes, a final.
            EXPECT_EQ(commands_seen() - before, long(2 + length / 1024)) << length;
        }
    }
}

TEST_F(Cmds1E2E, HashStepsAndShortBuffer)
{
    Bytes data = pattern(700, 3);
    ASSERT_EQ(Tavrik_HashInit(dev, 0x40000013), 0);
    // 300 bytes are more than the 255 that a one-byte length field can express.
    ASSERT_EQ(Tavrik_HashUpdate(dev, data.data(), 300), 0);  // extended update
    // An empty update is refused with 2 and leaves the running hash alone: the final below still
    // matches the digest of all 700 bytes.
    EXPECT_EQ(Tavrik_HashUpdate(dev, data.data(), 0), 2);
    unsigned char digest[32];
    int n = sizeof digest;
    // The final can carry data itself, here the last 400 bytes after the 300 already sent.
    ASSERT_EQ(Tavrik_HashFinal(dev, data.data() + 300, 400, digest, &n), 0);
    EXPECT_EQ(to_hex(Bytes(digest, digest + n)), to_hex(ossl_digest(EVP_sha256(), data)));

    // A SHA-256 digest into room for 20 bytes: 3, length unchanged.
    ASSERT_EQ(Tavrik_HashInit(dev, 0x40000013), 0);
    // Room for 20 bytes where SHA-256 needs 32. Although the caller gets no digest, the final has
    // still ended the hash on the card, which the refused update below shows.
    n = 20;
    EXPECT_EQ(Tavrik_HashFinal(dev, nullptr, 0, digest, &n), 3);
    EXPECT_EQ(n, 20);
    // No running hash after a final: the card refuses the update.
    EXPECT_EQ(Tavrik_HashUpdate(dev, data.data(), 1), 0x6985);
    // Unknown algorithm.
    EXPECT_EQ(Tavrik_HashInit(dev, 0x40000099), 0x6A80);
    // A negative length gives 2, the same code as the empty update above.
    EXPECT_EQ(Tavrik_Hash(dev, 0x40000013, (char*)data.data(), -1, digest, &n), 2);
}

TEST_F(Cmds1E2E, MacEqualsOpenSsl)
{
    Bytes key = pattern(32, 77);
    // The key goes in through the simulator's control channel; the MAC calls below name only an
    // algorithm, never a key.
    ASSERT_EQ(control("config set mac_key " + to_hex(key)), "ok");
    Bytes data = pattern(2500, 9);
    struct {
        int id;
        const char* mac;
        const char* param;
        const char* value;
        // How much of the 32-byte card key the algorithm uses. AES-128 takes the first 16 bytes,
        // so the OpenSSL side has to be given the same shortened key; the other rows use all 32.
        size_t key_length;
    } algs[] = {
        {0x40004000, "CMAC", OSSL_MAC_PARAM_CIPHER, "AES-128-CBC", 16},
        {0x40004002, "CMAC", OSSL_MAC_PARAM_CIPHER, "AES-256-CBC", 32},
        {0x40004013, "HMAC", OSSL_MAC_PARAM_DIGEST, "SHA2-256", 32},
        {0x40004015, "HMAC", OSSL_MAC_PARAM_DIGEST, "SHA2-512", 32},
    };
    for (auto& a : algs) {
        // No data, exactly one 1024-byte piece, and two full pieces with 452 bytes left over.
        for (size_t length : {0, 1024, 2500}) {
            Bytes part(data.begin(), data.begin() + long(length));
            char mac[64];
            int n = sizeof mac;
            ASSERT_EQ(Tavrik_Mac(dev, a.id, (char*)part.data(), (int)length, mac, &n), 0) << a.value;
            Bytes k(key.begin(), key.begin() + long(a.key_length));
            EXPECT_EQ(to_hex(Bytes(mac, mac + n)), to_hex(ossl_mac(a.mac, a.param, a.value, k, part)))
                << a.value << " " << length;
        }
    }
}

TEST_F(Cmds1E2E, ConfigurationRoundTrip)
{
    // With the switch on the configuration commands still leave plain (no channel is set up here).
    Tavrik_UseSecureChannel(1);
    // The starting values have high bits set, so a call that filled in only the low 16 bits would
    // fail the comparisons below.
    int vid = 0x7FFF0000, pid = -1;
    ASSERT_EQ(Tavrik_GetVIDPID(dev, &vid, &pid), 0);
    EXPECT_EQ(vid, 0x5A17);
    EXPECT_EQ(pid, 0x8B15);
    ASSERT_EQ(Tavrik_ConfigureVIDPID(dev, 0x1234, 0x5678), 0);
    ASSERT_EQ(Tavrik_GetVIDPID(dev, &vid, &pid), 0);
    EXPECT_EQ(vid, 0x1234);
    EXPECT_EQ(pid, 0x5678);

    unsigned char name[] = "Another Reader";
    // The length is passed without the terminating zero, so 14 characters are stored and 14 come
    // back.
    ASSERT_EQ(Tavrik_ConfigureReader(dev, name, 14), 0);
    unsigned char out[1024];
    // Eight bytes cannot hold the 14-character name. This call reports that as 1, where the hash
    // and data-object calls give 3, and it too leaves the length as it was.
    int n = 8;
    EXPECT_EQ(Tavrik_GetReader(dev, out, &n), 1);
    EXPECT_EQ(n, 8);
    n = sizeof out;
    ASSERT_EQ(Tavrik_GetReader(dev, out, &n), 0);
    EXPECT_EQ(std::string((char*)out, (size_t)n), "Another Reader");

    ASSERT_EQ(Tavrik_ConfigureCDInquiry(dev, "Vend", "Product"), 0);
    n = sizeof out;
    ASSERT_EQ(Tavrik_GetCDInquiry(dev, out, &n), 0);
    // The two texts are padded with spaces to fixed widths of 8 and 16, so 4 and 7 characters come
    // back as 24.
    EXPECT_EQ(std::string((char*)out, (size_t)n), "Vend    Product         ");

    unsigned char vendor[] = "Vendor Name";
    ASSERT_EQ(Tavrik_ConfigureVendor(dev, vendor, 11), 0);
    n = sizeof out;
    ASSERT_EQ(Tavrik_GetUSBVendor(dev, out, &n), 0);
    EXPECT_EQ(std::string((char*)out, (size_t)n), "Vendor Name");

    ASSERT_EQ(Tavrik_EnableCD(dev, 0), 0);
    EXPECT_EQ(control("config get cd_enabled"), "ok 00");
    // The setting is held as a single byte, so 0x101 must end up as 01.
    ASSERT_EQ(Tavrik_EnableCD(dev, 0x101), 0);
    EXPECT_EQ(control("config get cd_enabled"), "ok 01");
    // Checks the stored form as well as the value read back: vendor id first, then product id,
    // each with its high byte first.
    EXPECT_EQ(control("config get usb_vidpid"), "ok 12345678");

    EXPECT_EQ(Tavrik_USBReset(dev), 0);
    // The reset reports what went wrong.
    ASSERT_EQ(control("fault sw 6F00"), "ok");
    EXPECT_EQ(Tavrik_USBReset(dev), 0x6F00);
    // Losing the connection has no fixed status here, so any value but 0 will do. It comes last
    // because no later step has to talk to the card.
    ASSERT_EQ(control("fault drop"), "ok");
    EXPECT_NE(Tavrik_USBReset(dev), 0);
}

TEST_F(Cmds1E2E, FileLifecycleAcrossPieces)
{
    ASSERT_EQ(create_df("app", 0x5000, 0xFF, 0xFF), 0);
    // Names have to be unique within one folder only. The second "app" lies inside the first and
    // becomes current in its turn.
    ASSERT_EQ(create_df("app", 0x5001, 0xFF, 0xFF), 0);  // inside the new folder: allowed
    struFILE f;
    // The parent of 0x5001 is 0x5000, which is also the folder that has to be current for the
    // files created below.
    ASSERT_EQ(Tavrik_SelectParentDF(dev, &f), 0);
    EXPECT_EQ(f.kind, 0);
    EXPECT_EQ(f.file_id, 0x5000);
    EXPECT_EQ(std::string((char*)f.name, 3), "app");

    const size_t size = 2500;
    ASSERT_EQ(create_ef("blob", 0x5101, 0x00, (int)size, 0xFF, 0xFF), 0);
    // A new id does not help when the name is already taken in the same folder.
    EXPECT_EQ(create_ef("blob", 0x5102, 0x00, 10, 0xFF, 0xFF), 0x6A89);
    Bytes data = pattern(size, 5);
    ASSERT_EQ(write("blob", data, 0), 0);
    Bytes back;
    ASSERT_EQ(read("blob", size, back), 0);
    EXPECT_TRUE(back == data);
    // Write-to-end form and a piece across the 1024 boundary.
    Bytes tail = pattern(300, 6);
    // Bytes 900 to 1199 are replaced. The comparison below covers the whole file, so it also shows
    // that the leading value 1 leaves everything from byte 1200 on unchanged.
    ASSERT_EQ(Tavrik_UpdateBinaryName(dev, (char*)"blob", 900, (char*)tail.data(), 300, 1), 0);
    std::copy(tail.begin(), tail.end(), data.begin() + 900);
    ASSERT_EQ(read("blob", size, back), 0);
    EXPECT_TRUE(back == data);
    // Past the end: refused.
    EXPECT_EQ(Tavrik_UpdateBinaryName(dev, (char*)"blob", 2400, (char*)tail.data(), 101, 0), 0x6A84);

    ASSERT_EQ(Tavrik_SelectEFByName(dev, (char*)"blob", &f), 0);
    EXPECT_EQ(f.kind, 1);
    EXPECT_EQ(f.ef_type, 0);
    EXPECT_EQ(f.size, size);
    EXPECT_EQ(f.file_id, 0x5101);
    int a1, a2;
    // Yields byte offsets into the struFILE, which is why the condition is then read through a raw
    // byte pointer.
    ASSERT_TRUE(zumi_file_ac_offsets(&f, &a1, &a2));
    EXPECT_EQ(reinterpret_cast<unsigned char*>(&f)[a1], 0xFF);
    // The current-EF form reads the selected file.
    unsigned char buf[16];
    int n = sizeof buf;
    // No name is given, so this depends on the select above. Bytes 1000 to 1015 lie in the part
    // that was overwritten.
    ASSERT_EQ(Tavrik_ReadBinary(dev, 1000, 16, buf, &n), 0);
    EXPECT_TRUE(Bytes(buf, buf + n) == Bytes(data.begin() + 1000, data.begin() + 1016));

    unsigned char ids[2048];
    n = sizeof ids;
    ASSERT_EQ(Tavrik_GetData(dev, 0x0106, ids, &n), 0);
    // Only the EF is listed; the subfolder 0x5001 in the same folder is not.
    EXPECT_EQ(to_hex(Bytes(ids, ids + n)), "5101");

    // Ids in a path are two bytes each, high byte first, and the path may begin with the MF's own
    // id.
    unsigned char path[] = {0x3F, 0x00, 0x50, 0x00};
    ASSERT_EQ(Tavrik_SelectDFByPathFromMF(dev, path, 4, &f), 0);
    EXPECT_EQ(f.file_id, 0x5000);
    ASSERT_EQ(Tavrik_SelectFileById(dev, 0x3F00, &f), 0);
    unsigned char mf2[] = {0x3F, 0x00};
    ASSERT_EQ(Tavrik_SelectFileById2(dev, mf2, &f), 0);
    EXPECT_EQ(f.file_id, 0x3F00);
    // Looks only among the direct children of the current folder, so it needs the MF selected just
    // before.
    ASSERT_EQ(Tavrik_SelectChildDFById(dev, 0x5000, &f), 0);
    // Two folders have this name. The next select finds 0x5101 only if the outer one, 0x5000, was
    // chosen.
    ASSERT_EQ(Tavrik_SelectDFByName(dev, (char*)"app", &f), 0);
    ASSERT_EQ(Tavrik_SelectEFById(dev, 0x5101, &f), 0);
    unsigned char rel[] = {0x51, 0x01};
    // A path relative to the current folder, and it may end at an EF.
    ASSERT_EQ(Tavrik_SelectDFByPathFromDF(dev, rel, 2, &f), 0);

    ASSERT_EQ(Tavrik_DeleteFileByName(dev, 1, (char*)"blob"), 0);
    EXPECT_EQ(Tavrik_SelectEFByName(dev, (char*)"blob", &f), 0x6A82);
    EXPECT_EQ(Tavrik_DeleteFileById(dev, 0x5101), 0x6A82);
    ASSERT_EQ(create_ef("x", 0x5103, 0x00, 4, 0xFF, 0xFF), 0);
    // The file just created is current, so it is the one that goes. Deleting 0x5001 next works
    // only if folder 0x5000 is still there and current.
    ASSERT_EQ(Tavrik_DeleteCurrentFile(dev), 0);
    ASSERT_EQ(Tavrik_DeleteFileById(dev, 0x5001), 0);
    // One character more than the 16-byte name field holds.
    std::string long_name(17, 'L');
    EXPECT_EQ(create_ef(long_name.c_str(), 0x5104, 0x00, 4, 0xFF, 0xFF), 2);
}

TEST_F(Cmds1E2E, AccessConditionsFollowTheSecurityState)
{
    // Everything is created before any PIN is verified, so folder condition 0x11 in second place
    // does not stop files from being added.
    ASSERT_EQ(create_df("mscp", 0x4000, 0xFF, 0x11), 0);
    ASSERT_EQ(create_ef("pri00", 0x4001, 0x00, 64, 0x11, 0x11), 0);
    ASSERT_EQ(create_ef("cardid", 0x4002, 0x00, 32, 0xFF, 0x10), 0);
    Bytes data = pattern(64, 1);
    Bytes back;
    EXPECT_EQ(read("pri00", 64, back), 0x6982);
    EXPECT_EQ(write("pri00", data, 0), 0x6982);
    EXPECT_EQ(Tavrik_DeleteFileByName(dev, 1, (char*)"pri00"), 0x6982);

    // Marks PIN 2 as verified inside the simulator, without any PIN command going through the
    // interface.
    ASSERT_EQ(control("security pin 2"), "ok");
    unsigned char state[128];
    int n = sizeof state;
    ASSERT_EQ(Tavrik_GetData(dev, 0x0108, state, &n), 0);
    ASSERT_GE(n, 2);
    // Byte 1 of this object shows the verified PINs, so it must be non-zero now and zero again
    // after the clear below.
    EXPECT_NE(state[1], 0);
    ASSERT_EQ(write("pri00", data, 0), 0);
    ASSERT_EQ(read("pri00", 64, back), 0);
    EXPECT_TRUE(back == data);
    // 0x10 needs the security officer.
    EXPECT_EQ(write("cardid", Bytes(16, 0x41), 0), 0x6982);
    ASSERT_EQ(control("security pin 1"), "ok");
    EXPECT_EQ(write("cardid", Bytes(16, 0x41), 0), 0);

    ASSERT_EQ(control("security clear"), "ok");
    EXPECT_EQ(read("pri00", 64, back), 0x6982);
    n = sizeof state;
    ASSERT_EQ(Tavrik_GetData(dev, 0x0108, state, &n), 0);
    EXPECT_EQ(state[1], 0);
}

TEST_F(Cmds1E2E, RecordsAndDataObjects)
{
    ASSERT_EQ(create_ef("rec", 0x6002, 0x10, 64, 0xFF, 0xFF), 0);
    int number = 0;
    unsigned char r1[] = {1, 2, 3};
    ASSERT_EQ(Tavrik_AppendRecord(dev, r1, 3, &number), 0);
    EXPECT_EQ(number, 1);
    ASSERT_EQ(Tavrik_AppendRecordName(dev, (char*)"rec", r1, 2, &number), 0);
    EXPECT_EQ(number, 2);
    // The short id comes from the low bits of the file id, so 0x6002 is reached as 2.
    ASSERT_EQ(Tavrik_AppendRecordSid(dev, 2, r1, 1, &number), 0);
    EXPECT_EQ(number, 3);
    // An empty record is valid: it takes the next number and has length 0.
    ASSERT_EQ(Tavrik_AppendRecord(dev, nullptr, 0, &number), 0);
    EXPECT_EQ(number, 4);
    int length = 0;
    ASSERT_EQ(Tavrik_ReadRecordLengthName(dev, (char*)"rec", 2, &length), 0);
    EXPECT_EQ(length, 2);
    ASSERT_EQ(Tavrik_ReadRecordLengthSid(dev, 2, 3, &length), 0);
    EXPECT_EQ(length, 1);
    ASSERT_EQ(Tavrik_ReadRecordLength(dev, 4, &length), 0);
    EXPECT_EQ(length, 0);
    unsigned char d[] = {9, 8, 7, 6};
    // Updates may change a record's length. Record 1 grows here from 3 bytes to 4, and record 2
    // shrinks below from 2 to 1.
    ASSERT_EQ(Tavrik_UpdateRecordName(dev, (char*)"rec", 1, d, 4), 0);
    ASSERT_EQ(Tavrik_UpdateRecordSid(dev, 2, 2, d, 1), 0);
    ASSERT_EQ(Tavrik_UpdateRecord(dev, 3, d + 1, 1), 0);
    unsigned char out[16];
    int n = sizeof out;
    ASSERT_EQ(Tavrik_ReadRecordName(dev, (char*)"rec", 1, out, &n), 0);
    EXPECT_EQ(to_hex(Bytes(out, out + n)), "09080706");
    n = sizeof out;
    ASSERT_EQ(Tavrik_ReadRecordSid(dev, 2, 2, out, &n), 0);
    EXPECT_EQ(to_hex(Bytes(out, out + n)), "09");
    n = sizeof out;
    ASSERT_EQ(Tavrik_ReadRecord(dev, 3, out, &n), 0);
    EXPECT_EQ(to_hex(Bytes(out, out + n)), "08");
    // Only records 1 to 4 exist.
    EXPECT_EQ(Tavrik_ReadRecord(dev, 9, out, &n), 0x6A83);

    // Label through PUT DATA, read back in the device information record.
    char label[] = "My token";
    ASSERT_EQ(Tavrik_PutData(dev, 0x0101, label, 8), 0);
    unsigned char info[128];
    n = sizeof info;
    ASSERT_EQ(Tavrik_GetData(dev, 0x0101, info, &n), 0);
    ASSERT_EQ(n, 128);
    // The label starts at byte 64 of the 128-byte record. Its 8 characters end at byte 71, and
    // byte 72 must be zero.
    EXPECT_EQ(std::string((char*)info + 64, 8), "My token");
    EXPECT_EQ(info[72], 0);
    unsigned char small[4];
    n = sizeof small;
    EXPECT_EQ(Tavrik_GetData(dev, 0x0101, small, &n), 3);
    EXPECT_EQ(n, 4);
    n = sizeof info;
    ASSERT_EQ(Tavrik_GetData(dev, 0x0103, info, &n), 0);
    EXPECT_EQ(n, 10);
    n = sizeof info;
    ASSERT_EQ(Tavrik_GetData(dev, 0x0107, info, &n), 0);
    EXPECT_EQ(n, 8);
    // The last two bytes are the current folder's id, high byte first. This test never created a
    // folder, so it is still the MF.
    EXPECT_EQ(info[6] << 8 | info[7], 0x3F00);
}

TEST_F(Cmds1E2E, FileCommandsTravelWrappedUnderTheChannel)
{
    // The keys have to be agreed before the switch matters; with the switch alone, commands still
    // go out plain.
    ASSERT_EQ(Tavrik_SetupSecureMessageChannel(dev), 0);
    Tavrik_UseSecureChannel(1);
    ASSERT_EQ(create_df("sm", 0x7000, 0xFF, 0xFF), 0);
    ASSERT_EQ(create_ef("f", 0x7001, 0x00, 1500, 0xFF, 0xFF), 0);
    // 1500 bytes need two wrapped commands each way, 1024 and 476 bytes long.
    Bytes data = pattern(1500, 2);
    ASSERT_EQ(write("f", data, 1), 0);
    Bytes back;
    ASSERT_EQ(read("f", 1500, back), 0);
    EXPECT_TRUE(back == data);
    struFILE f;
    ASSERT_EQ(Tavrik_SelectEFByName(dev, (char*)"f", &f), 0);
    EXPECT_EQ(f.size, 1500);
    // Hash commands stay plain and still work.
    unsigned char digest[32];
    int n = sizeof digest;
    ASSERT_EQ(Tavrik_Hash(dev, 0x40000013, (char*)data.data(), 1500, digest, &n), 0);
    EXPECT_EQ(to_hex(Bytes(digest, digest + n)), to_hex(ossl_digest(EVP_sha256(), data)));
    // A corrupted reply MAC is caught.
    ASSERT_EQ(control("fault corrupt mac"), "ok");
    n = 16;
    unsigned char buf[16];
    EXPECT_EQ(Tavrik_ReadBinaryName(dev, (char*)"f", 0, 16, buf, &n), 0x8005);
}

// The current-file and short-id forms of the binary commands, and the MAC in steps.
TEST_F(Cmds1E2E, ShortIdAndCurrentFileForms)
{
    ASSERT_EQ(create_ef("sfi", 0x6003, 0x00, 32, 0xFF, 0xFF), 0);  // short id 3
    unsigned char d[] = {1, 2, 3, 4};
    ASSERT_EQ(Tavrik_UpdateBinarySid(dev, 3, 4, d, 4, 0), 0);
    // Uses the current EF, with no name or id given, and must hit the same file as the short-id
    // write above.
    ASSERT_EQ(Tavrik_UpdateBinary(dev, 0, d, 2, 1), 0);
    unsigned char out[32];
    int n = sizeof out;
    ASSERT_EQ(Tavrik_ReadBinarySid(dev, 3, 0, 8, out, &n), 0);
    // Two bytes from the second write, two never written and therefore zero, then four from the
    // first write at offset 4.
    EXPECT_EQ(to_hex(Bytes(out, out + n)), "0102000001020304");
    n = sizeof out;
    EXPECT_EQ(Tavrik_ReadBinarySid(dev, 4, 0, 8, out, &n), 0x6A82);

    Bytes key = pattern(32, 5);
    ASSERT_EQ(control("config set mac_key " + to_hex(key)), "ok");
    Bytes data = pattern(100, 4);
    ASSERT_EQ(Tavrik_MacInit(dev, 0x40004013), 0);
    ASSERT_EQ(Tavrik_MacUpdate(dev, (char*)data.data(), 60), 0);
    char mac[64];
    n = sizeof mac;
    // The first 60 bytes went in with the update and the last 40 go with the final, together the
    // 100 that OpenSSL is given.
    ASSERT_EQ(Tavrik_MacFinal(dev, (char*)data.data() + 60, 40, mac, &n), 0);
    EXPECT_EQ(to_hex(Bytes(mac, mac + n)), to_hex(ossl_mac("HMAC", OSSL_MAC_PARAM_DIGEST, "SHA2-256", key, data)));
    EXPECT_EQ(Tavrik_MacUpdate(dev, (char*)data.data(), 0), 2);
}

TEST_F(Cmds1E2E, BadHandlesSendNothing)
{
    long before = commands_seen();
    // A pointer that is not null but was never returned by a connect, so a plain null check would
    // not be enough to refuse it.
    device_base* bogus = reinterpret_cast<device_base*>(&reader);
    struFILE f;
    unsigned char buf[8];
    int n = sizeof buf;
    int v, p;
    EXPECT_EQ(Tavrik_SelectFileById(nullptr, 0x3F00, &f), 1);
    EXPECT_EQ(Tavrik_ReadBinary(bogus, 0, 8, buf, &n), 1);
    EXPECT_EQ(Tavrik_HashInit(bogus, 0x40000013), 1);
    EXPECT_EQ(Tavrik_Hash(bogus, 0x40000013, (char*)buf, 8, buf, &n), 1);
    // Both the handle and the length are wrong. The handle is checked first, so the answer is 1
    // and not the 2 that a negative length gives on a good handle.
    EXPECT_EQ(Tavrik_Hash(bogus, 0x40000013, (char*)buf, -1, buf, &n), 1);
    EXPECT_EQ(Tavrik_Mac(nullptr, 0x40004000, (char*)buf, 8, (char*)buf, &n), 1);
    EXPECT_EQ(Tavrik_GetVIDPID(bogus, &v, &p), 1);
    EXPECT_EQ(Tavrik_USBReset(nullptr), 1);
    EXPECT_EQ(Tavrik_PutData(bogus, 0x0101, (char*)buf, 1), 1);
    EXPECT_EQ(commands_seen(), before + 0);
}

// Files, records and configuration values are still there after the simulator restarts.
TEST_F(Cmds1E2E, StateSurvivesSimulatorRestart)
{
    ASSERT_EQ(create_df("keep", 0x4400, 0xFF, 0xFF), 0);
    ASSERT_EQ(create_ef("data", 0x4401, 0x00, 1100, 0xFF, 0xFF), 0);
    Bytes data = pattern(1100, 8);
    ASSERT_EQ(write("data", data, 0), 0);
    ASSERT_EQ(create_ef("rec", 0x4402, 0x10, 16, 0xFF, 0xFF), 0);
    int number = 0;
    unsigned char r[] = {0xAB, 0xCD};
    ASSERT_EQ(Tavrik_AppendRecord(dev, r, 2, &number), 0);
    ASSERT_EQ(Tavrik_ConfigureVIDPID(dev, 0x0102, 0x0304), 0);

    // Let go of the connection before the card goes away, and clear the pointer so that TearDown
    // leaves it alone if the restart fails.
    Tavrik_DisconnectDev(dev);
    dev = nullptr;
    ASSERT_EQ(vtoken::harness_command("restart-card"), 0);
    struFILE f;
    bool up = false;
    // Waits up to 400 times 25 ms, about 10 seconds plus the time of the calls.
    for (int i = 0; i < 400 && !up; ++i) {
        if (Tavrik_ConnectDev(&reader[0], &dev) == 0) {
            // A successful connect does not yet prove that the card answers, so the MF is selected
            // as well. If that fails, the handle is closed before the next try, as the next
            // connect would overwrite it.
            if (Tavrik_SelectFileById(dev, 0x3F00, &f) == 0)
                up = true;
            else {
                Tavrik_DisconnectDev(dev);
                dev = nullptr;
            }
        }
        if (!up)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_TRUE(up);
    // The loop left the MF current, so the folder has to be entered again before its files can be
    // found by name.
    ASSERT_EQ(Tavrik_SelectChildDFById(dev, 0x4400, &f), 0);
    Bytes back;
    ASSERT_EQ(read("data", 1100, back), 0);
    EXPECT_TRUE(back == data);
    unsigned char out[8];
    int n = sizeof out;
    ASSERT_EQ(Tavrik_ReadRecordName(dev, (char*)"rec", 1, out, &n), 0);
    EXPECT_EQ(to_hex(Bytes(out, out + n)), "ABCD");
    int v = 0, p = 0;
    ASSERT_EQ(Tavrik_GetVIDPID(dev, &v, &p), 0);
    EXPECT_EQ(v, 0x0102);
    EXPECT_EQ(p, 0x0304);
}

}  // namespace
