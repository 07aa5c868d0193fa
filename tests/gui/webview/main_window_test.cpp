/*
 * These tests run MainWindow with a real WebKit view and a real GTK main loop, against a local
 * fixture server. The first two build the window by hand; the rest share a fixture whose show()
 * builds the window and waits until the page's script is ready. Input goes in as synthetic GDK
 * events, and results are read from the saved settings file, the log file or values that scripts
 * return from the page. Work that finishes asynchronously is polled with spinUntil, while effects
 * expected within the call itself are checked straight after it.
 */
#include "windows/main_window.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "foundation/log.h"
#include "foundation/web_policy.h"
#include "gui_support.h"
#include "appcore/user_settings.h"
#include "support/test_support.h"
#include "webview/window_web_policy.h"

namespace veltrix {
namespace {

using test::spinUntil;

// Parsing runs with exceptions off, so malformed text gives a discarded value that is_object()
// rejects. Callers can therefore poll this while the placement is not there yet and treat nullopt
// as "try again".
std::optional<nlohmann::json> savedPlacement(const UserSettings& settings) {
  const auto text = test::readFile(settings.file());
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object() || !json.contains("placementV2")) return std::nullopt;
  return json["placementV2"];
}

TEST(MainWindowTest, RestoresAndSavesItsPlacement) {
  test::FixtureServer server;
  g_autoptr(WebKitWebsiteDataManager) data = webkit_website_data_manager_new_ephemeral();
  g_autoptr(WebKitWebContext) context = webkit_web_context_new_with_website_data_manager(data);

  test::ScopedTempDir dir;
  UserSettings settings = UserSettings::load(dir.path() / "settings.json");
  // Must be set before the window is built and set up, because the first wait below expects
  // exactly these four numbers on screen.
  settings.placement = {50, 60, 500, 600};
  WindowWebPolicy policy([](const std::string&) {}, std::nullopt);
  MainWindowConfig config;
  config.title = "Placement";
  config.appUrl = server.url("/index.html");
  config.webContext = context;
  config.policy = &policy;
  config.extensionsDir = VELTRIX_WEBEXT_DIR;
  int hides = 0;
  config.hide = [&] { ++hides; };
  MainWindow window(config, settings);
  window.setUp();

  ASSERT_TRUE(spinUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(window.window())); }));
  // The window manager applies position and size in its own time, so being mapped is not enough
  // and the geometry is polled as well.
  ASSERT_TRUE(spinUntil([&] {
    int x = 0, y = 0, w = 0, h = 0;
    gtk_window_get_position(window.window(), &x, &y);
    gtk_window_get_size(window.window(), &w, &h);
    return x == 50 && y == 60 && w == 500 && h == 600;
  }));

  // Moved and resized by the user: saved once things settle.
  gtk_window_move(window.window(), 210, 230);
  gtk_window_resize(window.window(), 450, 700);
  ASSERT_TRUE(spinUntil([&] {
    const auto p = savedPlacement(settings);
    // All four values are tested in one predicate, so a save made between the move and the resize,
    // such as 210, 230 with the old 500 by 600, just keeps the wait going. The JSON library
    // compares integers and doubles by value, so 210 equals 210.0.
    return p && (*p)["x"] == 210.0 && (*p)["y"] == 230.0 && (*p)["width"] == 450.0 && (*p)["height"] == 700.0;
  }));
  EXPECT_FALSE(settings.isMaximized);

  // Closing only hides, through the delegate.
  GdkEvent* event = gdk_event_new(GDK_DELETE);
  // gdk_event_free() drops a reference on the event's window, so the event needs one of its own;
  // without it the live window would lose a reference it still needs.
  event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window.window()))));
  // GTK destroys a toplevel whose delete event no handler claims. Dispatch is synchronous, so the
  // count can be checked without spinning.
  gtk_main_do_event(event);
  gdk_event_free(event);
  EXPECT_EQ(hides, 1);
}

// Start-up holds work back until the main page's first load has ended: it
// must end when the page arrives and when it fails (the error page shows),
// once, and never before.
TEST(MainWindowTest, FirstLoadEndsOnceWhetherThePageArrivesOrFails) {
  test::FixtureServer server;
  static const struct {
    const char* name;
    bool reachable;
  } kCases[] = {{"page arrives", true}, {"nothing listens", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    g_autoptr(WebKitWebsiteDataManager) data = webkit_website_data_manager_new_ephemeral();
    g_autoptr(WebKitWebContext) context = webkit_web_context_new_with_website_data_manager(data);
    UserSettings settings;
    WindowWebPolicy policy([](const std::string&) {}, std::nullopt);
    MainWindowConfig config;
    config.title = "First load";
    config.appUrl = c.reachable ? server.url("/index.html") : "http://127.0.0.1:1/";
    config.webContext = context;
    config.policy = &policy;
    config.extensionsDir = VELTRIX_WEBEXT_DIR;
    config.hide = [] {};
    MainWindow window(config, settings);
    window.setUp();
    int ended = 0;
    window.whenFirstLoadEnds([&] { ++ended; });
    // The main loop has not been run by the test since setUp(), so a count above zero here would
    // mean the callback fired at registration, before the load ended.
    EXPECT_EQ(ended, 0);
    ASSERT_TRUE(spinUntil([&] { return ended == 1; }));
    // Later callers learn at once that it has ended.
    window.whenFirstLoadEnds([&] { ++ended; });
    // No spinning comes before this check: the second callback has to run inside
    // whenFirstLoadEnds() itself. The count goes 0, 1 at the end of the load, then 2; a repeated
    // first callback would push it past 2.
    EXPECT_EQ(ended, 2);
  }
}

// The main window over the fixture application, with the settings given,
// a log in a folder of its own at verbose level and a policy for the
// fixture's origin.
class ShownMainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Log().setLogPath(logDir_.path());
    Log().setLevel(LogLevel::verbose);
  }
  void TearDown() override {
    // The window goes before the context it was built on, and while the log still points at the
    // temporary folder, so anything logged during its destruction stays out of the default log.
    window_.reset();
    g_clear_object(&context_);
    Log().flush();
    Log().setLevel(LogLevel::info);
    Log().setLogPath(std::nullopt);
  }

  // `persistent`: a profile on disk, as the app's (WebKit denies every
  // notification in an ephemeral session).
  void show(bool persistent = false) {
    g_autoptr(WebKitWebsiteDataManager) data =
        persistent ? webkit_website_data_manager_new("base-data-directory", profile_.path().c_str(),
                                                     "base-cache-directory", profile_.path().c_str(), nullptr)
                   : webkit_website_data_manager_new_ephemeral();
    context_ = webkit_web_context_new_with_website_data_manager(data);
    MainWindowConfig config;
    config.title = "Shown";
    config.appUrl = server_.url("/index.html");
    config.webContext = context_;
    config.policy = &policy_;
    config.extensionsDir = VELTRIX_WEBEXT_DIR;
    config.hide = [] {};
    // The window receives settings_ here, so a test that needs a particular setting changes it
    // before calling show().
    window_ = std::make_unique<MainWindow>(config, settings_);
    window_->setUp();
    ASSERT_TRUE(spinUntil([&] {
      return window_->webView()->showsApp() &&
             page("document.readyState === 'complete' && !!window.fixture") == nlohmann::json(true);
    }));
  }

  std::optional<nlohmann::json> page(const std::string& script) {
    return test::evalJs(window_->webView()->webView(), script);
  }
  std::string logText() {
    // Flushing first makes lines that are still buffered visible to the read.
    Log().flush();
    return test::readFile(logDir_.path() / std::string(Logger::kFileName));
  }
  void press(guint keyval, GdkModifierType modifiers) {
    GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window_->window()))));
    event->key.keyval = keyval;
    event->key.state = modifiers;
    event->key.time = GDK_CURRENT_TIME;
    // A new GDK event carries no device, and GTK expects one on key events when it dispatches
    // them, so the seat's keyboard is attached.
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
    gtk_main_do_event(event);
    gdk_event_free(event);
  }

  test::FixtureServer server_;
  test::ScopedTempDir logDir_;
  test::ScopedTempDir profile_;
  // Members are initialised in declaration order, so server_ has to stay above this one, whose
  // initialiser asks it for its URL.
  WindowWebPolicy policy_{[](const std::string&) {}, WebPolicy::appOrigin(server_.url("/"))};
  UserSettings settings_;
  WebKitWebContext* context_ = nullptr;
  std::unique_ptr<MainWindow> window_;
};

// The main window's very first document asks for notifications before its
// first notice, as web applications do, and hears "granted".
TEST_F(ShownMainWindowTest, TheFirstPageThatAsksForNotificationsIsGranted) {
  show(/*persistent=*/true);
  // The trailing 1 gives the script a plain result instead of a promise. The answer arrives later
  // in window.asked, which stays undefined until then.
  page("Notification.requestPermission().then(a => window.asked = a); 1");
  ASSERT_TRUE(spinUntil([&] { return page("window.asked !== undefined") == nlohmann::json(true); }));
  EXPECT_EQ(page("window.asked"), nlohmann::json("granted"));
  EXPECT_EQ(page("Notification.permission"), nlohmann::json("granted"));
}

TEST_F(ShownMainWindowTest, F6AsksThePageToCycleItsPanes) {
  show();
  press(GDK_KEY_F6, static_cast<GdkModifierType>(0));
  press(GDK_KEY_F6, GDK_SHIFT_MASK);
  press(GDK_KEY_F6, GDK_CONTROL_MASK);  // passes through
  page("true");  // scripts run in order: every message has arrived
  // The page's record holds each message as a string, so key order and spacing must match too. Two
  // entries for three key presses show that Control+F6 sent nothing.
  EXPECT_EQ(page("fixture.state.messages"),
            (nlohmann::json{R"({"type":"cyclePaneFocus","reverse":false})",
                            R"({"type":"cyclePaneFocus","reverse":true})"}));
}

TEST_F(ShownMainWindowTest, FocusOutsideThePageMovesIntoItWhenTheWindowBecomesActive) {
  show();
  const std::string line = "Window became key with focus outside the page: moving it in";
  auto activate = [&] {
    GdkEvent* event = gdk_event_new(GDK_FOCUS_CHANGE);
    event->focus_change.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window_->window()))));
    event->focus_change.in = TRUE;
    gtk_widget_send_focus_change(GTK_WIDGET(window_->window()), event);
    gdk_event_free(event);
  };
  // Clearing the focus widget puts focus outside the page, the state that activation has to
  // correct.
  gtk_window_set_focus(window_->window(), nullptr);
  activate();
  EXPECT_EQ(gtk_window_get_focus(window_->window()), window_->webView()->widget());
  EXPECT_EQ(test::occurrences(logText(), line), 1u);
  // The count staying at 1 shows that the focus move is skipped, not merely repeated without
  // effect.
  activate();  // already inside: nothing to do
  EXPECT_EQ(test::occurrences(logText(), line), 1u);
}

TEST_F(ShownMainWindowTest, LogLinesEchoIntoThePageConsoleIntact) {
  settings_.logToWebView = true;
  show();
  // Each console method is wrapped to record its own name and first argument, then calls the
  // original. The wrapper must be in place before the log calls below, or their echoes would be
  // missed.
  page("window.__echo = [];"
       "['log', 'warn', 'error'].forEach(function (m) {"
       "  var original = console[m];"
       "  console[m] = function (t) { window.__echo.push(m + ' ' + t); return original.apply(console, arguments); };"
       "}); true");
  // Holds the characters that would end a JavaScript string or a script element if the line were
  // pasted into a script unescaped. The exact comparison below shows that it arrives as plain
  // data.
  const std::string tricky = "quote \" backslash \\ line\nbreak </script> ');alert(1);//";
  Log().verbose("v " + tricky);
  Log().info("i");
  Log().warning("w");
  Log().error("e");
  // Lines the test did not log (a warning about the fixture's foreign
  // frame) may come in between.
  const std::string ours = "window.__echo.filter(function (l) { return l.indexOf('Web message dropped') < 0; })";
  ASSERT_TRUE(spinUntil([&] { return page(ours + ".length") == nlohmann::json(4); }))
      << page("JSON.stringify(window.__echo)").value_or(nullptr).dump();
  // Verbose and info lines both come out through console.log, warnings through console.warn and
  // errors through console.error, in the order they were logged.
  EXPECT_EQ(page(ours), (nlohmann::json{"log DESKTOP: v " + tricky, "log DESKTOP: i", "warn DESKTOP: w",
                                                   "error DESKTOP: e"}));
}

}  // namespace
}  // namespace veltrix
