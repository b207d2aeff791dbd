#include "device/mac_scard_util.h"

#include "device/device_scard.h"
#include "device/mac_device_scard.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <cstring>
#include <new>
#include <pthread.h>
#include <string>
#include <unistd.h>

namespace {

const int kPeriodSeconds = 3;
const int kMaxNamesCounted = 10;

char g_szFilter[260];
pthread_mutex_t mtx = PTHREAD_MUTEX_INITIALIZER;
SCARDCONTEXT g_hSC = 0;
libusb_context* g_ctx = nullptr;
// Set by a cancel; stays set until a watch has ended because of it, so a
// cancel that comes before a watch has taken the mutex still ends it.
std::atomic<int> g_bStop{0};
// The watch's pause between two counts; a cancel wakes it at once.
std::mutex g_wake_mtx;
std::condition_variable g_wake;

// Sleeps one period or until a cancel is raised.
void pause_period()
{
    std::unique_lock<std::mutex> lock(g_wake_mtx);
    g_wake.wait_for(lock, std::chrono::seconds(kPeriodSeconds), [] { return g_bStop.load() != 0; });
}

void raise_stop()
{
    {
        std::lock_guard<std::mutex> lock(g_wake_mtx);
        g_bStop.store(1);
    }
    g_wake.notify_all();
}

void release_contexts_locked()
{
    if (g_hSC) {
        SCardReleaseContext(g_hSC);
        g_hSC = 0;
    }
    if (g_ctx) {
        libusb_exit(g_ctx);
        g_ctx = nullptr;
    }
}

// Matching names among the first ten readers; 0 when listing fails.
long count_readers(SCARDCONTEXT context, const char* token, long* count)
{
    *count = 0;
    std::string names;
    LONG rv = scard_list_reader_names(context, names);
    if (rv != SCARD_S_SUCCESS)
        return rv;
    if (!token || !*token)
        return 0;
    size_t pos = 0;
    int seen = 0;
    while (pos < names.size() && seen < kMaxNamesCounted) {
        const char* name = names.c_str() + pos;
        size_t len = strnlen(name, names.size() - pos);
        if (len == 0)
            break;
        if (strstr(name, token))
            ++*count;
        ++seen;
        pos += len + 1;
    }
    return 0;
}

// Counts the matching readers of the watch's context. When the PC/SC service
// was restarted under the watch, its context is gone: a new one is made so
// that later arrivals are still seen.
void count_watch_readers(const char* token, long* count)
{
    LONG rv = count_readers(g_hSC, token, count);
    if (rv == SCARD_E_NO_SERVICE || rv == SCARD_E_SERVICE_STOPPED || rv == SCARD_E_INVALID_HANDLE) {
        if (g_hSC)
            SCardReleaseContext(g_hSC);
        g_hSC = 0;
        SCARDCONTEXT fresh = 0;
        if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &fresh) == SCARD_S_SUCCESS) {
            g_hSC = fresh;
            count_readers(g_hSC, token, count);
        }
    }
}

}  // namespace

long GetReaderNumber(SCARDCONTEXT context, char* token, long* count)
{
    long n = 0;
    long rv = count_readers(context, token, &n);
    if (count)
        *count = rv == 0 ? n : 0;
    return rv;
}

void get_device_number(char* usb_token, libusb_context* ctx, int* count)
{
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(ctx, &list);
    if (n < 0)
        return;
    int found = 0;
    bool ok = true;
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor desc;
        if (libusb_get_device_descriptor(list[i], &desc) != 0) {
            ok = false;
            break;
        }
        char id[64];
        snprintf(id, sizeof id, "vid_%04x&pid_%04x", desc.idVendor, desc.idProduct);
        if (usb_token && *usb_token && strstr(usb_token, id))
            ++found;
    }
    libusb_free_device_list(list, 1);
    if (ok && count)
        *count = found;
}

int WatchForCards(char* reader_token, char* usb_token, int* event)
{
    pthread_mutex_lock(&mtx);
    release_contexts_locked();
    if (g_bStop.load()) {
        // A cancel came before this watch could start.
        g_bStop.store(0);
        if (event)
            *event = DEV_EVENT_CANCELLED;
        pthread_mutex_unlock(&mtx);
        return 0;
    }
    if (libusb_init(&g_ctx) != 0) {
        g_ctx = nullptr;
        pthread_mutex_unlock(&mtx);
        return 1;
    }
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &g_hSC) != SCARD_S_SUCCESS) {
        g_hSC = 0;
        pthread_mutex_unlock(&mtx);
        return 1;
    }

    long r0 = 0;
    count_readers(g_hSC, reader_token, &r0);
    int u0 = 0;
    get_device_number(usb_token, g_ctx, &u0);

    int found = DEV_EVENT_NONE;
    for (;;) {
        pause_period();
        if (g_bStop.load()) {
            // Cancelled: whatever the counts would say, the event is 3.
            found = DEV_EVENT_CANCELLED;
            g_bStop.store(0);
            break;
        }
        long r = 0;
        count_watch_readers(reader_token, &r);
        if (r > r0) {
            found = DEV_EVENT_ARRIVAL;
        } else if (r < r0) {
            found = DEV_EVENT_REMOVAL;
        } else {
            int u = u0;
            get_device_number(usb_token, g_ctx, &u);
            if (u > u0)
                found = DEV_EVENT_ARRIVAL;
            else if (u < u0)
                found = DEV_EVENT_REMOVAL;
        }
        if (g_bStop.load()) {
            found = DEV_EVENT_CANCELLED;
            g_bStop.store(0);
        }
        if (found != DEV_EVENT_NONE)
            break;
    }
    if (event)
        *event = found;
    release_contexts_locked();
    pthread_mutex_unlock(&mtx);
    return 0;
}

int os_waitfor_dev_event(const char* filter, int* event)
{
    char reader_token[64];
    char usb_token[64];
    pthread_mutex_lock(&mtx);
    snprintf(g_szFilter, sizeof g_szFilter, "%s", filter ? filter : "");
    char copy[260];
    memcpy(copy, g_szFilter, sizeof copy);
    pthread_mutex_unlock(&mtx);
    split_filter_strings(copy, reader_token, usb_token, nullptr);
    if (event)
        *event = DEV_EVENT_NONE;
    return WatchForCards(reader_token, usb_token, event);
}

void os_watch_after_fork()
{
    // The parent's watch may have held the lock and its contexts at the
    // fork: the child has no such thread, and the contexts are the parent's.
    pthread_mutex_t fresh = PTHREAD_MUTEX_INITIALIZER;
    memcpy(&mtx, &fresh, sizeof mtx);
    // The pause's lock and condition may hold the parent's waiter.
    new (&g_wake_mtx) std::mutex();
    new (&g_wake) std::condition_variable();
    g_hSC = 0;
    g_ctx = nullptr;
    g_bStop.store(0);
}

int CancelWaitfor()
{
    raise_stop();
    pthread_mutex_lock(&mtx);
    release_contexts_locked();
    pthread_mutex_unlock(&mtx);
    return 0;
}

int os_cancel_waitfor_dev_event() { return CancelWaitfor(); }

int os_reset_waitfor_dev_event()
{
    g_bStop.store(0);
    return 0;
}

int ReleaseContext()
{
    pthread_mutex_lock(&mtx);
    release_contexts_locked();
    pthread_mutex_unlock(&mtx);
    return 0;
}
