#pragma once
// A slot record. The module keeps what a slot is in the tokens (slot id)
// and the token manager (changed-slot queue); this type and its list
// (pkcs11_slot_mgr) stand beside them and are not instantiated by the module
// itself.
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
