#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <string>
#include <thread>
#include <vector>

namespace veltrix {

// A fixed set of threads of our own that run one io_context. Each thread
// has an alternate signal stack, so that a stack overflow in work posted here
// still reaches the crash handlers; with Priority::background each thread
// runs at the lowest scheduling priority (nice 19, this thread only).
//
// A handler that throws is logged with `name` and the thread goes on.
// executor() may be used from any thread. The destructor stops the context
// and joins the threads; it waits for handlers that are running (it does not
// wait for ones still queued). It must not run on one of these threads.
class WorkerThreads {
 public:
  enum class Priority { normal, background };

  // The threads run as `threadName` ("keys"), numbered when there are several
  // ("http-io-1"); an empty one is made from `name`.
  WorkerThreads(std::string name, unsigned count, Priority priority = Priority::normal, std::string threadName = {});
  ~WorkerThreads();
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;

  boost::asio::io_context::executor_type executor() { return context_.get_executor(); }
  boost::asio::io_context& context() { return context_; }

 private:
  void run(Priority priority, const std::string& threadName);

  std::string name_;
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Lowers the calling thread (only) to the lowest scheduling priority.
void lowerThreadPriority();

}  // namespace veltrix
