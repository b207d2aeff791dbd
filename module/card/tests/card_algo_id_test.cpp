/*
 * Pins the numeric results of the id helpers that classify and measure algorithms by a 32-bit id.
 * A table drives the family test, and single expectations fix the size and strength lookups, which
 * answer 0 for an id they do not cover. The strength comparison builds on the same figures, since
 * it returns the first strength minus the second. The helpers are called with plain values and no
 * set-up, so the tests need no order.
 */
#include "card/card_algo_id.h"

#include <gtest/gtest.h>

TEST(CardAlgoId, IsSupport)
{
    // Rows list the expected result last, and check is the third argument of the call. The same id
    // can flip with it: 0x40002110 is refused under 1 and accepted under 0. A check of 0 still
    // refuses some ids within the family, such as 0x40000012.
    struct Case {
        unsigned id, family;
        int check, result;
    };
    const Case cases[] = {
        {0x40001000, 0x40001000, 1, 0}, {0x40001000, 0x40001000, 0, 1}, {0x40002021, 0x40001000, 0, 0},
        {0x40002021, 0x40002000, 1, 1}, {0x40002110, 0x40002000, 1, 0}, {0x40002110, 0x40002000, 0, 1},
        {0x40000011, 0x40000000, 1, 0}, {0x40000015, 0x40000000, 1, 1}, {0x40004005, 0x40004000, 1, 1},
        {0x40004004, 0x40004000, 1, 0}, {0x40004013, 0x40004000, 0, 1}, {0, 0x40001000, 0, 0},
        {0x40001000, 0x40003000, 0, 0}, {0x40000012, 0x40000000, 0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.result, Cipher_Base_IsSupport(c.id, c.family, c.check)) << std::hex << c.id << " " << c.family;
}

TEST(CardAlgoId, Lookups)
{
    EXPECT_EQ(24u, Cipher_Base_SYM_KeySize(0x40002120));
    EXPECT_EQ(16u, Cipher_Base_SYM_KeySize(0x40002111));
    EXPECT_EQ(16u, Cipher_Base_SYM_BlockSize(0x40002021));
    EXPECT_EQ(8u, Cipher_Base_SYM_BlockSize(0x40002121));
    // Zero is the answer for an id without an entry, so callers must test for it before using the
    // value as a length.
    EXPECT_EQ(0u, Cipher_Base_SYM_KeySize(0x40002030));
    EXPECT_EQ(0u, Cipher_Base_HASH_HashSize(0x40000012));
    EXPECT_EQ(48u, Cipher_Base_HASH_HashSize(0x40000014));
    EXPECT_EQ(112u, Cipher_Base_ASYM_GetSecurityStrengths(0x40001001));
    EXPECT_EQ(0u, Cipher_Base_ASYM_GetSecurityStrengths(0x40002000));
    EXPECT_EQ(16u, Cipher_Base_MAC_MacSize(0x40004002));
    EXPECT_EQ(1u, Cipher_Base_MAC_MacSize(0x40004015));
    EXPECT_EQ(24u, Cipher_Base_CMAC_KeySize(0x40004005));
    EXPECT_EQ(64u, Cipher_Base_CMAC_KeySize(0x40004015));
    EXPECT_EQ(192u, Cipher_Base_CMAC_SecurityStrengths(0x40004001));
    EXPECT_EQ(256u, Cipher_Base_HMAC_MaxSecurityStrengths(0x40004014));
    EXPECT_EQ(80u, Cipher_Base_HMAC_MinSecurityStrengths(0x40004014));
    EXPECT_EQ(0u, Cipher_Base_HMAC_MinSecurityStrengths(0x40004003));
}

TEST(CardAlgoId, StrengthCompare)
{
    EXPECT_EQ(0, Cipher_Base_ASYM_SYM_SecurityStrengthsCmp(0x40001011, 0x40002020, 1));
    // The 112 bits of 0x40001001 minus 128 give -16, and swapping the arguments flips the sign.
    EXPECT_EQ(-16, Cipher_Base_ASYM_SYM_SecurityStrengthsCmp(0x40001001, 0x40002000, 1));
    EXPECT_EQ(16, Cipher_Base_ASYM_SYM_SecurityStrengthsCmp(0x40002000, 0x40001001, 1));
    // With the last argument at 1 this pair yields -1, and with 0 further down it yields 0.
    EXPECT_EQ(-1, Cipher_Base_ASYM_SYM_SecurityStrengthsCmp(0x40001002, 0x40002000, 1));
    EXPECT_EQ(-1, Cipher_Base_ASYM_SYM_SecurityStrengthsCmp(0x40000013, 0x40002000, 1));
    EXPECT_EQ(0, Cipher_Base_ASYM_SYM_SecurityStrengthsCmp(0x40001002, 0x40002000, 0));
    EXPECT_EQ(176, Cipher_Base_ASYM_SYM_SecurityStrengthsCmp(0x40001011, 0x40002000 | 0x110, 1));
}
