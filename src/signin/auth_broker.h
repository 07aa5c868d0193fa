#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pagecmd/page_services.h"
#include "signin/auth_protocol.h"
#include "signin/browser_launcher.h"
#include "signin/loopback_redirect.h"
#include "signin/sign_in_sheet.h"
#include "signin/sign_in_wait_window.h"
#include "signin/token_cache.h"

namespace veltrix {

namespace net {
class HttpClient;
}

class AccountStore;
struct ProcessIdentity;
class SerialQueue;
class TokenClient;

// The native sign-in broker behind the page's "acquireToken",
// "acquireTokenSilent" and "signOut": interactive sign-in with the
// authorization code and PKCE in the sign-in sheet, silent renewal with the
// stored refresh tokens, the access-token cache and sign-out. Failures reach
// the page as BridgeError "[<command>] MSAL <code>: <message>" and are logged
// once at warning level.
//
// Main thread: every operation is called there and answers there, on a later
// turn. Each account-store operation (read, change, keyring, file) runs whole
// as one task on the broker's store worker, so that the keyring never blocks
// the main loop and two operations never interleave in the store. While a
// request waits for the sheet or the network, other requests run.
class AuthBroker : public SignInBroker, public std::enable_shared_from_this<AuthBroker> {
 public:
  struct Options {
    bool enabled = false;
    std::shared_ptr<AccountStore> store;
    std::shared_ptr<TokenClient> tokens;
    // The embedded sheet: the road when `browser` is none, when the managed
    // setting asks for it, and the fallback of the browser road.
    std::shared_ptr<SignInSheet> sheet;
    // The user's browser, the default road of an interactive sign-in; none
    // for the embedded sheet only. A redirect URI that cannot lead back from
    // the browser (http or https to anything but a portless loopback URI)
    // takes the embedded sheet.
    std::shared_ptr<BrowserLauncher> browser;
    // Makes the desktop hand URLs of `scheme` (the redirect URI's, such as
    // "msal<client>") to this application; called on the main thread when a
    // sign-in in the browser starts. May be empty.
    std::function<void(const std::string& scheme)> registerScheme;
    // The window that stands over the application's while the browser has
    // the sign-in; may be none.
    std::shared_ptr<SignInWaitWindow> waitWindow;
    // Serves a portless loopback redirect URI ("http://localhost" or
    // "http://127.0.0.1") on a port of its own while a sign-in in the browser
    // waits; without it such a sign-in takes the embedded sheet.
    std::shared_ptr<LoopbackRedirectListener> loopback;
    // The managed "AuthSignInWindow": "embedded" selects the embedded sheet;
    // anything else, or none, the browser.
    std::function<std::optional<std::string>()> signInWindow;
    // Runs work on the main thread, on a later turn; any thread.
    std::function<void(std::function<void()>)> post;
    // Runs work on the main thread once the time has passed; none: `post`.
    std::function<void(std::chrono::milliseconds, std::function<void()>)> postAfter;
    // How long the loopback road goes on listening after its first answer
    // while no answer's code has redeemed: the loopback port is open to
    // every local user, and a stranger who learnt the state must not end the
    // sign-in, with an error or a forged code, before the browser's own
    // answer comes.
    std::chrono::milliseconds returnGrace{5'000};
    std::function<std::chrono::system_clock::time_point()> now;
    // The managed redirect URI, none for the default "msal<client>://auth".
    std::function<std::optional<std::string>()> redirectUri;
    AuthProtocol::RandomSource random;
  };

  // The codes after which an interactive request signs in again.
  static bool needsInteraction(const std::string& code);

  static std::shared_ptr<AuthBroker> create(Options options);

  ~AuthBroker() override;
  AuthBroker(const AuthBroker&) = delete;
  AuthBroker& operator=(const AuthBroker&) = delete;

  bool isEnabled() const override { return options_.enabled; }
  void acquireToken(const std::string& clientId, const std::string& scopesJson, const std::string& loginHint,
                    const std::string& claims, Done done) override;
  void acquireTokenSilent(const std::string& clientId, const std::string& scopesJson, const std::string& username,
                          const std::string& claims, Done done) override;
  void signOut(const std::string& clientId, const std::string& username, Done done) override;

  // Gives a URL that came back from the browser (through the redirect URI's
  // scheme or the loopback listener) to the pending sign-in when its "state"
  // is that sign-in's; the sign-in then goes on as if its sheet had ended on
  // the URL. Any other URL (no sign-in pending, a sign-in in the embedded
  // sheet only, another state, none, an oversized URL) is dropped with one
  // log line that holds nothing of the URL, and the pending sign-in keeps
  // waiting: any local process can open the scheme. Answers whether the URL
  // was taken.
  //
  // On the loopback road every answer is held: their codes are redeemed one
  // at a time in the order the answers came, and the first that redeems
  // signs in at once. An answer without a code ("error", or no "code") and a
  // code the token endpoint refuses end nothing by themselves; once
  // `returnGrace` has passed since the first answer with none redeemed (and
  // none still being redeemed), the sign-in fails with the first answer's
  // failure. At most kMaxHeldAnswers wait at a time; more are dropped.
  // Main thread.
  bool acceptRedirect(const std::string& url);
  static constexpr std::size_t kMaxHeldAnswers = 16;

  // Ends a pending sign-in (at termination): its window closes and its
  // request fails with "authentication_canceled".
  void cancelSession();
  bool hasSession() const { return pending_ != nullptr; }
  TokenCache& accessTokens() { return accessTokens_; }

 private:
  using ResultDone = std::function<void(AuthProtocol::Outcome<std::string>)>;

  explicit AuthBroker(Options options);

  // Parses the page's request, chooses the stored account of the client and
  // user, and renews it. Without an account, or after a renewal that needs
  // the user, an interactive request signs in; a silent one answers "" or
  // the failure.
  void request(const std::string& command, const std::string& clientId, const std::string& scopesJson,
               const std::string& user, const std::string& claims, bool interactive, Done done);
  // Wraps `done` for a command: an AuthError becomes its BridgeError text.
  static ResultDone rewrapping(const std::string& command, Done done);
  void signIn(const std::string& clientId, const std::vector<std::string>& scopes, const std::string& loginHint,
              const std::string& claims, ResultDone done);
  // What one sign-in sent to the authorize endpoint.
  struct SignInRequest {
    std::string clientId;
    std::vector<std::string> scopes;
    std::string redirectUri;
    std::string verifier;
    std::string state;
    std::string claims;
  };
  void finishSignIn(const SignInSheet::Outcome& outcome, const SignInRequest& request, ResultDone done);
  // The code of an answer that came back, or why it has none for `state`.
  static AuthProtocol::Outcome<std::string> codeOf(const std::string& returned, const std::string& state);
  void redeemCode(const SignInRequest& request, const std::string& code,
                  std::function<void(AuthProtocol::Outcome<nlohmann::json>)> then);
  void renew(const Account& account, const std::vector<std::string>& scopes, const std::string& claims,
             bool challenged, ResultDone done);
  void acceptAnswer(const nlohmann::json& answer, const std::string& clientId,
                    const std::vector<std::string>& scopes, const std::optional<Account>& known,
                    const std::optional<std::string>& cacheKey, ResultDone done);
  // Runs `task` on the store worker and `then` with its value on the main
  // thread.
  template <class R>
  void onStore(std::function<R(AccountStore&)> task, std::function<void(R)> then);
  std::string environment() const;

  // The one interactive sign-in waiting for its answer.
  struct Pending;
  void endPending(const std::shared_ptr<Pending>& pending, SignInSheet::Outcome outcome);
  // Ends the sign-in's waiting (its window, its listener) and hands over
  // the page's answer; none when it had ended already.
  ResultDone closePending(const std::shared_ptr<Pending>& pending);
  // The loopback road: keeps an answer and tries the next one.
  void holdAnswer(const std::shared_ptr<Pending>& pending, const std::string& url);
  void tryHeldAnswers(const std::shared_ptr<Pending>& pending);

  // Whether sign-ins go to the browser (a browser is at hand and the managed
  // setting does not ask for the embedded sheet).
  bool browserRoad() const;
  // Settles the road of one sign-in: true for the browser, with its scheme
  // registered, or a portless loopback redirect URI served on a port of its
  // own (`redirectUri` then names the port and `pending` holds the
  // listener). A redirect URI that the browser cannot bring back here takes
  // the embedded sheet.
  bool prepareBrowserRoad(std::string& redirectUri, const std::string& scheme, Pending& pending);

  Options options_;
  std::shared_ptr<SignInSheet> browserSheet_;  // none without a browser
  std::shared_ptr<SerialQueue> worker_;
  TokenCache accessTokens_;
  std::shared_ptr<Pending> pending_;
};

// The broker of this desktop, on when `enabled`: accounts in
// "auth-accounts.json" in the data folder with their secrets in the keyring,
// tokens from the identity platform, sign-in in the user's browser (the
// desktop's https handler, or its URI portal in a sandbox) with the GTK
// sign-in sheet as the managed choice and the fallback. Its folders, its
// keyring service and its settings are `identity`'s; its waiting window and
// the page the browser comes back to speak `texts`' language.
// `registerScheme` makes the desktop hand the redirect URI's scheme to this
// application. The shell makes one, on first use. Main thread.
std::shared_ptr<AuthBroker> makeDesktopAuthBroker(bool enabled, net::HttpClient& http,
                                                  const ProcessIdentity& identity, const Localization& texts,
                                                  std::function<void(const std::string& scheme)> registerScheme = {});

}  // namespace veltrix
