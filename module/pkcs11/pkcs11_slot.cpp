#include "pkcs11/pkcs11_slot.h"

#include "base/pkcs11_utility.h"

#include <cstdio>
#include <cstring>

pkcs11_slot::pkcs11_slot(CK_SLOT_ID id) : m_id(id), m_token(nullptr), m_changed(false)
{
    slot_init(id);
}

void pkcs11_slot::slot_init(CK_SLOT_ID id)
{
    m_id = id;
    memset(&m_info, 0, sizeof m_info);
    char text[32];
    snprintf(text, sizeof text, "Virtual Slot %d", (int)id);
    pkcs11_utility u;
    u.string_copy_fill_with_blank(reinterpret_cast<char*>(m_info.slotDescription), text,
                                  sizeof m_info.slotDescription);
    u.string_fill_with_blank(reinterpret_cast<char*>(m_info.manufacturerID), sizeof m_info.manufacturerID);
    m_info.flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
    m_info.hardwareVersion.major = 1;
    m_info.hardwareVersion.minor = 0;
    m_info.firmwareVersion.major = 1;
    m_info.firmwareVersion.minor = 0;
    m_token = nullptr;
    m_changed = false;
}

void pkcs11_slot::set_token(pkcs11_token* token)
{
    CK_FLAGS before = m_info.flags;
    if (token)
        m_info.flags |= CKF_TOKEN_PRESENT;
    else
        m_info.flags &= ~(CK_FLAGS)CKF_TOKEN_PRESENT;
    m_token = token;
    if (token || before != m_info.flags)
        m_changed = true;
}

void pkcs11_slot::get_slot_info(CK_SLOT_INFO* out) const
{
    if (out)
        *out = m_info;
}

pkcs11_slot_mgr::pkcs11_slot_mgr() : m_cursor(nullptr) { init_slots(4); }

pkcs11_slot_mgr::~pkcs11_slot_mgr() { remove_all_slots(); }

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
    for (m_cursor = node; m_cursor; m_cursor = m_cursor->next) {
        pkcs11_slot* s = static_cast<pkcs11_slot*>(m_cursor->data);
        if (!present_only || s->is_token_present())
            return s;
    }
    return nullptr;
}

pkcs11_slot* pkcs11_slot_mgr::get_first_slot(bool present_only)
{
    return next_from(m_slots.get_head(), present_only);
}

pkcs11_slot* pkcs11_slot_mgr::get_next_slot(bool present_only)
{
    return m_cursor ? next_from(m_cursor->next, present_only) : nullptr;
}

long pkcs11_slot_mgr::get_first_chanaged_slot()
{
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
    for (pkcs11_node* p = m_slots.get_head(); p; p = p->next)
        delete static_cast<pkcs11_slot*>(p->data);
    m_slots.remove_all();
    m_cursor = nullptr;
}
