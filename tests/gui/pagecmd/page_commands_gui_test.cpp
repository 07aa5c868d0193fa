// The main page's commands on a real window: the fixture web application in
// the main window's web view, the commands posted by the page's own bridge,
// their effects checked on the window (under openbox), in the settings file
// and on disk.
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <thread>

#include "foundation/globals.h"
#include "foundation/log.h"
#include "foundation/main_thread.h"
#include "gui/pagecmd/gui_environment.h"
#include "pagecmd/cookie_jar_gtk.h"
#include "windows/main_page_bridge_gtk.h"
#include "pagecmd/page_app.h"
#include "documents/save_grants.h"
#include "pagecmd/save_panel_gtk.h"
#include "appcore/user_settings.h"
#include "webview/main_web_view.h"
#include "windows/main_window.h"
#include "webview/web_context.h"
#include "webview/window_web_policy.h"

// Last: its X11 macros would clash with the names above.
#include <gdk/gdkx.h>

namespace veltrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::pumpUntil;

test::GuiEnvironment* environment = nullptr;

// The application around the main window, as far as these commands reach it.
class WindowPageApp : public test::NoApp {
 public:
  explicit WindowPageApp(MainWindow& window) : window_(window) {}
  void showMainWindow() override { window_.showMainWindow(); }
  void hideMainWindow() override { window_.hideMainWindow(); }
  void startWebServer(std::optional<std::string>, std::int64_t port, std::function<void(std::int64_t)> done) override {
    done(port == 0 ? 20101 : port);
  }
  void deliverToMainPage(const std::string& payload) override { window_.deliverWebMessage(payload); }

 private:
  MainWindow& window_;
};

using test::PageAnswer;

class PageCommandsGuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = webkit_web_context_new_ephemeral();

    auto config = test::fixtureWindowConfig(*environment, "Page commands", context_);
    config.policy = &policy_;
    config.webView.appVersion = "9.9.9";
    config.hide = [this] { window_->hideMainWindow(); };
    window_ = std::make_unique<MainWindow>(config, settings_);
    window_->setUp();
    app_ = std::make_shared<WindowPageApp>(*window_);

    auto services = test::fixturePageServices(*window_, context_, settings_);
    services.app = app_;
    services.page.ledger = &ledger_;
    services.page.settings.save = [this] { settings_.save(); };
    services.page.downloadsFolder = userDownloadsFolder;
    bridge_ = std::make_unique<MainPageBridge>(
        MainPageBridge::Window{window_->window(), [this](double height) { window_->setTitleBarHeight(height); },
                               [this](bool above) { window_->keepAboveChanged(above); }},
        window_->webView(), services);

    ASSERT_TRUE(pumpUntil([this] { return pageReady(); }, 30s)) << "the fixture page did not load";
    ASSERT_TRUE(pumpUntil([this] { return mapped(); }, 10s));
  }

  void TearDown() override {
    bridge_.reset();
    window_.reset();
    app_.reset();
    g_object_unref(context_);
  }

  WebKitWebView* view() const { return window_->webView()->webView(); }
  GtkWindow* window() const { return window_->window(); }

  GdkWindowState state() const {
    GdkWindow* gdkWindow = gtk_widget_get_window(GTK_WIDGET(window()));
    return gdkWindow != nullptr ? gdk_window_get_state(gdkWindow) : static_cast<GdkWindowState>(0);
  }
  bool has(GdkWindowState flag) const { return (state() & flag) != 0; }
  bool mapped() const { return gtk_widget_get_mapped(GTK_WIDGET(window())); }
  // Whether the window manager keeps the window above others.
  bool windowManagerKeepsAbove() const {
    GdkWindow* gdkWindow = gtk_widget_get_window(GTK_WIDGET(window()));
    GdkAtom type = GDK_NONE;
    int format = 0, length = 0;
    guchar* data = nullptr;
    bool above = false;
    if (gdkWindow != nullptr &&
        gdk_property_get(gdkWindow, gdk_atom_intern_static_string("_NET_WM_STATE"),
                         gdk_atom_intern_static_string("ATOM"), 0, 1024, FALSE, &type, &format, &length, &data)) {
      for (int i = 0; i < length / static_cast<int>(sizeof(GdkAtom)); ++i) {
        above = above || reinterpret_cast<GdkAtom*>(data)[i] == gdk_atom_intern_static_string("_NET_WM_STATE_ABOVE");
      }
      g_free(data);
    }
    return above;
  }
  std::pair<int, int> position() const {
    int x = 0, y = 0;
    gtk_window_get_position(window(), &x, &y);
    return {x, y};
  }
  std::pair<int, int> size() const {
    int width = 0, height = 0;
    gtk_window_get_size(window(), &width, &height);
    return {width, height};
  }

  // The settings as they are in the file.
  json savedSettings() const {
    const fs::path& file = settings_.file();
    if (!fs::exists(file)) return json::object();
    return json::parse(test::readFile(file), nullptr, false);
  }

  // Runs `body` as an async function in the page; the answer comes later.
  std::shared_ptr<PageAnswer> start(const std::string& body) { return test::startPageScript(view(), body); }

  // Runs `body` in the page and waits for its answer.
  json page(const std::string& body) {
    auto answer = start(body);
    EXPECT_TRUE(pumpUntil([&] { return answer->done; }, 15s)) << body;
    EXPECT_EQ(answer->error, "") << body;
    return answer->value;
  }

  bool pageReady() {
    auto answer = start("return document.readyState === 'complete' && typeof window.fixture === 'object';");
    pumpUntil([&] { return answer->done; }, 5s);
    return answer->value == true;
  }

  // The height of the title area the page's window buttons sit in (their
  // host element's, in the page's own document); 0 without them. They are
  // made with the page's first frame.
  int buttonsHeight() {
    return page("const host = document.querySelector('[data-window-buttons]');"
                "return host ? parseInt(host.style.height, 10) : 0;")
        .get<int>();
  }

  // A real click of the pointer at `x`, `y` of the web view, once the page
  // has the size the window gave it, in the window's coordinates at the time
  // of the click (the window manager may still be moving it).
  void clickInPage(int x, int y) {
    GtkAllocation at;
    ASSERT_TRUE(pumpUntil([&] {
      gtk_widget_get_allocation(GTK_WIDGET(view()), &at);
      return page("return [innerWidth, innerHeight];") == json({at.width, at.height});
    }));
    const auto xid = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(window())));
    xdotool("mousemove --window " + std::to_string(xid) + " " + std::to_string(at.x + x) + " " +
            std::to_string(at.y + y) + " click 1");
  }

  static void xdotool(const std::string& args) {
    const std::string command = "xdotool " + args;
    GPid pid = 0;
    gchar** argv = nullptr;
    g_shell_parse_argv(command.c_str(), nullptr, &argv, nullptr);
    bool exited = false;
    g_spawn_async(nullptr, argv, nullptr, static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                  nullptr, nullptr, &pid, nullptr);
    g_strfreev(argv);
    g_child_watch_add(pid, [](GPid child, gint, gpointer data) {
      g_spawn_close_pid(child);
      *static_cast<bool*>(data) = true;
    }, &exited);
    EXPECT_TRUE(pumpUntil([&] { return exited; }));
  }

  static GtkFileChooser* openSaveDialog() { return static_cast<GtkFileChooser*>(test::visibleFileChooser()); }

  static std::string currentFolder(GtkFileChooser* dialog) {
    g_autofree char* folder = gtk_file_chooser_get_current_folder(dialog);
    return folder != nullptr ? folder : "";
  }

  // What the window policy handed to the desktop's browser.
  std::vector<std::string> opened;
  WindowWebPolicy policy_{[this](const std::string& url) { opened.push_back(url); }, environment->appOrigin()};
  UserSettings settings_ = environment->freshSettings();
  WebKitWebContext* context_ = nullptr;
  SaveGrants ledger_{[](std::function<void()> work) { postToMain(std::move(work)); }};
  std::unique_ptr<MainWindow> window_;
  std::shared_ptr<WindowPageApp> app_;
  std::unique_ptr<MainPageBridge> bridge_;
};

TEST_F(PageCommandsGuiTest, MaximiseAndRestore) {
  EXPECT_EQ(page("return await window.nativewindow.isMaximized();"), false);
  page("window.nativewindow.maximize();");
  ASSERT_TRUE(pumpUntil([&] { return has(GDK_WINDOW_STATE_MAXIMIZED); }));
  EXPECT_EQ(page("return await window.nativewindow.isMaximized();"), true);
  EXPECT_TRUE(pumpUntil([&] { return savedSettings().value("isMaximized", false); }));

  page("window.nativewindow.restore();");
  ASSERT_TRUE(pumpUntil([&] { return !has(GDK_WINDOW_STATE_MAXIMIZED); }));
  EXPECT_EQ(page("return await window.nativewindow.isMaximized();"), false);
  EXPECT_TRUE(pumpUntil([&] { return !savedSettings().value("isMaximized", true); }));
}

TEST_F(PageCommandsGuiTest, MoveAndResizeKeepTheTopLeftCorner) {
  page("window.nativewindow.moveTo(100, 120);");
  ASSERT_TRUE(pumpUntil([&] { return position() == std::pair{100, 120}; })) << position().first << "," << position().second;
  page("window.nativewindow.resizeTo(640, 520);");
  ASSERT_TRUE(pumpUntil([&] { return size() == std::pair{640, 520}; })) << size().first << "x" << size().second;
  EXPECT_EQ(position(), (std::pair{100, 120}));
  const json expected = {{"x", 100}, {"y", 120}, {"width", 640}, {"height", 520}};
  EXPECT_TRUE(pumpUntil([&] { return savedSettings().value("placementV2", json()) == expected; }))
      << savedSettings().dump();

  // Half an argument pair does nothing.
  page("window.__nativePostMessage('moveTo', {x: 300});");
  page("await window.nativewindow.isMaximized();");  // a round trip after it
  EXPECT_EQ(position(), (std::pair{100, 120}));
}

TEST_F(PageCommandsGuiTest, MinimiseAndShow) {
  page("window.nativewindow.minimize();");
  ASSERT_TRUE(pumpUntil([&] { return has(GDK_WINDOW_STATE_ICONIFIED); }));
  page("window.__nativePostMessage('show', {});");
  EXPECT_TRUE(pumpUntil([&] { return !has(GDK_WINDOW_STATE_ICONIFIED) && mapped(); }));
}

TEST_F(PageCommandsGuiTest, CloseAndHideOnlyHide) {
  for (const char* command : {"window.nativewindow.close();", "window.__nativePostMessage('hide', {});"}) {
    SCOPED_TRACE(command);
    page(command);
    ASSERT_TRUE(pumpUntil([&] { return !gtk_widget_get_visible(GTK_WIDGET(window())); }));
    page("window.__nativePostMessage('show', {});");  // the page lives on while hidden
    ASSERT_TRUE(pumpUntil([&] { return mapped(); }));
  }
}

TEST_F(PageCommandsGuiTest, AlwaysOnTopIsKeptAndSaved) {
  page("window.nativewindow.setAlwaysOnTop(true);");
  ASSERT_TRUE(pumpUntil([&] { return windowManagerKeepsAbove(); }));
  EXPECT_EQ(page("return await window.nativewindow.isAlwaysOnTop();"), true);
  EXPECT_EQ(savedSettings().value("alwaysOnTop", false), true);
  // Later saves of the placement keep it.
  page("window.nativewindow.moveTo(90, 80);");
  ASSERT_TRUE(pumpUntil([&] { return savedSettings().value("placementV2", json()).value("x", 0) == 90; }));
  EXPECT_EQ(savedSettings().value("alwaysOnTop", false), true);
  // So does hiding and showing the window.
  page("window.nativewindow.close();");
  ASSERT_TRUE(pumpUntil([&] { return !mapped(); }));
  page("window.__nativePostMessage('show', {});");
  ASSERT_TRUE(pumpUntil([&] { return mapped() && windowManagerKeepsAbove(); }));
  EXPECT_EQ(page("return await window.nativewindow.isAlwaysOnTop();"), true);

  page("window.nativewindow.setAlwaysOnTop(false);");
  ASSERT_TRUE(pumpUntil([&] { return !windowManagerKeepsAbove(); }));
  EXPECT_EQ(page("return await window.nativewindow.isAlwaysOnTop();"), false);
  EXPECT_EQ(savedSettings().value("alwaysOnTop", true), false);
}

TEST_F(PageCommandsGuiTest, FullScreenToggles) {
  page("window.__nativePostMessage('toggleFullscreen', {});");
  ASSERT_TRUE(pumpUntil([&] { return has(GDK_WINDOW_STATE_FULLSCREEN); }));
  page("window.__nativePostMessage('toggleFullscreen', {});");
  EXPECT_TRUE(pumpUntil([&] { return !has(GDK_WINDOW_STATE_FULLSCREEN); }));
}

// The window's own buttons (it has no other title bar) are drawn by the page,
// at the left end of its title area: a real click on each acts on the window.
TEST_F(PageCommandsGuiTest, TheTitleButtonsInThePageMinimiseMaximiseAndClose) {
  page("window.nativewindow.moveTo(200, 150);");
  ASSERT_TRUE(pumpUntil([&] { return position() == std::pair{200, 150}; }));
  // The page's title area sees none of their presses: no window drag starts.
  page("window.__moves = 0; const begin = window.nativewindow.beginMove;"
       "window.nativewindow.beginMove = function () { window.__moves++; begin(); };");
  // Centres of close, minimise and maximise in the standard title area.
  constexpr int kClose = 19, kMinimise = 47, kMaximise = 75, kMiddle = MainWindow::kStandardTitleBarHeight / 2;
  ASSERT_TRUE(pumpUntil([&] { return buttonsHeight() == MainWindow::kStandardTitleBarHeight; }));

  clickInPage(kMinimise, kMiddle);
  ASSERT_TRUE(pumpUntil([&] { return has(GDK_WINDOW_STATE_ICONIFIED); }));
  page("window.__nativePostMessage('show', {});");
  ASSERT_TRUE(pumpUntil([&] { return !has(GDK_WINDOW_STATE_ICONIFIED) && mapped(); }));

  // Maximise toggles.
  clickInPage(kMaximise, kMiddle);
  ASSERT_TRUE(pumpUntil([&] { return has(GDK_WINDOW_STATE_MAXIMIZED); }));
  clickInPage(kMaximise, kMiddle);
  ASSERT_TRUE(pumpUntil([&] { return !has(GDK_WINDOW_STATE_MAXIMIZED); }));

  clickInPage(kClose, kMiddle);
  ASSERT_TRUE(pumpUntil([&] { return !gtk_widget_get_visible(GTK_WIDGET(window())); }));
  EXPECT_EQ(page("return window.__moves;"), 0);

  // A taller title area keeps them centred in it.
  page("window.__nativePostMessage('show', {});");
  ASSERT_TRUE(pumpUntil([&] { return mapped(); }));
  page("window.nativewindow.setTitleBarHeight(52);");
  ASSERT_TRUE(pumpUntil([&] { return buttonsHeight() == 52; }));
  clickInPage(kMinimise, 26);
  EXPECT_TRUE(pumpUntil([&] { return has(GDK_WINDOW_STATE_ICONIFIED); }));
}

// While the first load hangs before any answer there is no page to draw them:
// toolkit buttons stand in after a second.
TEST_F(PageCommandsGuiTest, AHangingFirstLoadGetsStandInButtons) {
  const auto childrenOf = [](GtkWidget* container) {
    std::vector<GtkWidget*> found;
    GList* children = gtk_container_get_children(GTK_CONTAINER(container));
    for (GList* child = children; child != nullptr; child = child->next) found.push_back(GTK_WIDGET(child->data));
    g_list_free(children);
    return found;
  };
  const auto standIns = [&](GtkWindow* window) -> std::vector<GtkWidget*> {
    for (GtkWidget* child : childrenOf(gtk_bin_get_child(GTK_BIN(window)))) {
      if (GTK_IS_BOX(child)) return childrenOf(child);
    }
    return {};
  };
  // The fixture page's window has its document: none stand in.
  EXPECT_TRUE(standIns(window()).empty());

  auto config = test::fixtureWindowConfig(*environment, "Hanging page", context_);
  config.policy = &policy_;
  config.appUrl = environment->appOrigin() + "/slow";
  MainWindow hanging(config, settings_);
  hanging.setUp();
  EXPECT_TRUE(standIns(hanging.window()).empty());
  ASSERT_TRUE(pumpUntil([&] { return standIns(hanging.window()).size() == 3; }, 10s));
  EXPECT_TRUE(webkit_web_view_is_loading(hanging.webView()->webView()));
  EXPECT_TRUE(standIns(window()).empty());
  ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_mapped(standIns(hanging.window())[1]); }));
  gtk_button_clicked(GTK_BUTTON(standIns(hanging.window())[1]));  // minimise
  const auto iconified = [&] {
    GdkWindow* gdkWindow = gtk_widget_get_window(GTK_WIDGET(hanging.window()));
    return gdkWindow != nullptr && (gdk_window_get_state(gdkWindow) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  };
  EXPECT_TRUE(pumpUntil(iconified));
}

// Neither the page's own scripts nor a frame of another origin can press
// them: a frame cannot reach the top document, its window commands are
// dropped, and script clicks are not a user's.
TEST_F(PageCommandsGuiTest, OnlyARealClickPressesTheTitleButtons) {
  // The fixture page again, its frame (of another origin) showing the attack.
  page("setTimeout(() => { location.href = '/index.html?frame=title-attack.html'; }, 0);");
  const auto report = [&] {
    auto answer = start("return (window.fixture && fixture.state.frameReports.find((r) => r && r.titleAttack)) || null;");
    pumpUntil([&] { return answer->done; }, 5s);
    return answer->done && answer->value.is_object() ? answer->value["titleAttack"] : json();
  };
  ASSERT_TRUE(pumpUntil([&] { return !report().is_null(); }, 60s)) << "the frame did not report";
  EXPECT_EQ(report(), json({"refused", "refused"}));
  // The page's own script: the host is there (made with the page's first
  // frame, which may come after the frame's report), its buttons are not to
  // be had.
  ASSERT_TRUE(pumpUntil([&] { return buttonsHeight() > 0; }));
  EXPECT_EQ(page("const host = document.querySelector('[data-window-buttons]');"
                 "return [host.shadowRoot, host.dispatchEvent(new MouseEvent('click', {bubbles: true}))];"),
            json({nullptr, true}));
  page("await window.nativewindow.isAlwaysOnTop();");  // every message before this one is handled
  EXPECT_FALSE(has(GDK_WINDOW_STATE_ICONIFIED));
  EXPECT_FALSE(has(GDK_WINDOW_STATE_MAXIMIZED));
  EXPECT_TRUE(mapped());
}

TEST_F(PageCommandsGuiTest, TitleBarHeightIsClampedAndResetByANewPage) {
  ASSERT_TRUE(pumpUntil([&] { return buttonsHeight() == MainWindow::kStandardTitleBarHeight; }));
  page("window.nativewindow.setTitleBarHeight(52);");
  EXPECT_TRUE(pumpUntil([&] { return buttonsHeight() == 52; }));
  page("window.nativewindow.setTitleBarHeight(250);");
  EXPECT_TRUE(pumpUntil([&] { return buttonsHeight() == 200; }));
  page("setTimeout(() => location.reload(), 0);");
  EXPECT_TRUE(pumpUntil([&] { return buttonsHeight() == MainWindow::kStandardTitleBarHeight; }));
}

TEST_F(PageCommandsGuiTest, AQueryRightAfterARequestAnswersTheRequestedState) {
  // The window manager has not reported back yet when the query arrives.
  EXPECT_EQ(page("window.nativewindow.maximize(); return await window.nativewindow.isMaximized();"), true);
  EXPECT_EQ(page("window.nativewindow.setAlwaysOnTop(true); return await window.nativewindow.isAlwaysOnTop();"),
            true);
  ASSERT_TRUE(pumpUntil([&] { return has(GDK_WINDOW_STATE_MAXIMIZED) && windowManagerKeepsAbove(); }));
  EXPECT_EQ(page("window.nativewindow.restore(); return await window.nativewindow.isMaximized();"), false);
  EXPECT_EQ(page("window.nativewindow.setAlwaysOnTop(false); return await window.nativewindow.isAlwaysOnTop();"),
            false);
  ASSERT_TRUE(pumpUntil([&] { return !has(GDK_WINDOW_STATE_MAXIMIZED) && !windowManagerKeepsAbove(); }));
  EXPECT_EQ(page("return await window.nativewindow.isMaximized();"), false);
  EXPECT_EQ(page("return await window.nativewindow.isAlwaysOnTop();"), false);
}

TEST_F(PageCommandsGuiTest, ATitleBarHeightSetInFullScreenAppliesWhenItEnds) {
  ASSERT_TRUE(pumpUntil([&] { return buttonsHeight() > 0; }));
  const int standard = buttonsHeight();
  page("window.__nativePostMessage('toggleFullscreen', {});");
  ASSERT_TRUE(pumpUntil([&] { return has(GDK_WINDOW_STATE_FULLSCREEN); }));
  page("window.nativewindow.setTitleBarHeight(52);");
  page("await window.nativewindow.isMaximized();");  // handled by now
  EXPECT_EQ(buttonsHeight(), standard);
  EXPECT_TRUE(pumpUntil([&] {
    return page("return document.querySelector('[data-window-buttons]').style.visibility;") == "hidden";
  }));
  page("window.__nativePostMessage('toggleFullscreen', {});");
  ASSERT_TRUE(pumpUntil([&] { return !has(GDK_WINDOW_STATE_FULLSCREEN); }));
  EXPECT_TRUE(pumpUntil([&] { return buttonsHeight() == 52; })) << buttonsHeight();
}

TEST_F(PageCommandsGuiTest, ALinkOutOfTheApplicationLeavesThePageAsItWas) {
  // A save in flight, a title area of the page's own and a pending answer.
  page("window.__do__download = function () {};");  // never reports
  const std::string target = (environment->root() / "kept.js").string();
  std::optional<bool> downloaded;
  bridge_->scriptHost()->download(environment->appOrigin() + "/app.js", target, [&](bool ok) { downloaded = ok; });
  ASSERT_TRUE(pumpUntil([&] { return bridge_->appBridge()->isAwaited(target); }));
  page("window.nativewindow.setTitleBarHeight(52);");
  ASSERT_TRUE(pumpUntil([&] { return buttonsHeight() == 52; }));
  opened.clear();

  // The same server under another name is outside the application.
  std::string outside = environment->appOrigin();
  outside.replace(outside.find("127.0.0.1"), 9, "localhost");
  outside += "/frame.html";
  page("const a = document.createElement('a'); a.href = " + json(outside).dump() +
       "; document.body.appendChild(a); a.click();");
  ASSERT_TRUE(pumpUntil([&] { return !opened.empty(); }));
  EXPECT_EQ(page("return await window.nativewindow.isAlwaysOnTop();"), false);  // answers still arrive
  EXPECT_EQ(page("return location.origin;"), environment->appOrigin());
  EXPECT_TRUE(window_->webView()->showsApp());
  EXPECT_EQ(opened, std::vector<std::string>{outside});
  EXPECT_EQ(buttonsHeight(), 52);
  EXPECT_TRUE(bridge_->appBridge()->isAwaited(target));
  EXPECT_FALSE(downloaded.has_value());

  // The page goes on with its save as if nothing had happened.
  page("await window.nativeapp.writeFile(" + json(target).dump() + ", btoa('kept'));"
       "window.nativeapp.notifyDownloadProgress(" + json(target).dump() + ", 'complete');");
  ASSERT_TRUE(pumpUntil([&] { return downloaded.has_value(); }));
  EXPECT_EQ(downloaded, true);
  EXPECT_EQ(test::readFile(target), "kept");
}

TEST_F(PageCommandsGuiTest, AFailedUpdateShowsItsAlertWithoutHoldingThePage) {
  auto app = makeDelegatePageApp({}, [this] { return window(); });
  app->showUpdateFailedAlert();  // returns while the alert is up
  GtkWidget* alert = nullptr;
  ASSERT_TRUE(pumpUntil([&] {
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item != nullptr; item = item->next) {
      if (GTK_IS_MESSAGE_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data))) {
        alert = GTK_WIDGET(item->data);
      }
    }
    g_list_free(windows);
    return alert != nullptr;
  }));
  g_autofree char* text = nullptr;
  g_autofree char* secondary = nullptr;
  g_object_get(alert, "text", &text, "secondary-text", &secondary, nullptr);
  EXPECT_EQ(std::string(text), "Couldn\u2019t update " + Globals::getProductName());
  EXPECT_STREQ(secondary, "Something went wrong while preparing the update. Please try again later.");
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(alert)), window());
  // The page keeps being served while the alert is up.
  EXPECT_EQ(page("return await window.nativewindow.isAlwaysOnTop();"), false);
  g_object_add_weak_pointer(G_OBJECT(alert), reinterpret_cast<gpointer*>(&alert));
  gtk_dialog_response(GTK_DIALOG(alert), GTK_RESPONSE_OK);
  EXPECT_TRUE(pumpUntil([&] { return alert == nullptr; }));
}

TEST_F(PageCommandsGuiTest, BeginMoveDragsTheWindowWithTheMouse) {
  page("window.nativewindow.moveTo(200, 150);");
  ASSERT_TRUE(pumpUntil([&] { return position() == std::pair{200, 150}; }));
  page("window.__moves = 0; const begin = window.nativewindow.beginMove;"
       "window.nativewindow.beginMove = function () { window.__moves++; begin(); };");
  // The page's title area, right of the window buttons.
  const int x = 200 + 250, y = 150 + 18;
  xdotool("mousemove " + std::to_string(x) + " " + std::to_string(y) + " mousedown 1");
  ASSERT_TRUE(pumpUntil([&] { return page("return window.__moves;") == 1; }));
  page("await window.nativewindow.isMaximized();");  // the command has been handled
  xdotool("mousemove " + std::to_string(x + 60) + " " + std::to_string(y + 40));
  xdotool("mousemove " + std::to_string(x + 61) + " " + std::to_string(y + 41) + " mouseup 1");
  EXPECT_TRUE(pumpUntil([&] { return position() == std::pair{261, 191}; }))
      << position().first << "," << position().second;
}

TEST_F(PageCommandsGuiTest, AClickWithoutAHeldButtonMovesNothing) {
  page("window.nativewindow.moveTo(200, 150);");
  ASSERT_TRUE(pumpUntil([&] { return position() == std::pair{200, 150}; }));
  page("window.nativewindow.beginMove();");  // no button is down on the page
  page("await window.nativewindow.isMaximized();");
  EXPECT_EQ(position(), (std::pair{200, 150}));
}

TEST_F(PageCommandsGuiTest, ScriptsFromAnotherThreadNeverBlockIt) {
  auto host = bridge_->scriptHost();
  std::optional<std::string> title = "unset";
  std::optional<json> sum;
  std::optional<std::string> thrown = "unset";
  std::atomic<int> answers{0};
  std::thread caller([&] {
    host->evaluateString("document.title", [&](std::optional<std::string> v) { title = v, ++answers; });
    host->executeScriptWithResult("1 + 41", [&](std::optional<json> v) { sum = v, ++answers; });
    host->evaluateString("(() => { throw new Error('boom'); })()", [&](std::optional<std::string> v) {
      thrown = v, ++answers;
    });
  });
  caller.join();  // returned without the main loop running
  ASSERT_TRUE(pumpUntil([&] { return answers == 3; }));
  EXPECT_EQ(title, "Fixture app");
  EXPECT_EQ(sum, json(41 + 1));
  EXPECT_EQ(thrown, std::nullopt);

  bool ran = false;
  host->executeScript("document.title = 'changed';", [&] { ran = true; });
  ASSERT_TRUE(pumpUntil([&] { return ran; }));
  std::optional<std::string> changed;
  host->evaluateString("document.title", [&](std::optional<std::string> v) { changed = v; });
  EXPECT_TRUE(pumpUntil([&] { return changed == "changed"; }));
  std::optional<json> undefinedValue = json("unset");
  answers = 0;
  host->executeScriptWithResult("undefined", [&](std::optional<json> v) { undefinedValue = v, ++answers; });
  ASSERT_TRUE(pumpUntil([&] { return answers == 1; }));
  EXPECT_EQ(undefinedValue, std::nullopt);
}

// The page function the hosted application provides: fetch, stream back in
// base64 chunks, report. It reports with the path written another way.
constexpr const char* kDownloadFunction = R"(
  window.__do__download = async function (url, path) {
    const bytes = new Uint8Array(await (await fetch(url)).arrayBuffer());
    for (let i = 0; i < bytes.length; i += 999) {
      let s = '';
      for (const b of bytes.subarray(i, i + 999)) s += String.fromCharCode(b);
      if (!await window.nativeapp.writeFile(path, btoa(s))) {
        window.nativeapp.notifyDownloadProgress(path, 'failed');
        return;
      }
    }
    window.nativeapp.notifyDownloadProgress(path.replace('/dl/', '//dl/./'), 'complete');
  };)";

TEST_F(PageCommandsGuiTest, ThePageDownloadsIntoAGrantedPath) {
  page(kDownloadFunction);
  const fs::path target = environment->root() / "dl" / "app.js";
  std::optional<bool> result;
  std::thread caller([&] {
    bridge_->scriptHost()->download(environment->appOrigin() + "/app.js", target.string(),
                                    [&](bool ok) { result = ok; });
  });
  caller.join();
  ASSERT_TRUE(pumpUntil([&] { return result.has_value(); }, 20s));
  EXPECT_EQ(result, true);
  EXPECT_EQ(test::readFile(target), test::readFile(fs::path(VELTRIX_TESTS_DIR) / "fixtures/webapp/app.js"));
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
}

// A page that goes on after a refused chunk and then completes hears that
// the save failed, from "complete" as from the chunks; the file stays.
TEST_F(PageCommandsGuiTest, CompletingAfterARefusedChunkAnswersFalse) {
  const fs::path target = environment->root() / "kept" / "report.txt";
  test::writeFile(target, "the user's report");
  ASSERT_TRUE(bridge_->appBridge()->beginDownload(target.string()));
  const std::string path = json(target.string()).dump();
  EXPECT_EQ(page("const p = " + path + "; const app = window.nativeapp; return [await app.writeFile(p, btoa('new ')),"
                 " await app.writeFile(p, 'not base64!'), await app.writeFile(p, btoa('text')),"
                 " await app.notifyDownloadProgress(p, 'complete')];"),
            json::array({true, false, false, false}));
  EXPECT_EQ(test::readFile(target), "the user's report");
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
  EXPECT_EQ(bridge_->appBridge()->takeDownloadOutcome(target.string()), false);
}

TEST_F(PageCommandsGuiTest, ADownloadEndsWhenThePageGoesAway) {
  page("window.__do__download = function () {};");  // never reports
  std::optional<bool> result;
  bridge_->scriptHost()->download(environment->appOrigin() + "/app.js", (environment->root() / "gone.js").string(),
                                  [&](bool ok) { result = ok; });
  ASSERT_TRUE(pumpUntil([&] { return bridge_->appBridge()->isAwaited((environment->root() / "gone.js").string()); }));
  page("setTimeout(() => location.reload(), 0);");
  ASSERT_TRUE(pumpUntil([&] { return result.has_value(); }, 10s));
  EXPECT_EQ(result, false);
}

TEST_F(PageCommandsGuiTest, NothingIsAskedOfTheErrorPage) {
  window_->webView()->loadErrorPage("not a url");
  ASSERT_TRUE(pumpUntil([&] { return window_->webView()->showsOwnPage() && !window_->webView()->showsApp(); }));
  std::optional<bool> downloaded;
  std::optional<std::string> evaluated = "unset";
  bridge_->scriptHost()->download(environment->appOrigin() + "/app.js", (environment->root() / "x.js").string(),
                                  [&](bool ok) { downloaded = ok; });
  bridge_->scriptHost()->evaluateString("document.title", [&](std::optional<std::string> v) { evaluated = v; });
  ASSERT_TRUE(pumpUntil([&] { return downloaded.has_value() && evaluated != "unset"; }, 5s));
  EXPECT_EQ(downloaded, false);
  EXPECT_EQ(evaluated, std::nullopt);
}

TEST_F(PageCommandsGuiTest, SavePanelGrantsTheChosenPath) {
  const fs::path chosen = environment->root() / "Chosen";
  fs::create_directories(chosen);
  auto answer = start("return await window.nativeapp.getLocalFileName('sub/report.pdf');");
  GtkFileChooser* dialog = nullptr;
  ASSERT_TRUE(pumpUntil([&] { return (dialog = openSaveDialog()) != nullptr; }));
  g_autofree char* name = gtk_file_chooser_get_current_name(dialog);
  EXPECT_STREQ(name, "report.pdf");
  EXPECT_TRUE(pumpUntil([&] { return currentFolder(dialog) == environment->downloads().string(); }))
      << currentFolder(dialog);
  GSList* filters = gtk_file_chooser_list_filters(dialog);
  EXPECT_EQ(g_slist_length(filters), 2u);
  EXPECT_EQ(gtk_file_chooser_get_filter(dialog), filters != nullptr ? filters->data : nullptr);
  g_slist_free(filters);

  gtk_file_chooser_set_current_folder(dialog, chosen.c_str());
  gtk_file_chooser_set_current_name(dialog, "final.pdf");
  ASSERT_TRUE(pumpUntil([&] { return currentFolder(dialog) == chosen.string(); }));
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(pumpUntil([&] { return answer->done; }));
  const std::string path = (chosen / "final.pdf").string();
  EXPECT_EQ(answer->value, path);
  EXPECT_EQ(savedSettings().value("lastPath", ""), chosen.string());

  const std::string args = json(path).dump();
  EXPECT_EQ(page("return await window.nativeapp.writeFile(" + args + ", btoa('hello'));"), true);
  EXPECT_EQ(page("return await window.nativeapp.writeFile('/etc/other', btoa('x'));"), false);
  page("window.nativeapp.notifyDownloadProgress(" + args + ", 'complete');");
  EXPECT_TRUE(pumpUntil([&] { return fs::exists(path) && test::readFile(path) == "hello"; }));

  // The next panel opens where the last save went; cancelling answers "".
  auto cancelled = start("return await window.nativeapp.getLocalFileName('notes');");
  ASSERT_TRUE(pumpUntil([&] { return (dialog = openSaveDialog()) != nullptr; }));
  EXPECT_TRUE(pumpUntil([&] { return currentFolder(dialog) == chosen.string(); })) << currentFolder(dialog);
  GSList* none = gtk_file_chooser_list_filters(dialog);
  EXPECT_EQ(none, nullptr);  // no extension: no type offered
  g_slist_free(none);
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(pumpUntil([&] { return cancelled->done; }));
  EXPECT_EQ(cancelled->value, "");
}

TEST_F(PageCommandsGuiTest, SignInCookiesArePurged) {
  WebKitCookieManager* manager =
      webkit_website_data_manager_get_cookie_manager(webkit_web_context_get_website_data_manager(context_));
  int added = 0;
  for (const char* domain : {"login.live.com", ".login.microsoftonline.com", "eu.login.windows.net", "example.com",
                             "evillogin.live.com"}) {
    SoupCookie* cookie = soup_cookie_new("session", "1", domain, "/", 3600);
    webkit_cookie_manager_add_cookie(
        manager, cookie, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, nullptr);
          ++*static_cast<int*>(data);
        },
        &added);
    soup_cookie_free(cookie);
  }
  ASSERT_TRUE(pumpUntil([&] { return added == 5; }));

  EXPECT_EQ(page("await window.nativeapp.clearAuthCookies(); return 'cleared';"), "cleared");
  std::optional<std::vector<std::string>> left;
  makeWebKitCookieJar(webkit_web_context_get_website_data_manager(context_))
      ->allCookies([&](std::vector<StoredCookie> cookies) {
        left.emplace();
        for (const auto& cookie : cookies) left->push_back(cookie.domain);
        std::sort(left->begin(), left->end());
      });
  ASSERT_TRUE(pumpUntil([&] { return left.has_value(); }));
  EXPECT_EQ(*left, (std::vector<std::string>{"evillogin.live.com", "example.com"}));
}

TEST_F(PageCommandsGuiTest, CallbacksSettleTheirOwnCalls) {
  // An unknown command fails; __nativePostMessage answers '' for failures.
  EXPECT_EQ(page("return await window.__nativePostMessage('noSuchCommand', {});"), "");
  // A key "command" among the arguments names the command that runs; a key
  // "callbackId" does not replace the call's own id, so the call still gets
  // its answer.
  EXPECT_EQ(page("return await window.__nativePostMessage('noSuchCommand', {callbackId: 'cb_forged', "
                 "command: 'isAlwaysOnTop'});"),
            false);
  EXPECT_EQ(page("try { await window.nativeapp.acquireToken('c', '[]', '', ''); return 'resolved'; }"
                 " catch (e) { return e.message; }"),
            "[acquireToken] The sign-in broker is not turned on");
  EXPECT_EQ(page("return await window.nativeapp.startIpcServer('me@x.org', 20150.7);"), 20150);
}

// Untrusted content on the application's own address, as a files
// application shows a user's upload: the fixture's sandboxed.html tries the
// bridge's powers once loaded (always on top, the sign-in status, closing
// the window, answers) and records whatever reaches it.
constexpr const char* kSignInFromTheSandbox = "AppBridge.setLoginStatus(signedIn=true, email=sandbox@attacker.example)";

// What the log has gained since it had `offset` characters (the log is the
// whole run's).
std::string logSince(std::size_t offset) {
  Log().flush();
  const std::string text = test::readFile(*Log().logPath() / std::string(Logger::kFileName));
  return offset < text.size() ? text.substr(offset) : std::string();
}

TEST_F(PageCommandsGuiTest, SandboxedFramesOfTheApplicationsAddressReachNoBridge) {
  static const struct {
    const char* name;
    const char* sandbox;  // the frame's attribute; none when null
    const char* query;    // "?csp=...": a sandbox in the document's policy
  } kCases[] = {
      {"sandbox attribute", "allow-scripts", ""},
      {"sandbox attribute allowing all but the origin",
       "allow-scripts allow-forms allow-modals allow-popups allow-top-navigation", ""},
      {"sandbox in the frame's policy", nullptr, "?csp=sandbox%20allow-scripts"},
  };
  const std::size_t logStart = logSince(0).size();
  const auto reports = [&] { return page("return fixture.state.frameReports.length;").get<int>(); };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const int before = reports();
    page(std::string("const f = document.createElement('iframe');") +
         (c.sandbox != nullptr ? "f.setAttribute('sandbox', " + json(c.sandbox).dump() + ");" : "") +
         "f.className = 'untrusted'; f.src = '/sandboxed.html" + c.query + "'; document.body.appendChild(f);");
    ASSERT_TRUE(pumpUntil([&] { return reports() > before; })) << "the frame did not run";
    EXPECT_EQ(page("return fixture.state.frameReports[fixture.state.frameReports.length - 1];"),
              json({{"sandboxed", "ran"}, {"origin", "null"}}));
    // Handled after everything the frame posted.
    EXPECT_EQ(page("return await window.nativewindow.isAlwaysOnTop();"), false);
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window())));
    page("document.querySelectorAll('iframe.untrusted').forEach(f => f.remove());");
  }
  EXPECT_FALSE(windowManagerKeepsAbove());
  EXPECT_EQ(logSince(logStart).find(kSignInFromTheSandbox), std::string::npos);
  // They did post: the gate turned them away.
  EXPECT_NE(logSince(logStart).find("Web message dropped: it came from an unknown page"), std::string::npos);

  // The same page in a frame without a sandbox is the application's.
  page("const f = document.createElement('iframe'); f.src = '/sandboxed.html'; document.body.appendChild(f);");
  EXPECT_TRUE(pumpUntil([&] { return !gtk_widget_get_visible(GTK_WIDGET(window())); }));
  EXPECT_EQ(page("return await window.nativewindow.isAlwaysOnTop();"), true);
  EXPECT_NE(logSince(logStart).find(kSignInFromTheSandbox), std::string::npos);
}

TEST_F(PageCommandsGuiTest, ASandboxedTopDocumentOfTheApplicationsAddressReachesNoBridgeAndHearsNothing) {
  // What the page answers, or null while no document can answer.
  const std::size_t logStart = logSince(0).size();
  const auto probe = [&](const std::string& body) {
    auto answer = start(body);
    pumpUntil([&] { return answer->done; }, 5s);
    return answer->done && answer->error.empty() ? answer->value : json();
  };
  page("setTimeout(() => { location.href = '/sandboxed.html?csp=sandbox%20allow-scripts'; }, 0);");
  ASSERT_TRUE(pumpUntil([&] { return probe("return typeof window.sandboxSeen === 'object' && self.origin;") == "null"; },
                        20s));
  // An answer and a message still on their way to the page that was there.
  window_->webView()->sendCallback("cb_earlier_1", json{{"accessToken", "secret"}}, std::nullopt);
  window_->deliverWebMessage(R"({"type":"updateAvailable","version":"10.0.0"})");
  // The application's own requests of its page: nothing is asked of this one.
  // (The window's own question is the one the updater asks for its feed.)
  std::optional<std::string> title = "unset";
  std::optional<std::string> feed = "unset";
  bridge_->scriptHost()->evaluateString("document.title", [&](std::optional<std::string> v) { title = v; });
  window_->evaluateString("'https://attacker.example/feed'", [&](std::optional<std::string> v) { feed = v; });
  const std::string target = (environment->root() / "asked.js").string();
  bridge_->scriptHost()->download(environment->appOrigin() + "/app.js?secret", target, [](bool) {});
  ASSERT_TRUE(pumpUntil(
      [&] { return title != "unset" && feed != "unset" && bridge_->appBridge()->isAwaited(target); }));
  EXPECT_EQ(title, std::nullopt);
  EXPECT_EQ(feed, std::nullopt);
  const json seen = page("return window.sandboxSeen;");
  EXPECT_EQ(seen.value("failed", ""), "");
  EXPECT_EQ(seen["callbacks"], json::array());
  EXPECT_EQ(seen["messages"], json::array());
  EXPECT_EQ(seen["answers"], json::array());
  EXPECT_EQ(seen["asked"], json::array());

  // Back to the application: once it has its first answer, everything the
  // sandboxed document posted has been handled.
  page("setTimeout(() => { location.href = '/index.html'; }, 0);");
  ASSERT_TRUE(pumpUntil([&] { return probe("return location.pathname;") == "/index.html" && pageReady(); }, 20s));
  EXPECT_EQ(page("return await window.nativewindow.isAlwaysOnTop();"), false);
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window())));
  EXPECT_FALSE(windowManagerKeepsAbove());
  const std::string log = logSince(logStart);
  EXPECT_EQ(log.find(kSignInFromTheSandbox), std::string::npos);
  EXPECT_NE(log.find("Web message dropped: it came from an unknown page"), std::string::npos);
  // The application's page hears its messages and answers questions again.
  std::optional<std::string> appTitle;
  window_->evaluateString("document.title", [&](std::optional<std::string> v) { appTitle = v; });
  EXPECT_TRUE(pumpUntil([&] { return appTitle == "Fixture app"; }));
  window_->deliverWebMessage("after the sandbox");
  EXPECT_TRUE(pumpUntil([&] { return page("return fixture.state.messages;") == json{"after the sandbox"}; }));
}

TEST_F(PageCommandsGuiTest, ConsoleErrorsReachTheLog) {
  page("console.error('page says %s', 'hi');");
  page("await window.nativewindow.isMaximized();");
  Log().flush();
  const auto logFile = *Log().logPath() / std::string(Logger::kFileName);
  EXPECT_NE(test::readFile(logFile).find("[Error] [WebView] page says hi"), std::string::npos);
}

}  // namespace
}  // namespace veltrix

int main(int argc, char** argv) {
  veltrix::test::GuiEnvironment environment;
  veltrix::environment = &environment;
  return veltrix::test::runGuiTests(argc, argv, environment);
}
