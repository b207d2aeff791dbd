/*
 * Declares the C entry points that find, open and command card devices. A device_base pointer
 * serves as the handle: a caller gets it from connecting or from the path-based handle functions
 * and passes it to the later calls, which answer 1 when it is null or no longer registered.
 * Command functions also depend on one process-wide secure-channel switch, which connecting a
 * device resets to off.
 */
#pragma once
// Card C interface: device and secure-channel functions.
#include "base/vq_export.h"
#include "card/card_blobs.h"
#include "card/apdu.h"

class device_base;

// Call once with a null out to learn the size through length, then again with a buffer of that
// size.
VQ_EXPORT_C int Tavrik_EnumDev(const char* filter, void* out, int* length);
VQ_EXPORT_C int Tavrik_WaitforDevEvent(const char* filter, int* event);
VQ_EXPORT_C int Tavrik_CancelWait();
// path must be non-empty and at most 255 characters; handle must not be null.
VQ_EXPORT_C int Tavrik_ConnectDev(char* path, device_base** handle);
VQ_EXPORT_C int Tavrik_DisconnectDev(device_base* dev);
VQ_EXPORT_C int Tavrik_RemoveDevice(device_base* dev);
VQ_EXPORT_C int Tavrik_UseSecureChannel(int flag);
VQ_EXPORT_C int Tavrik_UpdateDevHandle(device_base* dev, void* first, void* second);
// handle is optional here and receives null when no device matches, while the return value stays
// 0.
VQ_EXPORT_C int Tavrik_SetDevHandle(char* path, void* first, void* second, device_base** handle);
VQ_EXPORT_C int Tavrik_AddDevHandle(char* path, void* first, void* second, device_base** handle);
VQ_EXPORT_C int Tavrik_DeviceIO(device_base* dev, unsigned char* command, unsigned length, unsigned char* reply,
                                int* reply_length);
VQ_EXPORT_C int Tavrik_BeginTransaction(device_base* dev);
VQ_EXPORT_C int Tavrik_EndTransaction(device_base* dev);

VQ_EXPORT_C int Tavrik_GetFSMaxSpace(device_base* dev, unsigned long* space);
VQ_EXPORT_C int Tavrik_GetChipID(device_base* dev, unsigned char* out, int* length);
VQ_EXPORT_C int Tavrik_GetHealthStatus(device_base* dev, unsigned char* out);
VQ_EXPORT_C int Tavrik_GetErrorLog(device_base* dev, int selector, unsigned char* out);
VQ_EXPORT_C int Tavrik_ChangeWorkingMode(device_base* dev, int mode);
VQ_EXPORT_C int Tavrik_HealthCheck(device_base* dev);
VQ_EXPORT_C int Tavrik_DRBGReseed(device_base* dev);
VQ_EXPORT_C int Tavrik_FormatDevice(device_base* dev, char* text1, char* text2, char* text3, char* text4,
                                    unsigned long value, int mode, char* name, unsigned long alg1, unsigned char* key1,
                                    int tries1, unsigned long alg2, unsigned char* key2, int tries2, unsigned long alg3,
                                    unsigned char* key3, int tries3);
VQ_EXPORT_C int Tavrik_SecureMessageGenEphemeral(device_base* dev, unsigned long algorithm, int parameter,
                                                 struECCPublicBlob* card_key);
// Here host_key is supplied alongside info, whereas card_key belongs to the ephemeral-key call
// above.
VQ_EXPORT_C int Tavrik_SecureMessageKDF(device_base* dev, unsigned long algorithm, unsigned long kdf,
                                        struOtherInfo* info, struECCPublicBlob* host_key);
VQ_EXPORT_C int Tavrik_SetupSecureMessageChannel(device_base* dev);
