/*
 * Turns D-Bus signals and property reads into system events. The logind watcher subscribes to the
 * manager's signals at once and looks its session up asynchronously; the answer leads to the
 * session's subscriptions and a first read of its Active property. Signals and replies about that
 * property meet in one function, which compares them with the last known value and reports only
 * changes. The screen saver watcher is simpler: it keeps no state and translates each well-formed
 * signal directly. Callbacks hold raw pointers, so both destructors unsubscribe, and the logind
 * one also cancels its calls.
 */
#include "windows/system_events_dbus.h"

#include <gio/gio.h>

#include <utility>

#include "foundation/log.h"

namespace veltrix {
namespace {

constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManagerInterface = "org.freedesktop.login1.Manager";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";

// A null error gives false, so callers can ask before they know whether the call failed.
bool cancelled(const GError* error) { return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED); }

}  // namespace

// GDBus trampolines. Nothing escapes into C; a call that was cancelled
// because the watcher went away never touches it.
struct LogindWatcher::Callbacks {
  static void managerSignal(GDBusConnection*, const char*, const char*, const char*, const char* member,
                            GVariant* parameters, gpointer data) {
    auto* self = static_cast<LogindWatcher*>(data);
    try {
      // g_variant_get requires a matching type, so a signal with any other signature is dropped
      // before it is unpacked.
      if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
      // The "b" format writes a gboolean, which is an int; a C++ bool here would be overrun.
      gboolean starting = FALSE;
      g_variant_get(parameters, "(b)", &starting);
      // PrepareForSleep reports both directions, PrepareForShutdown only the true one: a shutdown
      // that is called off, sent as false, produces no event.
      if (g_strcmp0(member, "PrepareForSleep") == 0) {
        self->sink_(starting ? SystemEvent::willSleep : SystemEvent::didWake);
      } else if (g_strcmp0(member, "PrepareForShutdown") == 0 && starting) {
        self->sink_(SystemEvent::willPowerOff);
      }
    } catch (...) {
      Log().error("System events: handling a logind signal failed");
    }
  }

  static void sessionSignal(GDBusConnection*, const char*, const char*, const char* interface, const char* member,
                            GVariant* parameters, gpointer data) {
    auto* self = static_cast<LogindWatcher*>(data);
    try {
      // All session subscriptions share this handler. Lock and Unlock arrive under the session
      // interface and carry nothing to unpack; what remains is PropertiesChanged, sent under the
      // properties interface.
      if (g_strcmp0(interface, kSessionInterface) == 0) {
        if (g_strcmp0(member, "Lock") == 0) self->sink_(SystemEvent::screenLocked);
        if (g_strcmp0(member, "Unlock") == 0) self->sink_(SystemEvent::screenUnlocked);
        return;
      }
      // PropertiesChanged(s interface, a{sv} changed, as invalidated)
      if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) return;
      const char* changedInterface = nullptr;
      g_autoptr(GVariant) changed = nullptr;
      g_autofree const char** invalidated = nullptr;
      // Ownership differs by format: "&s" borrows from `parameters`, "@a{sv}" returns a new
      // reference, and "^a&s" allocates just the array while its strings stay borrowed. Hence the
      // unref for `changed`, the plain free for `invalidated`, and no use of the strings beyond
      // this call.
      g_variant_get(parameters, "(&s@a{sv}^a&s)", &changedInterface, &changed, &invalidated);
      if (g_strcmp0(changedInterface, kSessionInterface) != 0) return;
      gboolean active = FALSE;
      // The lookup fails when Active is absent or not a boolean; only then does the invalidated
      // list matter.
      if (g_variant_lookup(changed, "Active", "b", &active)) {
        self->sessionActive(active != FALSE);
        return;
      }
      // A service may name a property as invalidated without sending its value, so the new value
      // has to be fetched.
      for (const char** name = invalidated; name != nullptr && *name != nullptr; ++name) {
        if (g_strcmp0(*name, "Active") == 0) {
          self->readActive();
          break;
        }
      }
    } catch (...) {
      Log().error("System events: handling a session signal failed");
    }
  }

  static void sessionFound(GObject* source, GAsyncResult* result, gpointer data) {
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    // This check comes before any use of `data`: a cancelled call still completes, and by then the
    // watcher may have been destroyed.
    if (cancelled(error)) return;
    auto* self = static_cast<LogindWatcher*>(data);
    try {
      if (reply != nullptr) {
        const char* path = nullptr;
        g_variant_get(reply, "(&o)", &path);
        self->watchSession(path);
        return;
      }
      // Taking the id out of the optional limits the fallback to one try. With id "3", a failed
      // lookup by pid leads to GetSession("3"), which comes back to this function; if that fails
      // too, the optional is empty and the warning ends the search.
      if (self->sessionIdFromEnvironment_) {
        const std::string id = *std::exchange(self->sessionIdFromEnvironment_, std::nullopt);
        g_dbus_connection_call(self->bus_.get(), kBusName, kManagerPath, kManagerInterface, "GetSession",
                               g_variant_new("(s)", id.c_str()), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1,
                               self->cancellable_.get(), &Callbacks::sessionFound, self);
        return;
      }
      Log().warning(std::string("System events: no login session to watch (") + error->message + ")");
    } catch (...) {
      Log().error("System events: finding the login session failed");
    }
  }

  static void activeRead(GObject* source, GAsyncResult* result, gpointer data) {
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    // A failed read leaves the last known state as it was.
    if (cancelled(error) || reply == nullptr) return;
    auto* self = static_cast<LogindWatcher*>(data);
    try {
      g_autoptr(GVariant) value = nullptr;
      g_variant_get(reply, "(v)", &value);
      if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) self->sessionActive(g_variant_get_boolean(value));
    } catch (...) {
      Log().error("System events: reading the session state failed");
    }
  }
};

LogindWatcher::LogindWatcher(GDBusConnection* bus, SystemEventSink sink, pid_t pid,
                             std::optional<std::string> sessionIdFromEnvironment)
    : bus_(GObjectRef<GDBusConnection>::ref(bus)),
      sink_(std::move(sink)),
      sessionIdFromEnvironment_(std::move(sessionIdFromEnvironment)),
      cancellable_(GObjectRef<GCancellable>::adopt(g_cancellable_new())) {
  // Subscribed before the session lookup and independent of it, so sleep and shutdown are reported
  // even when no session is found.
  for (const char* member : {"PrepareForSleep", "PrepareForShutdown"}) {
    subscriptions_.push_back(g_dbus_connection_signal_subscribe(bus_.get(), kBusName, kManagerInterface, member,
                                                                kManagerPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                                &Callbacks::managerSignal, this, nullptr));
  }
  g_dbus_connection_call(bus_.get(), kBusName, kManagerPath, kManagerInterface, "GetSessionByPID",
                         g_variant_new("(u)", static_cast<guint32>(pid)), G_VARIANT_TYPE("(o)"),
                         G_DBUS_CALL_FLAGS_NONE, -1, cancellable_.get(), &Callbacks::sessionFound, this);
}

LogindWatcher::~LogindWatcher() {
  // Cancelling makes pending replies finish with the cancelled error, on which the callbacks
  // return without touching this object. The connection is released last because unsubscribing
  // needs it.
  g_cancellable_cancel(cancellable_.get());
  for (unsigned id : subscriptions_) g_dbus_connection_signal_unsubscribe(bus_.get(), id);
  cancellable_.reset();
  bus_.reset();
}

void LogindWatcher::watchSession(const std::string& path) {
  sessionPath_ = path;
  for (const char* member : {"Lock", "Unlock"}) {
    subscriptions_.push_back(g_dbus_connection_signal_subscribe(bus_.get(), kBusName, kSessionInterface, member,
                                                                path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                                &Callbacks::sessionSignal, this, nullptr));
  }
  // The last match string filters on the signal's first argument, the interface whose properties
  // changed, so changes to the object's other interfaces are not delivered.
  subscriptions_.push_back(g_dbus_connection_signal_subscribe(
      bus_.get(), kBusName, kPropertiesInterface, "PropertiesChanged", path.c_str(), kSessionInterface,
      G_DBUS_SIGNAL_FLAGS_NONE, &Callbacks::sessionSignal, this, nullptr));
  // Reading after subscribing leaves no gap in which a change could go unnoticed.
  readActive();
}

void LogindWatcher::readActive() {
  if (!sessionPath_) return;
  g_dbus_connection_call(bus_.get(), kBusName, sessionPath_->c_str(), kPropertiesInterface, "Get",
                         g_variant_new("(ss)", kSessionInterface, "Active"), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NONE, -1, cancellable_.get(), &Callbacks::activeRead, this);
}

void LogindWatcher::sessionActive(bool active) {
  // The first reading only sets the baseline; events are the changes.
  const std::optional<bool> before = std::exchange(active_, active);
  // The new value is stored before this test. Readings of true, true, false give nothing, nothing,
  // then sessionResignedActive; a read that merely confirms a signal is therefore silent.
  if (!before || *before == active) return;
  sink_(active ? SystemEvent::sessionBecameActive : SystemEvent::sessionResignedActive);
}

namespace {

void screenSaverSignal(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
                       gpointer data) {
  try {
    // Same guard as for the manager's signals: unpacking needs exactly one boolean.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
    gboolean active = FALSE;
    g_variant_get(parameters, "(b)", &active);
    (*static_cast<SystemEventSink*>(data))(active ? SystemEvent::screensDidSleep : SystemEvent::screensDidWake);
  } catch (...) {
    Log().error("System events: handling a screen saver signal failed");
  }
}

}  // namespace

ScreenSaverWatcher::ScreenSaverWatcher(GDBusConnection* sessionBus, SystemEventSink sink)
    : bus_(GObjectRef<GDBusConnection>::ref(sessionBus)), sink_(std::move(sink)) {
  for (const char* interface : {"org.freedesktop.ScreenSaver", "org.gnome.ScreenSaver"}) {
    // The null sender and null path match any, so the signal is accepted from whichever service
    // and object emits it. The handler gets the address of sink_, not of the watcher.
    subscriptions_.push_back(g_dbus_connection_signal_subscribe(bus_.get(), nullptr, interface, "ActiveChanged",
                                                                nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                                &screenSaverSignal, &sink_, nullptr));
  }
}

ScreenSaverWatcher::~ScreenSaverWatcher() {
  // Must happen while sink_ still exists, since the subscriptions point at it.
  for (unsigned id : subscriptions_) g_dbus_connection_signal_unsubscribe(bus_.get(), id);
  bus_.reset();
}

}  // namespace veltrix
