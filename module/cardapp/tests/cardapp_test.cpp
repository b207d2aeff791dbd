// Card application pieces without a card: file-naming CRC, file ids, record
// layouts and their checks on malformed card content, PIN proof and device
// cryptogram against OpenSSL.
#include "card/zumiapi_utility.h"
#include "cardapp/card_records.h"
#include "cardapp/crc_ccitt.h"
#include "cardapp/file_manager.h"
#include "cardapp/pin_mgr.h"
#include "cardapp/velquist_mscp.h"
#include "cardapp/vq_settings.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Reference digest for the PIN tests. The buffer is sized to 32 bytes first because EVP_Digest
// writes straight into it.
Bytes ossl_sha256(const Bytes& in)
{
    Bytes d(32);
    unsigned n = 0;
    EVP_Digest(in.data(), in.size(), d.data(), &n, EVP_sha256(), nullptr);
    return d;
}

Bytes ossl_aes_ecb(const Bytes& key, const Bytes& in)
{
    // Any key that is not 16 bytes long is taken as AES-256, so callers must pass exactly 16 or 32
    // bytes; a shorter one would be read past its end.
    const EVP_CIPHER* c = key.size() == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 16);
    int a = 0, b = 0;
    EVP_EncryptInit_ex(ctx, c, nullptr, key.data(), nullptr);
    // Padding has to be off, and set after the init call: otherwise OpenSSL appends a whole extra
    // block and the result no longer has the length of the input. The input must then be a
    // multiple of 16 bytes.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &a, in.data(), (int)in.size());
    EVP_EncryptFinal_ex(ctx, out.data() + a, &b);
    EVP_CIPHER_CTX_free(ctx);
    out.resize((size_t)(a + b));
    return out;
}

TEST(FileNamingCrc, PublishedAndFileTableValues)
{
    // These CRCs double as card file ids: 0x32A6, 0x34CA, 0xF4DF and 0x0B80 come back in the file
    // id and file list tests below. Changing the CRC would make existing names resolve to other
    // files.
    struct {
        const char* text;
        unsigned short crc;
    } cases[] = {{"123456789", 0x2189},  {"abc", 0x58E9},
                 {"contInfo", 0x32A6},   {"ksc00", 0xF4DF},
                 {"cert00", 0x0B80},     {"kxc00", 0x34CA},
                 {"msroots", 0xF2E2},    {"ObjFileIdx", 0xF87E},
                 {"keyObjects", 0xD09A}, {"", 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(crc_ccitt(c.text, (unsigned)strlen(c.text)), c.crc) << c.text;
        EXPECT_EQ(velquist_mscp::crc_ccitt(c.text, (unsigned)strlen(c.text)), c.crc) << c.text;
    }
    // Byte by byte gives the same as the two-bytes-a-step walk.
    unsigned short crc = 0;
    for (const char* p = "contInfo"; *p; ++p)
        crc = crc_ccitt_byte(crc, (unsigned char)*p);
    EXPECT_EQ(crc, 0x32A6);
    // A null pointer gives 0 even with a nonzero length, so it is not dereferenced.
    EXPECT_EQ(crc_ccitt(nullptr, 5), 0);
}

TEST(FileIds, KeyPairFilesAndCertificates)
{
    int pub = 0, pri = 0;
    char pn[8], sn[8];
    // The high byte depends on the key spec and the low byte is the container index: index 7 with
    // spec 2 gives 0x4407 and 0x4507, index 3 with spec 1 gives 0x4103 and 0x4203. The two name
    // buffers are optional, as the second call shows.
    ASSERT_EQ(file_manager::GetKeyPairFID(7, 2, &pub, &pri, pn, sn), 0);
    EXPECT_EQ(pub, 0x4407);
    EXPECT_EQ(pri, 0x4507);
    EXPECT_STREQ(pn, "ksp07");
    EXPECT_STREQ(sn, "kss07");
    ASSERT_EQ(file_manager::GetKeyPairFID(3, 1, &pub, &pri, nullptr, nullptr), 0);
    EXPECT_EQ(pub, 0x4103);
    EXPECT_EQ(pri, 0x4203);
    // Index 8 is the first one past the eight containers, and specs 0 and 3 lie on either side of
    // the valid 1 and 2.
    EXPECT_EQ(file_manager::GetKeyPairFID(8, 1, &pub, &pri, nullptr, nullptr), CARDAPP_NO_CONTAINER);
    EXPECT_EQ(file_manager::GetKeyPairFID(0, 3, &pub, &pri, nullptr, nullptr), CARDAPP_NO_CONTAINER);
    EXPECT_EQ(file_manager::GetKeyPairFID(0, 0, &pub, &pri, nullptr, nullptr), CARDAPP_NO_CONTAINER);

    // Starting from -1 proves that index 0 was really written by the lookup.
    int index = -1, spec = -1;
    EXPECT_EQ(file_manager::GetCertSpecByFID(0x34CA, &index, &spec), 0);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(spec, 1);
    EXPECT_EQ(file_manager::GetCertSpecByFID(0xF4DF, &index, &spec), 0);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(spec, 2);
    // 0x0B80 is the id of "cert00", a certificate tied to no container, so the lookup answers 1
    // instead of 0.
    EXPECT_EQ(file_manager::GetCertSpecByFID(0x0B80, &index, &spec), 1);
    char name[16];
    int id = 0;
    file_manager::GetCertFileName(5, 2, name, &id);
    EXPECT_STREQ(name, "ksc05");
    // Round trip: the id made for index 5, spec 2 must lead back to the same pair, although a CRC
    // cannot be inverted arithmetically.
    EXPECT_EQ(file_manager::GetCertSpecByFID(id, &index, &spec), 0);
    EXPECT_EQ(index, 5);
    EXPECT_EQ(spec, 2);
    // Without a spec argument the number names a standalone certificate, padded to two digits.
    file_manager::GetCertFileName(9u, name, &id);
    EXPECT_STREQ(name, "cert09");
}

TEST(Algorithms, FromKeySize)
{
    EXPECT_EQ(velquist_mscp::algorithm_of(1024), 0x40001000u);
    EXPECT_EQ(velquist_mscp::algorithm_of(2048), 0x40001001u);
    EXPECT_EQ(velquist_mscp::algorithm_of(256), 0x40001010u);
    EXPECT_EQ(velquist_mscp::algorithm_of(521), 0x40001011u);
    // 3072 and 384 are ordinary key sizes with no algorithm id here; callers have to treat 0 as
    // unsupported.
    EXPECT_EQ(velquist_mscp::algorithm_of(3072), 0u);
    EXPECT_EQ(velquist_mscp::algorithm_of(384), 0u);
}

TEST(MapRecord, NameStoredAsUtf16WithinTheField)
{
    _CONTAINER_MAP_RECORD r;
    // The 0xAA fill shows which bytes the setter touches: 25 characters plus a terminator take
    // bytes 0 to 51, and byte 52 must still hold the fill.
    memset(&r, 0xAA, sizeof r);
    std::string name = "cont_" + std::string(20, 'x');
    cmap_set_name(&r, name.c_str());
    const uint8_t* b = (const uint8_t*)&r;
    for (size_t i = 0; i < 25; ++i) {
        EXPECT_EQ(b[2 * i], (uint8_t)name[i]);
        EXPECT_EQ(b[2 * i + 1], 0);
    }
    EXPECT_EQ(b[50], 0);
    EXPECT_EQ(b[51], 0);
    EXPECT_EQ(b[52], 0xAA);  // the rest keeps what it held
    char out[64];
    EXPECT_EQ(cmap_get_name(r, out, sizeof out), 25u);
    EXPECT_EQ(name, out);

    // 45 characters: 39 stored, the last unit keeps its earlier content.
    memset(&r, 0, sizeof r);
    r.wszGuid[39] = 0x4142;
    std::string longer(45, 'y');
    cmap_set_name(&r, longer.c_str());
    EXPECT_EQ(r.wszGuid[38], 'y');
    EXPECT_EQ(r.wszGuid[39], 0x4142);
    // A name field without a NUL is read to its end and no further.
    EXPECT_EQ(cmap_get_name(r, out, sizeof out), 40u);
    // The capacity includes the terminator, so a buffer of 5 receives four characters.
    EXPECT_EQ(cmap_get_name(r, out, 5), 4u);
    EXPECT_STREQ(out, "yyyy");
    // Bytes above 0x7F are sign-extended.
    cmap_set_name(&r, "\xE9");
    // As a signed byte 0xE9 is -23, which widens to 0xFFE9 rather than 0x00E9.
    EXPECT_EQ(r.wszGuid[0], 0xFFE9);
}

TEST(MapFile, CountsOnlyWholeRecords)
{
    std::vector<uint8_t> file(CMAP_FILE_SIZE, 0);
    EXPECT_EQ(cmap_count(file.data(), file.size()), 0u);
    EXPECT_EQ(cmap_first_free(file.data(), file.size()), 0);
    // Each record is 86 bytes with its flag byte at offset 80, behind the 40 two-byte name units.
    // Values 1 and 3 count as containers and 2 does not, so bit 0 decides.
    file[0 * 86 + 80] = 1;
    file[5 * 86 + 80] = 3;
    file[6 * 86 + 80] = 2;  // in use, not a container
    EXPECT_EQ(cmap_count(file.data(), file.size()), 2u);
    EXPECT_EQ(cmap_highest(file.data(), file.size()), 5u);
    EXPECT_EQ(cmap_first_free(file.data(), file.size()), 1);
    // A truncated answer: only the records that are there count.
    EXPECT_EQ(cmap_count(file.data(), 5 * 86 + 80), 1u);
    // 511 bytes include the flag of record 5 at offset 510, but the record ends at 516. It is
    // therefore ignored and record 0 stays the highest.
    EXPECT_EQ(cmap_highest(file.data(), 5 * 86 + 81), 0u);
    EXPECT_EQ(cmap_count(nullptr, 688), 0u);
    for (int i = 0; i < 8; ++i)
        file[i * 86 + 80] = 1;
    // With all eight slots taken there is no free index, and -1 must be checked before it is used
    // as one.
    EXPECT_EQ(cmap_first_free(file.data(), file.size()), -1);
    // A longer file than eight records reads as eight.
    std::vector<uint8_t> big(CMAP_FILE_SIZE * 2, 1);
    EXPECT_EQ(cmap_count(big.data(), big.size()), 8u);
    EXPECT_EQ(cmap_highest(big.data(), big.size()), 7u);
}

TEST(ContainerRecord, DefaultRecordBytes)
{
    _ContInfo r;
    // Filling with 0x55 first proves that the default routine writes all 566 bytes, zeros
    // included.
    memset(&r, 0x55, sizeof r);
    continfo_default(&r);
    const uint8_t* b = (const uint8_t*)&r;
    Bytes want(566, 0);
    // The magic is stored low byte first, so these bytes read as 0x636F6E32; the value set further
    // down differs only in its last digit and is refused.
    want[0] = 0x32, want[1] = 0x6E, want[2] = 0x6F, want[3] = 0x63;
    // The record holds two groups of three 73-byte blocks, 215 bytes apart: 136, 209, 282 and 351,
    // 424, 497. Moving a field breaks the comparison below.
    for (int at : {136, 351}) {  // public-key blocks: bits at 69
        want[at + 69] = 0xF2;
    }
    for (int at : {209, 424}) {
        want[at + 69] = 0xFB;
        want[at + 70] = 0x06;
    }
    for (int at : {282, 497})
        want[at + 65] = 6;
    EXPECT_EQ(Bytes(b, b + 566), want);
    EXPECT_TRUE(continfo_magic_ok(r));
    r.magic = 0x636F6E31;
    EXPECT_FALSE(continfo_magic_ok(r));
}

TEST(ContainerRecord, LengthsFromTheCardAreClamped)
{
    _ContInfo r;
    continfo_default(&r);
    // These lengths stand for card content that exceeds the 64-byte fields; 65 is the smallest
    // overrun. Spec 2 reads the sig id and spec 1 the exch id, each cut to the field and then to
    // the caller's buffer.
    r.sig_id_len = 200;
    r.exch_id_len = 65;
    r.sig_pub.label_len = 255;
    uint8_t out[300];
    EXPECT_EQ(continfo_get_id(r, 2, out, sizeof out), 64u);
    EXPECT_EQ(continfo_get_id(r, 1, out, sizeof out), 64u);
    EXPECT_EQ(continfo_get_id(r, 1, out, 10), 10u);
    // Labels stop at 63 because the last byte of their field is kept for a terminator, while ids
    // may fill all 64.
    EXPECT_EQ(record_label(r.sig_pub.label, r.sig_pub.label_len, out, sizeof out), 63u);
    EXPECT_EQ(record_label(r.sig_pub.label, 5, out, 3), 3u);

    std::string label(100, 'L');
    record_set_label(r.exch_cert.label, &r.exch_cert.label_len, label.data(), label.size());
    EXPECT_EQ(r.exch_cert.label_len, 63);
    EXPECT_EQ(r.exch_cert.label[62], 'L');
    EXPECT_EQ(r.exch_cert.label[63], 0);
    Bytes id(80, 7);
    continfo_set_id(&r, 1, id.data(), id.size());
    EXPECT_EQ(r.exch_id_len, 64);
    EXPECT_EQ(r.exch_cert_present, 0);  // the byte after the field is untouched
}

TEST(FileList, CertificateBytesFromTheIds)
{
    std::vector<_ContInfo> records(8);
    for (auto& r : records)
        continfo_default(&r);
    int ksc3 = 0, kxc7 = 0;
    file_manager::GetCertFileName(3, 2, nullptr, &ksc3);
    file_manager::GetCertFileName(7, 1, nullptr, &kxc7);
    // The list holds two-byte ids, high byte first. The first pair, 0x32A6, is "contInfo" and
    // marks nothing, and the lone 0x0B at the end is half an id and is skipped.
    Bytes ids = {0x32, 0xA6, (uint8_t)(ksc3 >> 8), (uint8_t)ksc3, (uint8_t)(kxc7 >> 8), (uint8_t)kxc7, 0x0B};
    continfo_mark_certificates(records.data(), 8, ids.data(), ids.size());
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(records[i].sig_cert_present, i == 3 ? 1 : 0) << i;
        EXPECT_EQ(records[i].exch_cert_present, i == 7 ? 1 : 0) << i;
    }
    // Fewer records than indexes: the others are not touched.
    std::vector<_ContInfo> few(4);
    memset(few.data(), 0, few.size() * sizeof(_ContInfo));
    // The list still names container 7, which must be dropped here, since marking it would write
    // past the four records.
    continfo_mark_certificates(few.data(), 4, ids.data(), ids.size());
    EXPECT_EQ(few[3].sig_cert_present, 1);
}

TEST(FileList, StandaloneNamesNeverPassTheCapacity)
{
    Bytes ids;
    // The ids go in as 9, 0, 4 but the names are expected as 00, 04, 09: output follows the
    // certificate number, not the order of the file list.
    for (unsigned n : {9u, 0u, 4u}) {
        int id = 0;
        file_manager::GetCertFileName(n, nullptr, &id);
        ids.push_back((uint8_t)(id >> 8));
        ids.push_back((uint8_t)id);
    }
    char out[32];
    unsigned written = 99;
    ASSERT_EQ(standalone_cert_names(ids.data(), ids.size(), out, sizeof out, &written), 0);
    // Three names of six characters, each with its NUL, make 21 bytes.
    EXPECT_EQ(written, 21u);
    // The explicit length is needed because the names are separated by NULs, at which a plain C
    // string comparison would stop.
    EXPECT_EQ(std::string(out, 21), std::string("cert00\0cert04\0cert09\0", 21));
    // One byte short: an error, nothing beyond the capacity.
    char guard[32];
    memset(guard, 0x5A, sizeof guard);
    EXPECT_EQ(standalone_cert_names(ids.data(), ids.size(), guard, 20, &written), 3);
    for (size_t i = 20; i < sizeof guard; ++i)
        EXPECT_EQ(guard[i], 0x5A);
    written = 7;
    EXPECT_EQ(standalone_cert_names(ids.data(), 1, out, sizeof out, &written), 0);  // odd byte ignored
    EXPECT_EQ(written, 0u);
}

TEST(GetDataLayouts, ShortAnswersAreRefused)
{
    // Big-endian fields of 4, 4 and 2 bytes: 0x00010000 is 65536, 0x00008000 is 32768 and 0x0010
    // is 16. One byte less is refused.
    const uint8_t storage[] = {0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x10};
    _DevStorageInfo s;
    ASSERT_TRUE(parse_storage_info(storage, sizeof storage, &s));
    EXPECT_EQ(s.total, 65536u);
    EXPECT_EQ(s.free, 32768u);
    EXPECT_EQ(s.value, 16);
    EXPECT_FALSE(parse_storage_info(storage, 9, &s));
    uint16_t id = 0;
    // The id comes from bytes 6 and 7; the 0x2000 at bytes 2 and 3 must not be taken for it.
    const uint8_t df[] = {0, 3, 0x20, 0x00, 0, 0, 0x40, 0x00};
    ASSERT_TRUE(parse_current_df(df, sizeof df, &id));
    EXPECT_EQ(id, 0x4000);
    EXPECT_FALSE(parse_current_df(df, 1, &id));
    // A refused answer leaves the output alone, so the 7 has to survive.
    unsigned v = 7;
    EXPECT_FALSE(parse_auth_state(df, 1, &v));
    EXPECT_EQ(v, 7u);
    const uint8_t mode1[] = {1, 0, 0, 0}, mode2[] = {2, 0, 0, 0};
    ASSERT_TRUE(parse_working_mode(mode1, 4, &v));
    EXPECT_EQ(v, 1u);
    // The mode byte is not passed through: 1 gives 1, but 2 gives 0.
    ASSERT_TRUE(parse_working_mode(mode2, 4, &v));
    EXPECT_EQ(v, 0u);
    EXPECT_FALSE(parse_working_mode(mode1, 0, &v));
}

TEST(PinProof, MatchesOpenSsl)
{
    Bytes challenge(16);
    for (int i = 0; i < 16; ++i)
        challenge[i] = (unsigned char)(0xC0 + i * 3);
    struct {
        std::string pin;
        size_t used;
    } cases[] = {{"", 0}, {"12345678", 8}, {std::string(40, 'p') + "", 32}, {std::string("ab\0cd", 5), 2}};
    for (const auto& c : cases) {
        unsigned char proof[16];
        pin_proof(c.pin.c_str(), challenge.data(), proof);
        // The expected proof is rebuilt independently: SHA-256 of the used PIN bytes, its first 16
        // bytes as an AES-128 key, then one ECB block over the challenge.
        Bytes key = ossl_sha256(Bytes(c.pin.begin(), c.pin.begin() + (long)c.used));
        key.resize(16);
        EXPECT_EQ(Bytes(proof, proof + 16), ossl_aes_ecb(key, challenge)) << c.used;
    }
    // The byte form uses min(length, 32) bytes, NULs included.
    const unsigned char raw[] = {'a', 0, 'b'};
    unsigned char proof[16];
    pin_proof_bytes(raw, 3, challenge.data(), proof);
    Bytes key = ossl_sha256(Bytes(raw, raw + 3));
    key.resize(16);
    EXPECT_EQ(Bytes(proof, proof + 16), ossl_aes_ecb(key, challenge));
}

TEST(DeviceCryptogram, MatchesOpenSsl)
{
    // A 32-byte key selects AES-256 in the helper, and the 32-byte challenge is encrypted as two
    // independent blocks. Copying 32 characters relies on the key length checked in the Settings
    // test.
    Bytes challenge(32), key(g_dev_auth_key, g_dev_auth_key + 32);
    for (int i = 0; i < 32; ++i)
        challenge[i] = (unsigned char)(i * 7 + 1);
    unsigned char out[32];
    ASSERT_EQ(device_cryptogram(key.data(), challenge.data(), out), 0);
    EXPECT_EQ(Bytes(out, out + 32), ossl_aes_ecb(key, challenge));
}

TEST(WrongPinStatus, OnlyTheTriesLeftPattern)
{
    for (int sw = 0x63C0; sw <= 0x63CF; ++sw)
        EXPECT_TRUE(is_wrong_pin_status(sw)) << std::hex << sw;
    // Near misses: 0x64C2, 0x73C1 and 0x63D0 each differ from the pattern in one digit. The last
    // value has 0x63C0 in its low 16 bits, so the check must compare the whole integer and not a
    // truncated one.
    for (int sw : {0, 1, 2, 3, 0x8005, 0x64C2, 0x6FC5, 0x73C1, 0xE3C3, 0x63D0, 0x6983, 0x6982, 0x63C0 | 0x10000})
        EXPECT_FALSE(is_wrong_pin_status(sw)) << std::hex << sw;
}

TEST(Settings, Shapes)
{
    EXPECT_EQ(strlen(g_dev_auth_key), 32u);
    EXPECT_GE(strlen(g_dev_oemid), 1u);
    EXPECT_LE(strlen(g_dev_oemid), 12u);
    EXPECT_GE(strlen(g_default_so_pin), 8u);
    EXPECT_GE(strlen(g_default_user_pin), 8u);
    bool nonzero = false;
    for (unsigned char b : g_static_host_key)
        nonzero = nonzero || b;
    EXPECT_TRUE(nonzero);
    // The fast agreement of the card library takes its host key from here.
    unsigned char priv[68], pub[136];
    // The card library's accessor must hand out the same 68 private bytes as the settings, or the
    // two modules would be working with different host keys.
    ASSERT_EQ(zumi_static_host_key(priv, pub), 0);
    EXPECT_EQ(0, memcmp(priv, g_static_host_key, 68));
}

}  // namespace
