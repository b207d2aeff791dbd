/*
 * Declares the services the module uses in place of direct system calls: process information,
 * mutexes, one worker thread, logging and byte-order helpers. The mutex and thread functions work
 * on plain heap records that the caller must give back through mutex_destroy and thread_terminate.
 * zq_mutex owns such a mutex block, and zq_auto_mutex borrows the zq_mutex for one scope. The
 * logger keeps its file name in static storage, so it is shared by all callers.
 */
#pragma once
// Portable layer: operating-system, mutex and thread functions and the
// small zq_* classes.
#include <atomic>
#include <cstdint>
#include <pthread.h>

const char* os_get_temp_path();
long os_get_current_process_id();
unsigned long os_get_current_thread_id();
const char* os_get_current_module_name();
int os_is_bad_read_ptr(const void* ptr, unsigned long size);
long os_get_last_error();
void os_set_last_error(long value);

// Portable mutex block: a default (non-recursive) POSIX mutex and its
// initialised flag.
struct zq_mutex_block {
    pthread_mutex_t mutex;
    // Nonzero once mutex_init has succeeded; lock, unlock and destroy touch the POSIX mutex only
    // then.
    int initialised;
};
typedef zq_mutex_block* mutex_handle;

mutex_handle mutex_create();
long mutex_init(mutex_handle handle, const char* name);
long mutex_open(mutex_handle handle, const char* name);
long mutex_lock(mutex_handle handle);
long mutex_unlock(mutex_handle handle);
long mutex_destroy(mutex_handle handle);

typedef long (*thread_entry)(void* argument);

// Allocated by thread_create and shared with the new thread, so it may be freed only after
// thread_exit has joined that thread.
struct thread_record {
    pthread_t thread;
    bool has_thread;  // the handle is valid (the platform's "non-null")
    void* unused;
    void* argument;
    // Set to 1 before the thread starts and cleared by thread_exit, not when the entry returns. It
    // is atomic because thread_wait reads it without holding the lock.
    std::atomic<int> running;
    thread_entry entry;
};

thread_record* thread_create(thread_entry entry, void* argument);
long thread_wait(thread_record* record, long milliseconds);
long thread_exit(thread_record* record);
long thread_terminate(thread_record* record);
long thread_sleep(long milliseconds);
int thread_exist(thread_record* record);

class zq_mutex {
public:
    zq_mutex();
    virtual ~zq_mutex();
    zq_mutex(const zq_mutex&) = delete;
    zq_mutex& operator=(const zq_mutex&) = delete;
    // Null until the first zq_auto_mutex on this object creates the block; the destructor frees
    // it.
    mutex_handle handle;
};

// Scoped lock on a zq_mutex; unlocks only what it locked.
class zq_auto_mutex {
public:
    zq_auto_mutex(zq_mutex* m, const char* name);
    zq_auto_mutex(zq_mutex* m, const char* name, long timeout);
    virtual ~zq_auto_mutex();
    zq_auto_mutex(const zq_auto_mutex&) = delete;
    zq_auto_mutex& operator=(const zq_auto_mutex&) = delete;
    long Init(zq_mutex* m, const char* name, long timeout);
    long open_mutex(const char* name);

private:
    zq_mutex* m_mutex;
    // True only after a successful lock, so the destructor of a holder whose Init failed unlocks
    // nothing.
    bool m_locked;
};

class zq_logger {
public:
    virtual ~zq_logger() {}
    static void set_logfile(const char* path);
    static void init_log_path();
    static long get_log_time(char* out);
    // A static member has no hidden this argument, so the format string counts as argument 1.
    static void log_message(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static void log_buffer(const unsigned char* bytes, long length, const char* format, ...)
        __attribute__((format(printf, 3, 4)));
    static char m_szLogFileName[272];
};

class zq_utility {
public:
    virtual ~zq_utility() {}
    static void reverse_bytes(unsigned char* buffer, long length);
    static void fill_buff_with_word_value_be(uint16_t value, unsigned char* out);
    static void fill_buff_with_dword_value_be(uint32_t value, unsigned char* out);
    static uint16_t reverse_word(uint16_t value);
    static uint32_t reverse_dword(uint32_t value);
    static int split_strings(const char* delimiters, const char* text, char rows[][256]);
    static long ascii_to_unicode(const char* text, unsigned short* out, int* size);
};
