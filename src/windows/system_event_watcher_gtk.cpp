/*
 * Ties three event sources to one sink for the lifetime of the watcher. The constructor asks for
 * each bus in turn and makes its D-Bus watcher only when a connection comes back, then hooks the
 * default screen's signal. The display handler works through a pointer to sink_, so the destructor
 * disconnects it.
 */
#include "windows/system_event_watcher.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "foundation/c_handles.h"
#include "foundation/log.h"
#include "windows/system_events_dbus.h"

namespace veltrix {
namespace {

void onMonitorsChanged(GdkScreen*, gpointer data) {
  try {
    (*static_cast<SystemEventSink*>(data))(SystemEvent::screenParametersChanged);
  } catch (...) {
    Log().error("System events: handling a display change failed");
  }
}

GObjectRef<GDBusConnection> busOrLog(GBusType type, const char* name) {
  g_autoptr(GError) error = nullptr;
  // g_bus_get_sync returns a reference that the caller owns, hence adopt; it blocks until the bus
  // answers or fails.
  auto bus = GObjectRef<GDBusConnection>::adopt(g_bus_get_sync(type, nullptr, &error));
  if (!bus) {
    Log().warning(std::string("System events: no ") + name + " bus (" + error->message + ")");
  }
  return bus;
}

}  // namespace

SystemEventWatcher::SystemEventWatcher(SystemEventSink sink) : sink_(std::move(sink)) {
  if (auto system = busOrLog(G_BUS_TYPE_SYSTEM, "system")) {
    std::optional<std::string> sessionId;
    // An empty variable counts as unset.
    if (const char* id = std::getenv("XDG_SESSION_ID"); id != nullptr && *id != '\0') sessionId = id;
    logind_ = std::make_unique<LogindWatcher>(system.get(), sink_, getpid(), std::move(sessionId));
  }
  if (auto session = busOrLog(G_BUS_TYPE_SESSION, "session")) {
    screenSaver_ = std::make_unique<ScreenSaverWatcher>(session.get(), sink_);
  }
  if (GdkScreen* screen = gdk_screen_get_default()) {
    monitorsChanged_ = g_signal_connect(screen, "monitors-changed", G_CALLBACK(onMonitorsChanged), &sink_);
  }
}

SystemEventWatcher::~SystemEventWatcher() {
  // GLib's handler ids are above zero, so 0 means that nothing was connected.
  if (monitorsChanged_ != 0) {
    if (GdkScreen* screen = gdk_screen_get_default()) g_signal_handler_disconnect(screen, monitorsChanged_);
  }
}

}  // namespace veltrix
