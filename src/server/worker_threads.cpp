#include "server/worker_threads.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <exception>

#include "foundation/log.h"
#include "foundation/signal_stack.h"

namespace veltrix {

void lowerThreadPriority() {
  // Linux applies a nice value set for a thread id to that thread alone.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 19);
}

WorkerThreads::WorkerThreads(std::string name, unsigned count, Priority priority)
    : name_(std::move(name)), work_(boost::asio::make_work_guard(context_)) {
  threads_.reserve(count);
  for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this, priority] { run(priority); });
}

WorkerThreads::~WorkerThreads() {
  work_.reset();
  context_.stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

void WorkerThreads::run(Priority priority) {
  ScopedSignalStack signalStack;
  if (priority == Priority::background) lowerThreadPriority();
  for (;;) {
    try {
      context_.run();
      return;
    } catch (const std::exception& e) {
      Log().error(name_ + ": handler failed: " + e.what());
    } catch (...) {
      Log().error(name_ + ": handler failed");
    }
  }
}

}  // namespace veltrix
