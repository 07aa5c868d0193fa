#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pagecmd/page_services.h"
#include "signin/auth_protocol.h"
#include "signin/sign_in_sheet.h"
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
    std::shared_ptr<SignInSheet> sheet;
    // Runs work on the main thread, on a later turn; any thread.
    std::function<void(std::function<void()>)> post;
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

  // Closes an open sign-in sheet (at termination); its request fails with
  // "authentication_canceled".
  void cancelSession();
  bool hasSession() const { return session_ != nullptr; }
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
  void finishSignIn(const SignInSheet::Outcome& outcome, const std::string& clientId,
                    const std::vector<std::string>& scopes, const std::string& redirectUri,
                    const std::string& verifier, const std::string& state, const std::string& claims,
                    ResultDone done);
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

  Options options_;
  std::shared_ptr<SerialQueue> worker_;
  TokenCache accessTokens_;
  std::shared_ptr<SignInSheet::Session> session_;
};

// The broker of this desktop, on when `enabled`: accounts in
// "auth-accounts.json" in the data folder with their secrets in the keyring,
// tokens from the identity platform, the GTK sign-in sheet; its folders, its
// keyring service and its redirect setting are `identity`'s. The shell makes
// one, on first use. Main thread.
std::shared_ptr<AuthBroker> makeDesktopAuthBroker(bool enabled, net::HttpClient& http,
                                                  const ProcessIdentity& identity);

}  // namespace veltrix
