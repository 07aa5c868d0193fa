#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace veltrix {

// The navigation policy applied to one window, and the origin gate of the
// page bridge. The shell makes one instance for every window of the process,
// so that each dropped message source is warned about once in all.
//
// WebKitGTK asks about a navigation before it knows whether a sub-frame or
// the main frame will show it, and tells which it was only with the response.
// So a navigation is decided in two steps: at request time only the scheme
// rules apply (a shell scheme goes to its application, in any frame); the
// main-frame rules run when the main frame's response arrives.
//
// Log lines begin with the window's name ("Main window", "Preview window").
// Main thread only.
class WindowWebPolicy {
 public:
  // Hands a URL to the desktop's default handler for it; the result is
  // ignored, the navigation is cancelled either way.
  using Opener = std::function<void(const std::string& url)>;

  enum class Target {
    anyFrame,   // request time: the frame is not known yet
    subFrame,
    mainFrame,  // the main frame's response
  };

  // Where a bridge message came from, as the web-process extension saw it.
  struct MessageSource {
    bool fromOwnView = false;  // the window's own web view, not a popup
    std::string frameUri;      // empty when the frame had none
    // The document's security origin as the page's scripts see it in
    // `self.origin`: "null" for an opaque one (a sandboxed document, a data
    // URL), empty when unknown. A sandbox keeps the URI but not the origin.
    std::string securityOrigin;
    bool mainFrame = false;
  };

  WindowWebPolicy(Opener opener, std::optional<std::string> appOrigin);

  const std::optional<std::string>& appOrigin() const { return appOrigin_; }

  // True: let the web view go on; false: cancel (the URL may have been
  // opened outside). An empty URL is allowed.
  bool decide(const std::string& url, Target target, std::string_view window, bool signInAllowed) const;

  // A new-window request that does not become a popup: web pages and shell
  // schemes go to their default handler, anything else is refused with a
  // warning.
  void openOrRefuseNewWindow(const std::string& url, std::string_view window) const;

  // Whether a new-window request may go on to be decided at all. The page
  // may open windows without a click (its sign-in popups open after awaiting
  // promises), but WebKit does not say which frame asked; so a request
  // without a user gesture is refused, with the popup warning, unless it is
  // for a window the application's own popups use: an empty one (navigated
  // afterwards), a page of the application's origin or a sign-in page.
  bool admitsNewWindow(const std::string& url, bool userGesture, std::string_view window) const;

  // True when a bridge message may run a command: it came from the window's
  // own web view, from a document whose security origin and address are both
  // of the application's origin, or, while the built-in error page is shown
  // (`ownPage`), from its main frame's document without address
  // ("about:blank") that the error page is. Anything else is dropped, with one
  // warning per source for the process, except "webConsole" messages, which
  // are dropped silently. A sandboxed document of the application's address
  // has an opaque origin and is dropped as "an unknown page".
  bool isFromApp(const MessageSource& source, const std::optional<std::string>& command, bool ownPage);

 private:
  Opener opener_;
  std::optional<std::string> appOrigin_;
  std::mutex mutex_;
  std::set<std::string> droppedOrigins_;
};

}  // namespace veltrix
