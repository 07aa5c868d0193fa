#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>
#include <vector>

namespace veltrix {

// The networking event loop: one io_context run by a few threads of its own,
// never the GTK main thread. The process-wide instance outlives every
// LocalServer, so a server rebuilt on another port runs on the same loop.
class EventLoop {
 public:
  // Created on first use; stopped and joined at static destruction.
  static EventLoop& shared();

  explicit EventLoop(unsigned threadCount);
  // Stops the loop and joins its threads. Must not run on one of them.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  boost::asio::io_context& context() { return context_; }
  boost::asio::any_io_executor executor() { return context_.get_executor(); }

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace veltrix
