/*
 * Tracks the end of one launched process and runs handlers for it. mutex_ orders registration
 * against the end, so a handler is either queued for markTerminated() or run at once by
 * onTerminated(), never both.
 */
#include "foundation/desktop_apps.h"

#include <exception>

#include "foundation/log.h"

namespace veltrix {

bool RunningApp::isTerminated() const {
  std::lock_guard lock(mutex_);
  return terminated_;
}

void RunningApp::onTerminated(std::function<void()> handler) {
  {
    std::lock_guard lock(mutex_);
    if (!terminated_) {
      handlers_.push_back(std::move(handler));
      return;
    }
  }
  handler();
}

void RunningApp::markTerminated() {
  std::vector<std::function<void()>> handlers;
  {
    std::lock_guard lock(mutex_);
    if (terminated_) return;
    terminated_ = true;
    handlers.swap(handlers_);
  }
  // Runs unlocked, so a handler may call back into this object without deadlock.
  for (auto& handler : handlers) {
    try {
      handler();
    } catch (const std::exception& e) {
      Log().error(std::string("Handler for the end of ") + appId_ + " failed: " + e.what());
    } catch (...) {
      Log().error("Handler for the end of " + appId_ + " failed");
    }
  }
}

}  // namespace veltrix
