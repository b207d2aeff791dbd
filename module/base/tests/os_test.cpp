/*
 * Exercises the portable layer: string splitting, byte order helpers, paths, threads, scoped
 * locking and the log time stamp. The thread case shares a record pointer and a loop counter with
 * its worker, and goes through create, wait, exit and terminate in that order. The mutex case
 * looks at the underlying pthread mutex to see whether the scope really holds it.
 */
#include "base/zq_os.h"

#include <gtest/gtest.h>
#include <atomic>
#include <cstring>

namespace {

TEST(Portable, SplitStrings)
{
    static char rows[32][256];
    // Empty fields are skipped, so the doubled separator yields two rows and not three.
    EXPECT_EQ(zq_utility::split_strings("|", "one||two", rows), 2);
    EXPECT_STREQ(rows[0], "one");
    EXPECT_STREQ(rows[1], "two");
    std::string many;
    for (int i = 0; i < 40; ++i)
        many += "f" + std::to_string(i) + "|";
    // Forty fields meet 32 rows: the count stops at 32 and f31 is the last one stored.
    EXPECT_EQ(zq_utility::split_strings("|", many.c_str(), rows), 32);
    EXPECT_STREQ(rows[31], "f31");
    EXPECT_EQ(zq_utility::split_strings("|", "", rows), -1);
    EXPECT_EQ(zq_utility::split_strings("|", "|||", rows), -1);
    std::string longfield(600, 'a');
    EXPECT_EQ(zq_utility::split_strings("|", longfield.c_str(), rows), 1);
    // A row has 256 bytes, so a field of 600 characters is cut to 255 plus the NUL.
    EXPECT_EQ(strlen(rows[0]), 255u);
}

TEST(Portable, ByteOrder)
{
    unsigned char out[4];
    zq_utility::fill_buff_with_word_value_be(0x1234, out);
    EXPECT_EQ(out[0], 0x12);
    EXPECT_EQ(out[1], 0x34);
    zq_utility::fill_buff_with_dword_value_be(0xA1B2C3D4u, out);
    EXPECT_EQ(0, memcmp(out, "\xA1\xB2\xC3\xD4", 4));
    EXPECT_EQ(zq_utility::reverse_word(0x1234), 0x3412);
    EXPECT_EQ(zq_utility::reverse_dword(0x11223344u), 0x44332211u);
    unsigned char b[5] = {1, 2, 3, 4, 5};
    zq_utility::reverse_bytes(b, 5);
    EXPECT_EQ(0, memcmp(b, "\x05\x04\x03\x02\x01", 5));
}

TEST(Portable, TempPathIsStable)
{
    EXPECT_STREQ(os_get_temp_path(), "/var/tmp/");
    // Compares pointers, not text: repeated calls must hand out the same storage.
    EXPECT_EQ(os_get_temp_path(), os_get_temp_path());
    EXPECT_STREQ(os_get_current_module_name(), "");
    EXPECT_EQ(mutex_destroy(nullptr), 0);
}

std::atomic<int> g_loops;
long worker(void* arg)
{
    thread_record** self = static_cast<thread_record**>(arg);
    while (!*self)
        thread_sleep(1);
    // Nothing in the worker clears running, so the join in thread_exit can finish only after that
    // flag has been turned off elsewhere.
    while ((*self)->running.load()) {
        ++g_loops;
        thread_sleep(1);
    }
    return 0;
}

TEST(Portable, ThreadLifecycle)
{
    static thread_record* rec = nullptr;
    g_loops = 0;
    thread_record* r = thread_create(worker, &rec);
    ASSERT_NE(r, nullptr);
    rec = r;
    EXPECT_EQ(thread_exist(r), 1);
    // Three counted loops prove that the worker has found its record and is running before the
    // waits are tested.
    while (g_loops.load() < 3)
        thread_sleep(1);
    EXPECT_EQ(thread_wait(r, 500), 1);  // sub-second deadline has already passed
    EXPECT_EQ(thread_exit(r), 0);       // joins the worker
    EXPECT_EQ(thread_exist(r), 0);
    EXPECT_EQ(thread_wait(r, 5000), 0);  // not running: at once
    thread_terminate(r);
    rec = nullptr;
}

TEST(Portable, AutoMutexLocksAndOnlyUnlocksWhatItHolds)
{
    zq_mutex m;
    {
        zq_auto_mutex lock(&m, "device");
        ASSERT_NE(m.handle, nullptr);
        EXPECT_EQ(m.handle->initialised, 1);
        // EBUSY on the thread that holds the lock also shows that the mutex is not recursive; a
        // recursive one would return 0.
        EXPECT_EQ(pthread_mutex_trylock(&m.handle->mutex), EBUSY);
    }
    EXPECT_EQ(pthread_mutex_trylock(&m.handle->mutex), 0);
    pthread_mutex_unlock(&m.handle->mutex);
    {
        zq_auto_mutex none(nullptr, "x");
    }  // nothing held, nothing released
}

TEST(Portable, LoggerIsInertUntilUsed)
{
    EXPECT_STREQ(zq_logger::m_szLogFileName, "");
    char stamp[32];
    zq_logger::get_log_time(stamp);
    // Six characters, a space at index 6 and six more make 13.
    EXPECT_EQ(strlen(stamp), 13u);
    EXPECT_EQ(stamp[6], ' ');
}

}  // namespace
