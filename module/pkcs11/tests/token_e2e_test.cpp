// Tokens against the virtual token through pcscd: token information, label,
// login down to a locked PIN, PIN change and unblocking, remote unblock,
// random bytes, the card's security state when sessions close or the token
// goes, the ownership check and malformed card replies.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "card/tavrik_api.h"
#include "card/tavrik_file.h"
#include "card/tavrik_keys.h"
#include "cardapp/velquist_mscp.h"
#include "client.h"
#include "pkcs11/pkcs11_token.h"
#include "pkcs11/pkcs11_token_mgr.h"
#include "token_test_card.h"

using namespace token_test;

namespace {

const char kLabel[] = "Token Test";
const char kSerial[] = "SN0123456789ABCD";

std::string field(const CK_UTF8CHAR* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

std::string padded(const std::string& s, size_t n) { return s + std::string(n - s.size(), ' '); }

const unsigned char* u(const char* s) { return reinterpret_cast<const unsigned char*>(s); }

// Tries-related PIN-state bits (the "to be changed" bit follows the card's state byte).
const CK_FLAGS kUserCountBits = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;
const CK_FLAGS kSoCountBits = CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_LOCKED;

uint32_t be32(const unsigned char* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

class TokenE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(reader().empty()) << "not running under vtoken-harness";
        ASSERT_EQ(format_card(reader(), kLabel, kSerial), 0);
        // Version record of the simulated card: hardware 2.3, firmware 4.5, build 6.7.
        ASSERT_TRUE(vtoken::control_ok("config set do.0102 020304050607"));
        int made = 0, removed = 7;
        ASSERT_EQ(mgr.discover_all_tokens(&made, &removed), 1);
        EXPECT_EQ(made, 1);
        EXPECT_EQ(removed, 0);
        pkcs11_node* cursor = nullptr;
        token = mgr.get_first_token(&cursor);
        ASSERT_NE(token, nullptr);
        EXPECT_EQ(token->get_slot_id(), 0UL);
        EXPECT_STREQ(token->get_device_name(), reader().c_str());
    }

    CK_TOKEN_INFO info()
    {
        CK_TOKEN_INFO i;
        memset(&i, 0, sizeof i);
        EXPECT_EQ(token->get_token_info(&i), CKR_OK);
        return i;
    }

    M_USER_INFO user_info(CK_ULONG type)
    {
        M_USER_INFO ui;
        memset(&ui, 0, sizeof ui);
        EXPECT_EQ(token->get_user_info(type, &ui), CKR_OK);
        return ui;
    }

    CK_RV login_user(const char* pin) { return token->login(CKU_USER, u(pin), strlen(pin)); }

    pkcs11_token_mgr mgr;
    pkcs11_token* token = nullptr;
};

TEST_F(TokenE2E, TokenInformation)
{
    CK_TOKEN_INFO i = info();
    EXPECT_EQ(field(i.label, 32), padded(kLabel, 32));
    EXPECT_EQ(field(i.manufacturerID, 32), padded("Brisela", 32));
    EXPECT_EQ(field(i.model, 16), padded("E", 16));
    EXPECT_EQ(field(i.serialNumber, 16), kSerial);
    // Freshly installed PINs are not marked to be changed by the simulated card.
    EXPECT_EQ(i.flags, (CK_FLAGS)(CKF_RNG | CKF_LOGIN_REQUIRED | CKF_DUAL_CRYPTO_OPERATIONS | CKF_TOKEN_INITIALIZED |
                                  CKF_USER_PIN_INITIALIZED));
    EXPECT_EQ(i.ulMaxPinLen, 32UL);
    EXPECT_EQ(i.ulMinPinLen, 8UL);
    EXPECT_EQ(i.hardwareVersion.major, 2);
    EXPECT_EQ(i.hardwareVersion.minor, 3);
    EXPECT_EQ(i.firmwareVersion.major, 4);
    EXPECT_EQ(i.firmwareVersion.minor, 5);
    EXPECT_EQ(i.ulSessionCount, 0UL);
    EXPECT_EQ(i.ulMaxSessionCount, 0UL);
    CK_VERSION build = {0, 0};
    EXPECT_EQ(token->get_build_version_info(&build), CKR_OK);
    EXPECT_EQ(build.major, 6);
    EXPECT_EQ(build.minor, 7);

    // Memory figures: the card's storage record, read here on its own.
    std::vector<unsigned char> storage;
    ASSERT_EQ(get_data(token->get_token_handle(), 0x103, storage), 0);
    ASSERT_GE(storage.size(), 8u);
    EXPECT_EQ(i.ulTotalPublicMemory, be32(&storage[0]));
    EXPECT_EQ(i.ulTotalPrivateMemory, be32(&storage[0]));
    EXPECT_EQ(i.ulFreePublicMemory, be32(&storage[4]));
    EXPECT_EQ(i.ulFreePrivateMemory, be32(&storage[4]));
    EXPECT_GT(i.ulTotalPublicMemory, 0UL);

    // With the information valid, a refresh asks for the device information
    // record only (the health status only when that fails).
    long before = commands_seen();
    CK_TOKEN_INFO again = info();
    EXPECT_EQ(commands_seen() - before, 1);
    EXPECT_EQ(memcmp(&again, &i, sizeof i), 0);
}

TEST_F(TokenE2E, LabelChangeAndPadding)
{
    info();
    struct Row {
        std::string set, shown;
    } rows[] = {
        {"0123456789", "0123456789"},
        {"A label of exactly 32 characters", "A label of exactly 32 characters"},
        {"A label longer than the 32 characters of the field", "A label longer than the 32 chara"},
    };
    for (const Row& r : rows) {
        ASSERT_EQ(token->set_label(r.set.c_str()), CKR_OK) << r.set;
        long before = commands_seen();
        CK_TOKEN_INFO i = info();
        EXPECT_GT(commands_seen() - before, 2) << "the label change makes the next call read everything";
        EXPECT_EQ(field(i.label, 32), padded(r.shown, 32));
        EXPECT_EQ(field(i.serialNumber, 16), kSerial);
    }
    EXPECT_EQ(token->set_label(nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(TokenE2E, LoginWrongDownToLockedThenUnblock)
{
    EXPECT_EQ(login_user("wrong-pin-0"), CKR_PIN_INCORRECT);
    M_USER_INFO ui = user_info(CKU_USER);
    EXPECT_EQ(ui.remaining_tries, 9UL);
    EXPECT_EQ(ui.max_tries, 10UL);
    EXPECT_EQ(ui.count_low, 1);
    EXPECT_EQ(ui.final_try, 0);
    EXPECT_EQ(ui.locked, 0);
    EXPECT_TRUE(info().flags & CKF_USER_PIN_COUNT_LOW);

    // A good login resets the card's counter and the flag follows it.
    EXPECT_EQ(login_user(kUserPin), CKR_OK);
    EXPECT_EQ(token->get_user_type(), (CK_ULONG)TOKEN_USER_USER);
    EXPECT_EQ(token->isLogin(), 0);
    EXPECT_FALSE(info().flags & kUserCountBits);
    EXPECT_EQ(login_user(kUserPin), CKR_USER_ALREADY_LOGGED_IN);
    EXPECT_EQ(token->login(CKU_SO, u(kSoPin), strlen(kSoPin)), CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
    token->logout();
    EXPECT_EQ(token->get_user_type(), (CK_ULONG)TOKEN_USER_NOBODY);
    EXPECT_EQ(token->isLogin(), 1);

    for (int left = 9; left >= 1; --left) {
        EXPECT_EQ(login_user("wrong-pin-1"), CKR_PIN_INCORRECT) << left;
        ui = user_info(CKU_USER);
        EXPECT_EQ(ui.remaining_tries, (CK_ULONG)left);
        EXPECT_EQ(ui.final_try, left == 1 ? 1 : 0);
    }
    EXPECT_TRUE(info().flags & CKF_USER_PIN_FINAL_TRY);
    EXPECT_EQ(login_user("wrong-pin-2"), CKR_PIN_LOCKED);
    ui = user_info(CKU_USER);
    EXPECT_EQ(ui.remaining_tries, 0UL);
    EXPECT_EQ(ui.locked, 1);
    EXPECT_EQ(ui.final_try, 0);
    CK_FLAGS f = info().flags;
    EXPECT_TRUE(f & CKF_USER_PIN_LOCKED);
    EXPECT_FALSE(f & CKF_USER_PIN_FINAL_TRY);
    EXPECT_FALSE(f & kSoCountBits);
    // Even the right PIN is refused now, and nobody is logged in.
    EXPECT_EQ(login_user(kUserPin), CKR_PIN_LOCKED);
    EXPECT_EQ(token->get_user_type(), (CK_ULONG)TOKEN_USER_NOBODY);
    EXPECT_FALSE(card_pin_verified(token->get_token_handle(), 2));

    // Unblocking with a wrong SO PIN fails and costs an SO try.
    EXPECT_EQ(token->unblock_pin(u("wrong-so-pin"), 12, u("new-user-pin"), 12), CKR_PIN_INCORRECT);
    ui = user_info(CKU_SO);
    EXPECT_EQ(ui.remaining_tries, 14UL);
    EXPECT_EQ(ui.max_tries, 15UL);
    EXPECT_TRUE(info().flags & CKF_SO_PIN_COUNT_LOW);

    ASSERT_EQ(token->unblock_pin(u(kSoPin), strlen(kSoPin), u("new-user-pin"), 12), CKR_OK);
    f = info().flags;
    EXPECT_FALSE(f & (CKF_USER_PIN_LOCKED | CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY));
    EXPECT_FALSE(f & CKF_SO_PIN_COUNT_LOW) << "the good SO proof reset its counter";
    // The simulated card marks an unblocked PIN as to be changed.
    EXPECT_TRUE(f & CKF_USER_PIN_TO_BE_CHANGED);
    EXPECT_EQ(user_info(CKU_USER).pin_state, 1);
    EXPECT_EQ(login_user(kUserPin), CKR_PIN_INCORRECT);
    EXPECT_EQ(login_user("new-user-pin"), CKR_OK);
}

TEST_F(TokenE2E, SoPinFinalTryAndLocked)
{
    for (int i = 0; i < 14; ++i)
        EXPECT_EQ(token->login(CKU_SO, u("wrong-so-pin"), 12), CKR_PIN_INCORRECT);
    M_USER_INFO ui = user_info(CKU_SO);
    EXPECT_EQ(ui.remaining_tries, 1UL);
    EXPECT_EQ(ui.final_try, 1);
    EXPECT_TRUE(info().flags & CKF_SO_PIN_FINAL_TRY);
    EXPECT_EQ(token->login(CKU_SO, u("wrong-so-pin"), 12), CKR_PIN_LOCKED);
    ui = user_info(CKU_SO);
    EXPECT_EQ(ui.locked, 1);
    CK_FLAGS f = info().flags;
    EXPECT_TRUE(f & CKF_SO_PIN_LOCKED);
    EXPECT_FALSE(f & CKF_SO_PIN_FINAL_TRY);
    EXPECT_FALSE(f & kUserCountBits);
}

TEST_F(TokenE2E, VerifyStatusOtherThanWrongPinIsNoLogin)
{
    info();
    // A user login sends: the application folder's selection, GET CHALLENGE, VERIFY.
    struct Row {
        const char* fault;
        CK_RV rv;
    } rows[] = {
        // Only the card's PIN statuses speak of the PIN.
        {"fault sw 64C3 after 2", CKR_DEVICE_ERROR},
        {"fault sw 6FC5 after 2", CKR_DEVICE_ERROR},
        {"fault sw 6982 after 2", CKR_DEVICE_ERROR},
        {"fault sw 6983 after 2", CKR_PIN_LOCKED},
        {"fault reply 90 after 2", CKR_DEVICE_ERROR},
        {"fault corrupt last after 2", CKR_DEVICE_ERROR},
        // A refused challenge is a device fault, not a PIN matter.
        {"fault sw 6A82 after 1", CKR_DEVICE_ERROR},
    };
    for (const Row& r : rows) {
        ASSERT_TRUE(vtoken::control_ok(r.fault)) << r.fault;
        CK_RV rv = login_user(kUserPin);
        vtoken::control_ok("fault clear");
        EXPECT_EQ(rv, r.rv) << r.fault;
        EXPECT_EQ(token->get_user_type(), (CK_ULONG)TOKEN_USER_NOBODY) << r.fault;
    }
    // The card was never left logged in, and the real PIN still works.
    EXPECT_FALSE(card_pin_verified(token->get_token_handle(), 2));
    EXPECT_EQ(user_info(CKU_USER).remaining_tries, 10UL);
    EXPECT_EQ(login_user(kUserPin), CKR_OK);
}

TEST_F(TokenE2E, PinChangesUnderSecureMessaging)
{
    const char* new_user = "changed-user-pin";
    const char* new_so = "changed-so-pin-01";
    EXPECT_EQ(token->set_user_pin(u("wrong-old-pin"), 13, u(new_user), strlen(new_user)), CKR_PIN_INCORRECT);
    EXPECT_EQ(user_info(CKU_USER).remaining_tries, 9UL);
    ASSERT_EQ(token->set_user_pin(u(kUserPin), strlen(kUserPin), u(new_user), strlen(new_user)), CKR_OK);
    EXPECT_EQ(token->get_user_type(), (CK_ULONG)TOKEN_USER_NOBODY);
    EXPECT_EQ(login_user(kUserPin), CKR_PIN_INCORRECT);
    EXPECT_EQ(login_user(new_user), CKR_OK);
    token->logout();
    // A length that counts the terminator is the same PIN.
    EXPECT_EQ(token->login(CKU_USER, u(new_user), strlen(new_user) + 1), CKR_OK);
    token->logout();

    ASSERT_EQ(token->set_so_pin(u(kSoPin), strlen(kSoPin), u(new_so), strlen(new_so)), CKR_OK);
    EXPECT_EQ(token->get_user_type(), (CK_ULONG)TOKEN_USER_SO);
    EXPECT_EQ(login_user(new_user), CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
    token->logout();
    EXPECT_EQ(token->login(CKU_SO, u(kSoPin), strlen(kSoPin)), CKR_PIN_INCORRECT);
    EXPECT_EQ(token->login(CKU_SO, u(new_so), strlen(new_so)), CKR_OK);

    // The SO sets a new user PIN (device authentication, then the unload under SM).
    ASSERT_EQ(token->init_pin(u("initial-user-pin"), 16), CKR_OK);
    EXPECT_TRUE(info().flags & CKF_USER_PIN_INITIALIZED);
    token->logout();
    EXPECT_EQ(login_user(new_user), CKR_PIN_INCORRECT);
    EXPECT_EQ(login_user("initial-user-pin"), CKR_OK);
}

TEST_F(TokenE2E, FailedDeviceAuthenticationIsADeviceError)
{
    // A refused challenge for random bytes.
    ASSERT_TRUE(vtoken::control_ok("fault sw 6982"));
    unsigned char buf[16];
    EXPECT_EQ(token->generate_random(buf, sizeof buf), CKR_DEVICE_ERROR);
    vtoken::control_ok("fault clear");
    // A channel failure before a PIN change is not reported as a wrong PIN.
    ASSERT_TRUE(vtoken::control_ok("fault reply 90 after 1"));
    EXPECT_EQ(token->set_user_pin(u(kUserPin), strlen(kUserPin), u("another-pin"), 11), CKR_DEVICE_ERROR);
    vtoken::control_ok("fault clear");
    EXPECT_EQ(login_user(kUserPin), CKR_OK);
}

TEST_F(TokenE2E, RemoteUnblock)
{
    std::vector<unsigned char> key(32);
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = (unsigned char)(0xA0 + i);
    ASSERT_TRUE(vtoken::control_ok("config set unblock_key " + hex(key)));
    for (int i = 0; i < 10; ++i)
        login_user("wrong-pin-x");
    ASSERT_EQ(user_info(CKU_USER).locked, 1);

    const char* new_pin = "remote-new-pin";
    std::vector<unsigned char> challenge(16);
    ASSERT_EQ(token->generate_random(challenge.data(), challenge.size()), CKR_OK);
    std::vector<unsigned char> wrong = unblock_response(key, challenge);
    ASSERT_EQ(wrong.size(), 16u);
    wrong[0] ^= 1;
    EXPECT_EQ(token->remote_unblock_pin(wrong.data(), wrong.size(), u(new_pin), strlen(new_pin)), CKR_PIN_INCORRECT);

    ASSERT_EQ(token->generate_random(challenge.data(), challenge.size()), CKR_OK);
    std::vector<unsigned char> response = unblock_response(key, challenge);
    // The simulator's own computation agrees with OpenSSL's.
    std::string answer;
    ASSERT_TRUE(vtoken::control_command("unblock-response", answer));
    EXPECT_EQ(answer, "ok " + hex(response));
    // The new PIN's length counts its terminator; the card keeps the PIN without it.
    ASSERT_EQ(token->remote_unblock_pin(response.data(), response.size(), u(new_pin), strlen(new_pin) + 1), CKR_OK);
    EXPECT_FALSE(info().flags & CKF_USER_PIN_LOCKED);
    EXPECT_EQ(login_user(new_pin), CKR_OK);
}

TEST_F(TokenE2E, RandomBytes)
{
    struct Row {
        CK_ULONG length;
        long commands;  // one GET CHALLENGE, or generator pieces of 1024
    } rows[] = {{1, 1}, {32, 1}, {33, 1}, {2049, 3}};
    for (const Row& r : rows) {
        std::vector<unsigned char> a(r.length + 8, 0), b(r.length + 8, 0);
        long before = commands_seen();
        ASSERT_EQ(token->generate_random(a.data(), r.length), CKR_OK) << r.length;
        EXPECT_EQ(commands_seen() - before, r.commands) << r.length;
        ASSERT_EQ(token->generate_random(b.data(), r.length), CKR_OK) << r.length;
        for (size_t i = r.length; i < a.size(); ++i)
            ASSERT_EQ(a[i], 0) << "written past the length " << r.length;
        if (r.length >= 16) {
            EXPECT_NE(memcmp(a.data(), b.data(), r.length), 0);
            std::set<unsigned char> distinct(a.begin(), a.begin() + r.length);
            EXPECT_GT(distinct.size(), r.length >= 2049 ? 200u : 8u);
        }
    }
    unsigned char one = 0;
    EXPECT_EQ(token->generate_random(&one, 0), CKR_OK);
}

TEST_F(TokenE2E, RefusedRefreshIsADeviceError)
{
    CK_TOKEN_INFO good = info();
    // The device information record refused: a device error, the card's
    // status kept for the caller's retry on 6A82, the image as it was.
    ASSERT_TRUE(vtoken::control_ok("fail-command CA 6A82"));
    CK_TOKEN_INFO i;
    EXPECT_EQ(token->get_token_info(&i), CKR_DEVICE_ERROR);
    EXPECT_EQ(token->last_info_status(), 0x6A82);
    EXPECT_EQ(memcmp(&i, &good, sizeof i), 0);
    EXPECT_EQ(token->get_token_info(&i), CKR_OK);
    // A full refresh refused at the storage record leaves the information invalid.
    ASSERT_EQ(token->set_label(kLabel), CKR_OK);
    ASSERT_TRUE(vtoken::control_ok("fault sw 6A82 on 00CA0103"));
    EXPECT_EQ(token->get_token_info(&i), CKR_DEVICE_ERROR);
    EXPECT_EQ(token->last_info_status(), 0x6A82);
    long before = commands_seen();
    EXPECT_EQ(token->get_token_info(&i), CKR_OK);
    EXPECT_GT(commands_seen() - before, 2);
    EXPECT_EQ(field(i.serialNumber, 16), kSerial);
}

TEST_F(TokenE2E, WorkingMode)
{
    struct Row {
        const char* record;
        unsigned mode;
        bool ok;
    } rows[] = {
        {"01000000", 1, true},
        {"02000000", 0, true},
        {"00000000", 0, true},
        {"FF000000", 0, true},
    };
    for (const Row& r : rows) {
        ASSERT_TRUE(vtoken::control_ok(std::string("config set do.0104 ") + r.record));
        unsigned mode = 77;
        EXPECT_EQ(token->workingmode(&mode), CKR_OK) << r.record;
        EXPECT_EQ(mode, r.mode) << r.record;
    }
    ASSERT_TRUE(vtoken::control_ok("fault sw 6A88"));
    unsigned mode = 77;
    EXPECT_EQ(token->workingmode(&mode), CKR_DEVICE_ERROR);
    EXPECT_EQ(mode, 0xFFFFFFFFu);
}

TEST_F(TokenE2E, LastSessionCloseClearsTheCardLogin)
{
    token->open_session(CKF_SERIAL_SESSION | CKF_RW_SESSION);
    token->open_session(CKF_SERIAL_SESSION | CKF_RW_SESSION);
    token->open_session(CKF_SERIAL_SESSION);
    ASSERT_EQ(login_user(kUserPin), CKR_OK);
    EXPECT_TRUE(card_pin_verified(token->get_token_handle(), 2));
    token->close_session(1000, false);
    token->close_session(1002, true);
    EXPECT_TRUE(card_pin_verified(token->get_token_handle(), 2));
    EXPECT_EQ(token->get_user_type(), (CK_ULONG)TOKEN_USER_USER);
    token->close_session(1001, false);
    EXPECT_FALSE(card_pin_verified(token->get_token_handle(), 2));
    EXPECT_EQ(token->get_user_type(), (CK_ULONG)TOKEN_USER_NOBODY);
    EXPECT_EQ(info().ulSessionCount, 0UL);

    // A context-specific verification leaves the user at nobody, but the
    // card's state is still cleared with the last session.
    token->open_session(CKF_SERIAL_SESSION);
    ASSERT_EQ(token->login(CKU_CONTEXT_SPECIFIC, u(kUserPin), strlen(kUserPin)), CKR_OK);
    EXPECT_EQ(token->get_user_type(), (CK_ULONG)TOKEN_USER_NOBODY);
    EXPECT_TRUE(card_pin_verified(token->get_token_handle(), 2));
    token->close_session(1003, true);
    EXPECT_FALSE(card_pin_verified(token->get_token_handle(), 2));
}

TEST_F(TokenE2E, RemovingALoggedInTokenClearsTheCardLogin)
{
    ASSERT_EQ(token->login(CKU_SO, u(kSoPin), strlen(kSoPin)), CKR_OK);
    EXPECT_TRUE(card_pin_verified(token->get_token_handle(), 1));
    // As at C_Finalize: every token is disconnected and deleted.
    mgr.remove_all_tokens();
    token = nullptr;
    EXPECT_FALSE(card_pin_verified(nullptr, 1, reader()));
}

TEST_F(TokenE2E, ReconnectsWhenTheCardWasReset)
{
    info();
    ASSERT_EQ(login_user(kUserPin), CKR_OK);
    ASSERT_EQ(vtoken::harness_command("restart-card"), 0);
    CK_TOKEN_INFO i;
    CK_RV rv = token->get_token_info(&i);
    if (rv != CKR_OK)  // the reset may be seen by the first command only
        rv = token->get_token_info(&i);
    EXPECT_EQ(rv, CKR_OK);
    EXPECT_EQ(field(i.serialNumber, 16), kSerial);
}

TEST_F(TokenE2E, MalformedCardReplies)
{
    info();
    // Device information record longer than its 128 bytes.
    ASSERT_TRUE(vtoken::control_ok("fault reply " + std::string(129 * 2, 'A') + "9000"));
    CK_TOKEN_INFO i;
    EXPECT_NE(token->get_token_info(&i), CKR_OK);
    // Cut short: refused, never shown as a blank label and manufacturer.
    ASSERT_TRUE(vtoken::control_ok("fault reply 4272697365739000"));
    EXPECT_NE(token->get_token_info(&i), CKR_OK);
    vtoken::control_ok("fault clear");
    // Authentication state of one byte: not logged in.
    ASSERT_EQ(login_user(kUserPin), CKR_OK);
    ASSERT_TRUE(vtoken::control_ok("fault reply 019000"));
    EXPECT_EQ(token->isLogin(), 1);
    ASSERT_TRUE(vtoken::control_ok("fault reply 9000"));
    EXPECT_EQ(token->isLogin(), 1);
    EXPECT_EQ(token->isLogin(), 0);
    // PIN information cut short: a failure, nothing written.
    M_USER_INFO ui;
    memset(&ui, 0, sizeof ui);
    ASSERT_TRUE(vtoken::control_ok("fault reply 01029000"));
    EXPECT_NE(token->get_user_info(CKU_USER, &ui), CKR_OK);
    EXPECT_EQ(ui.remaining_tries, 0UL);
    EXPECT_EQ(ui.max_tries, 0UL);
    // A reply without a whole status word.
    ASSERT_TRUE(vtoken::control_ok("fault reply 90"));
    EXPECT_NE(token->get_user_info(CKU_SO, &ui), CKR_OK);
    vtoken::control_ok("fault clear");
    EXPECT_EQ(info().flags & CKF_TOKEN_INITIALIZED, (CK_FLAGS)CKF_TOKEN_INITIALIZED);
}

TEST(TokenOwnership, BlankAndForeignCardsAreRejected)
{
    ASSERT_FALSE(reader().empty());
    ASSERT_TRUE(vtoken::control_ok("wipe"));
    {
        pkcs11_token_mgr mgr;
        int made = 0, removed = 0;
        EXPECT_EQ(mgr.discover_all_tokens(&made, &removed), 0);
        EXPECT_EQ(made, 0);
    }
    ASSERT_EQ(format_card(reader(), kLabel, kSerial), 0);
    // Another deployment's identifier in "cardid".
    {
        device_base* dev = nullptr;
        std::string path = reader();
        ASSERT_EQ(Tavrik_ConnectDev(&path[0], &dev), 0);
        velquist_mscp app(dev);
        unsigned tries = 0;
        ASSERT_EQ(app.NavigateToRoot(), 0);
        ASSERT_EQ(app.VerifyPIN(1, kSoPin, &tries), 0);
        char other[12] = {'O', 'T', 'H', 'E', 'R', '-', 'O', 'E', 'M'};
        char name[] = "cardid";
        ASSERT_EQ(Tavrik_UpdateBinaryName(dev, name, 18, other, 12, 0), 0);
        Tavrik_ClearSecureState(dev, 0, 0);
        Tavrik_DisconnectDev(dev);
    }
    pkcs11_token_mgr mgr;
    int made = 0, removed = 0;
    EXPECT_EQ(mgr.discover_all_tokens(&made, &removed), 0);
    CK_SLOT_ID slot = 9;
    EXPECT_EQ(mgr.create_token(reader().c_str(), &slot, &made), nullptr);
    EXPECT_EQ(made, 0);
    EXPECT_EQ(slot, 9UL);
}

TEST(TokenEvents, UnpluggingTheOnlyTokenIsRecorded)
{
    ASSERT_EQ(format_card(reader(), kLabel, kSerial), 0);
    // Outlives the manager, whose destructor still reports its tokens.
    std::vector<CK_SLOT_ID> removed;
    pkcs11_token_mgr mgr;
    mgr.set_token_removed_callback([](pkcs11_token*, CK_SLOT_ID slot,
                                      void* ctx) { static_cast<std::vector<CK_SLOT_ID>*>(ctx)->push_back(slot); },
                                   &removed);
    int made = 0, gone = 0;
    ASSERT_EQ(mgr.discover_all_tokens(&made, &gone), 1);
    EXPECT_EQ(mgr.get_last_changed_slot(), -1);

    // The device-event wait sees the reader go and updates the token list.
    std::atomic<int> event{-1}, result{-1};
    std::thread waiter([&] {
        int ev = 0;
        result = mgr.waitfor_dev_event(&ev);
        event = ev;
    });
    ASSERT_EQ(vtoken::harness_command("reader-off"), 0);
    waiter.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(event.load(), 2);
    EXPECT_EQ(mgr.get_token_number(), 0);
    EXPECT_EQ(removed, std::vector<CK_SLOT_ID>{0});
    EXPECT_EQ(mgr.get_last_changed_slot(), 0);
    EXPECT_EQ(mgr.get_last_changed_slot(), -1);

    ASSERT_EQ(vtoken::harness_command("reader-on"), 0);
    // Arrival through the event handler, as the monitor runs it.
    for (int i = 0; i < 50 && mgr.get_token_number() == 0; ++i) {
        mgr.UpdateSlotEvent();
        if (mgr.get_token_number() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(mgr.get_token_number(), 1);
    EXPECT_EQ(mgr.get_last_changed_slot(), 0);
    EXPECT_EQ(mgr.get_last_changed_slot(), -1);
    EXPECT_NE(mgr.find_token_by_slot(0), nullptr);
}

}  // namespace
