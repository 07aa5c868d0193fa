#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "appcore/activation.h"
#include "appcore/app_controller.h"
#include "pagetools/page_tools_services.h"
#include "webview/desktop_notifications.h"
#include "webview/main_web_view.h"
#include "webview/window_placement.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;

namespace veltrix {

class AppConfig;
class AppController;
class Localization;
struct ProcessIdentity;
class MainPageRecovery;
class PageNotifications;
class PageTools;
class ShellExecutor;
class UserSettings;
class WebContext;
class WindowWebPolicy;

// What the main window is built from, settled once at start-up.
struct MainWindowConfig {
  std::string title;                     // the product's display name
  std::string appUrl;                    // the web application to load
  WebKitWebContext* webContext = nullptr;  // the profile's context
  WindowWebPolicy* policy = nullptr;     // the windows' one policy; required
  std::filesystem::path extensionsDir;   // our web-process extension
  std::optional<std::filesystem::path> serverCertificate;  // "tls/cert.pem"
  MainWebViewOptions webView;
  PopupFactory popups;
  // Asked by the delegate's hide and by the close button; quitting ends the
  // application through the delegate's one termination sequence.
  std::function<void()> hide;
  std::function<void()> quit;
  // Called once when the page's renderer ends twice in the window's first
  // minute (EarlyRendererFailures); may be empty.
  std::function<void()> earlyRendererFailures;
  // Makes the desktop's notification service for the page's notifications,
  // once the first load has been asked for; none, or none made: the page's
  // notifications are not shown. `notificationsAllowed` is the managed
  // "PageNotifications".
  std::function<std::shared_ptr<DesktopNotifications>()> notifications;
  bool notificationsAllowed = true;
  // Called once at set-up, after the first load has been asked for and
  // before the window first shows (the desktop's light or dark appearance);
  // may be empty.
  std::function<void()> beforeShow;
  // Zoom, find, print and downloads of the page.
  PageToolsServices tools;

  // The process's configuration (`app`), identity (title, program tree,
  // data folder) and settings, over the profile's web context and the
  // windows' policy; `brokerEnabled` is the sign-in broker's switch; the
  // page's native texts and the popups' titles come from `texts`.
  static MainWindowConfig fromProcess(AppController& delegate, const AppConfig& app, const ProcessIdentity& identity,
                                      const UserSettings& settings, WebKitWebContext* webContext,
                                      WindowWebPolicy& policy, bool brokerEnabled, const Localization& texts);
};

// The main window: a toolkit window whose whole content is the main web view,
// under a title area that the page draws, close, minimise and maximise buttons
// at its left end included (the page draws them too, see titleButtonsScript). Closing only hides it. Its placement
// (frame, maximised, kept above) is restored from the user settings at
// set-up and saved again, debounced, whenever it moves, resizes or changes
// state. Keyboard focus goes into the page whenever the window becomes
// active. F6 (Shift+F6 backwards) asks the page to move focus between its
// panes; Ctrl+F6 moves it between the page and the window's own controls
// (the stand-in buttons, while they show); Ctrl+Q quits, Ctrl+H hides.
//
// Main thread only.
class MainWindow : public MainWindowHost {
 public:
  static constexpr int kWidth = 420;
  static constexpr int kHeight = 800;
  static constexpr int kMinWidth = 320;
  static constexpr int kMinHeight = 480;
  static constexpr int kStandardTitleBarHeight = 28;

  MainWindow(MainWindowConfig config, UserSettings& settings);
  ~MainWindow() override;
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  void setUp() override;
  void showMainWindow() override;
  void bringForward(const Activation& activation) override;
  void hideMainWindow() override;
  bool isMainWindowVisible() const override;
  void deliverWebMessage(const std::string& message) override;
  void evaluateString(const std::string& script,
                      std::function<void(std::optional<std::string>)> done) override;
  void whenFirstLoadEnds(std::function<void()> done) override;

  GtkWindow* window() const;
  GtkWindow* toplevel() const override { return window(); }
  const std::shared_ptr<MainWebView>& webView() const { return webView_; }

  // The title area's height the page asks for; 0 and anything up to the
  // standard height mean the standard height. The buttons stay centred in it.
  void setTitleBarHeight(double height);

  // Writes the placement into the settings and saves them (no-op until the
  // saved placement has been applied at set-up).
  void savePlacement();

  // The page asked to keep the window above others (or not): saved with the
  // placement. GTK 3 does not report keeping above for a mapped window.
  void keepAboveChanged(bool above);

 private:
  struct Signals;
  friend struct Signals;

  void setupAppMenu();
  void setupMainWindow();
  void setupPaneCycleKey();
  void restorePlacement();
  void placeButtons();
  void addStandInButtons();
  void dropStandInButtons();
  // Ctrl+F6: from the page to the window's own controls and back.
  void switchFocusArea();
  void scheduleSave();

  MainWindowConfig config_;
  UserSettings& settings_;
  std::unique_ptr<WebContext> context_;
  std::shared_ptr<MainWebView> webView_;
  std::unique_ptr<MainPageRecovery> recovery_;
  std::unique_ptr<PageNotifications> notifications_;
  std::unique_ptr<PageTools> tools_;
  // Until the main page's first load has ended: who waits for it.
  struct FirstLoad {
    bool ended = false;
    std::vector<std::function<void()>> waiting;
  };
  std::shared_ptr<FirstLoad> firstLoad_ = std::make_shared<FirstLoad>();
  GtkWidget* window_ = nullptr;
  double titleBarHeight_ = 0;
  // The title area's height the page's buttons were last placed in.
  int buttonsHeight_ = kStandardTitleBarHeight;
  GtkWidget* overlay_ = nullptr;
  // Toolkit buttons while the page has shown no document yet (its first
  // load hangs); gone with its first document.
  GtkWidget* standInButtons_ = nullptr;
  bool documentShown_ = false;
  unsigned standInTimer_ = 0;
  bool placementReady_ = false;
  bool keptAbove_ = false;
  bool maximized_ = false;
  bool iconified_ = false;
  bool fullscreen_ = false;
  bool echoInstalled_ = false;
  unsigned saveTimer_ = 0;
};

}  // namespace veltrix
