#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "webview/page_command_dispatcher.h"
#include "webview/web_view_host.h"  // the WebKit handle types too

namespace veltrix {

class WindowWebPolicy;

// What the host needs from the configuration, the settings and the
// localization, settled by the caller once.
struct MainWebViewOptions {
  std::string appVersion;       // written into the bridge script
  bool brokerEnabled = false;   // the native sign-in broker is on
  bool dragOutSupported = false;  // files can be dragged out of the page
  bool logWebConsole = false;   // capture every console level, not only errors
  bool allowDevTools = false;   // the web inspector
  std::string userAgent;
  std::string globalFunctionsScript;  // injected into all frames when not empty
  // The page draws the window's buttons in a title area this tall by
  // default (titleButtonsScript); 0 for none.
  int titleButtonsHeight = 0;
  // Localized text of a key with its arguments ("error.title", ...).
  std::function<std::string(std::string_view key, const std::vector<std::string>& args)> localize;
  // How long a navigation may wait for its response before the error page
  // shows "TimedOut".
  std::chrono::milliseconds loadTimeout{60'000};
  // The page's proxy sign-in, shared with the application's requests.
  std::shared_ptr<net::ProxySignIn> proxySignIn;
  // The page's client certificates, shared with the application's requests.
  net::ClientCertificates clientCertificates;
};

// Opens a window for a new-window request that becomes a popup; answers the
// popup's web view, related to `opener`, or null for none. Popups are never
// attached to a dispatcher: the host checks their messages and drops them.
using PopupFactory = std::function<WebKitWebView*(WebKitWebView* opener, WebKitNavigationAction* action,
                                                  const std::string& url, bool startHidden)>;

// The main web view of the main window: it shows the web application with the
// bridge scripts injected, hands the page's bridge messages that pass the
// origin check to the dispatcher, sends answers and messages to the page,
// applies the navigation policy, and shows the built-in error page with its
// automatic retry when the application cannot be loaded.
//
// Main thread only. The host owns its web view widget; the caller places it
// in a window. Signal handlers hold `this` and are disconnected by the
// destructor.
class MainWebView {
 public:
  static constexpr std::string_view kWindowName = "Main window";

  MainWebView(WebKitWebContext* context, WindowWebPolicy& policy, MainWebViewOptions options);
  ~MainWebView();
  MainWebView(const MainWebView&) = delete;
  MainWebView& operator=(const MainWebView&) = delete;

  WebKitWebView* webView() const;
  GtkWidget* widget() const;
  // The shared set-up of the view, where a feature of the main page adds
  // its own signals.
  WebViewHost& host() const { return *host_; }

  // Loads `url` and remembers it as the start URL. Keeps failedStarts.
  void load(const std::string& url);
  // The error page for a configured application URL that is not a URL: no
  // automatic retry; the start URL and failedStarts stay as they are.
  void loadErrorPage(const std::string& invalidUrl);
  // Reloads the current page, or loads the start URL when the view has none.
  void reloadPage();

  // The document the view shows (the last one committed, not one still
  // loading) is a page of the application's origin.
  bool showsApp() const;
  // The view shows the built-in error page.
  bool showsOwnPage() const { return showsOwnPage_; }
  std::int64_t failedStarts() const { return failedStarts_; }

  // A text message to the page's message listeners; only while showsApp(),
  // and only to a main-frame document whose security origin is the
  // application's (WebViewHost::evaluateInApp()).
  void deliverWebMessage(const std::string& text);
  // The answer to a command that came with a callback id: `error` set means
  // failure (its text rejects the page's promise) and the result is null.
  // Sent while the page shows the application (as deliverWebMessage()) or
  // the error page, else dropped.
  void sendCallback(const std::string& id, const nlohmann::json& result,
                    const std::optional<std::string>& error);
  // Evaluates `script` without waiting, only while showsApp(), as
  // deliverWebMessage().
  void evaluateInApp(const std::string& script);

  void setDispatcher(std::shared_ptr<PageCommandDispatcher> dispatcher) { dispatcher_ = std::move(dispatcher); }
  void setPopupFactory(PopupFactory factory) { popupFactory_ = std::move(factory); }
  // Called whenever the main frame commits a new document (the page's saves
  // end, its title-bar height returns to the default). A navigation that is
  // refused at its response, such as one that leaves the application, never
  // commits and leaves the page as it was.
  void setNavigationCommittedHook(std::function<void()> hook) { navigationCommitted_ = std::move(hook); }
  // Called whenever a load of the main frame ends: the page arrived, failed,
  // or the error page that replaced it is shown (a failed load ends too).
  void setLoadEndedHook(std::function<void()> hook) { loadEnded_ = std::move(hook); }
  // Called when the page's web content process has gone, with the reason.
  void setRendererExitedHook(std::function<void(const std::string& reason)> hook) {
    rendererExited_ = std::move(hook);
  }
  // Page recovery: after the renderer-exited hook, the end of the renderer is
  // logged and handed to it, with the reason "page renderer exited" (or, when
  // WebKit ended it for its memory ceiling, "page renderer exceeded its memory
  // limit") and why it ended.
  void setRecovery(std::function<void(const std::string& reason, RendererEnd why)> recovery) {
    recovery_ = std::move(recovery);
  }
  // The error page for a page whose renderer kept outgrowing its memory
  // ceiling: no automatic retry, only the user's button.
  void showMemoryLimitPage();

  // Hooks a popup's web view into the message intake, so that its messages
  // are checked (and dropped) like any other. The popup factory's views get
  // it automatically.
  void watchPopupMessages(WebKitWebView* popup);

 private:
  struct Signals;
  friend struct Signals;

  void showErrorPage(const std::string& status);
  void loadOwnPage(const std::string& html);
  void loadChanged(int event);
  bool loadFailed(const std::string& failingUri, const GError* error);
  WebDecision responseArrived(const std::string& url, WebKitURIResponse* response, WebKitPolicyDecision* decision);
  GtkWidget* createWindow(WebKitNavigationAction* action, const std::string& url);
  void rendererExited(RendererEnd why);
  void armLoadTimer();
  void disarmLoadTimer();

  WindowWebPolicy& policy_;
  MainWebViewOptions options_;
  std::shared_ptr<PageCommandDispatcher> dispatcher_;
  PopupFactory popupFactory_;
  std::function<void()> navigationCommitted_;
  std::function<void()> loadEnded_;
  std::function<void(const std::string&)> rendererExited_;
  std::function<void(const std::string&, RendererEnd)> recovery_;

  std::optional<std::string> startUrl_;
  std::int64_t failedStarts_ = 0;
  bool showsOwnPage_ = false;
  // The error page's own load is under way, not yet committed.
  bool errorPageLoadPending_ = false;
  // The words of the current load's TLS failure, until load-failed shows them.
  std::string tlsFailure_;
  // The words of the current load's unusable client certificate, until the
  // load's cancel shows them.
  std::string certificateFailure_;
  // The document last committed is the error page; its finish keeps the
  // failure count.
  bool currentLoadIsErrorPage_ = false;
  bool currentLoadFailed_ = false;
  unsigned loadTimer_ = 0;
  std::unique_ptr<WebViewHost> host_;  // last member: its handlers go first
};

}  // namespace veltrix
