/*
 * Keeps a list of reader devices in step with what discovery finds. An update runs discovery,
 * marks each listed device as present or removed, and creates objects for paths not yet listed;
 * removed devices stay in the list until destroy_removed_deviced deletes them. The list owns its
 * devices, so pointers handed to callers die with that cleanup, delete_device or clear_devices.
 * Walks use a cursor that is really a list node. No function here takes a lock.
 */
#include "device/os_sc_selector.h"

#include <cstdio>
#include <cstring>

// The manager that os_selector hands out; get_install returns a different object.
device_sc_manager g_dev_discover;

// The base bodies touch no device: discovery and counts give -1, lookups give null, updates and
// deletions give 0 and leave their outputs unwritten.
int device_discover::discover_devices(char*, char[32][256]) { return -1; }
int device_discover::enum_and_create_devices(char*) { return -1; }
int device_discover::update_devices(int*, int*, char*) { return 0; }
device_base* device_discover::get_device(int) { return nullptr; }
int device_discover::get_device_number() { return -1; }
device_base* device_discover::get_first_device(void*&) { return nullptr; }
device_base* device_discover::get_next_device(void*&) { return nullptr; }
device_base* device_discover::get_device_by_position(void*) { return nullptr; }
long device_discover::destroy_removed_deviced() { return 0; }
device_base* device_discover::add_opened_device(char*, void*, void*) { return nullptr; }
device_base* device_discover::add_device(char*) { return nullptr; }
long device_discover::delete_device(void*) { return 0; }
long device_discover::delete_device_by_path(char*) { return 0; }

// Splits up to three comma-separated fields; each non-null output needs 64 bytes and gets at most
// 63 characters. "ab,cd" fills first and second, leaves third empty and returns 0; "ab" alone
// returns 2, and null or empty text returns 1. Text after a third comma is ignored.
int device_discover::split_enum_strings(const char* text, char* first, char* second, char* third)
{
    char* outs[3] = {first, second, third};
    for (char* o : outs)
        if (o)
            o[0] = '\0';
    if (!text || !*text)
        return 1;
    int field = 0;
    const char* p = text;
    while (field < 3) {
        const char* end = strchr(p, ',');
        size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
        // A null output still uses up its field, so later fields keep their places.
        if (outs[field])
            snprintf(outs[field], 64, "%.*s", static_cast<int>(len < 63 ? len : 63), p);
        ++field;
        if (!end)
            break;
        p = end + 1;
    }
    if (field < 2)
        return 2;
    return 0;
}

device_sc_manager::device_sc_manager() : m_count(0) { m_filter[0] = '\0'; }

device_sc_manager::~device_sc_manager() { clear_devices(); }

device_sc_manager* device_sc_manager::get_install()
{
    // Made on the first call and never deleted, so its destructor does not run at exit.
    static device_sc_manager* instance = new device_sc_manager();
    return instance;
}

device_base* device_sc_manager::node_device(zq_node* node)
{
    return node ? static_cast<device_base*>(node->data) : nullptr;
}

// Leaves the node in the list with null data, a case the list walks check for.
void device_sc_manager::destroy_node_device(zq_node* node)
{
    if (!node)
        return;
    delete static_cast<device_base*>(node->data);
    node->data = nullptr;
}

int device_sc_manager::discover_devices(char* filter, char paths[32][256])
{
    // The discoverers take a writable filter, so they get a copy.
    char work[1024];
    snprintf(work, sizeof work, "%s", filter ? filter : "");
    int n = m_scard.discover_devices(work, paths);
    if (n > 0)
        return n;
    // USB discovery runs only when PC/SC finds no reader or fails.
    return m_usb.discover_devices(work, paths);
}

int device_sc_manager::enum_and_create_devices(char* filter)
{
    int removed = 0;
    int added = 0;
    m_count = update_devices(&removed, &added, filter);
    return m_count;
}

int device_sc_manager::contains_string(const char* text, char rows[][256], int n)
{
    for (int i = 0; i < n; ++i)
        if (strcmp(rows[i], text) == 0)
            return i;
    return -1;
}

// Reads all 32 rows, so the caller must terminate unused ones too.
void device_sc_manager::detect_removed_devices(char rows[32][256])
{
    for (zq_node* p = m_devices.get_head(); p; p = p->next) {
        device_base* dev = node_device(p);
        if (!dev)
            continue;
        const char* path = dev->get_dev_path();
        if (path && contains_string(path, rows, 32) >= 0)
            dev->set_dev_state(DEV_PRESENT);
        else
            dev->set_dev_state(DEV_REMOVED);
    }
}

// With A and B listed and discovery giving B and C, A becomes removed, B present and C new:
// removed is 1, added is 1 and the result is 2. A failed discovery marks every listed device
// removed.
int device_sc_manager::update_devices(int* removed, int* added, char* filter)
{
    snprintf(m_filter, sizeof m_filter, "%s", filter ? filter : "");
    char rows[32][256];
    memset(rows, 0, sizeof rows);
    int n = discover_devices(m_filter, rows);
    if (n > 32)
        n = 32;

    // Marking comes before creation, so new devices keep DEV_NEW until the next update.
    int gone = 0;
    for (zq_node* p = m_devices.get_head(); p; p = p->next) {
        device_base* dev = node_device(p);
        if (!dev)
            continue;
        const char* path = dev->get_dev_path();
        // Only the rows discovery wrote count; the rest are empty.
        if (n > 0 && path && contains_string(path, rows, n) >= 0) {
            dev->set_dev_state(DEV_PRESENT);
        } else {
            dev->set_dev_state(DEV_REMOVED);
            ++gone;
        }
    }
    if (removed)
        *removed = gone;

    int fresh = 0;
    for (int i = 0; i < n; ++i) {
        // A device marked removed is still found here, so a returning reader reuses its object.
        if (rows[i][0] == '\0' || get_device_by_path(rows[i]))
            continue;
        device_base* dev = create_device(rows[i]);
        if (dev) {
            dev->set_dev_state(DEV_NEW);
            ++fresh;
        }
    }
    if (added)
        *added = fresh;
    return n;
}

device_base* device_sc_manager::get_device(int index)
{
    // m_count is the last enumeration's result, so no index is valid before
    // enum_and_create_devices has run.
    if (index < 0 || index >= m_count)
        return nullptr;
    int i = 0;
    for (zq_node* p = m_devices.get_head(); p; p = p->next, ++i)
        if (i == index)
            return node_device(p);
    return nullptr;
}

int device_sc_manager::get_device_number() { return static_cast<int>(m_devices.get_count()); }

device_base* device_sc_manager::get_first_device(void*& cursor)
{
    zq_node* head = m_devices.get_head();
    if (!head)
        return nullptr;
    cursor = head;
    return node_device(head);
}

device_base* device_sc_manager::get_next_device(void*& cursor)
{
    // A null cursor starts at the head. At the last node the cursor stays put, so further calls
    // keep returning null.
    if (!cursor)
        return get_first_device(cursor);
    zq_node* node = static_cast<zq_node*>(cursor);
    if (!node->next)
        return nullptr;
    cursor = node->next;
    return node_device(node->next);
}

device_base* device_sc_manager::get_device_by_position(void* cursor)
{
    return node_device(static_cast<zq_node*>(cursor));
}

long device_sc_manager::destroy_removed_deviced()
{
    zq_node* p = m_devices.get_head();
    while (p) {
        device_base* dev = node_device(p);
        if (dev && dev->get_dev_state() == DEV_REMOVED) {
            // Unlinked before deletion; the walk then restarts at the head instead of reading the
            // unlinked node.
            m_devices.remove(dev);
            delete dev;
            p = m_devices.get_head();
            continue;
        }
        p = p->next;
    }
    return 0;
}

device_base* device_sc_manager::add_device(char* path) { return create_device(path); }

device_base* device_sc_manager::get_device_by_path(const char* path)
{
    if (!path)
        return nullptr;
    for (zq_node* p = m_devices.get_head(); p; p = p->next) {
        device_base* dev = node_device(p);
        const char* dp = dev ? dev->get_dev_path() : nullptr;
        if (dp && strcmp(dp, path) == 0)
            return dev;
    }
    return nullptr;
}

device_base* device_sc_manager::create_device(const char* path)
{
    if (!path)
        return nullptr;
    // Compare as stored: paths are kept cut to the path limit.
    char kept[DEV_PATH_MAX + 1];
    snprintf(kept, sizeof kept, "%s", path);
    device_base* dev = get_device_by_path(kept);
    if (dev)
        return dev;
    // The case-sensitive text "scard" anywhere in the path selects device_scard.
    if (strstr(kept, "scard"))
        dev = new device_scard(kept);
    else
        dev = new mac_device_scard(kept);
    m_devices.add(dev);
    return dev;
}

// Unlike create_device, this does not look for an existing device with the same path.
device_base* device_sc_manager::add_new_device(const char* path)
{
    device_base* dev = new mac_device_scard(path);
    m_devices.add(dev);
    return dev;
}

void device_sc_manager::clear_devices()
{
    // The loop ends only because each pass takes the head's device out of the list.
    while (zq_node* head = m_devices.get_head()) {
        device_base* dev = node_device(head);
        m_devices.remove(dev);
        delete dev;
    }
}

long device_sc_manager::delete_device(void* cursor)
{
    if (!cursor)
        return 1;
    // The device is read from the node before remove, since the node may not outlive it.
    device_base* dev = node_device(static_cast<zq_node*>(cursor));
    m_devices.remove(dev);
    delete dev;
    return 0;
}

device_discover* os_selector::get_device_discover() { return &g_dev_discover; }
