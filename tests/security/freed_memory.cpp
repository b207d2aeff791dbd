/*
 * Looks for known secrets in memory at the moment it is freed and counts the blocks that hold one.
 * A release goes through free() or the sanitizer's hook to check_block(), which hands the block to
 * holds_secret() before the allocator gets it back. watch() fills the secret table while the flag
 * g_on is off and then sets the flag with a release store, so a thread whose acquire load sees it
 * on also sees the finished table.
 */
#include "freed_memory.h"

#include <execinfo.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's allocator interface (its header is not always installed).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*));
size_t __sanitizer_get_allocated_size(const volatile void* p);
int __sanitizer_get_ownership(const volatile void* p);
}
#endif

namespace {

const size_t kMaxSecrets = 8;
const size_t kWindow = 8;

const unsigned char* g_secret[kMaxSecrets];
size_t g_length[kMaxSecrets];
size_t g_count = 0;
std::atomic<bool> g_on{false};
std::atomic<unsigned> g_hits{0};
bool g_trace = false;
// Guards against recursion: a free() made on this thread during the scan or the trace output
// returns from check_block() at once.
thread_local bool t_in_hook = false;

bool holds_secret(const unsigned char* block, size_t n)
{
    // The search steps through the secret in windows at offsets 0, 8, 16 and so on; a 20-byte
    // secret gives two windows, and its last 4 bytes are not looked for.
    for (size_t s = 0; s < g_count; ++s)
        for (size_t off = 0; off + kWindow <= g_length[s]; off += kWindow)
            if (memmem(block, n, g_secret[s] + off, kWindow))
                return true;
    return false;
}

void check_block(const void* p, size_t n)
{
    if (!p || !n || !g_on.load(std::memory_order_acquire) || t_in_hook)
        return;
    t_in_hook = true;
    if (holds_secret(static_cast<const unsigned char*>(p), n)) {
        g_hits.fetch_add(1);
        if (g_trace) {
            void* frames[32];
            int k = backtrace(frames, 32);
            static const char line[] = "freed block holds a secret:\n";
            ssize_t w = write(2, line, sizeof line - 1);
            (void)w;
            backtrace_symbols_fd(frames, k, 2);
        }
    }
    t_in_hook = false;
}

#if defined(__SANITIZE_ADDRESS__)
void on_malloc(const volatile void*, size_t) {}
void on_free(const volatile void* p)
{
    const void* q = const_cast<const void*>(p);
    if (q && __sanitizer_get_ownership(q))
        check_block(q, __sanitizer_get_allocated_size(q));
}
#endif

}  // namespace

#if !defined(__SANITIZE_ADDRESS__)
extern "C" void __libc_free(void*);

// Every free() of the program and of the libraries it loads comes here first.
extern "C" void free(void* p)
{
    // malloc_usable_size() may exceed the size asked for, so slack bytes behind the data are
    // scanned too.
    if (p)
        check_block(p, malloc_usable_size(p));
    __libc_free(p);
}
#endif

namespace freed_memory {

void watch(const unsigned char* const* secrets, const size_t* lengths, size_t count)
{
    // Scanning goes off before the table and the counter are rewritten.
    stop();
    g_count = count < kMaxSecrets ? count : kMaxSecrets;
    for (size_t i = 0; i < g_count; ++i) {
        g_secret[i] = secrets[i];
        g_length[i] = lengths[i];
    }
    g_hits = 0;
    g_trace = getenv("VQ_FREED_TRACE") != nullptr;
    if (g_trace) {
        void* frames[2];
        backtrace(frames, 2);  // loads the unwinder before the first hit
    }
#if defined(__SANITIZE_ADDRESS__)
    static bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
    (void)installed;
#endif
    g_on.store(true, std::memory_order_release);
}

void stop() { g_on.store(false, std::memory_order_release); }

unsigned hits() { return g_hits.load(); }

}  // namespace freed_memory
