#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/c_handles.h"
#include "pagecmd/page_session.h"
#include "pagetools/page_tools_services.h"
#include "windows/preview_windows.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

namespace veltrix {

class AppConfig;
class HostedPageView;
struct ProcessIdentity;
class PageTools;
class UserSettings;
class WindowWebPolicy;

// What a preview window is built from, settled by its owner.
struct PreviewConfig {
  std::string appUrl;  // the preview page is appUrl + "/preview"
  WebKitWebContext* webContext = nullptr;  // the profile's, shared with the main page
  WindowWebPolicy* policy = nullptr;
  std::string appVersion;
  bool brokerEnabled = false;
  bool dragOutSupported = false;  // told to the page as the main page is told it
  std::string userAgent;
  bool allowDevTools = false;
  std::string globalFunctionsScript;
  // Makes the preview page's own session (its own save grants) for the page
  // given, which the window fills in.
  std::function<std::unique_ptr<PageSession>(PageSession::Page)> session;
  // The main window, to centre on and stay in front of; null when none.
  std::function<GtkWindow*()> mainWindow;
  // Zoom, find, print and downloads of the page.
  PageToolsServices tools;
};

// The preview window: a window of 900 x 700 centred over the main window and
// kept in front of it, with a title bar that shows neither title nor
// minimise button, around a web view of its own that shows the application's
// "/preview" page. The page gets the bridge script (no console capture), its
// own AppBridge (its own save grants), window commands on this window and the
// preview command table; its answers and messages reach it only while it
// shows the application's origin. Navigation follows the per-window policy
// ("Preview window", sign-in pages never inside); new windows never open
// here. A renderer that ends is logged and not reloaded.
//
// Main thread. Closing (close button, the page's "close", the main page's
// "closePreview") ends the page's saves, hides the window and then calls
// `onClosed` from the main loop; the owner destroys the object.
class PreviewWindow : public PreviewPage {
 public:
  static constexpr int kWidth = 900;
  static constexpr int kHeight = 700;
  static constexpr int kMinWidth = 480;
  static constexpr int kMinHeight = 360;
  static constexpr const char* kWindowName = "Preview window";

  PreviewWindow(PreviewConfig config, std::function<void()> onClosed);
  ~PreviewWindow() override;
  PreviewWindow(const PreviewWindow&) = delete;
  PreviewWindow& operator=(const PreviewWindow&) = delete;

  void show() override;
  void front() override;
  void reload() override;
  void close() override;
  bool isClosed() const override { return *closed_; }
  void deliverWebMessage(const std::string& text) override;

  // The document the view shows (the last one committed, not one still
  // loading) is a page of the application's origin.
  bool showsApp() const;

  GtkWindow* window() const;
  WebKitWebView* webView() const;
  const std::shared_ptr<AppBridge>& appBridge() const { return session_->appBridge(); }

 private:
  struct Signals;
  friend struct Signals;

  void place();

  PreviewConfig config_;
  std::function<void()> onClosed_;
  GObjectRef<GtkWidget> window_;
  std::unique_ptr<PageTools> tools_;
  std::shared_ptr<bool> closed_ = std::make_shared<bool>(false);
  std::shared_ptr<HostedPageView> view_;
  std::unique_ptr<PageSession> session_;  // before the view goes
};

// The preview windows of the main window: built from `config` on each
// opening, "__previewClosed__" to the main page through `deliverToMainPage`.
std::shared_ptr<PreviewWindows> makePreviewWindows(std::function<PreviewConfig()> config,
                                                   std::function<void(const std::string&)> deliverToMainPage);

}  // namespace veltrix

namespace veltrix {

// The preview's configuration in this process: the configured application
// URL, the profile's web context, the windows' policy, the user agent, the
// settings' inspector switch, the sign-in broker's switch and the page
// helpers, without its session. `config` is the process's configuration,
// `identity` where its shipped files are.
PreviewConfig previewConfigForProcess(std::function<GtkWindow*()> mainWindow, const AppConfig& config,
                                      const ProcessIdentity& identity, const UserSettings& settings, WebKitWebContext* webContext,
                                      WindowWebPolicy& policy, bool brokerEnabled);

}  // namespace veltrix
