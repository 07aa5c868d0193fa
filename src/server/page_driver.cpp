/*
 * Keeps at most one page behind a lock, for routes to look up from any thread. enter() stores a
 * page and returns its number, and leave() removes the page only for the current number.
 */
#include "server/page_driver.h"

#include "server/endpoint.h"

namespace veltrix {

std::string_view endPointTypeName(EndPointType type) {
  switch (type) {
    case EndPointType::get: return "get";
    case EndPointType::post: return "post";
    case EndPointType::webSocket: return "webSocket";
  }
  return "get";
}

bool PageDriver::hasPage() const {
  std::lock_guard lock(mutex_);
  return page_.has_value();
}

bool PageDriver::showWindow() const {
  std::function<void()> show;
  {
    std::lock_guard lock(mutex_);
    if (!page_) return false;
    show = page_->showWindow;
  }
  // Runs on a copy outside the lock, so the function may call back into this object without
  // deadlock.
  if (show) show();
  return true;
}

std::shared_ptr<ScriptUtils> PageDriver::scripts() const {
  std::lock_guard lock(mutex_);
  if (!page_) return nullptr;
  return std::make_shared<ScriptUtils>(page_->scripts);
}

std::uint64_t PageDriver::enter(Page page) {
  std::lock_guard lock(mutex_);
  page_ = std::move(page);
  return ++entry_;
}

void PageDriver::leave(std::uint64_t entry) {
  std::optional<Page> gone;
  {
    std::lock_guard lock(mutex_);
    // After enter() gave 1 and then 2, leave(1) changes nothing.
    if (entry != entry_ || !page_) return;
    gone = std::move(page_);
    // A moved-from optional still counts as holding a value, so hasPage() depends on this reset.
    page_.reset();
  }
  // What the page's functions hold goes outside the lock.
}

}  // namespace veltrix
