// The logind and screen saver watchers against a fake logind that owns
// "org.freedesktop.login1" on the test's session bus.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "gui/windows/fake_session_bus.h"
#include "gui/windows/gui_wait.h"
#include "unit/windows/fake_clock.h"
#include "unit/windows/log_capture.h"
#include "windows/page_recovery.h"
#include "windows/system_events_dbus.h"

namespace veltrix {
namespace {

using test::spinUntil;

// Drives the two D-Bus watchers from the service side and checks the order of the SystemEvents
// they report. FakeLogind answers the session lookups and the property read on its own peer
// connection and records each request in `calls`. The logind tests spin the main loop until "Get
// Active" is recorded and only then emit signals, since a signal sent before the watcher
// subscribed would be lost. Events then arrive through the watcher's callback while the loop spins
// again. One test passes them on to PageRecovery under a fake clock, and the last one emits the
// screen saver's signal directly.
constexpr const char* kIntrospection = R"(
<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="GetSessionByPID"><arg type="u" direction="in"/><arg type="o" direction="out"/></method>
    <method name="GetSession"><arg type="s" direction="in"/><arg type="o" direction="out"/></method>
    <signal name="PrepareForSleep"><arg type="b"/></signal>
    <signal name="PrepareForShutdown"><arg type="b"/></signal>
  </interface>
  <interface name="org.freedesktop.login1.Session">
    <property name="Active" type="b" access="read"/>
    <signal name="Lock"/>
    <signal name="Unlock"/>
  </interface>
</node>)";

constexpr const char* kManagerPath = "/org/freedesktop/login1";
// Both lookups answer with this path, and Lock, Unlock and PropertiesChanged are emitted from it,
// so a watcher listening on another path would hear none of them.
constexpr const char* kSessionPath = "/org/freedesktop/login1/session/c7";

// logind as far as the watcher uses it: it knows one session, "c7", found by
// session id always and by process id only when `knowsPid`.
class FakeLogind {
 public:
  explicit FakeLogind(bool knowsPid) : peer_(LogindWatcher::kBusName), knowsPid_(knowsPid) {
    node_ = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {&FakeLogind::methodCall, &FakeLogind::getProperty, nullptr, {}};
    // The index follows the order of the interfaces in kIntrospection: 0 is the Manager, 1 the
    // Session. `this` goes in as plain user data with no free function, so the registrations must
    // end before the object does.
    ids_.push_back(g_dbus_connection_register_object(peer_.get(), kManagerPath, node_->interfaces[0], &vtable, this,
                                                     nullptr, nullptr));
    ids_.push_back(g_dbus_connection_register_object(peer_.get(), kSessionPath, node_->interfaces[1], &vtable, this,
                                                     nullptr, nullptr));
  }
  // Unregistering happens in the body because `peer_` is still alive there; members are destroyed
  // only afterwards.
  ~FakeLogind() {
    for (guint id : ids_) g_dbus_connection_unregister_object(peer_.get(), id);
    g_dbus_node_info_unref(node_);
  }

  // Broadcasts, as the destination is null, and flushes so that the signal has left this
  // connection on return. The floating `parameters` are consumed by the emit call; null stands for
  // a signal without arguments, as Lock and Unlock are.
  void emit(const char* path, const char* interface, const char* member, GVariant* parameters = nullptr) {
    g_dbus_connection_emit_signal(peer_.get(), nullptr, path, interface, member, parameters, nullptr);
    g_dbus_connection_flush_sync(peer_.get(), nullptr, nullptr);
  }
  // logind sends the same signal twice per sleep: true before suspending, false after resuming.
  void sleep(bool starting) {
    emit(kManagerPath, "org.freedesktop.login1.Manager", "PrepareForSleep", g_variant_new("(b)", starting));
  }
  void shutdown() {
    emit(kManagerPath, "org.freedesktop.login1.Manager", "PrepareForShutdown", g_variant_new("(b)", TRUE));
  }
  void lock(bool locked) { emit(kSessionPath, "org.freedesktop.login1.Session", locked ? "Lock" : "Unlock"); }
  void setActive(bool active) {
    // Stored before the signal goes out, so that a watcher reading the property in response gets
    // the value it was just told.
    active_ = active;
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", "Active", g_variant_new_boolean(active));
    // g_variant_new consumes the builder given for `a{sv}`. The null for `as` makes an empty list
    // of invalidated properties.
    emit(kSessionPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
         g_variant_new("(sa{sv}as)", "org.freedesktop.login1.Session", &changed, nullptr));
  }

  std::vector<std::string> calls;  // "GetSessionByPID <pid>", "GetSession <id>", "Get Active"

 private:
  // Serves the Manager's two methods; GDBus itself rejects names that are not in the introspection
  // data, so the else branch is GetSession. Each call is recorded before it is answered, so
  // refused lookups show up in `calls` too. With `knowsPid_` false, process 42 gives the entry
  // "GetSessionByPID 42" and an error reply.
  static void methodCall(GDBusConnection*, const char*, const char*, const char*, const char* method,
                         GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeLogind*>(data);
    if (g_strcmp0(method, "GetSessionByPID") == 0) {
      guint32 pid = 0;
      g_variant_get(parameters, "(u)", &pid);
      self->calls.push_back("GetSessionByPID " + std::to_string(pid));
      if (!self->knowsPid_) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.login1.NoSessionForPID",
                                                   "PID does not belong to any known session");
        // An invocation takes exactly one reply, so the refusal must not fall through to the path
        // below.
        return;
      }
    } else {
      const char* id = nullptr;
      // `&s` borrows the string from `parameters`, so there is nothing to free.
      g_variant_get(parameters, "(&s)", &id);
      self->calls.push_back(std::string("GetSession ") + id);
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", kSessionPath));
  }

  // GDBus calls this for a single Get as well as for GetAll, so "Get Active" is recorded whichever
  // way the watcher reads the state.
  static GVariant* getProperty(GDBusConnection*, const char*, const char*, const char*, const char* property,
                               GError**, gpointer data) {
    auto* self = static_cast<FakeLogind*>(data);
    self->calls.push_back(std::string("Get ") + property);
    return g_variant_new_boolean(self->active_);
  }

  test::PeerConnection peer_;
  bool knowsPid_;
  bool active_ = true;
  GDBusNodeInfo* node_ = nullptr;
  std::vector<guint> ids_;
};

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

TEST(SystemEventsTest, LogindSignalsOfTheProcessSessionBecomeEvents) {
  FakeLogind logind(/*knowsPid=*/true);
  GDBusConnection* bus = test::syncedSessionBus();
  std::vector<SystemEvent> events;
  // Without a session id the process id is the only way to the session.
  LogindWatcher watcher(bus, [&](SystemEvent e) { events.push_back(e); }, getpid(), std::nullopt);
  // Once the watcher read the session's state, all its match rules are in.
  ASSERT_TRUE(spinUntil([&] { return contains(logind.calls, "Get Active"); }));
  EXPECT_EQ(logind.calls.front(), "GetSessionByPID " + std::to_string(getpid()));
  EXPECT_EQ(watcher.sessionPath(), std::optional<std::string>(kSessionPath));

  logind.sleep(true);
  logind.sleep(false);
  logind.lock(true);
  logind.lock(false);
  logind.setActive(false);
  logind.setActive(false);  // no change: no event
  logind.setActive(true);
  logind.shutdown();
  // Eight signals, seven events: the repeated setActive(false) must add nothing. If it did, a
  // second sessionResignedActive would stand where sessionBecameActive is expected.
  const std::vector<SystemEvent> expected = {
      SystemEvent::willSleep,    SystemEvent::didWake,
      SystemEvent::screenLocked, SystemEvent::screenUnlocked,
      SystemEvent::sessionResignedActive, SystemEvent::sessionBecameActive,
      SystemEvent::willPowerOff,
  };
  EXPECT_TRUE(spinUntil([&] { return events.size() >= expected.size(); }));
  EXPECT_EQ(events, expected);
}

TEST(SystemEventsTest, SessionFromTheEnvironmentWhenThePidHasNone) {
  FakeLogind logind(/*knowsPid=*/false);
  GDBusConnection* bus = test::syncedSessionBus();
  std::vector<SystemEvent> events;
  // The lookup by process id fails here, so the watcher has to go on to the id "c7".
  LogindWatcher watcher(bus, [&](SystemEvent e) { events.push_back(e); }, getpid(), "c7");
  ASSERT_TRUE(spinUntil([&] { return contains(logind.calls, "Get Active"); }));
  EXPECT_TRUE(contains(logind.calls, "GetSession c7"));
  logind.lock(false);
  // Waits for the exact list, so a stray event ahead of the unlock makes this time out.
  EXPECT_TRUE(spinUntil([&] { return events == std::vector<SystemEvent>{SystemEvent::screenUnlocked}; }));
}

TEST(SystemEventsTest, SleepWakeAndLockUnlockDrivePageRecovery) {
  test::LogCapture log;
  FakeLogind logind(/*knowsPid=*/true);
  auto clock = std::make_shared<test::FakeClock>();
  struct Page : RecoveredPage {
    // Answers at once with 0, which the recovery takes for a page that rendered nothing, so each
    // probe ends in a reload.
    void evaluateProbe(const std::string&, std::function<void(Answer)> done) override { done({.number = 0}); }
    void reloadPage() override { ++reloads; }
    int reloads = 0;
  };
  auto page = std::make_shared<Page>();
  auto recovery = PageRecovery::create(page, {.clock = clock, .requestRestart = {}, .terminate = {}});
  LogindWatcher watcher(test::syncedSessionBus(), [&](SystemEvent e) { recovery->handle(e); }, getpid(),
                        std::nullopt);
  ASSERT_TRUE(spinUntil([&] { return contains(logind.calls, "Get Active"); }));

  logind.sleep(true);
  logind.sleep(false);
  // Time moves only through advance(), so the wake has to be handled first; advancing earlier
  // would not reach a probe scheduled afterwards.
  ASSERT_TRUE(spinUntil([&] { return log.contains(LogLevel::info, "Power: Resume"); }));
  EXPECT_TRUE(log.contains(LogLevel::info, "Power: Suspend"));
  clock->advance(PageRecovery::kProbeDelay);
  EXPECT_TRUE(log.contains(LogLevel::warning, "Reloading the page: it rendered nothing after resume"));

  logind.lock(true);
  logind.lock(false);
  ASSERT_TRUE(spinUntil([&] { return log.contains(LogLevel::info, "Session: SessionUnlock"); }));
  EXPECT_TRUE(log.contains(LogLevel::info, "Session: SessionLock"));
  clock->advance(PageRecovery::kProbeDelay);
  EXPECT_TRUE(log.contains(LogLevel::warning, "Reloading the page: it rendered nothing after SessionUnlock"));
  // One reload after the resume and one after the unlock; suspending and locking cause none.
  EXPECT_EQ(page->reloads, 2);
}

TEST(SystemEventsTest, ScreenSaverActivityIsDisplaySleepAndWake) {
  std::vector<SystemEvent> events;
  ScreenSaverWatcher watcher(test::syncedSessionBus(), [&](SystemEvent e) { events.push_back(e); });
  test::syncedSessionBus();
  test::PeerConnection saver("org.freedesktop.ScreenSaver");
  // `b` reads a gboolean from the variable arguments, hence the casts. TRUE means that the screen
  // saver started and is expected as screensDidSleep, FALSE as screensDidWake.
  for (gboolean active : {gboolean(TRUE), gboolean(FALSE)}) {
    g_dbus_connection_emit_signal(saver.get(), nullptr, "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
                                  "ActiveChanged", g_variant_new("(b)", active), nullptr);
  }
  g_dbus_connection_flush_sync(saver.get(), nullptr, nullptr);
  EXPECT_TRUE(spinUntil([&] { return events.size() >= 2; }));
  EXPECT_EQ(events, (std::vector<SystemEvent>{SystemEvent::screensDidSleep, SystemEvent::screensDidWake}));
}

}  // namespace
}  // namespace veltrix
