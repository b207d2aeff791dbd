// Token and token-manager behaviour that needs no card: result mapping of
// PIN verification, argument checks that come before any card traffic, the
// token information image of a token without a device, session counting and
// the changed-slot queue.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pkcs11/pkcs11_token.h"
#include "pkcs11/pkcs11_token_mgr.h"

namespace {

std::string field(const CK_UTF8CHAR* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

std::string padded(const std::string& s, size_t n) { return s + std::string(n - s.size(), ' '); }

TEST(TokenVerifyResult, OnlyWrongPinStatusCountsTries)
{
    struct Row {
        int rc;
        CK_RV rv;
        int tries;
    } rows[] = {
        {0, CKR_OK, 0},
        {0x63C3, CKR_PIN_INCORRECT, 3},
        {0x63C1, CKR_PIN_INCORRECT, 1},
        {0x63CF, CKR_PIN_INCORRECT, 15},
        {0x63C0, CKR_PIN_LOCKED, 0},
        {0x6983, CKR_PIN_LOCKED, 0},
        {0x6982, CKR_DEVICE_ERROR, 0},
        // Patterns that once passed as accepted logins or try counts: no PIN status.
        {0x64C3, CKR_DEVICE_ERROR, 0},
        {0x6FC5, CKR_DEVICE_ERROR, 0},
        {0x67C2, CKR_DEVICE_ERROR, 0},
        {0x63D2, CKR_DEVICE_ERROR, 0},
        // Card-library failures: no device, encoding, short reply, SM check.
        {1, CKR_DEVICE_ERROR, 0},
        {2, CKR_DEVICE_ERROR, 0},
        {3, CKR_DEVICE_ERROR, 0},
        {4, CKR_DEVICE_ERROR, 0},
        {0x8005, CKR_DEVICE_ERROR, 0},
        {-1, CKR_DEVICE_ERROR, 0},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(vq_card_rv(r.rc, VQ_CARD_PIN_VERIFY), r.rv) << std::hex << r.rc;
        EXPECT_EQ(vq_card_tries_left(r.rc), r.tries) << std::hex << r.rc;
    }
}

TEST(TokenInfo, ImageOfATokenWithoutDevice)
{
    EXPECT_EQ(field(g_oem_token_info.label, 32), padded("Tavrik Velquist", 32));
    EXPECT_EQ(field(g_oem_token_info.manufacturerID, 32), padded("Brisela", 32));
    EXPECT_EQ(field(g_oem_token_info.model, 16), padded("E", 16));
    EXPECT_EQ(field(g_oem_token_info.serialNumber, 16), std::string(16, ' '));
    EXPECT_EQ(g_oem_token_info.flags, 0x205UL);

    pkcs11_token t("no such reader");
    CK_TOKEN_INFO info;
    memset(&info, 0xAA, sizeof info);
    // No device: a device error, the image copied all the same.
    EXPECT_EQ(t.get_token_info(&info), CKR_DEVICE_ERROR);
    EXPECT_EQ(memcmp(&info, &g_oem_token_info, sizeof info), 0);
    EXPECT_EQ(info.ulMaxPinLen, 32UL);
    EXPECT_EQ(info.ulMinPinLen, 8UL);
    EXPECT_EQ(info.ulTotalPublicMemory, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(t.get_slot_id(), (CK_SLOT_ID)-1);
    EXPECT_TRUE(t.is_exist());
    EXPECT_EQ(t.disconnect(), CKR_OK);

    t.set_slot_id(3);
    CK_SLOT_INFO slot;
    t.get_slot_info(&slot);
    EXPECT_EQ(field(slot.slotDescription, 64), padded("Virtual Slot 3", 64));
    EXPECT_EQ(slot.flags, (CK_FLAGS)(CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT));
}

TEST(TokenPin, LengthAndArgumentChecksBeforeCardTraffic)
{
    pkcs11_token t("no such reader");
    unsigned char pin[80];
    memset(pin, '1', sizeof pin);
    EXPECT_EQ(t.login(CKU_USER, pin, 33), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(t.login(CKU_USER, nullptr, 8), CKR_USER_TYPE_INVALID);
    EXPECT_EQ(t.login(7, pin, 8), CKR_USER_TYPE_INVALID);

    struct Row {
        CK_ULONG old_len, new_len;
        bool null_old;
        CK_RV rv;
    } changes[] = {
        {7, 8, false, CKR_PIN_LEN_RANGE},  {8, 7, false, CKR_PIN_LEN_RANGE}, {33, 8, false, CKR_PIN_LEN_RANGE},
        {8, 33, false, CKR_PIN_LEN_RANGE}, {8, 8, true, CKR_ARGUMENTS_BAD},
    };
    for (const Row& r : changes) {
        EXPECT_EQ(t.set_user_pin(r.null_old ? nullptr : pin, r.old_len, pin, r.new_len), r.rv);
        EXPECT_EQ(t.set_so_pin(r.null_old ? nullptr : pin, r.old_len, pin, r.new_len), r.rv);
    }
    // A PIN the login proof could not cover is refused, not cut.
    EXPECT_EQ(t.init_pin(pin, 33), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(t.init_pin(pin, 64), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(t.unblock_pin(pin, 33, pin, 8), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(t.unblock_pin(pin, 8, pin, 33), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(t.unblock_pin(nullptr, 8, pin, 8), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(t.remote_unblock_pin(pin, 16, pin, 33), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(t.remote_unblock_pin(nullptr, 16, pin, 8), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(t.remote_unblock_pin(pin, 0, pin, 8), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(t.remote_unblock_pin(pin, 1024 - 7, pin, 8), CKR_ARGUMENTS_BAD);
    // A NUL inside a PIN would cut it short on the card.
    const unsigned char inner[] = {'1', '2', '3', '4', 0, '5', '6', '7', '8'};
    EXPECT_EQ(t.login(CKU_USER, inner, sizeof inner), CKR_PIN_INCORRECT);
    EXPECT_EQ(t.login(CKU_SO, inner, sizeof inner), CKR_PIN_INCORRECT);
    EXPECT_EQ(t.set_user_pin(inner, sizeof inner, pin, 8), CKR_PIN_INCORRECT);
    EXPECT_EQ(t.set_so_pin(pin, 8, inner, sizeof inner), CKR_PIN_INVALID);
    EXPECT_EQ(t.init_pin(inner, sizeof inner), CKR_PIN_INVALID);
    EXPECT_EQ(t.unblock_pin(inner, sizeof inner, pin, 8), CKR_PIN_INCORRECT);
    EXPECT_EQ(t.unblock_pin(pin, 8, inner, sizeof inner), CKR_PIN_INVALID);
    EXPECT_EQ(t.remote_unblock_pin(pin, 16, inner, sizeof inner), CKR_PIN_INVALID);
    EXPECT_EQ(t.get_user_type(), (CK_ULONG)TOKEN_USER_NOBODY);
    // Without a device the operations report a device error, never a PIN result.
    EXPECT_EQ(t.login(CKU_SO, pin, 8), CKR_DEVICE_ERROR);
    EXPECT_EQ(t.set_user_pin(pin, 8, pin, 8), CKR_DEVICE_ERROR);
    EXPECT_EQ(t.generate_random(pin, 16), CKR_DEVICE_ERROR);
    EXPECT_EQ(t.get_user_type(), (CK_ULONG)TOKEN_USER_NOBODY);
    EXPECT_EQ(t.generate_random(pin, 0), CKR_OK);
    EXPECT_EQ(t.get_user_info(CKU_USER, nullptr), CKR_OK);
}

TEST(TokenSessions, CountsFollowOpenAndClose)
{
    pkcs11_token t("no such reader");
    CK_TOKEN_INFO info;
    t.open_session(CKF_SERIAL_SESSION);
    t.open_session(CKF_SERIAL_SESSION | CKF_RW_SESSION);
    t.open_session(CKF_SERIAL_SESSION | CKF_RW_SESSION);
    t.get_token_info(&info);
    EXPECT_EQ(info.ulSessionCount, 3UL);
    EXPECT_EQ(info.ulRwSessionCount, 2UL);
    // An SO login is refused while a read-only session is open.
    unsigned char pin[8] = {'1', '2', '3', '4', '5', '6', '7', '8'};
    EXPECT_EQ(t.login(CKU_SO, pin, 8), CKR_SESSION_READ_ONLY_EXISTS);
    t.close_session(1000, true);
    t.close_session(1001, false);
    t.get_token_info(&info);
    EXPECT_EQ(info.ulSessionCount, 1UL);
    EXPECT_EQ(info.ulRwSessionCount, 1UL);
    t.close_session(1002, false);
    t.close_session(1003, false);  // never below zero
    t.get_token_info(&info);
    EXPECT_EQ(info.ulSessionCount, 0UL);
    EXPECT_EQ(info.ulRwSessionCount, 0UL);
}

TEST(ChangedSlots, QueueRules)
{
    pkcs11_token_mgr m;
    EXPECT_EQ(m.get_last_changed_slot(), -1);
    // [5, 7]: take 5; 7 then goes into entry 0 and is reported twice.
    m.set_changed_slot(5);
    m.set_changed_slot(7);
    EXPECT_EQ(m.get_last_changed_slot(), 5);
    m.set_changed_slot(7);
    EXPECT_EQ(m.get_last_changed_slot(), 7);
    EXPECT_EQ(m.get_last_changed_slot(), 7);
    EXPECT_EQ(m.get_last_changed_slot(), -1);
    // A slot already queued is not queued again.
    m.set_changed_slot(2);
    m.set_changed_slot(2);
    EXPECT_EQ(m.get_last_changed_slot(), 2);
    EXPECT_EQ(m.get_last_changed_slot(), -1);
    // Nine distinct slots: eight are kept in order, the ninth is dropped.
    for (CK_SLOT_ID s = 10; s < 19; ++s)
        m.set_changed_slot(s);
    for (long long s = 10; s < 18; ++s)
        EXPECT_EQ(m.get_last_changed_slot(), s);
    EXPECT_EQ(m.get_last_changed_slot(), -1);
}

TEST(DeviceList, WalkStaysInsideTheList)
{
    struct Row {
        std::string bytes;
        int length;  // -1: the bytes' size
        std::vector<std::string> paths;
    } rows[] = {
        {std::string("reader one\0reader two\0\0", 23), -1, {"reader one", "reader two"}},
        {std::string("\0", 1), -1, {}},
        {"", 0, {}},
        // Nothing after the final empty entry counts.
        {std::string("a\0\0b\0\0", 6), -1, {"a"}},
        // A path that does not end inside the list is not used.
        {std::string("abc\0defg", 8), -1, {"abc"}},
        {std::string("abc\0def\0\0", 9), 6, {"abc"}},
        {std::string("abc\0", 4), 3, {}},
        {std::string("abc\0", 4), -5, {}},
    };
    for (const Row& r : rows) {
        int length = r.length < 0 && r.length != -5 ? (int)r.bytes.size() : r.length;
        std::vector<std::string> got;
        int pos = 0;
        while (const char* p = vq_next_device_path(r.bytes.data(), length, &pos))
            got.push_back(p);
        EXPECT_EQ(got, r.paths) << length;
    }
    int pos = 0;
    EXPECT_EQ(vq_next_device_path(nullptr, 4, &pos), nullptr);
    pos = -1;
    EXPECT_EQ(vq_next_device_path("a\0\0", 3, &pos), nullptr);
}

TEST(TokenManager, EmptyManager)
{
    pkcs11_token_mgr m;
    EXPECT_EQ(m.get_token_number(), 0);
    pkcs11_node* cursor = nullptr;
    EXPECT_EQ(m.get_first_token(&cursor), nullptr);
    EXPECT_EQ(m.get_next_token(&cursor), nullptr);
    EXPECT_EQ(m.find_token_by_slot(0), nullptr);
    EXPECT_EQ(m.find_available_slot_id(), 0UL);
    CK_SLOT_ID slot = 77;
    EXPECT_EQ(m.remove_token("none", &slot), (int)CKR_SLOT_ID_INVALID);
    EXPECT_EQ(slot, 77UL);
    int created = 5;
    EXPECT_EQ(m.create_token(nullptr, &slot, &created), nullptr);
    EXPECT_EQ(created, 0);
    // A path that cannot be connected fails the ownership check.
    EXPECT_EQ(m.create_token("no such reader", &slot, &created), nullptr);
    EXPECT_EQ(created, 0);
    EXPECT_EQ(m.get_token_number(), 0);
    EXPECT_STREQ(m.get_device_criteria(), "TavrikQuendrafix|vid_5a17&pid_8b15");
}

}  // namespace
