/*
 * Compares the mechanism table that the manager reports with a second copy written here as plain
 * numbers, so a changed constant or a moved row shows up. The fixture loads the table into a
 * manager before each of its tests. One test takes the list in report order and looks up each type
 * it got; the other covers short buffers, unknown types and an emptied manager. The last test
 * needs no manager and looks at how a mechanism object holds its parameter.
 */
#include <gtest/gtest.h>

#include <vector>

#include "pkcs11/pkcs11_mechanism.h"

namespace {

// The reported table: mechanism number, key sizes and flags as published
// numbers, in report order.
struct Row {
    // The unit of the sizes varies by row: RSA rows count bits (1024 to 2048), AES rows count
    // bytes (16 to 32).
    CK_ULONG type, min, max, flags;
};
// Rows are matched by index, so order matters. Flags are sums of CKF_ bits: 0x60301 is hardware
// 0x1, encrypt 0x100, decrypt 0x200, wrap 0x20000 and unwrap 0x40000.
const Row kExpected[48] = {
    {0x0, 1024, 2048, 0x10001}, {0x1, 1024, 2048, 0x62B01}, {0x3, 1024, 2048, 0x2B01},   {0x6, 1024, 2048, 0x2801},
    {0xA, 1024, 2048, 0x10001}, {0xB, 1024, 2048, 0x2801},  {0xC, 1024, 2048, 0x2801},   {0x40, 1024, 2048, 0x2801},
    {0x41, 1024, 2048, 0x2801}, {0x42, 1024, 2048, 0x2801}, {0x5, 1024, 2048, 0x2801},   {0x210, 128, 128, 0x401},
    {0x220, 160, 160, 0x401},   {0x250, 256, 256, 0x401},   {0x270, 512, 512, 0x401},    {0x120, 64, 64, 0x8001},
    {0x121, 64, 64, 0x301},     {0x122, 64, 64, 0x301},     {0x125, 64, 64, 0x301},      {0x131, 192, 192, 0x8001},
    {0x132, 192, 192, 0x60301}, {0x133, 192, 192, 0x60301}, {0x136, 192, 192, 0x60301},  {0x1080, 16, 32, 0x8001},
    {0x1081, 16, 32, 0x60301},  {0x1082, 16, 32, 0x60301},  {0x1085, 16, 32, 0x60301},   {0x100, 8, 1024, 0x8000},
    {0x101, 1, 1024, 0x300},    {0x102, 1, 1024, 0x300},    {0x110, 8, 2048, 0x8000},    {0x111, 8, 2048, 0x300},
    {0x390, 128, 128, 0x80001}, {0x392, 160, 160, 0x80001}, {0x393, 256, 256, 0x80001},  {0x395, 512, 512, 0x80001},
    {0x211, 0, 0, 0x2801},      {0x221, 0, 0, 0x2801},      {0x251, 0, 0, 0x2801},       {0x261, 0, 0, 0x2801},
    {0x271, 0, 0, 0x2801},      {0x350, 0, 256, 0x8001},    {0x1040, 256, 521, 0x10001}, {0x1041, 256, 521, 0x2801},
    {0x1042, 256, 521, 0x2801}, {0x1044, 256, 521, 0x2801}, {0x1045, 256, 521, 0x2801},  {0x1046, 256, 521, 0x2801},
};

class MechanismList : public ::testing::Test {
protected:
    void SetUp() override { mgr.init_mechanism_list(myMechanismList, 48); }
    pkcs11_mechanism_mgr mgr;
};

TEST_F(MechanismList, CountOrderSizesAndFlags)
{
    CK_ULONG n = 0;
    // A null list asks for the count alone. That count then goes in as the capacity for the second
    // call.
    ASSERT_EQ(mgr.get_mechanism_list(nullptr, &n), CKR_OK);
    ASSERT_EQ(n, 48u);
    std::vector<CK_MECHANISM_TYPE> list(48);
    ASSERT_EQ(mgr.get_mechanism_list(list.data(), &n), CKR_OK);
    for (int i = 0; i < 48; ++i) {
        EXPECT_EQ(list[i], kExpected[i].type) << "row " << i + 1;
        CK_MECHANISM_INFO info = {};
        ASSERT_EQ(mgr.get_mechanism_info(list[i], &info), CKR_OK);
        EXPECT_EQ(info.ulMinKeySize, kExpected[i].min) << "row " << i + 1;
        EXPECT_EQ(info.ulMaxKeySize, kExpected[i].max) << "row " << i + 1;
        EXPECT_EQ(info.flags, kExpected[i].flags) << "row " << i + 1;
    }
    EXPECT_EQ(list.front(), static_cast<CK_MECHANISM_TYPE>(CKM_RSA_PKCS_KEY_PAIR_GEN));
    EXPECT_EQ(list.back(), static_cast<CK_MECHANISM_TYPE>(CKM_ECDSA_SHA512));
}

TEST_F(MechanismList, ShortListAndUnknownTypes)
{
    std::vector<CK_MECHANISM_TYPE> list(48, 0xDEAD);
    // One entry too few: the call fails as a whole and sets n to the size needed.
    CK_ULONG n = 47;
    EXPECT_EQ(mgr.get_mechanism_list(list.data(), &n), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 48u);
    EXPECT_EQ(list[0], 0xDEADu);  // nothing written
    CK_MECHANISM_INFO info;
    EXPECT_EQ(mgr.get_mechanism_info(CKM_SHA384, &info), CKR_MECHANISM_INVALID);
    EXPECT_EQ(mgr.get_mechanism_info(CKM_RC4, &info), CKR_OK);
    EXPECT_EQ(info.flags & CKF_HW, 0u);
    EXPECT_EQ(mgr.get_mechanism_info(CKM_AES_CBC, &info), CKR_OK);
    EXPECT_EQ(info.ulMinKeySize, 16u);
    EXPECT_EQ(info.ulMaxKeySize, 32u);
    EXPECT_EQ(info.flags, 0x60301u);
    // The answer is 1, not the flag's own bit. An unknown mechanism returns an error code, which
    // is also nonzero, so callers must compare with 1.
    EXPECT_EQ(mgr.check_mechnism_flag(CKM_RSA_PKCS, CKF_SIGN), 1u);
    EXPECT_EQ(mgr.check_mechnism_flag(CKM_SHA256, CKF_SIGN), 0u);
    EXPECT_EQ(mgr.check_mechnism_flag(CKM_SHA384, CKF_SIGN), CKR_MECHANISM_INVALID);
    EXPECT_EQ(mgr.find_mechanism_by_type(0x9999), nullptr);
    mgr.clear();
    EXPECT_EQ(mgr.get_mechanism_list(nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 0u);
}

TEST(Mechanism, CarriesTheCallersParameterWithoutCopy)
{
    unsigned char iv[16] = {1};
    CK_MECHANISM m = {CKM_AES_CBC, iv, sizeof(iv)};
    pkcs11_mechanism mech(&m);
    EXPECT_EQ(mech.get_mechanism_type(), static_cast<CK_MECHANISM_TYPE>(CKM_AES_CBC));
    CK_ULONG len = 0;
    // The same pointer comes back, so the caller's buffer must live as long as the mechanism is
    // used.
    EXPECT_EQ(mech.get_mech_parameter(&len), iv);
    EXPECT_EQ(len, 16u);
    pkcs11_mechanism empty;
    // len still holds 16 from above, so the 0 checked next was written by this call.
    EXPECT_EQ(empty.get_mech_parameter(&len), nullptr);
    EXPECT_EQ(len, 0u);
}

}  // namespace
