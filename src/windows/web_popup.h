#pragma once

#include <memory>
#include <string>
#include <vector>

#include "foundation/c_handles.h"
#include "foundation/localization.h"
#include "webview/main_web_view.h"
#include "windows/main_clock.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitPolicyDecision WebKitPolicyDecision;

namespace veltrix {

class PopupLifecycle;
class PopupWindows;
class WebViewHost;

// One popup window of the main page: a toplevel window around a web view
// that WebKit relates to the opener (same web process, scripts, message
// intake and cookies). A visible popup shows itself when WebKit says it is
// ready, sized and placed from the page's window features; a hidden one
// waits for its first real navigation, or closes after 10 seconds. It opens
// no popups of its own. Its main frame shows http, https and "about:blank"
// only ("Sign-in popup: navigation refused: <scheme>" otherwise). Its title
// comes from `texts` (PopupRules::title()).
//
// Main thread. Owned by PopupWindows; closing it destroys the window.
class WebPopup {
 public:
  WebPopup(std::weak_ptr<PopupWindows> owner, WebKitWebView* opener, const std::string& url, bool startHidden,
           std::shared_ptr<MainClock> clock, Localization texts);
  ~WebPopup();
  WebPopup(const WebPopup&) = delete;
  WebPopup& operator=(const WebPopup&) = delete;

  WebKitWebView* webView() const;
  GtkWindow* window() const;
  bool startedHidden() const;
  bool hasShown() const;

  // Attaches the window to the opener's window (when it still has one) and
  // brings it to the front.
  void show();

 private:
  struct Signals;
  friend struct Signals;

  void place();
  void closeSoon();

  std::weak_ptr<PopupWindows> owner_;
  Localization texts_;
  GObjectRef<GtkWidget> window_;
  GtkWindow* parent_ = nullptr;  // weak pointer, cleared when it goes
  std::shared_ptr<PopupLifecycle> lifecycle_;
  bool placed_ = false;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  std::unique_ptr<WebViewHost> host_;  // last: its handlers go first
};

// The open popups of the main page, in opening order. A popup lives while
// this list holds it. Their titles come from `texts`. Main thread.
class PopupWindows : public std::enable_shared_from_this<PopupWindows> {
 public:
  static std::shared_ptr<PopupWindows> create(std::shared_ptr<MainClock> clock, Localization texts);

  // A new popup for a new-window request of `opener`; answers its web view.
  WebKitWebView* open(WebKitWebView* opener, const std::string& url, bool startHidden);
  // Removes `popup` (by identity) and closes its window.
  void close(const WebPopup* popup);

  const std::vector<std::unique_ptr<WebPopup>>& popups() const { return popups_; }

 private:
  PopupWindows(std::shared_ptr<MainClock> clock, Localization texts)
      : clock_(std::move(clock)), texts_(std::move(texts)) {}

  std::shared_ptr<MainClock> clock_;
  Localization texts_;
  std::vector<std::unique_ptr<WebPopup>> popups_;
};

// The host's popup factory over `popups`.
PopupFactory makePopupFactory(std::shared_ptr<PopupWindows> popups);

}  // namespace veltrix
