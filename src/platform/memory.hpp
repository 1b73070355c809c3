#pragma once
// The process's heap.

namespace quorvel::platform {

// Hands the heap's free pages back to the system. The allocator keeps what
// a large answer freed for later use, which on a small board holds tens of
// megabytes for good; call this once such an answer is gone.
void release_free_memory() noexcept;

}  // namespace quorvel::platform
