// The status item as a desktop panel sees it (a fake StatusNotifierWatcher on
// the session bus, the menu read and clicked over com.canonical.dbusmenu),
// and as a real XEmbed system tray (trayer) embeds it,
// the Super+Ctrl+H hot key pressed with xdotool, and the hot key through a
// stand-in GlobalShortcuts portal, falling back to the grab, else said off.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/localization.h"
#include "gui/windows/fake_session_bus.h"
#include "gui/windows/fake_shortcuts_portal.h"
#include "gui/windows/gui_wait.h"
#include "appcore/login_item.h"
#include "appcore/user_settings.h"
#include "support/test_support.h"
#include "unit/windows/log_capture.h"
#include "windows/global_hotkey_portal.h"
#include "windows/status_area.h"

// Last: Xlib's macros (None, Bool, ...) would break the headers above.
#include <gtk/gtkx.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace veltrix {
namespace {

using test::spinUntil;
using Strings = std::vector<std::string>;

constexpr const char* kWatcherXml = R"(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// A panel: it owns the watcher name, takes the item's registration and reads
// and clicks the item's menu like a panel does.
class FakePanel {
 public:
  FakePanel() : peer_("org.kde.StatusNotifierWatcher") {
    node_ = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&FakePanel::methodCall, &FakePanel::getProperty, nullptr, {}};
    id_ = g_dbus_connection_register_object(peer_.get(), "/StatusNotifierWatcher", node_->interfaces[0], &vtable,
                                            this, nullptr, nullptr);
  }
  ~FakePanel() {
    g_dbus_connection_unregister_object(peer_.get(), id_);
    g_dbus_node_info_unref(node_);
  }

  bool waitForItem() {
    if (!spinUntil([&] { return !service_.empty(); })) return false;
    auto menu = call(service_, path_, "org.freedesktop.DBus.Properties", "Get",
                     g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
    if (!menu) return false;
    g_autoptr(GVariant) value = nullptr;
    g_variant_get(*menu, "(v)", &value);
    menuPath_ = g_variant_get_string(value, nullptr);
    g_variant_unref(*menu);
    return true;
  }

  // The entries as the panel would show them after AboutToShow: titles,
  // "-" for separators, "[x] " before checked ones, "(off) " before disabled
  // ones; invisible ones left out.
  Strings openMenu() {
    if (auto reply = call(service_, menuPath_, "com.canonical.dbusmenu", "AboutToShow", g_variant_new("(i)", 0))) {
      g_variant_unref(*reply);
    }
    auto reply = call(service_, menuPath_, "com.canonical.dbusmenu", "GetLayout",
                      g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    Strings shown;
    ids_.clear();
    if (!reply) return shown;
    guint revision = 0;
    g_autoptr(GVariant) layout = nullptr;
    g_variant_get(*reply, "(u@(ia{sv}av))", &revision, &layout);
    g_autoptr(GVariant) children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      g_autoptr(GVariant) boxed = g_variant_get_child_value(children, i);
      g_autoptr(GVariant) child = g_variant_get_variant(boxed);
      gint32 id = 0;
      g_autoptr(GVariant) props = nullptr;
      g_variant_get_child(child, 0, "i", &id);
      props = g_variant_get_child_value(child, 1);
      gboolean visible = TRUE;
      g_variant_lookup(props, "visible", "b", &visible);
      if (!visible) continue;
      const char* type = nullptr;
      const char* label = "";
      gint32 toggle = 0;
      gboolean enabled = TRUE;
      g_variant_lookup(props, "type", "&s", &type);
      g_variant_lookup(props, "label", "&s", &label);
      g_variant_lookup(props, "toggle-state", "i", &toggle);
      g_variant_lookup(props, "enabled", "b", &enabled);
      shown.push_back(g_strcmp0(type, "separator") == 0
                          ? "-"
                          : std::string(toggle == 1 ? "[x] " : "") + (enabled ? "" : "(off) ") + label);
      ids_.push_back(id);
    }
    g_variant_unref(*reply);
    return shown;
  }

  // Clicks the entry at `index` of the last openMenu().
  void click(std::size_t index) {
    auto reply = call(service_, menuPath_, "com.canonical.dbusmenu", "Event",
                      g_variant_new("(isvu)", ids_.at(index), "clicked", g_variant_new_int32(0), 0u));
    if (reply) g_variant_unref(*reply);
  }
  // The panel's middle click on the item.
  void secondaryActivate() {
    auto reply = call(service_, path_, "org.kde.StatusNotifierItem", "SecondaryActivate",
                      g_variant_new("(ii)", 0, 0));
    if (reply) g_variant_unref(*reply);
  }

 private:
  // An asynchronous call, the main loop running meanwhile: the item answers
  // from this very process.
  std::optional<GVariant*> call(const std::string& service, const std::string& path, const char* interface,
                                const char* method, GVariant* parameters) {
    struct Result {
      bool done = false;
      GVariant* reply = nullptr;
    } result;
    g_dbus_connection_call(
        peer_.get(), service.c_str(), path.c_str(), interface, method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr,
        [](GObject* source, GAsyncResult* async, gpointer data) {
          auto* r = static_cast<Result*>(data);
          g_autoptr(GError) error = nullptr;
          r->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), async, &error);
          if (error != nullptr) ADD_FAILURE() << error->message;
          r->done = true;
        },
        &result);
    spinUntil([&] { return result.done; }, std::chrono::seconds(10));
    if (result.reply == nullptr) return std::nullopt;
    return result.reply;
  }

  static void methodCall(GDBusConnection*, const char* sender, const char*, const char*, const char* method,
                         GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakePanel*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const char* item = nullptr;
      g_variant_get(parameters, "(&s)", &item);
      // The item names its object path (its service is the sender) or its
      // service (on the standard path).
      if (item[0] == '/') {
        self->service_ = sender;
        self->path_ = item;
      } else {
        self->service_ = item;
        self->path_ = "/StatusNotifierItem";
      }
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* getProperty(GDBusConnection*, const char*, const char*, const char*, const char* property,
                               GError**, gpointer) {
    if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
  }

  test::PeerConnection peer_;
  GDBusNodeInfo* node_ = nullptr;
  guint id_ = 0;
  std::string service_;
  std::string path_;
  std::string menuPath_;
  std::vector<gint32> ids_;
};

// The application: a real toplevel window.
class WindowHost : public TrayHost {
 public:
  WindowHost() {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 200, 150);
    gtk_widget_show_all(window_);
  }
  ~WindowHost() override { gtk_widget_destroy(window_); }

  bool isMainWindowVisible() const override { return gtk_widget_get_visible(window_); }
  void showMainWindow() override {
    ++changes;
    gtk_window_present(GTK_WINDOW(window_));
  }
  void hideMainWindow() override {
    ++changes;
    gtk_widget_hide(window_);
  }
  void quit() override { ++quits; }

  int quits = 0;
  int changes = 0;  // shows and hides

 private:
  GtkWidget* window_ = nullptr;
};

struct StatusFixture {
  StatusFixture() { settings.setLoginItem(loginItem); }

  std::unique_ptr<WindowsStatusArea> makeArea(bool withIcon, std::vector<HotkeyBackend> hotkeys) {
    return std::make_unique<WindowsStatusArea>(WindowsStatusArea::Parts{
        .host = host,
        .startWithLogin = [this] { return settings.startWithLogin(); },
        .setStartWithLogin = [this](bool on) { settings.setStartWithLogin(on); },
        .openUrl = [this](const std::string& url) { opened.push_back(url); },
        .makeIcon = withIcon ? std::function<std::unique_ptr<StatusIcon>(StatusIconOptions)>(
                                   [](StatusIconOptions o) { return makeAppIndicatorIcon(std::move(o)); })
                             : nullptr,
        .hotkeyBackends = std::move(hotkeys),
        .tooltip = "New Veltrix",
        .icon = std::nullopt,
        .texts = Localization([this] { return language; }),
    });
  }

  test::ScopedTempDir dir;
  std::optional<std::string> language = "en";
  std::shared_ptr<XdgAutostartLoginItem> loginItem =
      std::make_shared<XdgAutostartLoginItem>(dir.path() / "autostart", "/opt/new-veltrix/bin/new-veltrix");
  UserSettings settings;
  std::shared_ptr<WindowHost> host = std::make_shared<WindowHost>();
  std::vector<std::string> opened;
};

TEST(StatusAreaTest, PanelMenuInThreeLanguagesAndTheLoginSwitch) {
  FakePanel panel;
  StatusFixture f;
  auto area = f.makeArea(/*withIcon=*/true, /*hotkeys=*/{});
  ASSERT_TRUE(panel.waitForItem());

  struct Case {
    const char* language;
    Strings expected;
  };
  const Case kCases[] = {
      {"en", {"Start at login", "Open New Veltrix", "Hide", "-", "Get support", "-", "Quit New Veltrix"}},
      {"de", {"Bei Anmeldung starten", "New Veltrix \u00F6ffnen", "Verstecken", "-", "Hilfe erhalten", "-",
              "New Veltrix beenden"}},
      {"fr", {"Ouvrir \u00E0 l\u2019ouverture de session", "Ouvrir New Veltrix", "Cacher", "-",
              "Obtenez de l\u2019aide", "-", "Quitter New Veltrix"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.language);
    f.language = c.language;
    EXPECT_EQ(panel.openMenu(), c.expected);
  }

  f.language = "en";
  const auto entry = f.loginItem->entryPath();
  ASSERT_EQ(panel.openMenu().front(), "Start at login");
  panel.click(0);
  ASSERT_TRUE(spinUntil([&] { return std::filesystem::exists(entry); }));
  EXPECT_EQ(panel.openMenu().front(), "[x] Start at login");
  panel.click(0);
  ASSERT_TRUE(spinUntil([&] { return !std::filesystem::exists(entry); }));
  EXPECT_EQ(panel.openMenu().front(), "Start at login");

  // "Hide" hides the window; the menu then offers no "Hide".
  auto shown = panel.openMenu();
  panel.click(std::find(shown.begin(), shown.end(), "Hide") - shown.begin());
  ASSERT_TRUE(spinUntil([&] { return !f.host->isMainWindowVisible(); }));
  EXPECT_EQ(panel.openMenu(), (Strings{"Start at login", "Open New Veltrix", "-", "Get support", "-", "Quit New Veltrix"}));
  // The secondary click toggles the window.
  panel.secondaryActivate();
  EXPECT_TRUE(spinUntil([&] { return f.host->isMainWindowVisible(); }));
  panel.secondaryActivate();
  EXPECT_TRUE(spinUntil([&] { return !f.host->isMainWindowVisible(); }));

  shown = panel.openMenu();
  panel.click(shown.size() - 1);
  EXPECT_TRUE(spinUntil([&] { return f.host->quits == 1; }));
  panel.click(shown.size() - 3);
  EXPECT_TRUE(spinUntil([&] { return f.opened.size() == 1; }));
  EXPECT_EQ(f.opened.front(), WindowsStatusArea::kSupportUrl);
}

// A real system tray on the test display: trayer, an XEmbed tray manager.
class Trayer {
 public:
  static bool installed() {
    g_autofree char* path = g_find_program_in_path("trayer");
    return path != nullptr;
  }

  Trayer() {
    const char* argv[] = {"trayer", "--edge", "top", "--align", "right", "--width", "10", nullptr};
    g_autoptr(GError) error = nullptr;
    process_ = g_subprocess_newv(argv, static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_SILENCE |
                                                                      G_SUBPROCESS_FLAGS_STDERR_SILENCE),
                                 &error);
    if (error != nullptr) ADD_FAILURE() << "trayer: " << error->message;
  }
  ~Trayer() {
    if (process_ == nullptr) return;
    g_subprocess_force_exit(process_);
    g_subprocess_wait(process_, nullptr, nullptr);
    g_object_unref(process_);
  }

 private:
  GSubprocess* process_ = nullptr;
};

// A system tray owns the display's tray selection.
bool traySelectionOwned() {
  Display* x = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  return XGetSelectionOwner(x, XInternAtom(x, "_NET_SYSTEM_TRAY_S0", False)) != None;
}

// The indicator's fallback tray icon in this process, once a tray has
// embedded it and shows it.
bool trayIconEmbedded() {
  g_autoptr(GList) toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l != nullptr; l = l->next) {
    auto* window = static_cast<GtkWidget*>(l->data);
    if (GTK_IS_PLUG(window) && g_strcmp0(G_OBJECT_TYPE_NAME(window), "GtkTrayIcon") == 0 &&
        gtk_plug_get_embedded(GTK_PLUG(window)) && gtk_widget_get_mapped(window)) {
      return true;
    }
  }
  return false;
}

// With nothing to show it at start-up (no panel, no tray), the item still
// comes once a panel's watcher or a system tray appears; a tray that runs
// from the start shows it too. (A panel there from the start: above.)
TEST(StatusAreaTest, ItemComesWhenAPanelOrATrayAppearsAfterStartUp) {
  struct Case {
    const char* label;
    bool tray;
    bool hostFirst;
  };
  static constexpr Case kCases[] = {
      {"a panel's StatusNotifier watcher, later", false, false},
      {"an XEmbed system tray (trayer), later", true, false},
      {"an XEmbed system tray (trayer), from the start", true, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    StatusFixture f;
    if (!c.tray) {
      auto area = f.makeArea(/*withIcon=*/true, /*hotkeys=*/{});
      FakePanel panel;
      ASSERT_TRUE(panel.waitForItem());
      EXPECT_EQ(panel.openMenu(),
                (Strings{"Start at login", "Open New Veltrix", "Hide", "-", "Get support", "-", "Quit New Veltrix"}));
      panel.secondaryActivate();
      EXPECT_TRUE(spinUntil([&] { return !f.host->isMainWindowVisible(); }));
      continue;
    }
    if (!Trayer::installed()) {
      // The panel's case has run; the tray's need the real tray.
      GTEST_SKIP() << "trayer is not installed (scripts/install-deps.sh installs it)";
    }
    std::unique_ptr<WindowsStatusArea> area;
    if (!c.hostFirst) area = f.makeArea(/*withIcon=*/true, /*hotkeys=*/{});
    std::optional<Trayer> tray;
    tray.emplace();
    if (c.hostFirst) {
      ASSERT_TRUE(spinUntil([] { return traySelectionOwned(); }, std::chrono::seconds(30)));
      area = f.makeArea(/*withIcon=*/true, /*hotkeys=*/{});
    }
    EXPECT_TRUE(spinUntil([] { return trayIconEmbedded(); }, std::chrono::seconds(30)));
    area.reset();
    EXPECT_TRUE(spinUntil([] { return !trayIconEmbedded(); }));
  }
}

bool xdotool(const std::vector<std::string>& keys) {
  std::vector<std::string> args{"xdotool", "key"};
  args.insert(args.end(), keys.begin(), keys.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  gint status = -1;
  g_autoptr(GError) error = nullptr;
  return g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr, &status,
                      &error) &&
         g_spawn_check_wait_status(status, nullptr);
}

// One test for everything that grabs the key, so that no two grabs of this
// suite meet on the shared display.
TEST(StatusAreaTest, HotKeyTogglesTheWindowAndARefusedGrabIsLogged) {
  StatusFixture f;
  {
    auto area = f.makeArea(/*withIcon=*/false, {x11HotkeyBackend(false)});
    ASSERT_TRUE(area->hasHotkey());
    ASSERT_TRUE(xdotool({"super+ctrl+h"}));
    EXPECT_TRUE(spinUntil([&] { return !f.host->isMainWindowVisible(); }));
    ASSERT_TRUE(xdotool({"super+ctrl+h"}));
    EXPECT_TRUE(spinUntil([&] { return f.host->isMainWindowVisible(); }));
    // With Caps Lock on, the same keys still toggle.
    ASSERT_TRUE(xdotool({"Caps_Lock", "super+ctrl+h", "Caps_Lock"}));
    EXPECT_TRUE(spinUntil([&] { return !f.host->isMainWindowVisible(); }));
    // Other modifiers are another combination.
    ASSERT_TRUE(xdotool({"super+ctrl+shift+h", "ctrl+h"}));
    ASSERT_TRUE(xdotool({"super+ctrl+h"}));
    EXPECT_TRUE(spinUntil([&] { return f.host->isMainWindowVisible(); }));
  }

  // Another client holds the combination.
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  const unsigned super = Mod4Mask;
  XGrabKey(other, XKeysymToKeycode(other, XK_h), super | ControlMask, DefaultRootWindow(other), False, GrabModeAsync,
           GrabModeAsync);
  XSync(other, False);
  test::LogCapture log;
  auto area = f.makeArea(/*withIcon=*/false, {x11HotkeyBackend(false)});
  EXPECT_FALSE(area->hasHotkey());
  EXPECT_TRUE(area->hotkeyOff());
  EXPECT_TRUE(log.contains(LogLevel::warning, "Failed to register Cmd+Ctrl+H global hotkey"));
  EXPECT_TRUE(log.contains(LogLevel::warning, "Global hot key: off (the X server refused the grab of Super+Ctrl+H "
                                              "(another client holds it))"));
  XCloseDisplay(other);
}


HotkeyBackend portalBackend() {
  return portalHotkeyBackend(test::syncedSessionBus(), {.appId = "new-veltrix",
                                                        .id = "toggle-window",
                                                        .description = "Show or hide New Veltrix",
                                                        .preferredTrigger = "CTRL+LOGO+h"});
}

TEST(StatusAreaTest, PortalHotKeyTogglesTheWindowAndEndsItsSessionWithTheArea) {
  test::FakeShortcutsPortal portal;
  StatusFixture f;
  test::LogCapture log;
  auto area = f.makeArea(/*withIcon=*/false, {portalBackend(), x11HotkeyBackend(true)});
  ASSERT_TRUE(spinUntil([&] { return area->hasHotkey(); }));
  EXPECT_EQ(portal.lineStarting("bound "), "bound toggle-window CTRL+LOGO+h Show or hide New Veltrix");
  EXPECT_EQ(portal.lineStarting("registered "), "registered new-veltrix");
  EXPECT_TRUE(log.contains(LogLevel::info,
                           "Global hot key: bound through the desktop's GlobalShortcuts portal (Press CTRL+LOGO+h)"));
  const std::string session = portal.lineStarting("session ").substr(8);
  ASSERT_FALSE(session.empty());

  ASSERT_TRUE(portal.run("activate toggle-window"));
  EXPECT_TRUE(spinUntil([&] { return !f.host->isMainWindowVisible(); }));
  ASSERT_TRUE(portal.run("activate toggle-window"));
  EXPECT_TRUE(spinUntil([&] { return f.host->isMainWindowVisible(); }));

  area.reset();
  EXPECT_TRUE(portal.waitFor("closed " + session));
}

// A press is the portal's Activated signal for our session and shortcut;
// the same signal for another session or shortcut, or sent by a peer that
// does not own the portal's name (to everyone or to us alone), is not.
TEST(StatusAreaTest, PortalPressesComeOnlyFromThePortalForOurSessionAndShortcut) {
  test::FakeShortcutsPortal portal;
  int presses = 0;
  std::optional<std::optional<std::string>> settled;
  auto hotkey = portalBackend()([&](const Activation&) { ++presses; },
                                [&](const std::optional<std::string>& why) { settled = why; });
  ASSERT_TRUE(hotkey);
  ASSERT_TRUE(spinUntil([&] { return settled.has_value(); }));
  ASSERT_EQ(*settled, std::nullopt);
  const std::string session = portal.lineStarting("session ").substr(8);

  test::PeerConnection intruder("org.example.Intruder");
  const std::string us = g_dbus_connection_get_unique_name(test::syncedSessionBus());
  auto intrude = [&](const char* destination) {
    g_dbus_connection_emit_signal(intruder.get(), destination, "/org/freedesktop/portal/desktop",
                                  "org.freedesktop.portal.GlobalShortcuts", "Activated",
                                  g_variant_new("(osta{sv})", session.c_str(), "toggle-window", guint64{1}, nullptr),
                                  nullptr);
    // A round trip through the bus: the signal is routed before the
    // portal's next one.
    intruder.ownerOf("org.freedesktop.DBus");
  };
  const std::string otherSession = "/org/freedesktop/portal/desktop/session/1_999/other";
  struct Case {
    const char* label;
    std::function<void()> send;
  };
  const Case kCases[] = {
      {"another shortcut id", [&] { portal.run("activate open-everything"); }},
      {"another session", [&] { portal.run("activate-session " + otherSession + " toggle-window"); }},
      {"an intruder, to everyone", [&] { intrude(nullptr); }},
      {"an intruder, to us", [&] { intrude(us.c_str()); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    const int before = presses;
    c.send();
    // The portal's own press comes after; once everything the portal sent
    // has been handled, the case's signal has been too.
    ASSERT_TRUE(portal.run("activate toggle-window"));
    ASSERT_TRUE(spinUntil([&] { return presses > before; }));
    portal.drain(test::syncedSessionBus());
    EXPECT_EQ(presses, before + 1);
  }
}

// Each step of the registration ends with the portal's Response on our
// request's path, and the session with its Closed. A peer that does not own
// the portal's name sends the same signals on the same paths, to everyone
// and to us alone, ahead of the portal: an answer that hands us a session of
// its own, a cancel, a refusal, the session's end. None finishes a step or
// ends the session; the portal's own answers still do, and the key works.
TEST(StatusAreaTest, PortalAnswersAndSessionEndComeOnlyFromThePortal) {
  test::FakeShortcutsPortal portal({"--hold-responses"});
  int presses = 0;
  std::optional<std::optional<std::string>> settled;
  auto hotkey = portalBackend()([&](const Activation&) { ++presses; },
                                [&](const std::optional<std::string>& why) { settled = why; });
  ASSERT_TRUE(hotkey);

  test::PeerConnection intruder("org.example.Intruder");
  const std::string us = g_dbus_connection_get_unique_name(test::syncedSessionBus());
  const std::string forgedSession = "/org/freedesktop/portal/desktop/session/1_999/forged";
  auto forge = [&](const std::string& path, const char* interface, const char* member, GVariant* parameters) {
    g_variant_ref_sink(parameters);
    for (const char* destination : {static_cast<const char*>(nullptr), us.c_str()}) {
      g_dbus_connection_emit_signal(intruder.get(), destination, path.c_str(), interface, member, parameters, nullptr);
    }
    g_variant_unref(parameters);
    // Routed before the round trip's answer; handled once the portal's
    // answer to ours has been.
    intruder.ownerOf("org.freedesktop.DBus");
    portal.drain(test::syncedSessionBus());
  };
  auto forgedAnswers = [&](const std::string& requestPath) {
    struct Answer {
      const char* label;
      guint32 code;
      bool withSession;
    };
    static constexpr Answer kAnswers[] = {
        {"success with a session of its own", 0, true},
        {"cancelled by the user", 1, false},
        {"refused", 2, false},
    };
    for (const auto& a : kAnswers) {
      SCOPED_TRACE(a.label);
      GVariantBuilder results;
      g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
      if (a.withSession) {
        g_variant_builder_add(&results, "{sv}", "session_handle", g_variant_new_string(forgedSession.c_str()));
        g_variant_builder_add(&results, "{sv}", "shortcuts",
                              g_variant_new_array(G_VARIANT_TYPE("(sa{sv})"), nullptr, 0));
      }
      forge(requestPath, "org.freedesktop.portal.Request", "Response",
            g_variant_new("(ua{sv})", a.code, &results));
      EXPECT_FALSE(settled.has_value());
    }
  };

  // The session's creation, then the binding: each request forged first.
  const char* const kSteps[] = {"CreateSession", "BindShortcuts"};
  for (std::size_t i = 0; i < std::size(kSteps); ++i) {
    SCOPED_TRACE(kSteps[i]);
    ASSERT_TRUE(spinUntil([&] { return portal.linesStarting("request ").size() > i; }));
    forgedAnswers(portal.linesStarting("request ")[i].substr(8));
    EXPECT_EQ(portal.linesStarting("request ").size(), i + 1) << "a forged answer moved the registration on";
    ASSERT_TRUE(portal.run("respond"));
  }
  ASSERT_TRUE(spinUntil([&] { return settled.has_value(); }));
  ASSERT_EQ(*settled, std::nullopt);
  const std::string session = portal.lineStarting("session ").substr(8);
  ASSERT_FALSE(session.empty());

  forge(session, "org.freedesktop.portal.Session", "Closed", g_variant_new("(a{sv})", nullptr));
  EXPECT_EQ(*settled, std::nullopt) << "the intruder's Closed ended the session";
  ASSERT_TRUE(portal.run("activate toggle-window"));
  EXPECT_TRUE(spinUntil([&] { return presses == 1; }));
}

// Without a usable portal the grab serves, and a portal that ends the session
// later hands over to it too.
TEST(StatusAreaTest, WithoutThePortalTheGrabServes) {
  struct Case {
    const char* label;
    bool portalRuns;
    std::vector<std::string> portalFlags;
    bool closeLater;
    const char* why;
  };
  const Case kCases[] = {
      {"no portal", false, {}, false, "the desktop offers none"},
      {"a portal without GlobalShortcuts", true, {"--no-shortcuts"}, false, "the desktop offers none"},
      {"binding cancelled", true, {"--refuse-bind"}, false, "the user cancelled the request"},
      {"the session closed later", true, {}, true, "the desktop closed the session"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    std::optional<test::FakeShortcutsPortal> portal;
    if (c.portalRuns) portal.emplace(c.portalFlags);
    StatusFixture f;
    test::LogCapture log;
    auto area = f.makeArea(/*withIcon=*/false, {portalBackend(), x11HotkeyBackend(true)});
    if (c.closeLater) {
      ASSERT_TRUE(spinUntil([&] { return area->hasHotkey(); }));
      ASSERT_TRUE(portal->run("close"));
    }
    const std::string prefix = std::string("Global hot key: GlobalShortcuts portal: ") + c.why;
    ASSERT_TRUE(spinUntil([&] {
      for (const auto& line : log.messages()) {
        if (line.rfind(prefix, 0) == 0 && line.ends_with("; trying the next way")) return true;
      }
      return false;
    }));
    ASSERT_TRUE(spinUntil([&] { return area->hasHotkey(); }));
    EXPECT_TRUE(log.contains(LogLevel::info, "Global hot key: Super+Ctrl+H is grabbed through XWayland, which "
                                             "passes it on only while a window of this app has focus"));
    ASSERT_TRUE(xdotool({"super+ctrl+h"}));
    EXPECT_TRUE(spinUntil([&] { return !f.host->isMainWindowVisible(); }));
    EXPECT_FALSE(area->hotkeyOff());
  }
}

// Neither the portal nor the grab: said once in the log, and in the menu.
TEST(StatusAreaTest, WithNeitherTheHotKeyIsSaidOffInTheLogAndTheMenu) {
  FakePanel panel;
  test::FakeShortcutsPortal portal({"--refuse-bind"});
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  XGrabKey(other, XKeysymToKeycode(other, XK_h), Mod4Mask | ControlMask, DefaultRootWindow(other), False,
           GrabModeAsync, GrabModeAsync);
  XSync(other, False);

  StatusFixture f;
  test::LogCapture log;
  auto area = f.makeArea(/*withIcon=*/true, {portalBackend(), x11HotkeyBackend(true)});
  ASSERT_TRUE(panel.waitForItem());
  ASSERT_TRUE(spinUntil([&] { return area->hotkeyOff(); }));
  EXPECT_FALSE(area->hasHotkey());
  EXPECT_TRUE(log.contains(LogLevel::warning, "Failed to register Cmd+Ctrl+H global hotkey"));
  EXPECT_TRUE(log.contains(LogLevel::warning,
                           "Global hot key: off (GlobalShortcuts portal: the user cancelled the request; the X server "
                           "refused the grab of Super+Ctrl+H (another client holds it))"));
  int warnings = 0;
  for (const auto& [level, line] : log.lines()) warnings += level == LogLevel::warning ? 1 : 0;
  EXPECT_EQ(warnings, 2);

  struct Case {
    const char* language;
    Strings expected;
  };
  const Case kCases[] = {
      {"en", {"Start at login", "Open New Veltrix", "Hide", "(off) Hot key Super+Ctrl+H unavailable", "-",
              "Get support", "-", "Quit New Veltrix"}},
      {"de", {"Bei Anmeldung starten", "New Veltrix \u00F6ffnen", "Verstecken",
              "(off) Tastenk\u00FCrzel Super+Strg+H nicht verf\u00FCgbar", "-", "Hilfe erhalten", "-",
              "New Veltrix beenden"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.language);
    f.language = c.language;
    EXPECT_EQ(panel.openMenu(), c.expected);
  }
  XCloseDisplay(other);
}

}  // namespace
}  // namespace veltrix
