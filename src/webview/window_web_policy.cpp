/*
 * Turns the verdicts of WebPolicy into actions for a window: let the web view go on, hand the URL
 * to the opener, or refuse with a log line. The bridge gate compares a message's two origins with
 * the application's and remembers the sources it has dropped, the one state that changes after
 * construction.
 */
#include "webview/window_web_policy.h"

#include <memory>

#include <glib.h>

#include "foundation/log.h"
#include "foundation/web_policy.h"

namespace veltrix {
namespace {

std::string prefixed(std::string_view window, std::string_view text) {
  std::string out(window);
  out += ": ";
  out += text;
  return out;
}

}  // namespace

WindowWebPolicy::WindowWebPolicy(Opener opener, std::optional<std::string> appOrigin)
    : opener_(std::move(opener)), appOrigin_(std::move(appOrigin)) {}

bool WindowWebPolicy::decide(const std::string& url, Target target, std::string_view window,
                             bool signInAllowed) const {
  if (url.empty()) {
    return true;
  }
  // Sub-frames stop here as well, even once their response is known: only the shell scheme rule
  // applies to them.
  if (target != Target::mainFrame) {
    if (WebPolicy::isShellScheme(url)) {
      opener_(url);
      return false;
    }
    return true;
  }
  // Tested before the classification, so that its verdict cannot send an allowed sign-in page
  // elsewhere.
  if (signInAllowed && WebPolicy::isSignInPage(url)) {
    return true;
  }
  switch (WebPolicy::classifyNavigation(url, appOrigin_)) {
    case WebPolicy::Navigation::allow:
      return true;
    case WebPolicy::Navigation::openInBrowser:
      // Only the origin is logged, which keeps paths and queries out of the log.
      Log().info(prefixed(window, "navigation outside the app opened in the browser: " +
                                      WebPolicy::webOrigin(url).value_or("(none)")));
      opener_(url);
      return false;
    case WebPolicy::Navigation::openExternally:
      opener_(url);
      return false;
    case WebPolicy::Navigation::refuse:
      Log().warning(prefixed(window, "navigation refused: " + WebPolicy::schemeName(url)));
      return false;
  }
  return false;
}

void WindowWebPolicy::openOrRefuseNewWindow(const std::string& url, std::string_view window) const {
  // A URL that GLib cannot parse is refused even when its classification would open it.
  if (WebPolicy::classifyNewWindow(url) == WebPolicy::NewWindow::openExternally &&
      g_uri_is_valid(url.c_str(), G_URI_FLAGS_NONE, nullptr)) {
    opener_(url);
    return;
  }
  Log().warning(prefixed(window, "popup refused: " + WebPolicy::schemeName(url)));
}

bool WindowWebPolicy::admitsNewWindow(const std::string& url, bool userGesture, std::string_view window) const {
  if (userGesture || url.empty() || g_ascii_strcasecmp(url.c_str(), "about:blank") == 0 ||
      WebPolicy::isAppPage(url, appOrigin_) || WebPolicy::isSignInPage(url)) {
    return true;
  }
  Log().warning(prefixed(window, "popup refused: " + WebPolicy::schemeName(url)));
  return false;
}

bool WindowWebPolicy::isFromApp(const MessageSource& source, const std::optional<std::string>& command,
                                bool ownPage) {
  // The document's own origin, when it is a web origin at all ("null", the
  // opaque origin of a sandbox, is none), and the same as its address's.
  std::optional<std::string> origin = WebPolicy::webOrigin(source.securityOrigin);
  if (origin != WebPolicy::webOrigin(source.frameUri)) {
    origin.reset();
  }
  if (source.fromOwnView) {
    // Without a configured origin, no web page passes this test.
    if (origin && appOrigin_ && !appOrigin_->empty() && *origin == *appOrigin_) {
      return true;
    }
    // The error page is a document without address of its own; until it
    // has replaced the last document, that one is not the error page.
    if (ownPage && source.mainFrame && source.frameUri == "about:blank") {
      return true;
    }
  }
  if (command && *command == "webConsole") {
    return false;
  }
  // All popups share one label, so they cause a single warning whatever their origins.
  const std::string label = !source.fromOwnView ? "a popup" : origin ? *origin : "an unknown page";
  bool inserted = false;
  {
    std::lock_guard lock(mutex_);
    // `second` is true only for the first insertion of a label; the lock is released before
    // logging.
    inserted = droppedOrigins_.insert(label).second;
  }
  if (inserted) {
    Log().warning("Web message dropped: it came from " + label);
  }
  return false;
}

}  // namespace veltrix
