// Card C interface: process-wide state, device handling and the device and
// secure-channel commands.
#include "card/tavrik_api.h"

#include "card/tavrik_frame.h"
#include "card/zumi_device.h"
#include "device/mac_scard_util.h"

#include <climits>
#include <cstring>

// Device registry behind this interface. Enumeration, connecting and handle checks go through this
// one object, so a handle stays usable only while it is listed here.
zumi_devmgr g_devMgr;
// Read afresh each time tavrik_call builds an API object, so a change takes effect from the next
// command on. It belongs to the process, not to a handle.
int g_UseSecureChn = 0;

namespace {

// Copies a caller's text into a bounded work buffer (the registry takes char*).
void bounded_copy(char* out, size_t size, const char* text)
{
    // A null text leaves this empty string as the result.
    out[0] = 0;
    if (text) {
        // strncpy does not terminate a text that fills the limit, so the last byte is set by hand.
        // With size 1024, a 2000-character filter is cut to 1023 characters plus the zero.
        strncpy(out, text, size - 1);
        out[size - 1] = 0;
    }
}

}  // namespace

// Walks the registry twice, first to size the list and then to write it as zero-terminated paths
// followed by one extra zero. Paths of 3 and 5 characters need 1 + 4 + 6 = 11 bytes. Both walks
// must see the same devices, because the second relies on the size the first one computed.
VQ_EXPORT_C int Tavrik_EnumDev(const char* filter, void* out, int* length)
{
    if (!length)
        return 2;
    char work[1024];
    bounded_copy(work, sizeof work, filter);
    int found = g_devMgr.EnumDevices(work);
    // A negative count is reported like zero: success with length 0, and out is not touched.
    if (found <= 0) {
        *length = 0;
        return 0;
    }
    // Starts at 1 for the zero that closes the list; each path then adds its length plus its own
    // terminator.
    long need = 1;
    for (device_base* d = g_devMgr.GetFirstDevice(); d; d = g_devMgr.GetNextDevice()) {
        const char* path = d->get_dev_path();
        need += (long)(path ? strlen(path) : 0) + 1;
    }
    if (need > INT_MAX)
        return 2;
    // Doubles as the size query: a null out or a short buffer gets the needed size in *length and
    // code 2, with nothing written to out.
    if (*length < need || !out) {
        *length = (int)need;
        return 2;
    }
    char* p = (char*)out;
    for (device_base* d = g_devMgr.GetFirstDevice(); d; d = g_devMgr.GetNextDevice()) {
        const char* path = d->get_dev_path();
        size_t n = path ? strlen(path) : 0;
        memcpy(p, path ? path : "", n);
        p += n;
        *p++ = 0;
    }
    *p = 0;
    *length = (int)need;
    return 0;
}

VQ_EXPORT_C int Tavrik_WaitforDevEvent(const char* filter, int* event)
{
    int local = 0;
    // A caller who does not want the event may pass null; the local then takes the value, so the
    // wait always has a valid target.
    if (!event)
        event = &local;
    *event = 0;
    return os_waitfor_dev_event(filter ? filter : "", event);
}

VQ_EXPORT_C int Tavrik_CancelWait() { return os_cancel_waitfor_dev_event(); }

// The caller's handle is written only after open() returns 0; a nonzero code from open() is passed
// on unchanged.
VQ_EXPORT_C int Tavrik_ConnectDev(char* path, device_base** handle)
{
    if (!path || !path[0] || !handle)
        return 1;
    // strnlen stops after 256 bytes, so an overlong path is not scanned to its end. 255 characters
    // pass, 256 give 1.
    if (strnlen(path, 256) > 255)
        return 1;
    device_base* dev = g_devMgr.CreateDevice(path);
    if (!dev)
        return 1;
    int rc = dev->open();
    if (rc)
        return rc;
    *handle = dev;
    // A new connection starts with plain commands. The switch is shared by all handles, so turn
    // secure messaging on after connecting, not before.
    g_UseSecureChn = 0;
    return 0;
}

VQ_EXPORT_C int Tavrik_DisconnectDev(device_base* dev)
{
    if (!tavrik_valid(dev))
        return 1;
    // Close comes first, while the device is still listed; after RemoveDevice the handle must not
    // be used again.
    dev->close();
    g_devMgr.RemoveDevice(dev);
    return 0;
}

// Takes the device off the registry without calling close() here, unlike Tavrik_DisconnectDev.
VQ_EXPORT_C int Tavrik_RemoveDevice(device_base* dev)
{
    if (!tavrik_valid(dev))
        return 1;
    g_devMgr.RemoveDevice(dev);
    return 0;
}

VQ_EXPORT_C int Tavrik_UseSecureChannel(int flag)
{
    g_UseSecureChn = flag;
    return 0;
}

VQ_EXPORT_C int Tavrik_UpdateDevHandle(device_base* dev, void* first, void* second)
{
    if (!tavrik_valid(dev))
        return 1;
    dev->set_device_parameter(first, second);
    return 0;
}

// Returns 0 even for a null or unknown path, so the caller has to look for null in *handle to
// learn that nothing was updated. handle itself may be null.
VQ_EXPORT_C int Tavrik_SetDevHandle(char* path, void* first, void* second, device_base** handle)
{
    device_base* dev = path ? g_devMgr.GetDeviceByName(path) : nullptr;
    if (dev)
        dev->set_device_parameter(first, second);
    if (handle)
        *handle = dev;
    return 0;
}

// Same reporting as Tavrik_SetDevHandle, but the path goes to AddDevice instead of a lookup of
// devices already listed.
VQ_EXPORT_C int Tavrik_AddDevHandle(char* path, void* first, void* second, device_base** handle)
{
    device_base* dev = path ? g_devMgr.AddDevice(path, first, second) : nullptr;
    if (handle)
        *handle = dev;
    return 0;
}

VQ_EXPORT_C int Tavrik_DeviceIO(device_base* dev, unsigned char* command, unsigned length, unsigned char* reply,
                                int* reply_length)
{
    return tavrik_call<zumiapi_devmgr>(dev, [&](zumiapi_devmgr& api) {
        // The API takes an int, so a length of 2147483648 would turn negative in the cast; it
        // gives 1 instead. Both returns must stay int, since the lambda's return type is deduced
        // from them.
        if (length > INT_MAX)
            return 1;
        return api.DeviceIO(command, (int)length, reply, reply_length);
    });
}

// Works on the device object directly, so no API object is built and the secure-channel switch
// plays no part. The caller has to pair it with Tavrik_EndTransaction.
VQ_EXPORT_C int Tavrik_BeginTransaction(device_base* dev)
{
    if (!tavrik_valid(dev))
        return 1;
    return (int)dev->begin_transaction();
}

VQ_EXPORT_C int Tavrik_EndTransaction(device_base* dev)
{
    if (!tavrik_valid(dev))
        return 1;
    return (int)dev->end_transaction();
}

VQ_EXPORT_C int Tavrik_GetFSMaxSpace(device_base* dev, unsigned long* space)
{
    // Capturing by reference is sound because tavrik_call runs the lambda before it returns. For a
    // bad handle the lambda never runs and space keeps its old value.
    return tavrik_call<zumiapi_devmgr>(dev, [&](zumiapi_devmgr& api) { return api.GetFSMaxSpace(space); });
}

VQ_EXPORT_C int Tavrik_GetChipID(device_base* dev, unsigned char* out, int* length)
{
    return tavrik_call<zumiapi_devmgr>(dev, [&](zumiapi_devmgr& api) { return api.GetChipID(out, length); });
}

VQ_EXPORT_C int Tavrik_GetHealthStatus(device_base* dev, unsigned char* out)
{
    return tavrik_call<zumiapi_devmgr>(dev, [&](zumiapi_devmgr& api) { return api.GetHealthStatus(out); });
}

VQ_EXPORT_C int Tavrik_GetErrorLog(device_base* dev, int selector, unsigned char* out)
{
    return tavrik_call<zumiapi_devmgr>(dev, [&](zumiapi_devmgr& api) { return api.GetErrorLog(selector, out); });
}

VQ_EXPORT_C int Tavrik_ChangeWorkingMode(device_base* dev, int mode)
{
    return tavrik_call<zumiapi_devmgr>(dev, [&](zumiapi_devmgr& api) { return api.ChangeWorkingMode(mode); });
}

VQ_EXPORT_C int Tavrik_HealthCheck(device_base* dev)
{
    return tavrik_call<zumiapi_devmgr>(dev, [&](zumiapi_devmgr& api) { return api.HealthCheck(); });
}

VQ_EXPORT_C int Tavrik_DRBGReseed(device_base* dev)
{
    return tavrik_call<zumiapi_devmgr>(dev, [&](zumiapi_devmgr& api) { return api.DRBGReseed(); });
}

VQ_EXPORT_C int Tavrik_FormatDevice(device_base* dev, char* text1, char* text2, char* text3, char* text4,
                                    unsigned long value, int mode, char* name, unsigned long alg1, unsigned char* key1,
                                    int tries1, unsigned long alg2, unsigned char* key2, int tries2, unsigned long alg3,
                                    unsigned char* key3, int tries3)
{
    return tavrik_call<zumiapi_devmgr>(dev, [&](zumiapi_devmgr& api) {
        // Many neighbouring arguments share a type, so a swapped pair would still compile; keep
        // the three algorithm, key and tries groups in this order.
        return api.FormatDevice(text1, text2, text3, text4, value, mode, name, alg1, key1, tries1, alg2, key2, tries2,
                                alg3, key3, tries3);
    });
}

// Each step of the channel setup gets its own short-lived API object, so anything one step leaves
// for the next cannot be kept in that object.
VQ_EXPORT_C int Tavrik_SecureMessageGenEphemeral(device_base* dev, unsigned long algorithm, int parameter,
                                                 struECCPublicBlob* card_key)
{
    return tavrik_call<zumiapi_devmgr>(dev, [&](zumiapi_devmgr& api) {
        return api.SecureMessageGenEphemeral(algorithm, parameter, card_key);
    });
}

VQ_EXPORT_C int Tavrik_SecureMessageKDF(device_base* dev, unsigned long algorithm, unsigned long kdf,
                                        struOtherInfo* info, struECCPublicBlob* host_key)
{
    return tavrik_call<zumiapi_devmgr>(dev, [&](zumiapi_devmgr& api) {
        return api.SecureMessageKDF(algorithm, kdf, info, host_key);
    });
}

// Does not set g_UseSecureChn itself; the caller turns the switch on through
// Tavrik_UseSecureChannel.
VQ_EXPORT_C int Tavrik_SetupSecureMessageChannel(device_base* dev)
{
    return tavrik_call<zumiapi_devmgr>(dev, [&](zumiapi_devmgr& api) { return api.SetupSecureMessageChannel(); });
}
