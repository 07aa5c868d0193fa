#include "server/event_loop.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <thread>

namespace veltrix {

EventLoop& EventLoop::shared() {
  static EventLoop loop(std::clamp(std::thread::hardware_concurrency(), 2u, 4u));
  return loop;
}

EventLoop::OpenSslFirst::OpenSslFirst() { OPENSSL_init_ssl(0, nullptr); }

EventLoop::EventLoop(unsigned threadCount) : threads_("Event loop", threadCount) {}

}  // namespace veltrix
