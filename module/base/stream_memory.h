#pragma once
// Growable first-in, first-out byte buffer for multi-part operations.
#include <cstdint>

class stream_memory {
public:
    stream_memory();
    stream_memory(unsigned char* data, long length, int owns);
    explicit stream_memory(long size);
    ~stream_memory();
    stream_memory(const stream_memory&) = delete;
    stream_memory& operator=(const stream_memory&) = delete;

    long init(long size);
    // Appends length bytes; returns length, or 0 when memory runs out
    // (the stream is then unchanged).
    long push(const unsigned char* data, long length);
    long pop(unsigned char* out, long length);
    long pop(long length);
    unsigned long get_data_size() const;
    unsigned char* get_buffer_ptr() const;
    long increase(long size);
    void adjust();
    void clear();
    int64_t get_capacity() const { return m_capacity; }

private:
    unsigned char* m_base;
    unsigned char* m_read;
    unsigned char* m_write;
    int64_t m_capacity;
    int m_owns;
};
