#include "base/zq_wipe.h"

#include <cstdlib>
#include <cstring>

void zq_wipe(void* p, size_t n)
{
    if (!p || !n)
        return;
    // explicit_bzero (glibc 2.25) is not removed as a dead store.
    explicit_bzero(p, n);
}

void zq_wipe_free(void* p, size_t n)
{
    zq_wipe(p, n);
    std::free(p);
}
