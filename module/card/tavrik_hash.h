#pragma once
// Card C interface: hash and MAC on the card.
#include "base/vq_export.h"

class device_base;

VQ_EXPORT_C int Tavrik_HashInit(device_base* dev, unsigned long algorithm);
VQ_EXPORT_C int Tavrik_HashUpdate(device_base* dev, unsigned char* data, unsigned length);
VQ_EXPORT_C int Tavrik_HashFinal(device_base* dev, unsigned char* data, unsigned length, unsigned char* digest,
                                 int* digest_length);
VQ_EXPORT_C int Tavrik_MacInit(device_base* dev, unsigned long algorithm);
VQ_EXPORT_C int Tavrik_MacUpdate(device_base* dev, char* data, unsigned length);
VQ_EXPORT_C int Tavrik_MacFinal(device_base* dev, char* data, unsigned length, char* mac, int* mac_length);
// Init, updates of 1024 bytes, and a final with the rest.
VQ_EXPORT_C int Tavrik_Hash(device_base* dev, unsigned long algorithm, char* data, int length, unsigned char* digest,
                            int* digest_length);
VQ_EXPORT_C int Tavrik_Mac(device_base* dev, int algorithm, char* data, int length, char* mac, int* mac_length);
