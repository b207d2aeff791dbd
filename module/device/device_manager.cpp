/*
 * Finds devices in the discoverer's list and runs operations on them by handle. A handle is the
 * address of the device object; it is looked up in the list before use, so an unknown address
 * gives an error code instead of being dereferenced. One walk position is kept between calls in
 * m_cursor and m_mark, and deletions move it away from a node before that node goes. zumi_devmgr
 * is a thin layer on top that also clears removed devices after an enumeration.
 */
#include "device/device_manager.h"

#include <cstring>

DeviceManager::DeviceManager() : m_discover(os_selector::get_device_discover()), m_cursor(nullptr), m_mark(WALK_NORMAL)
{}

long DeviceManager::init()
{
    m_discover = os_selector::get_device_discover();
    return 0;
}

int DeviceManager::enum_device(char* filter) { return m_discover->enum_and_create_devices(filter); }

// Moves the walk off a node about to be deleted. With devices A, B, C and the cursor on B,
// deleting B puts the cursor on C with WALK_RESUME, so the next step returns C instead of skipping
// it. Deleting the last device gives WALK_ENDED.
void DeviceManager::step_cursor_off(void* pos)
{
    if (!pos || pos != m_cursor)
        return;
    void* next = pos;
    // The comparison also counts an unchanged position as the end of the list, so the cursor
    // cannot stay on the doomed node.
    if (m_discover->get_next_device(next) && next != pos) {
        m_cursor = next;
        m_mark = WALK_RESUME;
    } else {
        m_cursor = nullptr;
        m_mark = WALK_ENDED;
    }
}

long DeviceManager::destroy_removed_devices()
{
    // Keep the registry's walk off the nodes that are about to be destroyed.
    while (m_cursor) {
        device_base* dev = m_discover->get_device_by_position(m_cursor);
        // Stops at the first device that will survive. Each other round moves the cursor on or
        // sets it to null, so the loop ends.
        if (dev && dev->get_dev_state() != DEV_REMOVED)
            break;
        step_cursor_off(m_cursor);
    }
    return m_discover->destroy_removed_deviced();
}

device_base* DeviceManager::create_device(char* path) { return m_discover->add_device(path); }

device_base* DeviceManager::add_exist_device(char* path, void* first, void* second)
{
    return m_discover->add_opened_device(path, first, second);
}

device_base* DeviceManager::get_first_device()
{
    // A new walk drops any mark left by an earlier deletion.
    m_mark = WALK_NORMAL;
    void* cursor = nullptr;
    device_base* dev = m_discover->get_first_device(cursor);
    m_cursor = dev ? cursor : nullptr;
    return dev;
}

device_base* DeviceManager::get_next_device()
{
    // Reports the end once. The cursor is null by then, so without this mark the walk would start
    // over at the first device and a caller looping until null would see devices twice.
    if (m_mark == WALK_ENDED) {
        m_mark = WALK_NORMAL;
        return nullptr;
    }
    // The cursor already stands on the device to return, so it must not advance here.
    if (m_mark == WALK_RESUME) {
        m_mark = WALK_NORMAL;
        return m_discover->get_device_by_position(m_cursor);
    }
    // With no walk under way, the first call to this method starts one.
    if (!m_cursor)
        return get_first_device();
    return m_discover->get_next_device(m_cursor);
}

device_base* DeviceManager::get_dev_by_path(const char* path)
{
    if (!path)
        return nullptr;
    // A local cursor keeps the search from disturbing a walk in progress; the other lookups do the
    // same.
    void* cursor = nullptr;
    for (device_base* dev = m_discover->get_first_device(cursor); dev; dev = m_discover->get_next_device(cursor)) {
        const char* p = dev->get_dev_path();
        if (p && strcmp(p, path) == 0)
            return dev;
    }
    return nullptr;
}

void* DeviceManager::get_pos_from_device(device_base* device)
{
    if (!device)
        return nullptr;
    void* cursor = nullptr;
    for (device_base* dev = m_discover->get_first_device(cursor); dev; dev = m_discover->get_next_device(cursor)) {
        if (dev == device)
            return cursor;
    }
    return nullptr;
}

// The position is found first, then the walk is moved off it, and only then is the node deleted,
// because the cursor could not advance from a deleted node. Returns 1 when the device is not
// listed.
long DeviceManager::delete_device(device_base* device)
{
    void* pos = get_pos_from_device(device);
    if (!pos)
        return 1;
    step_cursor_off(pos);
    return m_discover->delete_device(pos);
}

// Compares addresses only and does not touch the memory behind handle. The handle must be the
// device_base address, as open_device_by_name hands it out.
device_base* DeviceManager::get_dev_from_handle(void* handle)
{
    if (!handle)
        return nullptr;
    void* cursor = nullptr;
    for (device_base* dev = m_discover->get_first_device(cursor); dev; dev = m_discover->get_next_device(cursor)) {
        if (dev == handle)
            return dev;
    }
    return nullptr;
}

int DeviceManager::get_dev_num() { return m_discover->get_device_number(); }

device_base* DeviceManager::get_current_device() { return m_discover->get_device_by_position(m_cursor); }

// The count from the discoverer goes to *result, if given; the return value is 0 in every case.
long DeviceManager::update_devices_state(int* result, int* removed, int* added, char* filter)
{
    int n = m_discover->update_devices(removed, added, filter);
    if (result)
        *result = n;
    return 0;
}

long DeviceManager::open_device(void* handle)
{
    device_base* dev = get_dev_from_handle(handle);
    if (!dev)
        return 1;
    return dev->open() == 0 ? 0 : 2;
}

// Returns 1 for an unknown path and 2 when opening fails; *handle is written only on success.
long DeviceManager::open_device_by_name(char* path, void** handle)
{
    device_base* dev = get_dev_by_path(path);
    if (!dev)
        return 1;
    if (dev->open() != 0)
        return 2;
    if (handle)
        *handle = dev;
    return 0;
}

long DeviceManager::close_device(void* handle)
{
    device_base* dev = get_dev_from_handle(handle);
    if (!dev)
        return 1;
    // Passes on the device's own result, so it is not limited to this class's codes.
    return dev->close();
}

long DeviceManager::get_dev_state(void* handle, enmDevState* state)
{
    device_base* dev = get_dev_from_handle(handle);
    if (!dev)
        return 1;
    if (state)
        *state = dev->get_dev_state();
    return 0;
}

long DeviceManager::set_dev_state(void* handle, enmDevState state)
{
    device_base* dev = get_dev_from_handle(handle);
    if (!dev)
        return 1;
    dev->set_dev_state(state);
    return 0;
}

long DeviceManager::get_dev_type(void* handle, long* type)
{
    device_base* dev = get_dev_from_handle(handle);
    if (!dev)
        return 1;
    if (type)
        *type = dev->get_device_type();
    return 0;
}

long DeviceManager::get_os_handle(void* handle, void** os_handle)
{
    device_base* dev = get_dev_from_handle(handle);
    if (!dev)
        return 1;
    if (os_handle)
        *os_handle = dev->get_dev_os_handle();
    return 0;
}

long DeviceManager::lock_device(void* handle, long timeout)
{
    device_base* dev = get_dev_from_handle(handle);
    // An unlisted handle gives 1, and so does device_base::lock when its mutex cannot be set up.
    return dev ? dev->lock(timeout) : 1;
}

long DeviceManager::unlock_device(void* handle)
{
    device_base* dev = get_dev_from_handle(handle);
    return dev ? dev->unlock() : 1;
}

long DeviceManager::begin_transaction(void* handle)
{
    device_base* dev = get_dev_from_handle(handle);
    return dev ? dev->begin_transaction() : 1;
}

long DeviceManager::end_transaction(void* handle)
{
    device_base* dev = get_dev_from_handle(handle);
    return dev ? dev->end_transaction() : 1;
}

// dev_present answers 0 for a device that is there. Otherwise the device is closed and marked
// before the sweep, which goes by that mark. After a result of 2 the caller must drop the handle.
long DeviceManager::device_present(void* handle)
{
    device_base* dev = get_dev_from_handle(handle);
    if (!dev)
        return 1;
    if (dev->dev_present() == 0)
        return 0;
    dev->close();
    dev->set_dev_state(DEV_REMOVED);
    destroy_removed_devices();
    return 2;
}

long DeviceManager::device_io(void* handle, unsigned char* command, int length, unsigned char* out, int* out_length,
                              unsigned long* status)
{
    device_base* dev = get_dev_from_handle(handle);
    // These starting values stand when the handle is unknown: status 0x8002, result 1. A failed
    // send gives 0x8003 and 2, and other failures give 0x8004 and 3.
    unsigned long st = 0x8002;
    long rc = 1;
    if (dev) {
        int io = dev->device_io(command, length, out, out_length);
        if (io == 0) {
            // Says that the exchange worked, not that the card accepted the command.
            st = 0x9000;
            rc = 0;
        } else if (io == 1) {
            st = 0x8003;
            rc = 2;
        } else {
            st = 0x8004;
            rc = 3;
        }
    }
    if (status)
        *status = st;
    return rc;
}

int zumi_devmgr::EnumDevices(char* filter)
{
    // The count is taken before the removed devices are destroyed and is returned unchanged.
    int n = m_mgr.enum_device(filter);
    m_mgr.destroy_removed_devices();
    return n;
}

device_base* zumi_devmgr::AddDevice(char* path, void* first, void* second)
{
    return m_mgr.add_exist_device(path, first, second);
}

device_base* zumi_devmgr::CreateDevice(char* path) { return m_mgr.create_device(path); }

device_base* zumi_devmgr::GetFirstDevice() { return m_mgr.get_first_device(); }

device_base* zumi_devmgr::GetNextDevice() { return m_mgr.get_next_device(); }

device_base* zumi_devmgr::GetDeviceByName(char* path) { return m_mgr.get_dev_by_path(path); }

// Returns 0 for a listed device, 1 for null and 2 for an address that is not in the list.
long zumi_devmgr::ValidateDevicePtr(void* device)
{
    if (!device)
        return 1;
    return m_mgr.get_dev_from_handle(device) ? 0 : 2;
}

// The cast pointer is only compared with the list entries until a match is found, so an unlisted
// address gives 1.
long zumi_devmgr::RemoveDevice(void* device) { return m_mgr.delete_device(static_cast<device_base*>(device)); }
