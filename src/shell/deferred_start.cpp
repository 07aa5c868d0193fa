/*
 * Runs queued work on one thread that sleeps until the queue is opened. run() and open() only
 * change state under the mutex and wake loop(), which takes one item at a time in order. stop()
 * empties the queue and signals the token that the running item was given, and the loop then ends
 * for good.
 */
#include "shell/deferred_start.h"

#include <utility>

#include "foundation/log.h"
#include "foundation/signal_stack.h"
#include "foundation/thread_name.h"
#include "http/worker_threads.h"

namespace veltrix {

// thread_ is declared last, so the mutex, flags and queue that loop() uses exist before it starts.
DeferredStart::DeferredStart() : thread_([this] { loop(); }) {}

DeferredStart::~DeferredStart() {
  stop();
  if (thread_.joinable()) thread_.join();
}

void DeferredStart::run(Work work) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    waiting_.push_back(std::move(work));
    // No wake-up while closed, as open() will send it.
    if (!open_) return;
  }
  wake_.notify_one();
}

void DeferredStart::open() {
  {
    std::lock_guard lock(mutex_);
    if (open_) return;
    open_ = true;
  }
  // One wake-up serves the whole queue: the loop checks for more before it sleeps.
  wake_.notify_one();
}

bool DeferredStart::isOpen() const {
  std::lock_guard lock(mutex_);
  return open_;
}

void DeferredStart::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    waiting_.clear();
  }
  stopSource_.request_stop();
  wake_.notify_one();
}

bool DeferredStart::waitUntilStopped(Clock::time_point deadline) {
  stop();
  std::unique_lock lock(mutex_);
  return finishedChanged_.wait_until(lock, deadline, [this] { return finished_; });
}

void DeferredStart::loop() {
  nameThisThread("after-start");
  ScopedSignalStack signalStack;
  // Nothing here is urgent; the page and the server come first even after
  // start-up.
  lowerThreadPriority();
  const std::stop_token stop = stopSource_.get_token();
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopped_ || (open_ && !waiting_.empty()); });
    if (stopped_) break;
    Work work = std::move(waiting_.front());
    waiting_.pop_front();
    // Unlocked while the work runs, so run() and stop() never wait for it.
    lock.unlock();
    try {
      work(stop);
    } catch (const std::exception& e) {
      Log().warning(std::string("After-start work failed: ") + e.what());
    } catch (...) {
      Log().warning("After-start work failed");
    }
    // Its captures go here, not later under the lock.
    work = nullptr;
    lock.lock();
  }
  finished_ = true;
  finishedChanged_.notify_all();
}

}  // namespace veltrix
