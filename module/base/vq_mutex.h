#pragma once
// Module-wide lock: the scoped holder and the default lock callbacks.
#include "vq_pkcs11.h"

// The active lock callbacks: the application's four when it gave them all to
// C_Initialize, else the VQ_* defaults below. Set by the PKCS#11 layer.
struct CK_I_EXT_FUNCTIONS {
    CK_CREATEMUTEX CreateMutex;
    CK_DESTROYMUTEX DestroyMutex;
    CK_LOCKMUTEX LockMutex;
    CK_UNLOCKMUTEX UnlockMutex;
};
extern CK_I_EXT_FUNCTIONS CK_I_ext_functions;

// Scoped holder: locks on construction, unlocks on destruction; a null
// handle (module not initialised) makes both a no-op.
class mutex {
public:
    explicit mutex(void* lock_handle);
    virtual ~mutex();
    mutex(const mutex&) = delete;
    mutex& operator=(const mutex&) = delete;

private:
    void* m_handle;
};

CK_RV VQ_CreateMutex(CK_VOID_PTR_PTR out);
CK_RV VQ_DestroyMutex(CK_VOID_PTR handle);
CK_RV VQ_LockMutex(CK_VOID_PTR handle);
CK_RV VQ_UnlockMutex(CK_VOID_PTR handle);
