/*
 * Checks a slot and the slot manager without a reader or card, by setting an opaque pointer as the
 * token and reading back the info record, presence, change state and iteration. The order of the
 * manager calls matters, because iteration and the search for changed slots both move state
 * forward.
 */
#include "pkcs11/pkcs11_slot.h"
#include "pkcs11/pkcs11_slot_mgr.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// No token object exists at this address; it only has to be non-null, so the slot code run here
// must not read through it.
pkcs11_token* fake_token() { return reinterpret_cast<pkcs11_token*>(0x1000); }

TEST(Slot, RecordAndPresence)
{
    pkcs11_slot s(2);
    CK_SLOT_INFO i;
    s.get_slot_info(&i);
    // The field has a fixed width, blank padded and without a terminator: 14 characters of text
    // plus 50 blanks make 64.
    EXPECT_EQ(std::string((const char*)i.slotDescription, 64), "Virtual Slot 2" + std::string(50, ' '));
    EXPECT_EQ(std::string((const char*)i.manufacturerID, 32), std::string(32, ' '));
    EXPECT_EQ(i.flags, (CK_FLAGS)(CKF_REMOVABLE_DEVICE | CKF_HW_SLOT));
    EXPECT_EQ(i.hardwareVersion.major, 1);
    EXPECT_EQ(i.firmwareVersion.minor, 0);
    EXPECT_FALSE(s.is_slot_changed());

    s.set_token(fake_token());
    EXPECT_TRUE(s.is_token_present());
    EXPECT_TRUE(s.is_slot_changed());
    s.reset_change_state();
    s.set_token(nullptr);  // the flags changed
    EXPECT_FALSE(s.is_token_present());
    EXPECT_TRUE(s.is_slot_changed());
    s.reset_change_state();
    s.set_token(nullptr);  // nothing changed
    EXPECT_FALSE(s.is_slot_changed());
    EXPECT_EQ(pkcs11_slot().get_slot_id(), (CK_SLOT_ID)-1);
}

TEST(SlotMgr, FourSlotsIterationAndChanges)
{
    pkcs11_slot_mgr m;
    EXPECT_EQ(m.get_slot_number(false), 4);
    EXPECT_EQ(m.get_slot_number(true), 0);
    EXPECT_EQ(m.get_first_slot(true), nullptr);
    EXPECT_EQ(m.get_first_chanaged_slot(), -1);
    m.get_slot(1)->set_token(fake_token());
    m.get_slot(3)->set_token(fake_token());
    EXPECT_EQ(m.get_slot_number(true), 2);
    pkcs11_slot* s = m.get_first_slot(true);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->get_slot_id(), 1u);
    s = m.get_next_slot(true);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->get_slot_id(), 3u);
    EXPECT_EQ(m.get_next_slot(true), nullptr);
    // A second call past the end must still give null and not start over.
    EXPECT_EQ(m.get_next_slot(true), nullptr);
    // A reported change is consumed by the call, so the same query gives 1, then 3, then -1.
    EXPECT_EQ(m.get_first_chanaged_slot(), 1);
    EXPECT_EQ(m.get_first_chanaged_slot(), 3);
    EXPECT_EQ(m.get_first_chanaged_slot(), -1);
    EXPECT_EQ(m.get_slot(9), nullptr);
    m.init_slots(2);  // appends ids 0 and 1 again
    EXPECT_EQ(m.get_slot_number(false), 6);
    m.remove_all_slots();
    EXPECT_EQ(m.get_slot_number(false), 0);
    EXPECT_EQ(m.get_first_slot(false), nullptr);
}

}  // namespace
