/*
 * Builds the shared thread pool and the one-thread connection loops, and hands out the executors
 * that connections are spread over.
 */
#include "http/event_loop.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <thread>

#include "foundation/thread_name.h"

namespace veltrix {

std::unique_ptr<EventLoop> EventLoop::makeForProcess() {
  // hardware_concurrency may return 0 when the count is unknown; the clamp turns that into 2
  // loops, and 16 cores into 4.
  return std::make_unique<EventLoop>(2, std::clamp(std::thread::hardware_concurrency(), 2u, 4u));
}

EventLoop::OpenSslFirst::OpenSslFirst() { OPENSSL_init_ssl(0, nullptr); }

EventLoop::EventLoop(unsigned sharedThreads, unsigned connectionLoops) : threads_("Event loop", sharedThreads, WorkerThreads::Priority::normal, "event-loop") {
  loops_.reserve(connectionLoops);
  for (unsigned i = 0; i < connectionLoops; ++i) {
    loops_.push_back(std::make_unique<WorkerThreads>("Connection loop", 1, WorkerThreads::Priority::normal,
                                                     numberedThreadName("http-io", i + 1)));
  }
}

std::vector<boost::asio::any_io_executor> EventLoop::connectionExecutors() {
  std::vector<boost::asio::any_io_executor> executors;
  executors.reserve(loops_.size());
  // Follows the order of loops_; empty when the loop was built with no connection loops.
  for (const auto& loop : loops_) executors.emplace_back(loop->executor());
  return executors;
}

}  // namespace veltrix
