// Slot ids and the changed-slot queue with two tokens: the token's reader and
// the auxiliary reader of the harness, both matched by a device search string
// that names what their reader names share.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "card/tavrik_api.h"
#include "client.h"
#include "pkcs11/pkcs11_token.h"
#include "pkcs11/pkcs11_token_mgr.h"
#include "token_test_card.h"

using namespace token_test;

namespace {

std::vector<std::string> enum_paths(const char* criteria)
{
    std::vector<std::string> out;
    char list[1024];
    memset(list, 0, sizeof list);
    int length = sizeof list;
    if (Tavrik_EnumDev(criteria, list, &length) != 0)
        return out;
    for (int pos = 0; pos < length && list[pos];) {
        std::string p(list + pos);
        out.push_back(p);
        pos += (int)p.size() + 1;
    }
    return out;
}

void update_until(pkcs11_token_mgr& mgr, long count)
{
    for (int i = 0; i < 50 && mgr.get_token_number() != count; ++i) {
        mgr.UpdateSlotEvent();
        if (mgr.get_token_number() != count)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

TEST(TokenSlots, TwoTokensThenAFreedIdIsReused)
{
    const char* other = getenv("VTOKEN_OTHER_READER");
    ASSERT_TRUE(other && *other) << "needs --other-reader --other-card";
    ASSERT_EQ(format_card(reader(), "Token A", "SERIAL-A-0000001"), 0);
    ASSERT_EQ(format_card(other, "Token B", "SERIAL-B-0000002"), 0);

    const char* criteria = "Virtual";
    // Enumeration order decides the first slot ids.
    std::vector<std::string> paths = enum_paths(criteria);
    std::vector<std::string> cards;
    for (const std::string& p : paths)
        if (p == reader() || p == other)
            cards.push_back(p);
    ASSERT_EQ(cards.size(), 2u);

    // Outlives the manager, whose destructor still reports its tokens.
    std::vector<CK_SLOT_ID> removed;
    pkcs11_token_mgr mgr;
    mgr.set_device_criteria(criteria);
    mgr.set_token_removed_callback([](pkcs11_token*, CK_SLOT_ID slot,
                                      void* ctx) { static_cast<std::vector<CK_SLOT_ID>*>(ctx)->push_back(slot); },
                                   &removed);
    int made = 0, gone = 0;
    // The empty second slots of both readers are no tokens.
    ASSERT_EQ(mgr.discover_all_tokens(&made, &gone), 2);
    EXPECT_EQ(made, 1);
    pkcs11_node* cursor = nullptr;
    pkcs11_token* first = mgr.get_first_token(&cursor);
    pkcs11_token* second = mgr.get_next_token(&cursor);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(mgr.get_next_token(&cursor), nullptr);
    EXPECT_EQ(first->get_device_name(), cards[0]);
    EXPECT_EQ(second->get_device_name(), cards[1]);
    EXPECT_EQ(first->get_slot_id(), 0UL);
    EXPECT_EQ(second->get_slot_id(), 1UL);
    EXPECT_EQ(mgr.find_token_by_slot(1), second);
    EXPECT_EQ(mgr.find_token_by_device_name(other)->get_device_name(), std::string(other));
    EXPECT_EQ(mgr.find_token_by_serial("SERIAL-B-0000002"), mgr.find_token_by_device_name(other));
    EXPECT_EQ(mgr.get_exist_token_number(), 2);
    // A listed token is kept as it is.
    CK_SLOT_ID slot = 99;
    EXPECT_EQ(mgr.create_token(other, &slot, &made), mgr.find_token_by_device_name(other));
    EXPECT_EQ(made, 0);
    EXPECT_EQ(slot, mgr.find_token_by_device_name(other)->get_slot_id());

    // The token reader goes: its token is deleted and its slot recorded.
    CK_SLOT_ID token_slot = mgr.find_token_by_device_name(reader().c_str())->get_slot_id();
    CK_SLOT_ID other_slot = mgr.find_token_by_device_name(other)->get_slot_id();
    ASSERT_EQ(vtoken::harness_command("reader-off"), 0);
    update_until(mgr, 1);
    ASSERT_EQ(mgr.get_token_number(), 1);
    EXPECT_EQ(removed, std::vector<CK_SLOT_ID>{token_slot});
    EXPECT_EQ(mgr.find_token_by_slot(token_slot), nullptr);
    EXPECT_EQ(mgr.get_last_changed_slot(), (long long)token_slot);
    EXPECT_EQ(mgr.get_last_changed_slot(), -1);

    // It comes back as a new token and gets the smallest free id: the one it had.
    ASSERT_EQ(vtoken::harness_command("reader-on"), 0);
    update_until(mgr, 2);
    ASSERT_EQ(mgr.get_token_number(), 2);
    pkcs11_token* back = mgr.find_token_by_device_name(reader().c_str());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->get_slot_id(), token_slot);
    EXPECT_EQ(mgr.find_token_by_device_name(other)->get_slot_id(), other_slot);
    EXPECT_EQ(mgr.get_last_changed_slot(), (long long)token_slot);
    EXPECT_EQ(mgr.get_last_changed_slot(), -1);

    // Removal of the token that holds 0 and arrival of a new one: the newcomer takes 0.
    if (token_slot != 0) {
        ASSERT_EQ(mgr.remove_token(mgr.find_token_by_slot(0)), 0);
        mgr.UpdateSlotEvent();
        EXPECT_EQ(mgr.find_token_by_slot(0)->get_device_name(), std::string(other));
    } else {
        ASSERT_EQ(vtoken::harness_command("reader-off"), 0);
        update_until(mgr, 1);
        ASSERT_EQ(vtoken::harness_command("reader-on"), 0);
        update_until(mgr, 2);
        EXPECT_EQ(mgr.find_token_by_slot(0)->get_device_name(), reader());
        EXPECT_EQ(mgr.get_last_changed_slot(), 0);
    }
    EXPECT_EQ(mgr.find_available_slot_id(), 2UL);
}

TEST(TokenSlots, EveryDeviceGone)
{
    const char* other = getenv("VTOKEN_OTHER_READER");
    ASSERT_TRUE(other && *other);
    ASSERT_EQ(format_card(reader(), "Token A", "SERIAL-A-0000001"), 0);
    pkcs11_token_mgr mgr;
    int made = 0, gone = 0;
    ASSERT_EQ(mgr.discover_all_tokens(&made, &gone), 1);
    mgr.set_changed_slot(5);
    // An enumeration that lists no device removes every token.
    mgr.set_device_criteria("no reader is called like this");
    ASSERT_EQ(mgr.UpdateSlotEvent(), 0);
    EXPECT_EQ(mgr.get_token_number(), 0);
    EXPECT_EQ(mgr.get_last_changed_slot(), 5);
    EXPECT_EQ(mgr.get_last_changed_slot(), 0);
    EXPECT_EQ(mgr.get_last_changed_slot(), -1);
    // Discovery starts again from an empty queue.
    mgr.set_device_criteria(g_device_criteria);
    mgr.set_changed_slot(3);
    ASSERT_EQ(mgr.discover_all_tokens(&made, &gone), 1);
    EXPECT_EQ(mgr.get_last_changed_slot(), -1);
}

}  // namespace
