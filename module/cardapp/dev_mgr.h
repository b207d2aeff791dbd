#pragma once
// Device functions: device records, label, working mode, random bytes,
// device authentication and the replacement of card key 1.
#include "cardapp/card_records.h"

class device_base;

class dev_mgr {
public:
    explicit dev_mgr(device_base* dev = nullptr) : m_dev(dev) {}
    void set_handle(device_base* dev) { m_dev = dev; }

    int GetDevInfo(_DevBaseInfo* out);
    int GetDevVersion(_DevVersionInfo* out);
    int GetDevStorageInfo(_DevStorageInfo* out);
    int SetLabel(const char* label);
    int GetWorkingMode(unsigned* mode);
    int GetAuthenticationState(unsigned* state);
    int GenRandom(unsigned char* buffer, unsigned length);
    int DeviceAuth(int key_id, const unsigned char key[32]);
    int ChangeDeviceAuth(int key_id, const unsigned char current[32], const unsigned char next[32]);
    static void ReverseBytes(unsigned char* buffer, unsigned length);

private:
    device_base* m_dev;
};
