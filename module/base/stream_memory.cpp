/*
 * Keeps bytes in one block as a queue: pushes append at the write pointer, pops advance the read
 * pointer, and the bytes between the two are unread. Consumed space at the front is reclaimed when
 * a push compacts the block, and a push that still does not fit moves the unread bytes to a larger
 * one. An ownership flag decides whether a block is wiped and freed or merely let go. Pointers
 * from get_buffer_ptr go stale after a push, increase, init or clear.
 */
#include "stream_memory.h"

#include "zq_wipe.h"

#include <cstdlib>
#include <cstring>

stream_memory::stream_memory() : m_base(nullptr), m_read(nullptr), m_write(nullptr), m_capacity(0), m_owns(0) {}

stream_memory::stream_memory(unsigned char* data, long length, int owns)
    : m_base(data),
      m_read(data),
      m_write(data ? data + (length > 0 ? length : 0) : nullptr),
      m_capacity(data && length > 0 ? length : 0),
      m_owns(owns)
{}

stream_memory::stream_memory(long size) : m_base(nullptr), m_read(nullptr), m_write(nullptr), m_capacity(0), m_owns(0)
{
    init(size);
}

stream_memory::~stream_memory() { clear(); }

long stream_memory::init(long size)
{
    clear();
    if (size <= 0)
        return 0;
    // Room for twice the request, so init(8) gives a capacity of 16. The old block is already gone
    // here, so a failed allocation leaves the stream empty with capacity 0.
    unsigned char* p = static_cast<unsigned char*>(calloc(2, static_cast<size_t>(size)));
    if (!p)
        return 0;
    m_base = m_read = m_write = p;
    m_capacity = 2 * static_cast<int64_t>(size);
    m_owns = 1;
    return 0;
}

unsigned long stream_memory::get_data_size() const { return m_base ? static_cast<unsigned long>(m_write - m_read) : 0; }

unsigned char* stream_memory::get_buffer_ptr() const { return m_base ? m_read : nullptr; }

void stream_memory::adjust()
{
    if (!m_base || m_read == m_base)
        return;
    size_t n = static_cast<size_t>(m_write - m_read);
    // The ranges may overlap: with 6 bytes unread at offset 4, source and target share two bytes,
    // which rules out memcpy.
    memmove(m_base, m_read, n);
    m_read = m_base;
    m_write = m_base + n;
}

// Moves the unread data into a new owned, zero-filled buffer of data + extra bytes.
static unsigned char* regrow(unsigned char* read, size_t data, size_t total)
{
    // Asks for at least one byte, because increase(0) on an empty stream gives a total of 0 and a
    // null result must mean failure only.
    unsigned char* p = static_cast<unsigned char*>(calloc(1, total ? total : 1));
    if (p && data)
        memcpy(p, read, data);
    return p;
}

long stream_memory::increase(long size)
{
    if (size < 0)
        size = 0;
    size_t data = get_data_size();
    size_t total = data + 2 * static_cast<size_t>(size);
    unsigned char* p = regrow(m_read, data, total);
    if (!p)
        return 0;
    // Must run while m_capacity still holds the old block's size, since that is the length handed
    // over for wiping.
    if (m_owns && m_base)
        zq_wipe_free(m_base, static_cast<size_t>(m_capacity));
    m_base = m_read = p;
    m_write = p + data;
    m_capacity = static_cast<int64_t>(total);
    m_owns = 1;
    return 0;
}

long stream_memory::push(const unsigned char* data, long length)
{
    if (length <= 0)
        return 0;
    if (!data)
        return 0;
    size_t len = static_cast<size_t>(length);
    if (!m_base) {
        unsigned char* p = static_cast<unsigned char*>(calloc(2, len));
        if (!p)
            return 0;
        m_base = m_read = m_write = p;
        m_capacity = 2 * static_cast<int64_t>(len);
        m_owns = 1;
    } else {
        // The check below compares against the whole capacity, which is right only if the unread
        // bytes start at m_base.
        adjust();
    }
    size_t size = get_data_size();
    if (static_cast<int64_t>(size + len) > m_capacity) {
        // With 20 of 20 bytes in use, pushing 1 gives 20 + 2 * 1 = 22.
        size_t total = size + 2 * len;
        unsigned char* p = regrow(m_read, size, total);
        if (!p)
            return 0;
        if (m_owns)
            zq_wipe_free(m_base, static_cast<size_t>(m_capacity));
        m_base = m_read = p;
        m_write = p + size;
        m_capacity = static_cast<int64_t>(total);
        m_owns = 1;
    }
    memcpy(m_write, data, len);
    m_write += len;
    return length;
}

long stream_memory::pop(unsigned char* out, long length)
{
    if (length <= 0)
        return 0;
    size_t n = get_data_size();
    if (static_cast<size_t>(length) < n)
        n = static_cast<size_t>(length);
    if (n == 0)
        return 0;
    if (out)
        memcpy(out, m_read, n);
    m_read += n;
    return static_cast<long>(n);
}

long stream_memory::pop(long length) { return pop(nullptr, length); }

void stream_memory::clear()
{
    if (m_owns && m_base)
        zq_wipe_free(m_base, static_cast<size_t>(m_capacity));
    m_base = m_read = m_write = nullptr;
    m_capacity = 0;
    m_owns = 0;
}
