// A watch on the blocks this process frees: each one is scanned for given
// byte strings just before it goes back to the allocator. The normal build
// replaces free() in the test program; the sanitizer build uses the
// sanitizer's free hook.
#pragma once

#include <cstddef>

namespace freed_memory {

// Starts the watch for up to 8 byte strings (the caller keeps them alive
// and out of the heap). Any 8 consecutive bytes of one of them found in a
// freed block counts as a hit.
void watch(const unsigned char* const* secrets, const size_t* lengths, size_t count);
// Ends the watch; the hits stay readable.
void stop();
unsigned hits();

}  // namespace freed_memory
