#pragma once
// The list of slot records.
#include "base/pkcs11_node_list.h"
#include "base/vq_pkcs11.h"
#include "pkcs11/pkcs11_slot.h"

class pkcs11_slot_mgr {
public:
    pkcs11_slot_mgr();  // four slots, ids 0 to 3
    virtual ~pkcs11_slot_mgr();
    pkcs11_slot_mgr(const pkcs11_slot_mgr&) = delete;
    pkcs11_slot_mgr& operator=(const pkcs11_slot_mgr&) = delete;

    // Appends slots with ids 0 to n-1.
    void init_slots(long n);
    // All slots, or only those with a token.
    long get_slot_number(bool present_only) const;
    pkcs11_slot* get_slot(CK_SLOT_ID id) const;
    pkcs11_slot* get_first_slot(bool present_only);
    pkcs11_slot* get_next_slot(bool present_only);
    // Id of the first changed slot, whose flag is cleared; -1 when none.
    long get_first_chanaged_slot();
    void remove_all_slots();

private:
    pkcs11_slot* next_from(pkcs11_node* node, bool present_only);
    pkcs11_node_list m_slots;
    pkcs11_node* m_cursor;
};
