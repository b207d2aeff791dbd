/*
 * Declares the C entry points that write and read back the token's USB identity and names, and
 * that reset its USB side. Setters take values or a buffer with its length, while getters fill
 * caller-owned variables, which stay untouched when the handle is rejected with 1.
 */
#pragma once
// Card C interface: configuration of the token's USB personality.
#include "base/vq_export.h"

class device_base;

VQ_EXPORT_C int Tavrik_ConfigureVIDPID(device_base* dev, unsigned vid, unsigned pid);
VQ_EXPORT_C int Tavrik_ConfigureReader(device_base* dev, unsigned char* name, unsigned length);
VQ_EXPORT_C int Tavrik_ConfigureCDInquiry(device_base* dev, const char* vendor, const char* product);
VQ_EXPORT_C int Tavrik_EnableCD(device_base* dev, unsigned on);
VQ_EXPORT_C int Tavrik_ConfigureVendor(device_base* dev, unsigned char* name, unsigned length);
VQ_EXPORT_C int Tavrik_GetVIDPID(device_base* dev, int* vid, int* pid);
VQ_EXPORT_C int Tavrik_GetReader(device_base* dev, unsigned char* name, int* length);
VQ_EXPORT_C int Tavrik_GetCDInquiry(device_base* dev, unsigned char* data, int* length);
VQ_EXPORT_C int Tavrik_GetUSBVendor(device_base* dev, unsigned char* name, int* length);
VQ_EXPORT_C int Tavrik_USBReset(device_base* dev);
