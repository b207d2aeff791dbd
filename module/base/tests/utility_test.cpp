/*
 * Tests the text, byte and random helpers, the exported text functions, the name tables and the
 * scoped module lock. Most cases feed small fixed inputs and compare exact bytes; DES parity is
 * also compared with OpenSSL. The lock cases work on the global callback table, so a test that
 * swaps callbacks must put the old ones back. The macro has to precede the OpenSSL header, where
 * it silences the deprecation warnings for the DES calls.
 */
#define OPENSSL_SUPPRESS_DEPRECATED
#include "base/pkcs11_utility.h"
#include "base/vq_mutex.h"

#include <gtest/gtest.h>
#include <openssl/des.h>
#include <cstring>
#include <set>
#include <string>

namespace {

TEST(Utility, OddParityMatchesOpenSsl)
{
    pkcs11_utility u;
    unsigned char fixed[8] = {0x00, 0x01, 0x03, 0xFE, 0x7F, 0x80, 0x55, 0xAA};
    u.DES_set_odd_parity(fixed);
    // Only the lowest bit may change, and only when the count of set bits is even: 0x03 has two
    // and becomes 0x02, 0x55 has four and becomes 0x54, while 0x80 has one and stays.
    const unsigned char want[8] = {0x01, 0x01, 0x02, 0xFE, 0x7F, 0x80, 0x54, 0xAB};
    EXPECT_EQ(0, memcmp(fixed, want, 8));
    // 32 keys of eight consecutive values cover all 256 byte values once.
    for (int base = 0; base < 256; base += 8) {
        unsigned char k[8];
        DES_cblock ref;
        for (int i = 0; i < 8; ++i)
            k[i] = ref[i] = static_cast<unsigned char>(base + i);
        u.DES_set_odd_parity(k);
        DES_set_odd_parity(&ref);
        EXPECT_EQ(0, memcmp(k, ref, 8)) << base;
    }
}

TEST(Utility, BlankPaddedFields)
{
    pkcs11_utility u;
    struct Case {
        const char* text;
        long len;
        const char* want;
    } cases[] = {
        {"ABC", 6, "ABC   "},
        {"0123456789", 6, "012345"},
        {"", 4, "    "},
    };
    for (const Case& c : cases) {
        char field[16];
        // The filler makes a write beyond the field visible, as field[c.len] must still be x
        // afterwards.
        memset(field, 'x', sizeof field);
        u.string_copy_fill_with_blank(field, c.text, c.len);
        EXPECT_EQ(std::string(field, c.len), c.want);
        EXPECT_EQ(field[c.len], 'x') << "wrote past the field";
    }
    char t[8] = {'A', 'B', 0, 'q', 'z', 'z'};
    EXPECT_EQ(u.string_replace_with_blank(t, 4), 0);
    // Blanking runs from the first NUL to the given length, so the q behind the NUL goes too,
    // while the z bytes past length 4 stay.
    EXPECT_EQ(0, memcmp(t, "AB  zz", 6));
    char full[4] = {'A', 'B', 'C', 'D'};  // no NUL within length: untouched
    u.string_replace_with_blank(full, 4);
    EXPECT_EQ(0, memcmp(full, "ABCD", 4));
    // The copy adds no NUL, so the zeroed array supplies the one that the string comparison needs.
    char out[8] = {};
    EXPECT_EQ(u.string_copy_without_blank(out, "AB  ", 4), 2);
    EXPECT_STREQ(out, "AB");
}

TEST(Utility, RandomStringLengthsAndIndependence)
{
    pkcs11_utility u;
    struct Case {
        long len;
        size_t want;
    } cases[] = {{20, 20}, {5, 4}, {2, 2}};
    for (const Case& c : cases) {
        char text[64] = "";
        ASSERT_EQ(u.generate_rand_string(text, c.len), text);
        EXPECT_EQ(strlen(text), c.want);
        EXPECT_EQ(strspn(text, "0123456789abcdef"), c.want);
    }
    char one[8] = "";
    // Length 1 leaves no complete pair: the result is null and the text stays as it was.
    EXPECT_EQ(u.generate_rand_string(one, 1), nullptr);
    EXPECT_STREQ(one, "");
    // New digits are appended to the text already there, 4 + 8 = 12. The buffer must therefore
    // hold a terminated string before the call, even an empty one.
    char pre[64] = "cont";
    u.generate_rand_string(pre, 8);
    EXPECT_EQ(strncmp(pre, "cont", 4), 0);
    EXPECT_EQ(strlen(pre), 12u);
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        char s[40] = "";
        u.generate_rand_string(s, 32);
        seen.insert(s);
    }
    // With 32 hex digits per string a chance repeat is out of the question, so a smaller set would
    // mean that the generator restarts its sequence.
    EXPECT_EQ(seen.size(), 50u);
}

TEST(Utility, RandomFillHasNoZeroBytes)
{
    pkcs11_utility u;
    unsigned char buf[4096];
    memset(buf, 0, sizeof buf);
    u.fill_buff_with_random(buf, sizeof buf);
    // Plain random data would hold about 16 zero bytes in 4096, so finding none shows that zeros
    // are kept out. The memset beforehand makes bytes that were never filled fail as well.
    EXPECT_EQ(memchr(buf, 0, sizeof buf), nullptr);
}

TEST(Utility, StringExistsAndConversions)
{
    pkcs11_utility u;
    // Entries end in a NUL and an empty entry ends the list; the literal's own terminator comes on
    // top of the two written here.
    const char list[] = "reader A\0reader B\0";
    EXPECT_EQ(u.string_exists(list, 0, "reader B"), 0);
    // A prefix is not a match; the whole entry has to be equal.
    EXPECT_EQ(u.string_exists(list, 0, "reader"), -1);
    EXPECT_EQ(u.string_exists("", 0, ""), -1);

    unsigned short units[8];
    int size = 7;  // needs 2*3+2
    EXPECT_EQ(u.pkcs11_ascii_to_unicode("abc", units, &size), 1);
    size = 8;
    EXPECT_EQ(u.pkcs11_ascii_to_unicode("abc", units, &size), 0);
    // On input size is the room in bytes, terminator included; on success it becomes the bytes of
    // text without it, 2 * 3.
    EXPECT_EQ(size, 6);
    EXPECT_EQ(units[2], 'c');
    char back[8];
    u.pkcs11_unicode_to_ascii(units, 3, back);
    EXPECT_STREQ(back, "abc");
    EXPECT_EQ(u.pkcs11_is_string(""), 1);
    EXPECT_EQ(u.pkcs11_is_string("ok ~"), 1);
    EXPECT_EQ(u.pkcs11_is_string("tab\t"), 0);
    char hex[16] = "";
    const unsigned char bytes[] = {0x0a, 0xff};
    u.byte2string(bytes, 2, hex);
    EXPECT_STREQ(hex, "0aff");
}

TEST(Utility, ExportedTextFunctions)
{
    // Base 2 needs the most room: 64 digits and a NUL for a 64-bit value.
    char out[70];
    struct Case {
        unsigned long v;
        unsigned base;
        const char* want;
    } cases[] = {{255, 16, "ff"}, {0, 10, "0"}, {5, 2, "101"}, {35, 36, "z"}, {~0UL, 16, "ffffffffffffffff"}};
    for (const Case& c : cases) {
        my_itoa(c.v, out, c.base);
        EXPECT_STREQ(out, c.want);
    }
    EXPECT_EQ(my_strnicmp("HeLLo", "hello", 5), 0);
    EXPECT_EQ(my_strnicmp("abcX", "ABCy", 3), 0);
    // A count of zero or less sets no limit, so the strings are compared to their end and the
    // third letter decides.
    EXPECT_LT(my_strnicmp("abc", "abd", 0), 0);
    EXPECT_GT(my_strnicmp("abd", "ABC", -1), 0);
    char* d = my_strdup("Mixed");
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(my_strlwr(d), "mixed");
    free(d);
    EXPECT_EQ(my_strdup(nullptr), nullptr);
}

TEST(Utility, NameTables)
{
    EXPECT_STREQ(pkcs11_object_get_attribute_string(0x134), "CKA_SUBPRIME_BITS");
    // The standard gives this value two names, CKA_ECDSA_PARAMS and CKA_EC_PARAMS; the table
    // answers with the older one.
    EXPECT_STREQ(pkcs11_object_get_attribute_string(0x180), "CKA_ECDSA_PARAMS");
    EXPECT_STREQ(pkcs11_object_get_attribute_string(0x80000014), "CKA_ATTESTCERT");
    EXPECT_STREQ(pkcs11_object_get_attribute_string(0x40000600), "CKA_ALLOWED_MECHANISMS");
    EXPECT_STREQ(pkcs11_object_get_attribute_string(0x40000211), "CKA_WRAP_TEMPLATE");
    EXPECT_STREQ(pkcs11_object_get_attribute_string(0x80000000), "CKA_VENDOR_DEFINED");
    EXPECT_EQ(pkcs11_object_get_attribute_string(0x7777), nullptr);
    EXPECT_STREQ(pkcs11_object_get_type_string(CKO_PRIVATE_KEY), "CKO_PRIVATE_KEY");
    EXPECT_STREQ(pkcs11_object_get_type_string(7), "CKO_MECHANISM");
    EXPECT_EQ(pkcs11_object_get_type_string(8), nullptr);
    EXPECT_STREQ(attribute_types[0].name, "CKA_CLASS");
    // Checking the first and the last of the 102 rows catches a row lost or added at either end.
    EXPECT_STREQ(attribute_types[101].name, "CKA_ATTESTSTATEMENT");
}

int g_lock_calls, g_unlock_calls;
CK_RV count_lock(CK_VOID_PTR)
{
    ++g_lock_calls;
    return CKR_OK;
}
CK_RV count_unlock(CK_VOID_PTR)
{
    ++g_unlock_calls;
    return CKR_OK;
}

TEST(ModuleLock, ScopedHolderUsesActiveCallbacksAndNullIsNoOp)
{
    // The table is global, so the copy is put back at the end; otherwise later tests would lock
    // through the counting stubs.
    CK_I_EXT_FUNCTIONS saved = CK_I_ext_functions;
    CK_I_ext_functions.LockMutex = count_lock;
    CK_I_ext_functions.UnlockMutex = count_unlock;
    g_lock_calls = g_unlock_calls = 0;
    {
        mutex m(nullptr);
    }
    EXPECT_EQ(g_lock_calls + g_unlock_calls, 0);
    // Only the address matters: the holder needs a non-null handle, and the stubs ignore it.
    int token;
    {
        mutex m(&token);
        EXPECT_EQ(g_lock_calls, 1);
        EXPECT_EQ(g_unlock_calls, 0);
    }
    EXPECT_EQ(g_unlock_calls, 1);
    CK_I_ext_functions = saved;
}

TEST(ModuleLock, DefaultCallbacks)
{
    void* h = nullptr;
    ASSERT_EQ(VQ_CreateMutex(&h), CKR_OK);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(VQ_LockMutex(h), CKR_OK);
    EXPECT_EQ(VQ_UnlockMutex(h), CKR_OK);
    {
        // Goes through the callback table, so this test relies on the defaults being installed
        // there.
        mutex m(h);  // held and released by the scope, through the defaults
    }
    EXPECT_EQ(VQ_LockMutex(h), CKR_OK);  // would block if the scope had kept it
    EXPECT_EQ(VQ_UnlockMutex(h), CKR_OK);
    EXPECT_EQ(VQ_DestroyMutex(h), CKR_OK);
    EXPECT_EQ(VQ_DestroyMutex(nullptr), CKR_OK);
}

}  // namespace
