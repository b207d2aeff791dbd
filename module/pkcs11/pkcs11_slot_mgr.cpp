/*
 * Owns a list of slot records and walks it with one stored cursor. get_first_slot starts a walk
 * and get_next_slot continues it, so two walks cannot be interleaved.
 */
#include "pkcs11/pkcs11_slot_mgr.h"

pkcs11_slot_mgr::pkcs11_slot_mgr() : m_cursor(nullptr) { init_slots(4); }

pkcs11_slot_mgr::~pkcs11_slot_mgr() { remove_all_slots(); }

// Appends without looking at what is listed; if an id occurs twice, get_slot returns the earlier
// record.
void pkcs11_slot_mgr::init_slots(long n)
{
    for (long i = 0; i < n; ++i)
        m_slots.add(new pkcs11_slot((CK_SLOT_ID)i));
}

long pkcs11_slot_mgr::get_slot_number(bool present_only) const
{
    long n = 0;
    for (pkcs11_node* p = m_slots.get_head(); p; p = p->next) {
        pkcs11_slot* s = static_cast<pkcs11_slot*>(p->data);
        if (!present_only || s->is_token_present())
            ++n;
    }
    return n;
}

pkcs11_slot* pkcs11_slot_mgr::get_slot(CK_SLOT_ID id) const
{
    for (pkcs11_node* p = m_slots.get_head(); p; p = p->next) {
        pkcs11_slot* s = static_cast<pkcs11_slot*>(p->data);
        if (s->get_slot_id() == id)
            return s;
    }
    return nullptr;
}

pkcs11_slot* pkcs11_slot_mgr::next_from(pkcs11_node* node, bool present_only)
{
    // The cursor stays on the returned node, where the next call resumes, and becomes null once
    // the list is used up.
    for (m_cursor = node; m_cursor; m_cursor = m_cursor->next) {
        pkcs11_slot* s = static_cast<pkcs11_slot*>(m_cursor->data);
        if (!present_only || s->is_token_present())
            return s;
    }
    return nullptr;
}

pkcs11_slot* pkcs11_slot_mgr::get_first_slot(bool present_only) { return next_from(m_slots.get_head(), present_only); }

pkcs11_slot* pkcs11_slot_mgr::get_next_slot(bool present_only)
{
    // A null cursor means no walk was started or it has ended, so further calls keep returning
    // nullptr.
    return m_cursor ? next_from(m_cursor->next, present_only) : nullptr;
}

long pkcs11_slot_mgr::get_first_chanaged_slot()
{
    // Reports one slot per call: with slots 1 and 3 changed, three calls give 1, 3 and -1.
    for (pkcs11_node* p = m_slots.get_head(); p; p = p->next) {
        pkcs11_slot* s = static_cast<pkcs11_slot*>(p->data);
        if (s->is_slot_changed()) {
            s->reset_change_state();
            return (long)s->get_slot_id();
        }
    }
    return -1;
}

void pkcs11_slot_mgr::remove_all_slots()
{
    // Only the record is deleted here; the node is still needed for p->next and goes in
    // remove_all.
    for (pkcs11_node* p = m_slots.get_head(); p; p = p->next)
        delete static_cast<pkcs11_slot*>(p->data);
    m_slots.remove_all();
    // Otherwise the cursor could still point to a removed node.
    m_cursor = nullptr;
}
