#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "server/script_utils.h"

namespace veltrix {

// The main page as the routes that drive it reach it: its window, brought
// forward, and its scripts. The shell makes one before the routes and hands
// it to each at construction; the main page's session enters when it is made
// and leaves when it goes. A route that finds no page answers as the
// application without one.
//
// Any thread: each access is guarded and held only around the table. Hold it
// in a shared_ptr: event-loop work may ask it after the server that
// registered its routes is gone.
class PageDriver {
 public:
  struct Page {
    // Brings the page's window forward. Main thread.
    std::function<void()> showWindow;
    // The page's script host, held weakly.
    std::weak_ptr<ScriptHost> scripts;
  };

  // A page has entered and not left.
  bool hasPage() const;
  // Brings the page's window forward; false without a page. Main thread.
  bool showWindow() const;
  // The page's scripts; none without a page.
  std::shared_ptr<ScriptUtils> scripts() const;

  // The page's session enters with its page, in place of any other, and
  // leaves with the number enter() gave it; one that another has replaced
  // leaves nothing.
  std::uint64_t enter(Page page);
  void leave(std::uint64_t entry);

 private:
  mutable std::mutex mutex_;
  std::optional<Page> page_;
  std::uint64_t entry_ = 0;
};

}  // namespace veltrix
