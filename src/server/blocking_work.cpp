/*
 * Provides one process-wide pool of two threads, created on first use.
 */
#include "server/blocking_work.h"

namespace veltrix {

boost::asio::thread_pool& blockingPool() {
  static boost::asio::thread_pool pool(2);
  return pool;
}

}  // namespace veltrix
