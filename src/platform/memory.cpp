/*
 * Trims the process heap through glibc.
 */
#include "platform/memory.hpp"

#include <malloc.h>

namespace quorvel::platform {

// Pad 0 leaves only the minimum at the heap's top.
void release_free_memory() noexcept { malloc_trim(0); }

}  // namespace quorvel::platform
