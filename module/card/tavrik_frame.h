#pragma once
// The exported frame of the card C interface: check the handle, build the
// family's command-API object with the current switch, run one method.
#include "card/zumi_protocol.h"
#include "device/device_manager.h"

#include <new>

// The registry facade of the card C interface.
extern zumi_devmgr g_devMgr;
// Secure-messaging switch: commands whose builder takes the CLA through
// GetCLA travel wrapped while it is on.
extern int g_UseSecureChn;

// 1 at once (nothing sent, nothing written) for a null or unlisted handle.
template <class Api, class Body>
int tavrik_call(device_base* dev, Body body)
{
    if (g_devMgr.ValidateDevicePtr(dev) != 0)
        return 1;
    try {
        Api api(dev, g_UseSecureChn);
        return body(api);
    } catch (const std::bad_alloc&) {
        return ZUMI_ERR_ENCODE;
    }
}

// Handle check only, for the functions that act on the device object itself.
inline bool tavrik_valid(device_base* dev) { return g_devMgr.ValidateDevicePtr(dev) == 0; }
