/*
 * Applies the 32 MiB threshold (33554432, within mallopt()'s int).
 */
#include "foundation/allocator_tuning.h"

#include <malloc.h>

namespace veltrix {

void keepFreedHeapTopsForReuse() { ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kTrimThreshold)); }

}  // namespace veltrix
