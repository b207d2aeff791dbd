/*
 * Wraps POSIX threads, mutexes and time for the rest of the module and adds a log file and byte
 * helpers. A zq_auto_mutex creates and initialises the block of its zq_mutex on first use, locks
 * it, and unlocks it in its destructor. A worker goes through thread_create, thread_exit and
 * thread_terminate in that order; thread_exit wakes a pending thread_wait through a condition
 * variable shared by the process. Both log functions format into a fixed buffer and pass the text
 * to log_write, which appends it to one file.
 */
#include "zq_os.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <sched.h>
#include <sys/time.h>
#include <unistd.h>

// The result ends in a slash because init_log_path appends the file name directly. It is static
// storage, so callers must not free it.
const char* os_get_temp_path()
{
    static const char path[] = "/var/tmp/";
    return path;
}

long os_get_current_process_id() { return static_cast<long>(getpid()); }

unsigned long os_get_current_thread_id() { return static_cast<unsigned long>(pthread_self()); }

const char* os_get_current_module_name()
{
    static const char name[] = "";
    return name;
}

// Reports every pointer as not bad, null included, so callers need their own null checks.
int os_is_bad_read_ptr(const void*, unsigned long) { return 0; }
long os_get_last_error() { return 0; }
void os_set_last_error(long) {}

// calloc leaves initialised at 0, so lock, unlock and destroy skip the POSIX mutex until
// mutex_init has run. Returns null when memory runs out.
mutex_handle mutex_create()
{
    void* p = calloc(1, sizeof(zq_mutex_block));
    return static_cast<mutex_handle>(p);
}

// The name is ignored. Call it once per block: it does not test initialised itself, which is why
// zq_auto_mutex::Init does so first.
long mutex_init(mutex_handle handle, const char*)
{
    if (!handle)
        return 1;
    if (pthread_mutex_init(&handle->mutex, nullptr) != 0)
        return 1;
    handle->initialised = 1;
    return 0;
}

long mutex_open(mutex_handle, const char*) { return 0; }

// Returns 0 even for a null or uninitialised handle, where nothing is locked. The mutex is not
// recursive, so a thread that already holds it must not lock it again.
long mutex_lock(mutex_handle handle)
{
    if (handle && handle->initialised)
        pthread_mutex_lock(&handle->mutex);
    return 0;
}

long mutex_unlock(mutex_handle handle)
{
    if (handle && handle->initialised)
        pthread_mutex_unlock(&handle->mutex);
    return 0;
}

// Also frees the block, so the handle dangles afterwards and no thread may still hold or wait for
// the mutex.
long mutex_destroy(mutex_handle handle)
{
    if (!handle)
        return 0;
    if (handle->initialised)
        pthread_mutex_destroy(&handle->mutex);
    free(handle);
    return 0;
}

// Shared by thread_wait and thread_exit; one worker thread at a time.
static pthread_cond_t g_cond;
// thread_create initialises this pair and thread_exit destroys it, so a wait is valid only between
// those two calls.
static pthread_mutex_t g_mutex_l;

// Adapts the long-returning entry to the signature pthread_create expects; the entry's result is
// dropped. The record must stay allocated while the new thread reads it here.
static void* thread_trampoline(void* p)
{
    thread_record* r = static_cast<thread_record*>(p);
    r->entry(r->argument);
    return nullptr;
}

thread_record* thread_create(thread_entry entry, void* argument)
{
    pthread_mutex_init(&g_mutex_l, nullptr);
    pthread_cond_init(&g_cond, nullptr);
    thread_record* r = new (std::nothrow) thread_record();
    if (!r)
        return nullptr;
    // The fields are filled before pthread_create because the new thread may read entry and
    // argument at once. has_thread turns true only after the start has succeeded, so that a join
    // always has a valid thread.
    r->has_thread = false;
    r->unused = nullptr;
    r->argument = argument;
    r->entry = entry;
    r->running.store(1);
    if (!entry || pthread_create(&r->thread, nullptr, thread_trampoline, r) != 0) {
        delete r;
        return nullptr;
    }
    r->has_thread = true;
    return r;
}

// Returns 0 if the record is null, running is already cleared or the wait was woken, 1 on timeout
// and 2 on another error.
long thread_wait(thread_record* record, long milliseconds)
{
    if (!record || record->running.load() == 0)
        return 0;
    struct timespec deadline;
    // pthread_cond_timedwait takes an absolute time, and a condition variable with default
    // attributes measures it on the realtime clock, the one time() reads.
    deadline.tv_sec = time(nullptr) + milliseconds / 1000;
    deadline.tv_nsec = 0;
    pthread_mutex_lock(&g_mutex_l);
    int rc = pthread_cond_timedwait(&g_cond, &g_mutex_l, &deadline);
    pthread_mutex_unlock(&g_mutex_l);
    if (rc == 0)
        return 0;
    return rc == ETIMEDOUT ? 1 : 2;
}

// Stops the worker but keeps the record, which thread_terminate frees. Call it once per successful
// thread_create and not from the worker, which cannot join itself. The worker's entry has to
// return on its own once it sees the wake-up, or the join blocks.
long thread_exit(thread_record* record)
{
    if (!record)
        return 0;
    // Cleared before the signal, so a worker that is not waiting at this moment returns at once
    // from its next thread_wait.
    record->running.store(0);
    pthread_mutex_lock(&g_mutex_l);
    pthread_cond_signal(&g_cond);
    pthread_mutex_unlock(&g_mutex_l);
    if (record->has_thread)
        pthread_join(record->thread, nullptr);
    // Destroyed only after the join, since the worker may use both objects until its entry
    // returns.
    pthread_cond_destroy(&g_cond);
    pthread_mutex_destroy(&g_mutex_l);
    record->has_thread = false;
    return 0;
}

// Only frees the record and does not stop a running thread, so thread_exit has to come first. Null
// is accepted.
long thread_terminate(thread_record* record)
{
    delete record;
    return 0;
}

long thread_sleep(long milliseconds)
{
    if (milliseconds <= 0) {
        sched_yield();
        return 0;
    }
    usleep(static_cast<useconds_t>(milliseconds) * 1000);
    return 0;
}

// Stays 1 after the entry has returned, until thread_exit has joined the thread.
int thread_exist(thread_record* record) { return record && record->has_thread ? 1 : 0; }

zq_mutex::zq_mutex() : handle(nullptr) {}

// The owner frees the block; it never unlocks a mutex it may not hold.
zq_mutex::~zq_mutex()
{
    if (handle) {
        mutex_destroy(handle);
        handle = nullptr;
    }
}

// Adds the prefix unless it occurs anywhere in the name, and treats null as an empty name. At most
// 255 characters of the name are kept, so the result needs at most 7 + 255 + 1 = 263 bytes and
// fits the callers' 300.
static void build_full_name(const char* name, char* out, size_t size)
{
    static const char prefix[] = "Global\\";
    if (!name)
        name = "";
    if (strstr(name, prefix))
        snprintf(out, size, "%.255s", name);
    else
        snprintf(out, size, "%s%.255s", prefix, name);
}

zq_auto_mutex::zq_auto_mutex(zq_mutex* m, const char* name) : m_mutex(nullptr), m_locked(false) { Init(m, name, 0); }

zq_auto_mutex::zq_auto_mutex(zq_mutex* m, const char* name, long timeout) : m_mutex(nullptr), m_locked(false)
{
    Init(m, name, timeout);
}

// Both constructors run this and drop its result; after a failure m_locked stays false and the
// destructor does nothing. The timeout is ignored and the lock blocks. Do not call it again on a
// holder that has the lock, as that would lock the same mutex twice.
long zq_auto_mutex::Init(zq_mutex* m, const char* name, long)
{
    m_mutex = m;
    if (!m)
        return 1;
    if (!m->handle)
        m->handle = mutex_create();
    if (!m->handle)
        return 1;
    char full[300];
    build_full_name(name, full, sizeof full);
    if (!m->handle->initialised && mutex_init(m->handle, full) != 0)
        return 1;
    long rc = mutex_lock(m->handle);
    m_locked = (rc == 0);
    return rc;
}

long zq_auto_mutex::open_mutex(const char* name)
{
    char full[300];
    build_full_name(name, full, sizeof full);
    return mutex_open(m_mutex ? m_mutex->handle : nullptr, full);
}

// Reads the zq_mutex again, so that object must outlive this holder.
zq_auto_mutex::~zq_auto_mutex()
{
    if (m_locked && m_mutex && m_mutex->handle)
        mutex_unlock(m_mutex->handle);
}

char zq_logger::m_szLogFileName[272] = "";

// Paths longer than 271 characters are cut. Null clears the name, and the next write then picks
// the default path.
void zq_logger::set_logfile(const char* path)
{
    snprintf(m_szLogFileName, sizeof m_szLogFileName, "%s", path ? path : "");
}

void zq_logger::init_log_path()
{
    if (m_szLogFileName[0] == '\0')
        snprintf(m_szLogFileName, sizeof m_szLogFileName, "%szq_log.log", os_get_temp_path());
}

// Writes local time as YYMMDD HHMMSS: 13 characters and the terminator, so out needs at least 14
// bytes. For 2024 tm_year is 124, which gives 24.
long zq_logger::get_log_time(char* out)
{
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    sprintf(out, "%02d%02d%02d %02d%02d%02d", (t.tm_year + 1900 - 2000) % 100, t.tm_mon + 1, t.tm_mday, t.tm_hour,
            t.tm_min, t.tm_sec);
    return 0;
}

// Opens and closes the file for each entry, so a changed log name takes effect at the next write.
// If the file cannot be opened, the entry is dropped silently.
static void log_write(const char* message)
{
    zq_logger::init_log_path();
    char stamp[32];
    zq_logger::get_log_time(stamp);
    long saved = os_get_last_error();
    FILE* f = fopen(zq_logger::m_szLogFileName, "a");
    if (f) {
        fprintf(f, "\n[%s][PID:%x, TID: %x]: %s", stamp, static_cast<unsigned>(os_get_current_process_id()),
                static_cast<unsigned>(os_get_current_thread_id() & 0xffffffffu), message);
        fflush(f);
        fclose(f);
    }
    os_set_last_error(saved);
}

void zq_logger::log_message(const char* format, ...)
{
    char buf[2048];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    log_write(buf);
}

// Logs the message, then the bytes in rows of 16, each row as its own entry. Twenty bytes give the
// message, a row of 16 and a row of 4. With null bytes not even the message is logged.
void zq_logger::log_buffer(const unsigned char* bytes, long length, const char* format, ...)
{
    if (!bytes)
        return;
    char buf[2048];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    log_write(buf);
    if (length <= 0)
        return;
    // A byte prints as five characters, so a full row takes 80 plus the terminator.
    char line[16 * 6 + 2];
    long i = 0;
    for (; i + 16 <= length; i += 16) {
        char* p = line;
        for (int k = 0; k < 16; ++k)
            p += sprintf(p, "0x%02x ", bytes[i + k]);
        log_write(line);
    }
    char* p = line;
    for (; i < length; ++i)
        p += sprintf(p, "0x%02x ", bytes[i]);
    // With no bytes left over p still points at the start of line, so this also replaces the
    // previous full row, which would otherwise be logged twice.
    strcpy(p, "\n");
    log_write(line);
}

void zq_utility::reverse_bytes(unsigned char* buffer, long length)
{
    if (!buffer || length < 2)
        return;
    for (long i = 0; i < length / 2; ++i) {
        unsigned char t = buffer[i];
        buffer[i] = buffer[length - 1 - i];
        buffer[length - 1 - i] = t;
    }
}

void zq_utility::fill_buff_with_word_value_be(uint16_t value, unsigned char* out)
{
    out[0] = static_cast<unsigned char>(value >> 8);
    out[1] = static_cast<unsigned char>(value);
}

void zq_utility::fill_buff_with_dword_value_be(uint32_t value, unsigned char* out)
{
    out[0] = static_cast<unsigned char>(value >> 24);
    out[1] = static_cast<unsigned char>(value >> 16);
    out[2] = static_cast<unsigned char>(value >> 8);
    out[3] = static_cast<unsigned char>(value);
}

// The shift works on a promoted int, and the cast drops the bits above 16: 0x1234 becomes 0x3412.
uint16_t zq_utility::reverse_word(uint16_t value) { return static_cast<uint16_t>((value >> 8) | (value << 8)); }

// For 0x11223344 the four terms are 0x11, 0x2200, 0x330000 and 0x44000000, together 0x44332211.
uint32_t zq_utility::reverse_dword(uint32_t value)
{
    return (value >> 24) | ((value >> 8) & 0xff00u) | ((value << 8) & 0xff0000u) | (value << 24);
}

// Returns the number of rows filled, or -1 for null input or no token. rows must have room for 32
// entries; further tokens are ignored and each is cut to 255 characters. Adjacent delimiters count
// as one, so "a,,b" split at a comma gives two rows.
int zq_utility::split_strings(const char* delimiters, const char* text, char rows[][256])
{
    if (!text || !delimiters || !rows)
        return -1;
    // strtok_r writes into its input, so it works on a copy, which holds at most 4095 characters
    // of the text.
    char work[4096];
    snprintf(work, sizeof work, "%s", text);
    int count = 0;
    char* save = nullptr;
    for (char* tok = strtok_r(work, delimiters, &save); tok && count < 32; tok = strtok_r(nullptr, delimiters, &save)) {
        snprintf(rows[count], 256, "%s", tok);
        ++count;
    }
    return count == 0 ? -1 : count;
}

long zq_utility::ascii_to_unicode(const char* text, unsigned short* out, int* size)
{
    if (!text || !size)
        return 1;
    size_t n = strlen(text);
    if (static_cast<size_t>(*size) < 2 * n + 2 || *size < 0)
        return 1;
    // The cast to unsigned char prevents sign extension: byte 0xE9 becomes 0x00E9, not 0xFFE9.
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<unsigned char>(text[i]);
    *size = static_cast<int>(2 * n);
    return 0;
}
