/*
 * Sets up the pool for blocking work; the caller owns it.
 */
#include "http/blocking_work.h"

namespace veltrix {

std::unique_ptr<WorkerThreads> makeBlockingThreads() {
  return std::make_unique<WorkerThreads>("Blocking pool", 2, WorkerThreads::Priority::normal, "blocking");
}

}  // namespace veltrix
