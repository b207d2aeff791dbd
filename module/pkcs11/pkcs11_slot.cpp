/*
 * Fills and updates one slot record. The token pointer, the CKF_TOKEN_PRESENT flag and the change
 * mark move together in set_token, and slot_init resets all three.
 */
#include "pkcs11/pkcs11_slot.h"

#include "base/pkcs11_utility.h"

#include <cstdio>
#include <cstring>

pkcs11_slot::pkcs11_slot(CK_SLOT_ID id) : m_id(id), m_token(nullptr), m_changed(false) { slot_init(id); }

void pkcs11_slot::slot_init(CK_SLOT_ID id)
{
    m_id = id;
    memset(&m_info, 0, sizeof m_info);
    char text[32];
    // The cast to int makes the default id, (CK_SLOT_ID)-1, print as -1.
    snprintf(text, sizeof text, "Virtual Slot %d", (int)id);
    pkcs11_utility u;
    u.string_copy_fill_with_blank(reinterpret_cast<char*>(m_info.slotDescription), text, sizeof m_info.slotDescription);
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
    // Giving the same token again still marks a change; clearing a slot that is already empty does
    // not.
    if (token || before != m_info.flags)
        m_changed = true;
}

void pkcs11_slot::get_slot_info(CK_SLOT_INFO* out) const
{
    if (out)
        *out = m_info;
}
