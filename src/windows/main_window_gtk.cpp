/*
 * Builds the main window around its web view and keeps page, title buttons, keyboard and saved
 * placement in step. Set-up asks for the first load, builds the window, connects GTK's signals and
 * restores the placement before the window shows. From then on GTK calls static handlers with the
 * window object as data; they update the state flags, which decide where the buttons go and what a
 * save writes. Placement saves are held back until the window is built. Calls on the page before
 * set-up are dropped or answered at once.
 */
#include "windows/main_window.h"

#include <gdk/gdkkeysyms.h>
#include <webkit2/webkit2.h>

#include "foundation/app_config.h"
#include "foundation/globals.h"
#include "foundation/localization.h"
#include "foundation/log.h"
#include "foundation/main_thread.h"
#include "foundation/process_identity.h"
#include "appcore/app_controller.h"
#include "appcore/user_settings.h"
#include "webview/bridge_script.h"
#include "webview/global_functions.h"
#include "webview/page_notifications_gtk.h"
#include "foundation/script_literal.h"
#include "webview/web_context.h"
#include "webview/web_view_focus.h"
#include "webview/window_web_policy.h"
#include "dragout/drag_pointer_gtk.h"
#include "pagetools/page_tools_gtk.h"
#include "windows/main_page_recovery.h"
#include "windows/web_popup.h"
#include "windows/window_activation_gtk.h"

namespace veltrix {
namespace {

constexpr guint kSaveDelayMs = 300;
// When the main page shows no document this long after set-up (its first
// load hangs before any answer), toolkit buttons stand in for the page's.
constexpr guint kStandInButtonsAfterMs = 1000;

std::string_view consoleMethod(LogLevel level) {
  switch (level) {
    case LogLevel::warning: return "warn";
    case LogLevel::error: return "error";
    default: return "log";
  }
}

// A button with an icon only: its name (for screen readers) is its tooltip.
// The keyboard reaches it (Ctrl+F6, then Tab); a click leaves focus in the
// page.
GtkWidget* titleButton(const char* icon, const std::string& name) {
  GtkWidget* button = gtk_button_new_from_icon_name(icon, GTK_ICON_SIZE_MENU);
  gtk_widget_set_tooltip_text(button, name.c_str());
  atk_object_set_name(gtk_widget_get_accessible(button), name.c_str());
  gtk_widget_set_focus_on_click(button, FALSE);
  gtk_style_context_add_class(gtk_widget_get_style_context(button), "titlebutton");
  gtk_widget_set_valign(button, GTK_ALIGN_CENTER);
  return button;
}

ScreenRect toRect(const GdkRectangle& r) {
  return {static_cast<double>(r.x), static_cast<double>(r.y), static_cast<double>(r.width),
          static_cast<double>(r.height)};
}

}  // namespace

// Static functions, because C code calls them with nothing but a data pointer, here the
// MainWindow. Nested and a friend, they reach its private members. Those that call the functions
// in `config_` catch exceptions, which must not pass through C frames.
struct MainWindow::Signals {
  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
    try {
      auto* self = static_cast<MainWindow*>(data);
      if (self->config_.hide) {
        self->config_.hide();
      } else {
        self->hideMainWindow();
      }
    } catch (...) {
      Log().error("Main window: hiding failed");
    }
    return TRUE;  // never destroyed, only hidden
  }

  static gboolean onConfigure(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<MainWindow*>(data)->scheduleSave();
    return FALSE;
  }

  static gboolean onWindowState(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* self = static_cast<MainWindow*>(data);
    const auto state = event->new_window_state;
    // Keeping above is taken only from an event that says it changed. If the window is kept above
    // and an event reports only a maximise, `keptAbove_` stays true instead of being overwritten
    // by a bit the toolkit may not report.
    if ((event->changed_mask & GDK_WINDOW_STATE_ABOVE) != 0) {
      self->keptAbove_ = (state & GDK_WINDOW_STATE_ABOVE) != 0;
    }
    const bool wasFullscreen = self->fullscreen_;
    self->maximized_ = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    self->iconified_ = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    self->fullscreen_ = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    if (wasFullscreen != self->fullscreen_) {
      // A title area set while in full screen was only stored.
      self->placeButtons();
    }
    self->scheduleSave();
    return FALSE;
  }

  static gboolean onKeyPress(GtkWidget*, GdkEventKey* event, gpointer data) {
    try {
      auto* self = static_cast<MainWindow*>(data);
      // The mask leaves out the lock keys, and the key is put in lower case because Caps Lock
      // turns q into Q; Ctrl+Q and Ctrl+H match either way.
      const auto modifiers = event->state & gtk_accelerator_get_default_mod_mask();
      const bool shift = (modifiers & GDK_SHIFT_MASK) != 0;
      const bool other = (modifiers & ~GDK_SHIFT_MASK) != 0;
      const guint key = gdk_keyval_to_lower(event->keyval);
      // An exact match: Ctrl+Shift+F6 fails here and, as it holds Ctrl, in the next test too, so
      // it goes on to the focused widget.
      if (event->keyval == GDK_KEY_F6 && modifiers == GDK_CONTROL_MASK && self->webView_) {
        self->switchFocusArea();
        return TRUE;
      }
      if (event->keyval == GDK_KEY_F6 && !other && self->webView_) {
        self->deliverWebMessage(shift ? R"({"type":"cyclePaneFocus","reverse":true})"
                                      : R"({"type":"cyclePaneFocus","reverse":false})");
        return TRUE;
      }
      if (modifiers == GDK_CONTROL_MASK && key == GDK_KEY_q && self->config_.quit) {
        self->config_.quit();
        return TRUE;
      }
      if (modifiers == GDK_CONTROL_MASK && key == GDK_KEY_h) {
        Signals::onDelete(nullptr, nullptr, data);
        return TRUE;
      }
    } catch (...) {
      Log().error("Main window: key handling failed");
    }
    return FALSE;
  }

  // Each new document starts with its buttons shown at the standard height.
  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<MainWindow*>(data);
    if (event != WEBKIT_LOAD_COMMITTED) return;
    self->documentShown_ = true;
    self->dropStandInButtons();
    // If the last height was 52, `buttonsHeight_` is 52 and the script runs again for the new
    // document; at 28 and outside full screen there is nothing to correct.
    if (self->fullscreen_ || self->buttonsHeight_ != kStandardTitleBarHeight) self->placeButtons();
  }

  static void onClose(GtkButton*, gpointer data) { Signals::onDelete(nullptr, nullptr, data); }
  static void onMinimize(GtkButton*, gpointer data) {
    gtk_window_iconify(static_cast<MainWindow*>(data)->window());
  }
  static void onMaximize(GtkButton*, gpointer data) {
    auto* self = static_cast<MainWindow*>(data);
    if (self->maximized_) {
      gtk_window_unmaximize(self->window());
    } else {
      gtk_window_maximize(self->window());
    }
  }

  static gboolean onStandInTimer(gpointer data) {
    auto* self = static_cast<MainWindow*>(data);
    // Returning G_SOURCE_REMOVE ends the timer, so its id is cleared here; a stale one would later
    // be passed to g_source_remove.
    self->standInTimer_ = 0;
    self->addStandInButtons();
    return G_SOURCE_REMOVE;
  }

  static gboolean onSaveTimer(gpointer data) {
    auto* self = static_cast<MainWindow*>(data);
    self->saveTimer_ = 0;
    try {
      self->savePlacement();
    } catch (...) {
      Log().error("Main window: saving the placement failed");
    }
    return G_SOURCE_REMOVE;
  }
};

MainWindow::MainWindow(MainWindowConfig config, UserSettings& settings)
    : config_(std::move(config)), settings_(settings) {}

// The timers and the window's signal handlers carry a plain pointer to this object, so they are
// stopped before it goes. The handlers are disconnected before gtk_widget_destroy, which can
// itself emit signals. The log's console handler is taken out only if this window put it in.
MainWindow::~MainWindow() {
  if (saveTimer_ != 0) {
    g_source_remove(saveTimer_);
  }
  if (standInTimer_ != 0) {
    g_source_remove(standInTimer_);
  }
  if (echoInstalled_) {
    Log().setWebConsoleHandler({});
  }
  if (window_ != nullptr) {
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(window_);
  }
}

GtkWindow* MainWindow::window() const { return GTK_WINDOW(window_); }

void MainWindow::setUp() {
  setupAppMenu();
  setupMainWindow();
  setupPaneCycleKey();
}

void MainWindow::setupAppMenu() {
  // There is no application menu bar here: quitting and hiding keep their
  // keys (handled with the pane-cycle key), editing keys are the web view's.
}

void MainWindow::setupMainWindow() {
  // The page's first load is asked for first: the web process starts while
  // the window is built. Nothing WebKit reports reaches us before this
  // returns to the main loop, so the handlers connected after the load
  // still see all of it; what the web process takes when it starts (the
  // context's set-up, the notification grant, the view's scripts) comes
  // before.
  context_ = std::make_unique<WebContext>(config_.webContext, config_.extensionsDir, config_.serverCertificate,
                                          config_.webView.userAgent);
  // The grant reaches only web processes started after it.
  grantPageNotifications(config_.webContext, config_.policy->appOrigin(), config_.notificationsAllowed);
  MainWebViewOptions viewOptions = config_.webView;
  viewOptions.titleButtonsHeight = kStandardTitleBarHeight;
  webView_ = std::make_shared<MainWebView>(config_.webContext, *config_.policy, std::move(viewOptions));
  if (config_.popups) {
    webView_->setPopupFactory(config_.popups);
  }
  g_signal_connect(webView_->webView(), "load-changed", G_CALLBACK(Signals::onLoadChanged), this);
  // The hook holds the waiting list weakly, not the window. Only the first end counts; `ended` is
  // set before the list is emptied, so a later whenFirstLoadEnds runs its work at once.
  webView_->setLoadEndedHook([weak = std::weak_ptr<FirstLoad>(firstLoad_)] {
    auto firstLoad = weak.lock();
    if (!firstLoad || firstLoad->ended) return;
    firstLoad->ended = true;
    // Outside WebKit's signal: the work that waited may be long.
    for (auto& done : std::exchange(firstLoad->waiting, {})) postToMain(std::move(done));
  });
  // The address must be absolute: "example.com/app" has no scheme, fails the check and leads to
  // the error page.
  if (g_uri_is_valid(config_.appUrl.c_str(), G_URI_FLAGS_NONE, nullptr)) {
    webView_->load(config_.appUrl);
  } else {
    Log().error("Configured AppUrl is not a valid URL: '" + config_.appUrl + "' — showing error page.");
    webView_->loadErrorPage(config_.appUrl);
  }

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // GTK owns top-level windows itself; this reference of our own keeps `window_` a valid object
  // even if GTK destroys the window.
  g_object_ref_sink(window_);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, config_.title.c_str());
  gtk_window_set_default_size(window, kWidth, kHeight);
  GdkGeometry hints{};
  hints.min_width = kMinWidth;
  hints.min_height = kMinHeight;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  // A title bar of our own that takes no room: the page draws the title
  // area and, with it, the window's buttons (titleButtonsScript). Drawn
  // there, they cost no layer of their own above the page; toolkit buttons
  // over it stand in for them only while no document shows at all.
  GtkWidget* titlebar = gtk_event_box_new();
  gtk_widget_set_size_request(titlebar, -1, 0);
  gtk_window_set_titlebar(window, titlebar);

  recovery_ = std::make_unique<MainPageRecovery>(webView_, config_.quit, config_.earlyRendererFailures);
  notifications_ = std::make_unique<PageNotifications>(
      webView_->webView(),
      PageNotifications::Options{.desktop = config_.notifications ? config_.notifications() : nullptr,
                                 .appOrigin = config_.policy->appOrigin(),
                                 .allowed = config_.notificationsAllowed,
                                 .bringForward = [this](const Activation& activation) {
                                   // A service older than activation tokens: the click
                                   // happened just now.
                                   bringForward(activation.empty() ? Activation{.time = xServerTimeNow()}
                                                                   : activation);
                                 }});

  // A drag out of the page starts from the pointer state recorded here.
  dragout::installDragPointerHook(webView_->widget());
  overlay_ = gtk_overlay_new();
  tools_ = std::make_unique<PageTools>(window, webView_->webView(), config_.tools);
  gtk_container_add(GTK_CONTAINER(overlay_), tools_->widget());
  gtk_container_add(GTK_CONTAINER(window_), overlay_);
  standInTimer_ = g_timeout_add(kStandInButtonsAfterMs, &Signals::onStandInTimer, this);

  if (settings_.logToWebView) {
    echoInstalled_ = true;
    std::weak_ptr<MainWebView> host = webView_;
    // Log lines are posted to the main thread, where the web view must be used, and the view is
    // held weakly in case it goes first. A warning "disk full" runs as console.warn("DESKTOP: disk
    // full"); the literal's escaping keeps quotes and line breaks in a message from ending the
    // string.
    Log().setWebConsoleHandler([host](LogLevel level, const std::string& message) {
      postToMain([host, level, message] {
        if (auto view = host.lock()) {
          view->evaluateInApp("console." + std::string(consoleMethod(level)) + "(" +
                              jsonStringLiteral("DESKTOP: " + message) + ");");
        }
      });
    });
  }

  g_signal_connect(window_, "delete-event", G_CALLBACK(Signals::onDelete), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(Signals::onConfigure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(Signals::onWindowState), this);
  // Keyboard focus belongs in the page whenever the window becomes active.
  WebViewFocus::keepInPage(webView_->widget(), window);

  if (config_.beforeShow) config_.beforeShow();
  // The frame is set before the window shows, so that it does not jump, and before maximising, so
  // that unmaximising can return to it.
  restorePlacement();
  gtk_widget_show_all(window_);
  if (settings_.isMaximized) {
    gtk_window_maximize(window);
  }
  gtk_window_present(window);
  gtk_widget_grab_focus(webView_->widget());
  // Set last: configure and state events during the building find it false and cannot save a
  // half-restored placement over the stored one.
  placementReady_ = true;
}

void MainWindow::setupPaneCycleKey() {
  // A handler connected this way runs before GtkWindow's own, which gives the key to the focused
  // widget, so these keys win over the page.
  g_signal_connect(window_, "key-press-event", G_CALLBACK(Signals::onKeyPress), this);
}

// Gathers each monitor's work area, the part that panels leave free, and lets restoredFrame judge
// the saved frame against them. When it returns nothing, the window keeps its default size and no
// position is asked for.
void MainWindow::restorePlacement() {
  GdkDisplay* display = gtk_widget_get_display(window_);
  std::vector<ScreenRect> areas;
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkRectangle area;
    gdk_monitor_get_workarea(gdk_display_get_monitor(display, i), &area);
    areas.push_back(toRect(area));
  }
  std::optional<ScreenRect> primary;
  GdkMonitor* primaryMonitor = gdk_display_get_primary_monitor(display);
  // A display may name no primary monitor; the first one then stands in, and with no monitor at
  // all `primary` stays empty.
  if (primaryMonitor == nullptr && gdk_display_get_n_monitors(display) > 0) {
    primaryMonitor = gdk_display_get_monitor(display, 0);
  }
  if (primaryMonitor != nullptr) {
    GdkRectangle area;
    gdk_monitor_get_workarea(primaryMonitor, &area);
    primary = toRect(area);
  }
  const auto& p = settings_.placement;
  if (const auto frame = restoredFrame({p.x, p.y, p.width, p.height}, areas, primary)) {
    gtk_window_resize(window(), static_cast<int>(frame->width), static_cast<int>(frame->height));
    gtk_window_move(window(), static_cast<int>(frame->x), static_cast<int>(frame->y));
  }
  if (settings_.alwaysOnTop) {
    gtk_window_set_keep_above(window(), TRUE);
    // Noted here as well, since no event can be relied on to report it; otherwise the next save
    // would write false.
    keptAbove_ = true;
  }
}

// Each call restarts the wait, so a drag saves once: events at 0, 100 and 200 ms lead to one save
// at about 500 ms.
void MainWindow::scheduleSave() {
  if (!placementReady_) {
    return;
  }
  if (saveTimer_ != 0) {
    g_source_remove(saveTimer_);
  }
  saveTimer_ = g_timeout_add(kSaveDelayMs, &Signals::onSaveTimer, this);
}

void MainWindow::savePlacement() {
  if (!placementReady_ || window_ == nullptr) {
    return;
  }
  // Only a normal, visible window has a frame worth keeping. One at 100, 50 sized 420 by 800 that
  // is then maximised leaves those numbers in the settings, with isMaximized true, so a later
  // start still knows the normal frame.
  if (!maximized_ && !iconified_ && !fullscreen_ && gtk_widget_get_visible(window_)) {
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(window(), &x, &y);
    gtk_window_get_size(window(), &width, &height);
    settings_.placement = {static_cast<double>(x), static_cast<double>(y), static_cast<double>(width),
                           static_cast<double>(height)};
  }
  settings_.isMaximized = maximized_;
  settings_.alwaysOnTop = keptAbove_;
  settings_.save();
}

void MainWindow::keepAboveChanged(bool above) {
  keptAbove_ = above;
  scheduleSave();
}

void MainWindow::setTitleBarHeight(double height) {
  titleBarHeight_ = height;
  placeButtons();
}

void MainWindow::placeButtons() {
  if (!webView_) return;
  if (standInButtons_ != nullptr) gtk_widget_set_visible(standInButtons_, !fullscreen_);
  if (!fullscreen_) {
    buttonsHeight_ = static_cast<int>(std::max<double>(titleBarHeight_, kStandardTitleBarHeight));
    if (standInButtons_ != nullptr) gtk_widget_set_size_request(standInButtons_, -1, buttonsHeight_);
  }
  // Before the first document there is no page to place them in: its first
  // commit places them (onLoadChanged). A script run now would only start a
  // script engine in this process to read back its answer, about 6 MiB.
  if (!documentShown_) return;
  webView_->host().evaluate(titleButtonsPlacement(buttonsHeight_, fullscreen_));
}

void MainWindow::addStandInButtons() {
  // Does nothing once a document shows, when the buttons are already there, or before the overlay
  // exists.
  if (documentShown_ || standInButtons_ != nullptr || overlay_ == nullptr) return;
  standInButtons_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 2);
  gtk_widget_set_halign(standInButtons_, GTK_ALIGN_START);
  gtk_widget_set_valign(standInButtons_, GTK_ALIGN_START);
  gtk_widget_set_margin_start(standInButtons_, 6);
  const auto& t = config_.webView.localize;
  GtkWidget* close = titleButton("window-close-symbolic", t ? t("window.close", {}) : "Close");
  GtkWidget* minimize = titleButton("window-minimize-symbolic", t ? t("window.minimize", {}) : "Minimise");
  GtkWidget* maximize = titleButton("window-maximize-symbolic", t ? t("window.maximize", {}) : "Maximise");
  g_signal_connect(close, "clicked", G_CALLBACK(Signals::onClose), this);
  g_signal_connect(minimize, "clicked", G_CALLBACK(Signals::onMinimize), this);
  g_signal_connect(maximize, "clicked", G_CALLBACK(Signals::onMaximize), this);
  gtk_box_pack_start(GTK_BOX(standInButtons_), close, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(standInButtons_), minimize, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(standInButtons_), maximize, FALSE, FALSE, 0);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), standInButtons_);
  gtk_widget_show_all(standInButtons_);
  // Comes after show_all, because it hides the box again in full screen and gives it the current
  // height.
  placeButtons();
}

void MainWindow::switchFocusArea() {
  GtkWidget* view = webView_->widget();
  GtkWidget* focus = gtk_window_get_focus(window());
  const bool inPage = focus != nullptr && (focus == view || gtk_widget_is_ancestor(focus, view));
  if (inPage && standInButtons_ != nullptr && gtk_widget_get_visible(standInButtons_)) {
    gtk_widget_child_focus(standInButtons_, GTK_DIR_TAB_FORWARD);
    return;
  }
  gtk_widget_grab_focus(view);
}

// Runs at each commit and may find a waiting timer, buttons on screen or neither. The timer is
// stopped too, so that it does not fire for nothing; clearing both members makes a repeated call
// do nothing.
void MainWindow::dropStandInButtons() {
  if (standInTimer_ != 0) {
    g_source_remove(standInTimer_);
    standInTimer_ = 0;
  }
  if (standInButtons_ != nullptr) {
    gtk_widget_destroy(standInButtons_);
    standInButtons_ = nullptr;
  }
}

void MainWindow::showMainWindow() { bringForward({}); }

void MainWindow::bringForward(const Activation& activation) {
  if (window_ == nullptr) {
    return;
  }
  presentWindow(window(), activation);
}

void MainWindow::hideMainWindow() {
  if (window_ != nullptr) {
    gtk_widget_hide(window_);
  }
}

bool MainWindow::isMainWindowVisible() const {
  // A minimised window still counts as visible for GTK, so `iconified_` is checked too.
  return window_ != nullptr && gtk_widget_get_visible(window_) && !iconified_;
}

void MainWindow::deliverWebMessage(const std::string& message) {
  if (webView_) {
    webView_->deliverWebMessage(message);
  }
}

// `done` runs either inside this call or later from the main loop, so callers must be ready for
// both.
void MainWindow::whenFirstLoadEnds(std::function<void()> done) {
  // Without a web view there is no load to wait for.
  if (firstLoad_->ended || !webView_) {
    done();
    return;
  }
  firstLoad_->waiting.push_back(std::move(done));
}

void MainWindow::evaluateString(const std::string& script, std::function<void(std::optional<std::string>)> done) {
  if (!webView_ || !webView_->showsApp()) {
    done(std::nullopt);
    return;
  }
  // Only a document of the application's origin answers, not a sandboxed
  // one on the application's address.
  webView_->host().evaluateInApp(script, [done = std::move(done)](std::optional<nlohmann::json> value,
                                                                  std::optional<std::string> error) {
    // The answer is text only for a string: "ok" gives ok, while the number 5 gives nullopt
    // without a warning. A failure also gives nullopt, after a log line.
    std::optional<std::string> text;
    if (value && value->is_string()) {
      text = value->get<std::string>();
    } else if (error) {
      Log().warning("evaluateString failed: " + *error);
    }
    try {
      done(std::move(text));
    } catch (...) {
      Log().error("Main window: script answer handling failed");
    }
  });
}

// Fills in what the process already knows and leaves the rest, such as the tools, notifications
// and beforeShow, at their defaults for the caller to set. The policy and the delegate are kept by
// address, so both must outlive the window; `texts` is copied into the localising function.
MainWindowConfig MainWindowConfig::fromProcess(AppController& delegate, const AppConfig& app,
                                                const ProcessIdentity& identity, const UserSettings& settings,
                                                WebKitWebContext* webContext, WindowWebPolicy& policy,
                                                bool brokerEnabled, const Localization& texts) {
  MainWindowConfig config;
  config.title = identity.displayName();
  config.appUrl = app.appUrl;
  config.webContext = webContext;
  config.policy = &policy;
  // Without a program tree there is no extension.
  if (identity.installTree) config.extensionsDir = identity.installTree->extensionFolder();
  // The path is set without looking whether the file exists.
  config.serverCertificate = identity.userDataFolder() / "tls" / "cert.pem";
  config.webView.appVersion = Globals::appVersion();
  config.webView.brokerEnabled = brokerEnabled;
  config.webView.logWebConsole = settings.logWebConsole;
  // A setting that was never made means no developer tools.
  config.webView.allowDevTools = settings.allowDevTools.value_or(false);
  config.webView.userAgent = app.userAgent;
  config.webView.globalFunctionsScript = globalFunctionsScript(identity.resourceFolder());
  config.webView.localize = [texts](std::string_view key, const std::vector<std::string>& args) {
    return texts.string(key, args);
  };
  config.popups = makePopupFactory(PopupWindows::create(makeMainLoopClock(), texts));
  config.hide = [&delegate] { delegate.hideMainWindow(); };
  config.quit = [&delegate] { delegate.requestTermination(); };
  return config;
}

}  // namespace veltrix
