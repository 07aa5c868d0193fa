/*
 * Runs a Boost.Asio context on a fixed set of threads. The work guard keeps idle threads inside
 * context_.run() until the destructor stops the context and joins them.
 */
#include "server/worker_threads.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <exception>

#include "foundation/log.h"
#include "foundation/signal_stack.h"

namespace veltrix {

void lowerThreadPriority() {
  // Linux applies a nice value set for a thread id to that thread alone.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 19);
}

WorkerThreads::WorkerThreads(std::string name, unsigned count, Priority priority, std::string threadName)
    : name_(std::move(name)), work_(boost::asio::make_work_guard(context_)) {
  threads_.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    std::string own = threadName;
    // Numbered from 1 when there are several: "io" with a count of 2 gives "io-1" and "io-2".
    if (!own.empty() && count > 1) own += "-" + std::to_string(i + 1);
    threads_.emplace_back([this, priority, own = std::move(own)] { run(priority, own); });
  }
}

WorkerThreads::~WorkerThreads() {
  work_.reset();
  // Handlers still queued are not run; one in progress finishes first, and the join waits for it.
  context_.stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

void WorkerThreads::run(Priority priority, std::string threadName) {
  if (!threadName.empty()) {
    // Linux rejects names longer than 15 bytes plus the terminating NUL.
    threadName.resize(std::min<std::size_t>(threadName.size(), 15));
    ::pthread_setname_np(::pthread_self(), threadName.c_str());
  }
  ScopedSignalStack signalStack;
  if (priority == Priority::background) lowerThreadPriority();
  // A throwing handler leaves context_.run(), so the loop enters it again and the thread is kept;
  // a normal return means the context was stopped.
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
