#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "foundation/c_handles.h"
#include "windows/system_events.h"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GCancellable GCancellable;
typedef struct _GVariant GVariant;

namespace veltrix {

// Sleep, power-off and the state of this process's login session, from
// logind ("org.freedesktop.login1") on `bus` (the system bus in the
// application):
// - the manager's PrepareForSleep(true/false) and PrepareForShutdown(true);
// - the session's Lock and Unlock signals and changes of its Active
//   property. The session is the one logind gives for `pid`, else the one
//   named by $XDG_SESSION_ID; without either, only the manager's signals are
//   watched.
//
// Create, use and destroy it on the main thread; events reach `sink` from the
// main loop. Pending calls are cancelled by the destructor.
class LogindWatcher {
 public:
  static constexpr const char* kBusName = "org.freedesktop.login1";

  LogindWatcher(GDBusConnection* bus, SystemEventSink sink, pid_t pid,
                std::optional<std::string> sessionIdFromEnvironment);
  ~LogindWatcher();
  LogindWatcher(const LogindWatcher&) = delete;
  LogindWatcher& operator=(const LogindWatcher&) = delete;

  // The session object being watched, once known.
  const std::optional<std::string>& sessionPath() const { return sessionPath_; }

 private:
  struct Callbacks;
  friend struct Callbacks;

  void watchSession(const std::string& path);
  void sessionActive(bool active);
  void readActive();

  GObjectRef<GDBusConnection> bus_;
  SystemEventSink sink_;
  std::optional<std::string> sessionIdFromEnvironment_;
  GObjectRef<GCancellable> cancellable_;
  std::vector<unsigned> subscriptions_;
  std::optional<std::string> sessionPath_;
  std::optional<bool> active_;
};

// The screen saver's ActiveChanged signal ("org.freedesktop.ScreenSaver" and
// "org.gnome.ScreenSaver") on the session bus, where a screen saver runs:
// active means the screens went dark. Main thread, as LogindWatcher.
class ScreenSaverWatcher {
 public:
  ScreenSaverWatcher(GDBusConnection* sessionBus, SystemEventSink sink);
  ~ScreenSaverWatcher();
  ScreenSaverWatcher(const ScreenSaverWatcher&) = delete;
  ScreenSaverWatcher& operator=(const ScreenSaverWatcher&) = delete;

 private:
  GObjectRef<GDBusConnection> bus_;
  SystemEventSink sink_;
  std::vector<unsigned> subscriptions_;
};

}  // namespace veltrix
