#pragma once

#include <cstddef>

namespace veltrix {

// Lets each of glibc's heaps keep up to kTrimThreshold of free memory at its
// top for reuse instead of handing it back to the system at every free.
// With the default (128 KiB, adjusted upwards as large blocks come and go)
// the local server's I/O threads shrank their heaps with madvise() after
// nearly every request and grew them again at the next one: about a third
// of the server's CPU time under load. Memory kept this way still goes back
// to the system with malloc_trim().
//
// Call once at start-up, before other threads run.
void keepFreedHeapTopsForReuse();

inline constexpr std::size_t kTrimThreshold = 32 * 1024 * 1024;

}  // namespace veltrix
