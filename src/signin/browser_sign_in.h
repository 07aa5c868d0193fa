#pragma once

#include <functional>
#include <memory>
#include <string>

#include "signin/browser_launcher.h"
#include "signin/sign_in_sheet.h"
#include "signin/sign_in_wait_window.h"

namespace veltrix {

// A sign-in in the user's own browser, behind the sheet's interface: the
// authorize address opens in the browser and the waiting window stands over
// the application's window until the answer comes back from outside (the
// broker's AuthBroker::acceptRedirect(), which then closes this session).
// What the launcher left behind for the browser (the page that moves on to
// the address) goes when this session ends.
// This session ends by itself only through the user or the embedded sheet:
//   - "Cancel" or closing the waiting window: "authentication_canceled";
//   - "Sign in here instead": the embedded sheet takes over this sign-in with
//     the same address, and its ending is this session's;
//   - no https handler, or the browser did not start: one log line saying
//     why, then the embedded sheet as above.
//
// Main thread only.
class BrowserSignInSheet : public SignInSheet {
 public:
  struct Parts {
    std::shared_ptr<BrowserLauncher> browser;
    std::shared_ptr<SignInWaitWindow> waitWindow;
    std::shared_ptr<SignInSheet> embedded;
    // Runs work on the main thread, on a later turn.
    std::function<void(std::function<void()>)> post;
  };

  explicit BrowserSignInSheet(Parts parts) : parts_(std::move(parts)) {}

  // Never none: the browser's start and any fallback happen on later turns,
  // and a fallback that cannot show the sheet ends the session with
  // "authentication_failed".
  std::shared_ptr<Session> present(const std::string& url, const std::string& redirectUri, Done done) override;

 private:
  Parts parts_;
};

}  // namespace veltrix
