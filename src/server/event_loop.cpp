/*
 * Builds the networking threads: one shared pool and several connection loops with a thread each,
 * whose executors are handed out as a list.
 */
#include "server/event_loop.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <string>
#include <thread>

namespace veltrix {

EventLoop& EventLoop::shared() {
  // hardware_concurrency may return 0 when unknown; the clamp makes that 2 connection loops, and
  // 16 cores give 4.
  static EventLoop loop(2, std::clamp(std::thread::hardware_concurrency(), 2u, 4u));
  return loop;
}

EventLoop::OpenSslFirst::OpenSslFirst() { OPENSSL_init_ssl(0, nullptr); }

EventLoop::EventLoop(unsigned sharedThreads, unsigned connectionLoops)
    : threads_("Event loop", sharedThreads, WorkerThreads::Priority::normal, "http-loop") {
  loops_.reserve(connectionLoops);
  for (unsigned i = 0; i < connectionLoops; ++i) {
    // Names count from 1: "http-io-1", "http-io-2".
    loops_.push_back(std::make_unique<WorkerThreads>("Connection loop", 1, WorkerThreads::Priority::normal,
                                                     "http-io-" + std::to_string(i + 1)));
  }
}

// Returns one executor per connection loop, in creation order.
std::vector<boost::asio::any_io_executor> EventLoop::connectionExecutors() {
  std::vector<boost::asio::any_io_executor> executors;
  executors.reserve(loops_.size());
  for (const auto& loop : loops_) executors.emplace_back(loop->executor());
  return executors;
}

}  // namespace veltrix
