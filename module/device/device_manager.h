#pragma once
// Device registry as the card C interface sees it.
#include "device/os_sc_selector.h"

class DeviceManager {
public:
    DeviceManager();

    int enum_device(char* filter);
    long destroy_removed_devices();
    device_base* create_device(char* path);
    device_base* add_exist_device(char* path, void* first, void* second);
    device_base* get_first_device();
    device_base* get_next_device();
    device_base* get_dev_by_path(const char* path);
    void* get_pos_from_device(device_base* device);
    long delete_device(device_base* device);

    long init();
    device_base* get_dev_from_handle(void* handle);
    int get_dev_num();
    device_base* get_current_device();
    long update_devices_state(int* result, int* removed, int* added, char* filter);
    long open_device(void* handle);
    long open_device_by_name(char* path, void** handle);
    long close_device(void* handle);
    long get_dev_state(void* handle, enmDevState* state);
    long set_dev_state(void* handle, enmDevState state);
    long get_dev_type(void* handle, long* type);
    long get_os_handle(void* handle, void** os_handle);
    long lock_device(void* handle, long timeout);
    long unlock_device(void* handle);
    long begin_transaction(void* handle);
    long end_transaction(void* handle);
    long device_present(void* handle);
    long device_io(void* handle, unsigned char* command, int length, unsigned char* out, int* out_length,
                   unsigned long* status);

private:
    // Moves the cursor off a node that is about to go away.
    void step_cursor_off(void* pos);

    enum walk_mark { WALK_NORMAL, WALK_RESUME, WALK_ENDED };
    device_discover* m_discover;
    void* m_cursor;
    walk_mark m_mark;  // RESUME: the next step returns the device at the cursor
};

class zumi_devmgr {
public:
    // The number of paths discovery found, 0 for none, or a negative USB error.
    int EnumDevices(char* filter);
    device_base* AddDevice(char* path, void* first, void* second);
    device_base* CreateDevice(char* path);
    device_base* GetFirstDevice();
    device_base* GetNextDevice();
    device_base* GetDeviceByName(char* path);
    // 0 listed, 1 null, 2 not a listed device.
    long ValidateDevicePtr(void* device);
    // 0 deleted, 1 not listed.
    long RemoveDevice(void* device);

    DeviceManager m_mgr;
};
