#include "foundation/concurrency_limit.h"

namespace veltrix {

namespace {

class ThreadWaiter {
 public:
  bool granted = false;
  std::condition_variable wake;
};

}  // namespace

ConcurrencyLimit::~ConcurrencyLimit() {
  // Waiting coroutines can no longer be served; dropping their handlers
  // destroys their frames through their executors.
  std::deque<std::unique_ptr<Waiter>> abandoned;
  {
    std::lock_guard lock(mutex_);
    abandoned.swap(waiting_);
  }
}

std::int64_t ConcurrencyLimit::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

std::size_t ConcurrencyLimit::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

bool ConcurrencyLimit::tryAcquire() {
  std::lock_guard lock(mutex_);
  if (running_ >= limit_) return false;
  ++running_;
  return true;
}

void ConcurrencyLimit::enqueue(std::unique_ptr<Waiter> waiter) {
  std::lock_guard lock(mutex_);
  if (running_ < limit_) {
    ++running_;
    waiter->grant();
  } else {
    waiting_.push_back(std::move(waiter));
  }
}

void ConcurrencyLimit::acquireBlocking() {
  std::unique_lock lock(mutex_);
  if (running_ < limit_) {
    ++running_;
    return;
  }
  // The state lives on this thread's stack: grant() runs under mutex_, and
  // this frame cannot leave before it has reacquired mutex_ after the grant.
  struct Grant final : Waiter {
    explicit Grant(ThreadWaiter& state) : state_(state) {}
    void grant() override {
      state_.granted = true;
      state_.wake.notify_one();
    }
    ThreadWaiter& state_;
  };
  ThreadWaiter state;
  waiting_.push_back(std::make_unique<Grant>(state));
  state.wake.wait(lock, [&state] { return state.granted; });
}

void ConcurrencyLimit::release() {
  std::lock_guard lock(mutex_);
  if (waiting_.empty()) {
    --running_;
    return;
  }
  // The slot passes straight to the longest waiter; running_ stays.
  std::unique_ptr<Waiter> next = std::move(waiting_.front());
  waiting_.pop_front();
  next->grant();
}

}  // namespace veltrix
