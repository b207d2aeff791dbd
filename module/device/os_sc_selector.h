/*
 * Declares the interface through which card devices are discovered and listed, the manager class
 * that overrides most of it, and a static accessor that hands the interface out. The manager keeps
 * its devices in one node list and holds two discoverers, one for PC/SC readers and one for USB
 * tokens. A walk over the list carries its position in a cursor held by the caller.
 */
#pragma once
// Device list and discovery: the process-wide registry of device objects.
#include "base/pkcs11_node_list.h"
#include "device/device_base.h"
#include "device/device_scard.h"
#include "device/mac_device_scard.h"

class device_discover {
public:
    // paths is a fixed table of 32 rows, so one scan reports at most 32 devices, each with a path
    // of up to 255 characters and its terminator.
    virtual int discover_devices(char* filter, char paths[32][256]);
    virtual int enum_and_create_devices(char* filter);
    virtual int update_devices(int* removed, int* added, char* filter);
    virtual device_base* get_device(int index);
    virtual int get_device_number();
    virtual device_base* get_first_device(void*& cursor);
    virtual device_base* get_next_device(void*& cursor);
    virtual device_base* get_device_by_position(void* cursor);
    virtual long destroy_removed_deviced();
    virtual device_base* add_opened_device(char* path, void* first, void* second);
    virtual device_base* add_device(char* path);
    virtual long delete_device(void* cursor);
    virtual long delete_device_by_path(char* path);

    // Splits at "," into three 64-byte fields; 1 no first, 2 no second, else 0.
    int split_enum_strings(const char* text, char* first, char* second, char* third);

protected:
    // Protected and not virtual: code that holds a device_discover pointer cannot delete the
    // object through it.
    ~device_discover() {}
};

class device_sc_manager : public device_discover {
public:
    device_sc_manager();
    // Closes and destroys the devices still listed.
    ~device_sc_manager();
    // The destructor destroys the listed devices, so a second manager over the same list would
    // destroy them again.
    device_sc_manager(const device_sc_manager&) = delete;
    device_sc_manager& operator=(const device_sc_manager&) = delete;

    int discover_devices(char* filter, char paths[32][256]) override;
    int enum_and_create_devices(char* filter) override;
    int update_devices(int* removed, int* added, char* filter) override;
    device_base* get_device(int index) override;
    int get_device_number() override;
    device_base* get_first_device(void*& cursor) override;
    device_base* get_next_device(void*& cursor) override;
    device_base* get_device_by_position(void* cursor) override;
    long destroy_removed_deviced() override;
    device_base* add_device(char* path) override;
    long delete_device(void* cursor) override;

    device_base* create_device(const char* path);
    device_base* get_device_by_path(const char* path);
    device_base* add_new_device(const char* path);
    void clear_devices();
    int contains_string(const char* text, char rows[][256], int n);
    void detect_removed_devices(char rows[32][256]);
    void destroy_node_device(zq_node* node);
    device_base* node_device(zq_node* node);

    static device_sc_manager* get_install();

    int count() const { return m_count; }

private:
    zq_node_list m_devices;
    int m_count;
    char m_filter[256];
    mac_scard_discover m_scard;
    scard_discover m_usb;
};

class os_selector {
public:
    static device_discover* get_device_discover();
};

extern device_sc_manager g_dev_discover;
