#include "vq_mutex.h"

#include <atomic>

#include "zq_os.h"

namespace {

// Threads that are taking a default lock right now.
std::atomic<int> g_lock_waiters{0};

}  // namespace

CK_I_EXT_FUNCTIONS CK_I_ext_functions = {VQ_CreateMutex, VQ_DestroyMutex, VQ_LockMutex, VQ_UnlockMutex};

mutex::mutex(void* lock_handle) : m_handle(lock_handle)
{
    if (m_handle && CK_I_ext_functions.LockMutex)
        CK_I_ext_functions.LockMutex(m_handle);
}

mutex::~mutex()
{
    if (m_handle && CK_I_ext_functions.UnlockMutex)
        CK_I_ext_functions.UnlockMutex(m_handle);
}

CK_RV VQ_CreateMutex(CK_VOID_PTR_PTR out)
{
    if (!out)
        return CKR_ARGUMENTS_BAD;
    mutex_handle h = mutex_create();
    if (!h)
        return CKR_HOST_MEMORY;
    if (mutex_init(h, "Global\\velquist_pkcs11_mutex") != 0) {
        mutex_destroy(h);
        return CKR_GENERAL_ERROR;
    }
    *out = h;
    return CKR_OK;
}

CK_RV VQ_DestroyMutex(CK_VOID_PTR handle)
{
    return mutex_destroy(static_cast<mutex_handle>(handle)) == 0 ? CKR_OK : CKR_GENERAL_ERROR;
}

CK_RV VQ_LockMutex(CK_VOID_PTR handle)
{
    g_lock_waiters.fetch_add(1);
    mutex_lock(static_cast<mutex_handle>(handle));
    g_lock_waiters.fetch_sub(1);
    return CKR_OK;
}

CK_RV VQ_UnlockMutex(CK_VOID_PTR handle)
{
    mutex_unlock(static_cast<mutex_handle>(handle));
    // The processor goes to a thread that waits for the lock; with none
    // waiting a yield would only cost the caller.
    if (g_lock_waiters.load() > 0)
        thread_sleep(0);
    return CKR_OK;
}
