#include "server/event_loop.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <exception>
#include <string>

#include "foundation/log.h"

namespace veltrix {

EventLoop& EventLoop::shared() {
  static EventLoop loop(std::clamp(std::thread::hardware_concurrency(), 2u, 4u));
  return loop;
}

EventLoop::EventLoop(unsigned threadCount) : work_(boost::asio::make_work_guard(context_)) {
  // Initialise OpenSSL before the shared loop exists, so that its exit-time
  // cleanup runs after the loop's threads have been joined (and have freed
  // their per-thread TLS state), not before.
  OPENSSL_init_ssl(0, nullptr);
  threads_.reserve(threadCount);
  for (unsigned i = 0; i < threadCount; ++i) {
    threads_.emplace_back([this] {
      // A handler that throws must not take the loop (and the process) down.
      for (;;) {
        try {
          context_.run();
          return;
        } catch (const std::exception& e) {
          Log().error(std::string("Event loop: handler failed: ") + e.what());
        } catch (...) {
          Log().error("Event loop: handler failed");
        }
      }
    });
  }
}

EventLoop::~EventLoop() {
  work_.reset();
  context_.stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

}  // namespace veltrix
