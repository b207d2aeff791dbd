#pragma once
// Slot records and their list. The module keeps what a slot is in the
// tokens (slot id) and the token manager (changed-slot queue); these types
// stand beside them and are not instantiated by the module itself.
#include "base/pkcs11_node_list.h"
#include "base/vq_pkcs11.h"

class pkcs11_token;

class pkcs11_slot {
public:
    explicit pkcs11_slot(CK_SLOT_ID id = (CK_SLOT_ID)-1);
    virtual ~pkcs11_slot() {}

    // Re-initialises the record for the slot id.
    void slot_init(CK_SLOT_ID id);
    // Sets (token given) or clears CKF_TOKEN_PRESENT and keeps the token;
    // marks the slot changed when a token is given or the flags changed.
    void set_token(pkcs11_token* token);
    bool is_token_present() const { return (m_info.flags & CKF_TOKEN_PRESENT) != 0; }
    pkcs11_token* get_token() const { return m_token; }
    bool is_slot_changed() const { return m_changed; }
    void reset_change_state() { m_changed = false; }
    void get_slot_info(CK_SLOT_INFO* out) const;
    CK_SLOT_ID get_slot_id() const { return m_id; }

private:
    CK_SLOT_ID m_id;
    CK_SLOT_INFO m_info;
    pkcs11_token* m_token;
    bool m_changed;
};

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
