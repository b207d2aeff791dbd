#pragma once
// Process-wide state of the exported PKCS#11 layer.
#include <atomic>

#include "base/vq_pkcs11.h"

// Module initialised (C_Initialize done, C_Finalize not yet).
extern std::atomic<unsigned char> g_CK_Initialized;
// Handle of the module-wide lock; null while the module is not initialised.
extern void* g_pMutex;
// Follow device arrival and removal with a monitor thread (on in this build).
extern const unsigned char g_mondev_with_thread;
