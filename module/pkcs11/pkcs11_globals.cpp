/*
 * Defines three globals shared across the module, the first two starting out cleared.
 */
#include "pkcs11/libpkcs11_global.h"

std::atomic<unsigned char> g_CK_Initialized{0};
void* g_pMutex = nullptr;
const unsigned char g_mondev_with_thread = 1;
