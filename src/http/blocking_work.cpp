#include "http/blocking_work.h"

namespace veltrix {

WorkerThreads& blockingPool() {
  static WorkerThreads pool("Blocking pool", 2, WorkerThreads::Priority::normal, "blocking");
  return pool;
}

}  // namespace veltrix
