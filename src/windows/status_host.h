#pragma once

#include <functional>
#include <memory>

namespace veltrix {

// Waits for something that can show a status item: a StatusNotifier watcher
// on the session bus (a desktop panel's), or an XEmbed tray manager owning
// the X screen's system tray selection. Where neither runs, a status item
// would be made for nobody: nothing on screen can show it. Main thread.
class StatusHostWatch {
 public:
  virtual ~StatusHostWatch() = default;
};

// Calls `present` once, from the main loop, as soon as a host is there: on
// one of the next iterations when one already runs, else when the first one
// appears. Destroying the watch stops it; `present` is then never called.
std::unique_ptr<StatusHostWatch> watchForStatusHost(std::function<void()> present);

}  // namespace veltrix
