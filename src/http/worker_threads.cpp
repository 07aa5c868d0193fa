/*
 * Runs one io_context on a fixed set of threads. The work guard keeps run() from returning while
 * the queue is empty, so the threads wait for work until the destructor stops the context and
 * joins them.
 */
#include "http/worker_threads.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <exception>

#include "foundation/log.h"
#include "foundation/signal_stack.h"
#include "foundation/thread_name.h"

namespace veltrix {

void lowerThreadPriority() {
  // Linux applies a nice value set for a thread id to that thread alone.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 19);
}

WorkerThreads::WorkerThreads(std::string name, unsigned count, Priority priority, std::string threadName)
    : name_(std::move(name)), work_(boost::asio::make_work_guard(context_)) {
  if (threadName.empty()) {
    // For example, "Key Store" becomes "key-store".
    for (char c : name_) threadName += c == ' ' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  threads_.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    std::string own = count > 1 ? numberedThreadName(threadName, i + 1) : threadName;
    // The threads use the other members at once, which works because threads_ is declared last and
    // the rest is already built.
    threads_.emplace_back([this, priority, own = std::move(own)] { run(priority, own); });
  }
}

WorkerThreads::~WorkerThreads() {
  work_.reset();
  context_.stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

void WorkerThreads::run(Priority priority, const std::string& threadName) {
  nameThisThread(threadName);
  ScopedSignalStack signalStack;
  if (priority == Priority::background) lowerThreadPriority();
  // run() may be called again after an exception without a restart(); it returns normally once the
  // context is stopped, which ends the thread.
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
