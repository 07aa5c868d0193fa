/*
 * Runs a sign-in through three stages: the launcher opens the address, a waiting window stands
 * while the user is in the browser, and the embedded sheet takes over when the launch fails or the
 * user asks for it. Every ending goes through end(), which works once. The callbacks hold weak
 * pointers, so the caller must keep the session that present() answers: once it is dropped, late
 * reports do nothing.
 */
#include "signin/browser_sign_in.h"

#include "foundation/log.h"

namespace veltrix {
namespace {

const AuthError kCanceled{"authentication_canceled", "User canceled authentication."};
const AuthError kSheetNotShown{"authentication_failed", "The sign-in sheet could not be shown."};

class BrowserSession : public SignInSheet::Session, public std::enable_shared_from_this<BrowserSession> {
 public:
  BrowserSession(BrowserSignInSheet::Parts parts, std::string url, std::string redirectUri,
                 SignInSheet::Done done)
      : parts_(std::move(parts)), url_(std::move(url)), redirectUri_(std::move(redirectUri)),
        done_(std::move(done)) {}

  void start() {
    std::weak_ptr<BrowserSession> weak = weak_from_this();
    page_ = parts_.browser->open(url_, [weak](BrowserLauncher::Result result) {
      if (auto self = weak.lock()) self->opened(result);
    });
  }

  void cancel() override { end({std::nullopt, kCanceled}); }

 private:
  void opened(const BrowserLauncher::Result& result) {
    // The launch may be reported after cancel(); a waiting window shown then would belong to a
    // finished sign-in.
    if (ended_) return;
    if (result.status != BrowserLauncher::Status::launched) {
      // No browser was started with the page, so it goes now and not only at the end.
      page_.reset();
      Log().warning("[auth] Signing in in the application's own window: " +
                    (result.reason.empty() ? std::string("the browser could not be started.") : result.reason));
      return signInHere();
    }
    std::weak_ptr<BrowserSession> weak = weak_from_this();
    // Without a window to show (no display) the sign-in still waits for the
    // browser; cancelSession() at termination ends it.
    waiting_ = parts_.waitWindow ? parts_.waitWindow->show({[weak] {
                                                               if (auto self = weak.lock()) self->cancel();
                                                             },
                                                             [weak] {
                                                               if (auto self = weak.lock()) self->signInHere();
                                                             }})
                                 : nullptr;
  }

  void signInHere() {
    // Reached from a failed launch and from the waiting window; a second call must not present a
    // second sheet.
    if (ended_ || embedded_) return;
    waiting_.reset();
    std::weak_ptr<BrowserSession> weak = weak_from_this();
    embedded_ = parts_.embedded ? parts_.embedded->present(url_, redirectUri_,
                                                           [weak](SignInSheet::Outcome outcome) {
                                                             if (auto self = weak.lock()) self->end(std::move(outcome));
                                                           })
                                : nullptr;
    // With no embedded sheet, or none shown, nothing else could end the sign-in, so the caller is
    // answered here.
    if (!embedded_) end({std::nullopt, kSheetNotShown});
  }

  // Ends once: the windows go at once, the answer on a later turn.
  void end(SignInSheet::Outcome outcome) {
    if (ended_) return;
    // Set before the windows go: should canceling the sheet report an outcome, that call of end()
    // returns at once.
    ended_ = true;
    waiting_.reset();
    page_.reset();
    if (auto embedded = std::move(embedded_)) embedded->cancel();
    // The work owns the callback and the outcome, so it still runs when the session is gone by
    // then.
    if (done_) parts_.post([done = std::move(done_), outcome = std::move(outcome)] { done(outcome); });
  }

  BrowserSignInSheet::Parts parts_;
  std::string url_;
  // Used by the embedded sheet alone; the browser is given only url_.
  std::string redirectUri_;
  SignInSheet::Done done_;
  // What the browser was handed; kept until the sign-in ends, since the
  // browser may still be starting when the launch is reported.
  std::unique_ptr<BrowserLauncher::Opened> page_;
  std::unique_ptr<SignInWaitWindow::Shown> waiting_;
  std::shared_ptr<SignInSheet::Session> embedded_;
  bool ended_ = false;
};

}  // namespace

std::shared_ptr<SignInSheet::Session> BrowserSignInSheet::present(const std::string& url,
                                                                  const std::string& redirectUri, Done done) {
  auto session = std::make_shared<BrowserSession>(parts_, url, redirectUri, std::move(done));
  // Not done in the constructor: weak_from_this() is empty until a shared_ptr owns the session.
  session->start();
  return session;
}

}  // namespace veltrix
