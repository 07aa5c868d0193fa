#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <vector>

#include "http/worker_threads.h"

namespace veltrix {

// The networking event loop, on threads of its own, never the GTK main
// thread: one io_context run by a few threads for shared work (listeners,
// starts and stops, timers), and a few io_contexts of one thread each that
// connections are spread over. A connection on a one-thread loop needs no
// strand, and its completions never hop between threads. The shell makes one
// for the process, which outlives every LocalServer, so a server rebuilt on
// another port runs on the same loops.
class EventLoop {
 public:
  // The size of the application's loop: two shared threads and a
  // connection loop per core, two to four.
  static std::unique_ptr<EventLoop> makeForProcess();

  explicit EventLoop(unsigned sharedThreads, unsigned connectionLoops = 0);
  // The destructor stops the loop and joins its threads. Must not run on one
  // of them.
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  boost::asio::io_context& context() { return threads_.context(); }
  boost::asio::any_io_executor executor() { return threads_.executor(); }
  // One executor per one-thread loop.
  std::vector<boost::asio::any_io_executor> connectionExecutors();

 private:
  // Initialises OpenSSL before the threads exist, so that its exit-time
  // cleanup runs after they have been joined (and have freed their
  // per-thread TLS state), not before.
  struct OpenSslFirst {
    OpenSslFirst();
  };

  OpenSslFirst openSsl_;
  WorkerThreads threads_;
  std::vector<std::unique_ptr<WorkerThreads>> loops_;
};

}  // namespace veltrix
