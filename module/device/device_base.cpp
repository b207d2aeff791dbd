/*
 * Supplies the default behaviour of a device, its lock and its key storage, and the per-thread
 * bookkeeping of card calls. Transports override the I/O methods; device_send_receive joins their
 * send and receive into one exchange. Devices that hold the card enlist themselves in the calling
 * thread's list, and the outermost card_call_end ends them all.
 */
#include "device/device_base.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "base/zq_wipe.h"

// The base locker locks nothing and answers 1, which device_base::lock would treat as a failed
// init.
int device_locker::init(char*, void*) { return 1; }
int device_locker::lock(long) { return 1; }
int device_locker::unlock() { return 1; }
int device_locker::uninit() { return 1; }

device_mutex_locker::~device_mutex_locker()
{
    unlock();
    uninit();
    // The guard goes last because uninit still takes it.
    pthread_mutex_destroy(&m_guard);
}

// May be called repeatedly: an initialised block is kept and the result is 0. The guard stops two
// threads from each creating a block on first use.
int device_mutex_locker::init(char*, void*)
{
    pthread_mutex_lock(&m_guard);
    int rc = 0;
    if (!m_mutex.handle)
        m_mutex.handle = mutex_create();
    if (!m_mutex.handle)
        rc = 1;
    else if (!m_mutex.handle->initialised && mutex_init(m_mutex.handle, nullptr) != 0)
        rc = 1;
    pthread_mutex_unlock(&m_guard);
    return rc;
}

int device_mutex_locker::lock(long)
{
    if (m_mutex.handle) {
        mutex_lock(m_mutex.handle);
        // Stored only after the mutex is held, so a waiting thread cannot overwrite the holder's
        // id.
        m_owner.store(os_get_current_thread_id());
    }
    return 0;
}

int device_mutex_locker::unlock()
{
    // Only the holder releases; a stray unlock is ignored.
    if (m_mutex.handle && m_owner.load() == os_get_current_thread_id()) {
        // Cleared before the release. Afterwards another thread may already have stored its id,
        // and clearing that would make its unlock be ignored.
        m_owner.store(0);
        mutex_unlock(m_mutex.handle);
    }
    return 0;
}

int device_mutex_locker::uninit()
{
    unlock();
    pthread_mutex_lock(&m_guard);
    if (m_mutex.handle) {
        mutex_destroy(m_mutex.handle);
        m_mutex.handle = nullptr;
    }
    pthread_mutex_unlock(&m_guard);
    return 0;
}

device_base::device_base()
{
    memset(m_enc_key, 0, sizeof m_enc_key);
    memset(m_mac_key, 0, sizeof m_mac_key);
}

device_base::~device_base()
{
    // The keys are secrets: do not leave them in freed memory.
    zq_wipe(m_enc_key, sizeof m_enc_key);
    zq_wipe(m_mac_key, sizeof m_mac_key);
}

// Defaults for transports to override; an I/O call that is not overridden fails with -1.
int device_base::open() { return -1; }
int device_base::close() { return -1; }
int device_base::send_data(unsigned char*, int) { return -1; }
int device_base::receive_data(unsigned char*, int*) { return -1; }
int device_base::device_io(unsigned char*, int, unsigned char*, int*) { return -1; }
int device_base::set_comm_timeout(int) { return -1; }
const char* device_base::get_dev_path() { return nullptr; }
void device_base::set_dev_state(enmDevState) {}
void device_base::set_device_parameter(void*, void*) {}
enmDevState device_base::get_dev_state() { return DEV_CREATED; }
long device_base::get_device_type() { return 0; }
long device_base::dev_present() { return 0; }
void* device_base::get_dev_os_handle() { return nullptr; }

int device_base::lock(long timeout)
{
    std::string name = "Global\\";
    const char* path = get_dev_path();
    if (path)
        name += path;
    if (m_lock.init(&name[0], nullptr) != 0)
        return 1;
    m_lock.lock(timeout);
    return 0;
}

int device_base::unlock() { return m_lock.unlock() == 0 ? 0 : 2; }

long device_base::begin_transaction() { return 0; }
long device_base::end_transaction() { return 0; }

// A null pointer leaves that key as it is, so one key can be replaced alone. A non-null pointer
// must give 32 readable bytes.
int device_base::set_sm_keys(unsigned char* encryption_key, unsigned char* mac_key)
{
    if (encryption_key)
        memcpy(m_enc_key, encryption_key, sizeof m_enc_key);
    if (mac_key)
        memcpy(m_mac_key, mac_key, sizeof m_mac_key);
    return 0;
}

unsigned char* device_base::sm_enc_keys() { return m_enc_key; }
unsigned char* device_base::sm_mac_keys() { return m_mac_key; }

// The result names the stage that failed, which DeviceManager::device_io turns into different
// status values.
int device_send_receive(device_base* dev, unsigned char* command, int length, unsigned char* out, int* out_length)
{
    if (dev->send_data(command, length) != 0)
        return 1;
    if (dev->receive_data(out, out_length) != 0)
        return 2;
    return 0;
}

// With the filter "A||B" the empty field is skipped, so rows 0 and 1 hold "A" and "B" and the
// result is 2. All rows are emptied first, so unused ones read as empty strings.
int split_device_filter(const char* filter, char rows[][64], int max_rows)
{
    for (int i = 0; i < max_rows; ++i)
        rows[i][0] = '\0';
    if (!filter)
        return 0;
    size_t total = strnlen(filter, DEV_PATH_MAX);
    int n = 0;
    size_t i = 0;
    while (i < total && n < max_rows) {
        size_t start = i;
        while (i < total && filter[i] != '|')
            ++i;
        size_t len = i - start;
        if (len > 0) {
            // Leaves the 64th byte of the row for the NUL.
            if (len > 63)
                len = 63;
            memcpy(rows[n], filter + start, len);
            rows[n][len] = '\0';
            ++n;
        }
        ++i;  // skip the '|'
    }
    return n;
}

namespace {
thread_local int t_call_depth = 0;
thread_local unsigned long t_call_serial = 0;
std::atomic<unsigned long> g_call_serials{0};
thread_local std::vector<device_base*>* t_call_devices = nullptr;
std::atomic<card_call_start_fn> g_call_start_hook{nullptr};
}  // namespace

void card_call_begin()
{
    // Only the outermost call takes a number. Counting starts at 1, which leaves 0 to mean
    // "outside a call".
    if (t_call_depth++ == 0)
        t_call_serial = ++g_call_serials;
}

unsigned long card_call_serial() { return t_call_depth > 0 ? t_call_serial : 0; }

// An inner end only lowers the depth, for example from 2 to 1. The outermost one ends the enlisted
// devices, newest first. The loop relies on each device leaving the list, and the base
// end_card_call does nothing, so a class that enlists itself must override it.
void card_call_end()
{
    if (t_call_depth > 0 && --t_call_depth > 0)
        return;
    if (!t_call_devices)
        return;
    // end_card_call delists the device.
    while (!t_call_devices->empty())
        t_call_devices->back()->end_card_call();
    delete t_call_devices;
    t_call_devices = nullptr;
}

bool card_call_active() { return t_call_depth > 0; }

// One hook serves all threads; it is null until set.
void card_call_set_start_hook(card_call_start_fn hook) { g_call_start_hook.store(hook); }

card_call_start_fn card_call_start_hook() { return g_call_start_hook.load(); }

void card_call_enlist(device_base* dev)
{
    if (!t_call_devices)
        t_call_devices = new std::vector<device_base*>();
    // A device already listed is not added again, so it is ended once per call.
    if (std::find(t_call_devices->begin(), t_call_devices->end(), dev) == t_call_devices->end())
        t_call_devices->push_back(dev);
}

// Searches the calling thread's list only; a device that is not in it is ignored.
void card_call_delist(device_base* dev)
{
    if (!t_call_devices)
        return;
    auto it = std::find(t_call_devices->begin(), t_call_devices->end(), dev);
    if (it != t_call_devices->end())
        t_call_devices->erase(it);
}
