#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "server/worker_threads.h"

namespace veltrix {

// The networking event loop: one io_context run by a few threads of its own,
// never the GTK main thread. The process-wide instance outlives every
// LocalServer, so a server rebuilt on another port runs on the same loop.
class EventLoop {
 public:
  // Created on first use; stopped and joined at static destruction.
  static EventLoop& shared();

  explicit EventLoop(unsigned threadCount);
  // The destructor stops the loop and joins its threads. Must not run on one
  // of them.
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  boost::asio::io_context& context() { return threads_.context(); }
  boost::asio::any_io_executor executor() { return threads_.executor(); }

 private:
  // Initialises OpenSSL before the threads exist, so that its exit-time
  // cleanup runs after they have been joined (and have freed their
  // per-thread TLS state), not before.
  struct OpenSslFirst {
    OpenSslFirst();
  };

  OpenSslFirst openSsl_;
  WorkerThreads threads_;
};

}  // namespace veltrix
