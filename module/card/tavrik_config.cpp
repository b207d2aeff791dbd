// Card C interface: the configuration commands.
#include "card/tavrik_config.h"

#include "card/tavrik_frame.h"
#include "card/zumi_config.h"

// Expands to a complete return statement, so nothing placed after it in a function would run, and
// the function must have a parameter named dev. Commas inside expr are harmless because they sit
// within the method's own parentheses: Configure_VIDPID(vid, pid) counts as one macro argument.
#define CFG_CALL(expr) \
    return tavrik_call<zumiapi_configuremgr>(dev, [&](zumiapi_configuremgr& api) { return api.expr; })

VQ_EXPORT_C int Tavrik_ConfigureVIDPID(device_base* dev, unsigned vid, unsigned pid)
{
    CFG_CALL(Configure_VIDPID(vid, pid));
}

VQ_EXPORT_C int Tavrik_ConfigureReader(device_base* dev, unsigned char* name, unsigned length)
{
    CFG_CALL(Configure_Reader(name, length));
}

// No lengths are passed, so both texts have to be zero-terminated.
VQ_EXPORT_C int Tavrik_ConfigureCDInquiry(device_base* dev, const char* vendor, const char* product)
{
    CFG_CALL(Configure_CD_Inquiry(vendor, product));
}

VQ_EXPORT_C int Tavrik_EnableCD(device_base* dev, unsigned on) { CFG_CALL(Enable_CD(on)); }

VQ_EXPORT_C int Tavrik_ConfigureVendor(device_base* dev, unsigned char* name, unsigned length)
{
    CFG_CALL(Configure_USB_Vendor(name, length));
}

// Results come back through int pointers, although the setter takes unsigned values.
VQ_EXPORT_C int Tavrik_GetVIDPID(device_base* dev, int* vid, int* pid) { CFG_CALL(Get_VIDPID(vid, pid)); }

VQ_EXPORT_C int Tavrik_GetReader(device_base* dev, unsigned char* name, int* length)
{
    CFG_CALL(Get_ReaderName(name, length));
}

VQ_EXPORT_C int Tavrik_GetCDInquiry(device_base* dev, unsigned char* data, int* length)
{
    CFG_CALL(Get_CDInquiry(data, length));
}

VQ_EXPORT_C int Tavrik_GetUSBVendor(device_base* dev, unsigned char* name, int* length)
{
    CFG_CALL(Get_USB_Vendor(name, length));
}

VQ_EXPORT_C int Tavrik_USBReset(device_base* dev) { CFG_CALL(ResetUSB()); }
