#pragma once
// Vendor attributes and results of the module.
#include "base/vq_pkcs11.h"

// Key container name and key spec of key and certificate objects.
#define CKA_CONTAINER_NAME (CKA_VENDOR_DEFINED + 0x66UL)
#define CKA_KEY_SPEC (CKA_VENDOR_DEFINED + 0x67UL)
// Placement of token objects in the card file system; set by the module only.
#define CKA_OBJECT_FILE_INDEX (CKA_VENDOR_DEFINED + 0x6EUL)
#define CKA_OBJECT_FILE_NAME (CKA_VENDOR_DEFINED + 0x6FUL)
#define CKA_SECRET_KEY_INDEX (CKA_VENDOR_DEFINED + 0x79UL)

#define CKR_CONTAINER_NOT_FOUND (CKR_VENDOR_DEFINED + 1000UL)
#define CKR_CONTAINER_EXISTS (CKR_VENDOR_DEFINED + 1001UL)

static_assert(CKA_CONTAINER_NAME == 0x80000066UL, "vendor attribute");
static_assert(CKA_KEY_SPEC == 0x80000067UL, "vendor attribute");
static_assert(CKA_OBJECT_FILE_INDEX == 0x8000006EUL, "vendor attribute");
static_assert(CKA_OBJECT_FILE_NAME == 0x8000006FUL, "vendor attribute");
static_assert(CKA_SECRET_KEY_INDEX == 0x80000079UL, "vendor attribute");
static_assert(CKR_CONTAINER_NOT_FOUND == 0x800003E8UL, "vendor result");
static_assert(CKR_CONTAINER_EXISTS == 0x800003E9UL, "vendor result");
