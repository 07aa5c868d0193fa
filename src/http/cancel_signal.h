#pragma once

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace veltrix {

// Fires once, to tell those waiting on someone's behalf that it has gone
// (HttpRequest::clientGone(): the client of a request). Hooks connected
// before it fires run when it fires, on the thread that fires it; a hook
// connected after it fired runs at once, on the connecting thread. Hooks run
// with no lock held and must not block.
//
// Every method may be called from any thread.
class CancelSignal {
 public:
  using Hook = std::function<void()>;

  void connect(Hook hook) {
    {
      std::lock_guard lock(mutex_);
      if (!fired_) {
        hooks_.push_back(std::move(hook));
        return;
      }
    }
    hook();
  }

  // Runs the hooks; a second call does nothing.
  void fire() {
    std::vector<Hook> hooks;
    {
      std::lock_guard lock(mutex_);
      if (fired_) return;
      fired_ = true;
      hooks.swap(hooks_);
    }
    for (auto& hook : hooks) hook();
  }

  bool fired() const {
    std::lock_guard lock(mutex_);
    return fired_;
  }

 private:
  mutable std::mutex mutex_;
  bool fired_ = false;
  std::vector<Hook> hooks_;
};

}  // namespace veltrix
