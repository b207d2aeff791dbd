// Token manager: discovery, slot ids, device events and the changed-slot queue.
#include "pkcs11/pkcs11_token_mgr.h"

#include <cstdio>
#include <cstring>

#include "base/vq_mutex.h"
#include "card/tavrik_api.h"
#include "cardapp/vq_settings.h"
#include "pkcs11/libpkcs11_global.h"
#include "pkcs11/pkcs11_token.h"

// The same criteria string goes to both Tavrik_EnumDev and Tavrik_WaitforDevEvent, so listing and
// waiting look at the same set of devices.
const char g_device_criteria[] = "TavrikQuendrafix|vid_5a17&pid_8b15";

namespace {

const int kDeviceListSize = 1024;

const char* next_path(const char* list, int length, int* pos) { return vq_next_device_path(list, length, pos); }

// Compares whole paths with exact case. It walks with its own position, so a caller may be
// part-way through the same list.
bool list_contains(const char* list, int length, const char* path)
{
    int pos = 0;
    for (const char* p = next_path(list, length, &pos); p; p = next_path(list, length, &pos))
        if (strcmp(p, path) == 0)
            return true;
    return false;
}

pkcs11_token* node_token(pkcs11_node* n) { return n ? static_cast<pkcs11_token*>(n->data) : nullptr; }

}  // namespace

// Walks a list of zero-terminated paths that ends with an empty one. For "a\0bc\0\0" with length
// 6, pos goes 0, 2, 5: the calls return "a", then "bc", then null with pos set to 6, so further
// calls stay null. The result points into the list and lives only as long as it.
const char* vq_next_device_path(const char* list, int length, int* pos)
{
    if (!list || !pos || *pos < 0 || length <= 0 || *pos >= length)
        return nullptr;
    const char* p = list + *pos;
    size_t n = strnlen(p, (size_t)(length - *pos));
    if ((int)n == length - *pos) {
        *pos = length;
        return nullptr;  // not terminated inside the list
    }
    *pos += (int)n + 1;
    if (n == 0) {
        *pos = length;
        return nullptr;  // the final empty entry
    }
    return p;
}

pkcs11_token_mgr::pkcs11_token_mgr() : m_removed_fn(nullptr), m_removed_ctx(nullptr)
{
    reset_changed_slots();
    set_device_criteria(g_device_criteria);
}

// The removal callback still runs for each token here, so its context must outlive the manager.
pkcs11_token_mgr::~pkcs11_token_mgr() { remove_all_tokens(); }

void pkcs11_token_mgr::set_device_criteria(const char* criteria)
{
    snprintf(m_criteria, sizeof m_criteria, "%s", criteria ? criteria : "");
}

void pkcs11_token_mgr::reset_changed_slots()
{
    // Slot ids start at 0, so -1 marks a free entry.
    for (long long& e : m_changed)
        e = -1;
}

// The list buffer must hold kDeviceListSize bytes, since that many are cleared whatever the caller
// passes in length.
int pkcs11_token_mgr::enum_devices(char* list, int* length) const
{
    memset(list, 0, kDeviceListSize);
    *length = kDeviceListSize;
    int rc = Tavrik_EnumDev(m_criteria, list, length);
    // Callers walk the buffer by this length, so a value outside 0 to 1024 is turned into an error
    // instead of being passed on.
    if (rc == 0 && (*length < 0 || *length > kDeviceListSize))
        return 2;
    return rc;
}

// Expects a token that is already off the list, or was never on it. The callback comes first,
// while the token is still connected and its slot id can be read.
void pkcs11_token_mgr::delete_token(pkcs11_token* token)
{
    if (!token)
        return;
    if (m_removed_fn)
        m_removed_fn(token, token->get_slot_id(), m_removed_ctx);
    token->disconnect();
    delete token;
}

int pkcs11_token_mgr::remove_gone_tokens()
{
    int removed = 0;
    for (bool again = true; again;) {
        again = false;
        for (pkcs11_node* n = m_tokens.get_head(); n; n = n->next) {
            pkcs11_token* t = node_token(n);
            if (t && t->is_gone()) {
                // The id is saved because remove_token deletes the token. The walk then restarts,
                // as the current node has gone from the list.
                long long id = (long long)t->get_slot_id();
                remove_token(t);
                record_changed_slot(id);
                ++removed;
                again = true;
                break;
            }
        }
    }
    return removed;
}

// Hands the token pointers to the caller without going through delete_token: no callback,
// disconnect or delete is run for them here, and the destructor no longer finds them.
void pkcs11_token_mgr::abandon_all(std::vector<void*>& keep)
{
    for (pkcs11_node* n = m_tokens.get_head(); n; n = n->next)
        keep.push_back(n->data);
    m_tokens.remove_all();
    reset_changed_slots();
}

void pkcs11_token_mgr::remove_all_tokens()
{
    while (pkcs11_node* n = m_tokens.get_head()) {
        pkcs11_token* t = node_token(n);
        m_tokens.remove(t);
        delete_token(t);
    }
}

pkcs11_token* pkcs11_token_mgr::get_first_token(pkcs11_node** cursor) const
{
    pkcs11_node* n = m_tokens.get_head();
    if (cursor)
        *cursor = n;
    return node_token(n);
}

// Reads next from the cursor's node, so that node must still be in the list; fetch the next token
// before removing the current one.
pkcs11_token* pkcs11_token_mgr::get_next_token(pkcs11_node** cursor) const
{
    if (!cursor || !*cursor)
        return nullptr;
    *cursor = (*cursor)->next;
    return node_token(*cursor);
}

pkcs11_token* pkcs11_token_mgr::get_token(pkcs11_node* cursor) const { return node_token(cursor); }

pkcs11_token* pkcs11_token_mgr::find_token_by_slot(CK_SLOT_ID slot) const
{
    for (pkcs11_node* n = m_tokens.get_head(); n; n = n->next)
        if (node_token(n) && node_token(n)->get_slot_id() == slot)
            return node_token(n);
    return nullptr;
}

pkcs11_token* pkcs11_token_mgr::find_token_by_device_name(const char* name) const
{
    if (!name)
        return nullptr;
    for (pkcs11_node* n = m_tokens.get_head(); n; n = n->next)
        if (node_token(n) && strcmp(node_token(n)->get_device_name(), name) == 0)
            return node_token(n);
    return nullptr;
}

pkcs11_token* pkcs11_token_mgr::find_token_by_serial(const char* serial) const
{
    if (!serial)
        return nullptr;
    // The serial is compared as a fixed 16-byte field: a shorter one is padded with zeros, and
    // characters past the sixteenth are ignored.
    char want[16];
    memset(want, 0, sizeof want);
    memcpy(want, serial, strnlen(serial, sizeof want));
    for (pkcs11_node* n = m_tokens.get_head(); n; n = n->next) {
        pkcs11_token* t = node_token(n);
        CK_TOKEN_INFO info;
        if (t && t->get_token_info(&info) == CKR_OK && memcmp(info.serialNumber, want, sizeof want) == 0)
            return t;
    }
    return nullptr;
}

// Gives the lowest id not in use, so ids of removed tokens come back: with 0, 1 and 3 taken, the
// result is 2.
CK_SLOT_ID pkcs11_token_mgr::find_available_slot_id() const
{
    if (!find_token_by_slot(0))
        return 0;
    CK_SLOT_ID id = 1;
    while (find_token_by_slot(id))
        ++id;
    return id;
}

long pkcs11_token_mgr::get_exist_token_number() const
{
    long c = 0;
    for (pkcs11_node* n = m_tokens.get_head(); n; n = n->next)
        if (node_token(n) && node_token(n)->is_exist())
            ++c;
    return c;
}

int pkcs11_token_mgr::remove_token(pkcs11_token* token)
{
    if (!token)
        return 0;
    m_tokens.remove(token);
    delete_token(token);
    return 0;
}

int pkcs11_token_mgr::remove_token(const char* name, CK_SLOT_ID* slot)
{
    pkcs11_token* t = find_token_by_device_name(name);
    if (!t)
        return CKR_SLOT_ID_INVALID;
    if (slot)
        *slot = t->get_slot_id();
    return remove_token(t);
}

pkcs11_token* pkcs11_token_mgr::create_token(const char* path, CK_SLOT_ID* slot, int* created)
{
    if (created)
        *created = 0;
    if (!path || !path[0])
        return nullptr;
    // A listed token that still exists is returned as it is, with created left at 0. One that no
    // longer exists is removed, callback included, before a new token is built for the same path.
    if (pkcs11_token* old = find_token_by_device_name(path)) {
        if (old->is_exist()) {
            if (slot)
                *slot = old->get_slot_id();
            return old;
        }
        remove_token(old);
    }
    pkcs11_token* t = new pkcs11_token(path);
    // Only tokens of this deployment are served.
    char oemid[32];
    if (t->IsMatchedOEMID(g_dev_oemid, oemid) != CKR_OK) {
        // Plain delete, not delete_token: this token was never listed and has no slot assigned, so
        // the removal callback must not hear of it.
        delete t;
        return nullptr;
    }
    CK_SLOT_ID id = find_available_slot_id();
    t->set_slot_id(id);
    if (slot)
        *slot = id;
    m_tokens.add(t);
    if (created)
        *created = 1;
    return t;
}

// Adds tokens for listed devices but drops none whose path is missing. new_token is only ever set
// to 1, so the caller must clear it first. A failed enumeration returns 0 even if tokens are held.
long pkcs11_token_mgr::discover_all_tokens(int* new_token, int* removed)
{
    char list[kDeviceListSize];
    int length = 0;
    if (enum_devices(list, &length) != 0)
        return 0;
    if (removed)
        *removed = 0;
    int pos = 0;
    for (const char* p = next_path(list, length, &pos); p; p = next_path(list, length, &pos)) {
        int made = 0;
        if (create_token(p, nullptr, &made) && made && new_token)
            *new_token = 1;
    }
    // What discovery found is reported through the return value, so slot changes queued before
    // this point are discarded.
    reset_changed_slots();
    return get_token_number();
}

int pkcs11_token_mgr::waitfor_dev_event(int* event)
{
    int ev = 0;
    // The wait runs without g_pMutex; holding it would block every other user of the lock until a
    // device event came.
    int rc = Tavrik_WaitforDevEvent(m_criteria, &ev);
    if (rc)
        return rc;
    if (ev == 1 || ev == 2) {
        {
            mutex lock(g_pMutex);
            UpdateSlotEvent();
        }
        if (event)
            *event = ev;
        return 0;
    }
    if (event)
        *event = ev;
    // A wait that succeeded with some event other than 1 or 2 leaves the token list untouched and
    // returns 1.
    return 1;
}

// Brings the token list in line with the devices present; the caller holds g_pMutex. Removals come
// before arrivals so that freed ids can be reused: if the device in slot 0 is swapped for another,
// the new one gets slot 0 and, starting from an empty queue, both changes share one entry.
int pkcs11_token_mgr::UpdateSlotEvent()
{
    char list[kDeviceListSize];
    int length = 0;
    int rc = enum_devices(list, &length);
    if (rc)
        return rc;
    int pos = 0;
    if (length == 0 || !next_path(list, length, &pos)) {
        // The ids are queued first, because the tokens holding them are deleted next.
        for (pkcs11_node* n = m_tokens.get_head(); n; n = n->next)
            if (node_token(n))
                record_changed_slot((long long)node_token(n)->get_slot_id());
        remove_all_tokens();
        return 0;
    }
    // Removals: start again at the head after each deletion.
    for (bool again = true; again;) {
        again = false;
        for (pkcs11_node* n = m_tokens.get_head(); n; n = n->next) {
            pkcs11_token* t = node_token(n);
            if (t && !list_contains(list, length, t->get_device_name())) {
                long long id = (long long)t->get_slot_id();
                remove_token(t);
                record_changed_slot(id);
                again = true;
                break;
            }
        }
    }
    // Arrivals.
    pos = 0;
    // The position was rewound because the emptiness check above had already stepped past the
    // first path.
    for (const char* p = next_path(list, length, &pos); p; p = next_path(list, length, &pos)) {
        if (find_token_by_device_name(p))
            continue;
        CK_SLOT_ID id = 0;
        int made = 0;
        if (create_token(p, &id, &made) && made)
            record_changed_slot((long long)id);
    }
    return 0;
}

int pkcs11_token_mgr::cancel_dev_event() { return Tavrik_CancelWait(); }

// Takes the first entry that is free or already holds this slot. When there is none, the change is
// not recorded. It does no locking of its own.
void pkcs11_token_mgr::record_changed_slot(long long slot)
{
    for (long long& e : m_changed) {
        if (e == -1 || e == slot) {
            e = slot;
            return;
        }
    }
}

void pkcs11_token_mgr::set_changed_slot(CK_SLOT_ID slot) { record_changed_slot((long long)slot); }

// Returns the first occupied entry in array order, which need not be the newest, and frees it.
// Call it repeatedly until it gives -1 to drain the queue.
long long pkcs11_token_mgr::get_last_changed_slot()
{
    mutex lock(g_pMutex);
    for (long long& e : m_changed) {
        if (e != -1) {
            long long id = e;
            e = -1;
            return id;
        }
    }
    return -1;
}
