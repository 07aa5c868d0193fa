#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "appcore/activation.h"
#include "foundation/c_handles.h"
#include "webview/desktop_notifications.h"
#include "webview/notification_flood_cap.h"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitNotification WebKitNotification;

namespace veltrix {

// The Web Notifications of one view's pages, shown on the desktop.
//
// Permission goes by the origin of the document that asks, whatever frame it
// is in: the application's origin is granted ahead of any request by
// grantPageNotifications() (the page's Notification.permission says
// "granted"), unless the administrator denied it. Each document of the view
// answers its own requestPermission() from the permission its origin holds,
// so the application's page hears "granted" (or the administrator's
// "denied"); a request from any other origin reaches us and is denied. A
// navigator.permissions query for "notifications" says "granted" only to
// documents whose notices will show, "denied" to every other.
//
// Each notification the page shows goes to the desktop service, at most a
// burst of 5 and then one a second (one log line per spell of refusals);
// a click brings the window forward with the click's activation and fires
// the page's "click", the desktop's closing fires "close", and the page's
// close() takes the notice off the desktop.
//
// Main thread only. Signal handlers hold `this` and go with it.
class PageNotifications {
 public:
  struct Options {
    // None: every notification is dropped (the page's permission stays).
    std::shared_ptr<DesktopNotifications> desktop;
    std::optional<std::string> appOrigin;
    bool allowed = true;  // the managed "PageNotifications"
    std::function<void(const Activation&)> bringForward;
    NotificationFloodCap::Clock clock = &std::chrono::steady_clock::now;
  };

  // Adds the view's permission answers to its scripts: documents loaded
  // from now on have them.
  PageNotifications(WebKitWebView* view, Options options);
  ~PageNotifications();
  PageNotifications(const PageNotifications&) = delete;
  PageNotifications& operator=(const PageNotifications&) = delete;

  // The most notices kept for clicks and closes; the oldest beyond it are
  // forgotten (they stay on the desktop but answer nothing).
  static constexpr std::size_t kMaxKept = 64;

 private:
  struct Signals;
  // A notice on the desktop, by its id there.
  struct Kept {
    GObjectRef<WebKitNotification> notification;
    unsigned long closedHandler = 0;
    std::string tag;
    std::uint64_t order = 0;
  };

  void show(WebKitNotification* notification);
  void clicked(std::uint32_t id, const Activation& activation);
  void closedOnDesktop(std::uint32_t id);
  void closedByPage(WebKitNotification* notification);
  void forget(std::map<std::uint32_t, Kept>::iterator it);

  WebKitWebView* view_;
  Options options_;
  NotificationFloodCap cap_;
  std::map<std::uint32_t, Kept> kept_;
  // Notices the desktop has not answered for yet; true once the page closed
  // one meanwhile.
  std::map<WebKitNotification*, bool> pending_;
  std::uint64_t order_ = 0;
  bool deniedOnce_ = false;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// Grants the application's origin the page's notifications (or, with
// `allowed` false, denies them to it) in every web process of `context`
// started from now on: call it before the context's first view is made. It
// holds for the context's life. No origin: nothing is granted.
void grantPageNotifications(WebKitWebContext* context, const std::optional<std::string>& appOrigin, bool allowed);

}  // namespace veltrix
