#pragma once
// Wiping of secrets: the stores are never optimised away, so a value is
// gone from memory before the block is freed or reused.
#include <cstddef>
#include <new>
#include <vector>

void zq_wipe(void* p, size_t n);

// Wipes n bytes at p, then frees p (malloc'd memory).
void zq_wipe_free(void* p, size_t n);

// Allocator that wipes every block it gives back, for containers that hold
// command data, keys or PINs (also the blocks a vector leaves when it grows).
template <class T>
struct zq_wiping_allocator {
    using value_type = T;
    zq_wiping_allocator() = default;
    template <class U>
    zq_wiping_allocator(const zq_wiping_allocator<U>&)
    {}
    T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
    void deallocate(T* p, size_t n)
    {
        zq_wipe(p, n * sizeof(T));
        ::operator delete(p);
    }
};
template <class T, class U>
bool operator==(const zq_wiping_allocator<T>&, const zq_wiping_allocator<U>&)
{
    return true;
}
template <class T, class U>
bool operator!=(const zq_wiping_allocator<T>&, const zq_wiping_allocator<U>&)
{
    return false;
}

typedef std::vector<unsigned char, zq_wiping_allocator<unsigned char>> zq_secure_bytes;
