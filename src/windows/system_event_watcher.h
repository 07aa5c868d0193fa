#pragma once

#include <memory>

#include "windows/system_events.h"

namespace veltrix {

class LogindWatcher;
class ScreenSaverWatcher;

// Every source of system events of this desktop: logind on the system bus,
// the screen saver on the session bus and the display's monitor changes. A bus
// that cannot be reached is logged once and left out; the others still work.
// Main thread; events reach `sink` from the main loop until destruction.
class SystemEventWatcher {
 public:
  explicit SystemEventWatcher(SystemEventSink sink);
  ~SystemEventWatcher();
  SystemEventWatcher(const SystemEventWatcher&) = delete;
  SystemEventWatcher& operator=(const SystemEventWatcher&) = delete;

 private:
  SystemEventSink sink_;
  std::unique_ptr<LogindWatcher> logind_;
  std::unique_ptr<ScreenSaverWatcher> screenSaver_;
  unsigned long monitorsChanged_ = 0;
};

}  // namespace veltrix
