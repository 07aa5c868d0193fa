#include "shell/deferred_start.h"

#include <utility>

#include "http/worker_threads.h"

namespace veltrix {

DeferredStart::DeferredStart() : queue_("after-start") {
  // Nothing here is urgent; the page and the server come first even after
  // start-up.
  queue_.post([] { lowerThreadPriority(); });
}

void DeferredStart::run(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    if (!open_) {
      held_.push_back(std::move(work));
      return;
    }
  }
  queue_.post(std::move(work));
}

void DeferredStart::open() {
  std::vector<std::function<void()>> held;
  {
    std::lock_guard lock(mutex_);
    if (open_) return;
    open_ = true;
    held = std::exchange(held_, {});
  }
  for (auto& work : held) queue_.post(std::move(work));
}

bool DeferredStart::isOpen() const {
  std::lock_guard lock(mutex_);
  return open_;
}

}  // namespace veltrix
