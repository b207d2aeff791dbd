/*
 * Checks the byte queue through its public calls, comparing the unread bytes and the capacity
 * after chosen sequences of push and pop. Test data are runs of consecutive byte values, so a
 * lost, repeated or misplaced byte shows up in the comparison. The capacity figures fix the growth
 * rule exactly, and a change to that rule has to change them too.
 */
#include "base/stream_memory.h"

#include <gtest/gtest.h>
#include <cstring>
#include <vector>

namespace {

std::vector<unsigned char> seq(unsigned char start, size_t n)
{
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<unsigned char>(start + i);
    return v;
}

std::vector<unsigned char> unread(const stream_memory& s)
{
    const unsigned char* p = s.get_buffer_ptr();
    // An empty stream gives a null pointer and size 0, which makes an empty vector.
    return std::vector<unsigned char>(p, p + s.get_data_size());
}

TEST(StreamMemory, GrowthRule)
{
    stream_memory s;
    auto ten = seq(0, 10);
    EXPECT_EQ(s.push(ten.data(), 10), 10);
    EXPECT_EQ(s.get_capacity(), 20);
    EXPECT_EQ(s.get_data_size(), 10u);
    s.push(ten.data(), 10);
    EXPECT_EQ(s.get_capacity(), 20);
    EXPECT_EQ(s.get_data_size(), 20u);
    unsigned char one = 0x99;
    s.push(&one, 1);
    // The 21st byte does not fit in 20, so the new block takes the 20 unread bytes plus twice the
    // one pushed.
    EXPECT_EQ(s.get_capacity(), 22);
    EXPECT_EQ(s.get_data_size(), 21u);
    auto want = ten;
    want.insert(want.end(), ten.begin(), ten.end());
    want.push_back(0x99);
    EXPECT_EQ(unread(s), want);
}

TEST(StreamMemory, CompactionKeepsOrderAndBuffer)
{
    stream_memory s;
    auto first = seq(0, 10);
    s.push(first.data(), 10);
    unsigned char got[4];
    EXPECT_EQ(s.pop(got, 4), 4);
    EXPECT_EQ(0, memcmp(got, first.data(), 4));
    auto next = seq(100, 3);
    s.push(next.data(), 3);
    // Six bytes left plus three new ones fit in 20, so the push only compacts and the capacity
    // stays.
    EXPECT_EQ(s.get_capacity(), 20);
    std::vector<unsigned char> want(first.begin() + 4, first.end());
    want.insert(want.end(), next.begin(), next.end());
    EXPECT_EQ(unread(s), want);

    stream_memory big;
    auto h = seq(0, 100);
    big.push(h.data(), 100);
    big.pop(96);
    auto f = seq(200, 50);
    big.push(f.data(), 50);
    // Four bytes survive the pop and 50 join them.
    EXPECT_EQ(big.get_data_size(), 54u);
    std::vector<unsigned char> w(h.begin() + 96, h.end());
    w.insert(w.end(), f.begin(), f.end());
    EXPECT_EQ(unread(big), w);
}

TEST(StreamMemory, PopLimitsAndNullOut)
{
    stream_memory s;
    auto d = seq(1, 30);
    s.push(d.data(), 30);
    unsigned char out[50];
    EXPECT_EQ(s.pop(out, 50), 30);
    EXPECT_EQ(s.pop(out, 5), 0);
    // The emptied stream still has its block, and this push starts again at its front.
    s.push(d.data(), 30);
    EXPECT_EQ(s.pop(nullptr, 5), 5);
    EXPECT_EQ(s.get_data_size(), 25u);
    // A null target drops five bytes without copying, which leaves d[5] first in line.
    EXPECT_EQ(s.get_buffer_ptr()[0], d[5]);
}

TEST(StreamMemory, EmptyAndCleared)
{
    stream_memory s;
    EXPECT_EQ(s.get_data_size(), 0u);
    EXPECT_EQ(s.get_buffer_ptr(), nullptr);
    s.clear();
    EXPECT_EQ(s.get_capacity(), 0);
    auto d = seq(0, 8);
    s.push(d.data(), 8);
    s.clear();
    EXPECT_EQ(s.get_data_size(), 0u);
    s.push(d.data(), 4);  // a cleared stream starts afresh
    // Twice the 4 bytes pushed; a block kept from before the clear would show 16.
    EXPECT_EQ(s.get_capacity(), 8);
}

TEST(StreamMemory, BorrowedBufferIsNeverFreedAndMovesOnPush)
{
    auto caller = seq(0, 16);
    {
        stream_memory s(caller.data(), 16, 0);
        EXPECT_EQ(s.get_data_size(), 16u);
        auto more = seq(50, 4);
        s.push(more.data(), 4);
        // A borrowed block counts as full from the start, with all 16 bytes unread. Four more
        // cannot fit, so the data move to an owned block of 16 + 2 * 4 bytes.
        EXPECT_EQ(s.get_capacity(), 16 + 8);
        EXPECT_NE(s.get_buffer_ptr(), caller.data());
        auto want = seq(0, 16);
        want.insert(want.end(), more.begin(), more.end());
        EXPECT_EQ(unread(s), want);
    }
    EXPECT_EQ(caller, seq(0, 16));  // still ours, unharmed (ASan would catch a free)
}

TEST(StreamMemory, EqualStepsKeepFirstBuffer)
{
    stream_memory s;
    auto d = seq(0, 64);
    s.push(d.data(), 64);
    const int64_t cap = s.get_capacity();
    for (int i = 0; i < 100; ++i) {
        s.pop(64);
        s.push(d.data(), 64);
    }
    // Every round empties the stream and refills it from the front, so the capacity stays at 128
    // instead of growing with the 6400 bytes that pass through.
    EXPECT_EQ(s.get_capacity(), cap);
    EXPECT_EQ(unread(s), d);
}

TEST(StreamMemory, IncreaseAndInit)
{
    stream_memory s(8);
    EXPECT_EQ(s.get_capacity(), 16);
    EXPECT_EQ(s.get_data_size(), 0u);
    auto d = seq(0, 6);
    s.push(d.data(), 6);
    s.pop(2);
    s.increase(5);
    // Four unread bytes plus 2 * 5. The new size is built on the unread data and not on the old
    // capacity, so it can drop, here from 16 to 14.
    EXPECT_EQ(s.get_capacity(), 4 + 10);
    EXPECT_EQ(unread(s), std::vector<unsigned char>(d.begin() + 2, d.end()));
}

}  // namespace
