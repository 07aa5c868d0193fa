/*
 * Gets access tokens for the page, silently from a stored account where possible and otherwise
 * through a sign-in by the user. A request picks an account on the store worker, tries the cache
 * or the refresh token, and may go on to signIn(), which opens the system browser or the embedded
 * sheet. The answer comes back through the sheet's callback or acceptRedirect(), its code is
 * redeemed, and acceptAnswer() stores the account before it caches and returns the token. At most
 * one sign-in is pending; emptying its `done` marks it as ended, so the page is answered once.
 */
#include "signin/auth_broker.h"

#include <cxxabi.h>

#include <deque>
#include <exception>
#include <typeinfo>

#include "foundation/log.h"
#include "foundation/serial_queue.h"
#include "foundation/text.h"
#include "signin/account_store.h"
#include "signin/browser_sign_in.h"
#include "signin/token_client.h"

namespace veltrix {
namespace {

const AuthError kRandomFailed{"authentication_failed", "The secure random generator failed."};
const AuthError kCanceled{"authentication_canceled", "User canceled authentication."};

// No real answer comes near this; the URL is not read further.
constexpr std::size_t kMaxRedirectUrl = 32 * 1024;

// Compares without an early exit, so that the time taken says nothing about
// how much of a guessed state was right.
bool sameSecret(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char differ = 0;
  // XOR is zero only for equal bytes and the OR keeps each difference: "ab" against "ac" leaves
  // 0x62 ^ 0x63 = 1, so the result is false.
  for (std::size_t i = 0; i < a.size(); ++i) differ |= static_cast<unsigned char>(a[i] ^ b[i]);
  return differ == 0;
}

std::string typeName(const std::exception& error) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(typeid(error).name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : typeid(error).name();
  // The demangler allocates its result with malloc. The name has been copied by now, and freeing
  // null after a failure does nothing.
  std::free(demangled);
  return name;
}

template <class T>
const AuthError* failureOf(const AuthProtocol::Outcome<T>& outcome) {
  return std::get_if<AuthError>(&outcome);
}

}  // namespace

bool AuthBroker::needsInteraction(const std::string& code) {
  // These codes say that the refresh token no longer suffices without the user. Other failures,
  // such as a lost connection, go back to the caller, since a sign-in window would not help.
  return code == "invalid_grant" || code == "interaction_required" || code == "consent_required" ||
         code == "login_required";
}

std::shared_ptr<AuthBroker> AuthBroker::create(Options options) {
  return std::shared_ptr<AuthBroker>(new AuthBroker(std::move(options)));
}

AuthBroker::AuthBroker(Options options)
    : options_(std::move(options)), worker_(std::make_shared<SerialQueue>("com.veltrix.auth.store")) {
  // The hooks filled in here may be left out by the creator; the code below calls them without
  // checking. `post`, `store`, `tokens` and `sheet` get no default.
  if (!options_.now) options_.now = [] { return std::chrono::system_clock::now(); };
  if (!options_.random) options_.random = AuthProtocol::systemRandom();
  if (!options_.redirectUri) options_.redirectUri = [] { return std::optional<std::string>(); };
  if (!options_.signInWindow) options_.signInWindow = [] { return std::optional<std::string>(); };
  if (!options_.postAfter) {
    // Without a timer the delay is dropped: the work runs as an ordinary posted task, so the grace
    // period for held answers ends almost at once.
    options_.postAfter = [post = options_.post](std::chrono::milliseconds, std::function<void()> work) {
      post(std::move(work));
    };
  }
  if (options_.browser) {
    browserSheet_ = std::make_shared<BrowserSignInSheet>(
        BrowserSignInSheet::Parts{options_.browser, options_.waitWindow, options_.sheet, options_.post});
  }
}

bool AuthBroker::browserRoad() const {
  // The setting is asked for at each sign-in, so a change takes effect without a restart. Without
  // a browser there is no browserSheet_, and the embedded sheet is used whatever the setting says.
  return browserSheet_ && !text::equalsIgnoringCase(options_.signInWindow().value_or(""), "embedded");
}

// One sign-in from signIn() to its end. The broker's pending_ owns it, while timers, listeners and
// token answers refer to it weakly and must check `done` or go through closePending(), because it
// may have ended before they run.
struct AuthBroker::Pending {
  SignInRequest request;
  // Whether URLs from outside (the browser's return) may end it.
  bool takesRedirects = false;
  std::shared_ptr<SignInSheet::Session> session;
  // The loopback redirect's port while the browser has the sign-in.
  std::unique_ptr<LoopbackRedirectListener::Listening> listening;
  // The loopback road's answers not yet tried, in the order they came.
  std::deque<std::string> held;
  // Set by the first held answer, so later answers do not extend the wait.
  bool graceStarted = false;
  bool graceOver = false;
  // A token request for a held code is under way; the other answers wait, so codes are tried one
  // at a time.
  bool redeeming = false;
  bool toldWaiting = false;
  bool toldFull = false;
  // The first held answer's failure: the sign-in's, when none redeems.
  std::optional<AuthError> failure;
  // The page's answer; empty once the sign-in has ended.
  ResultDone done;
};

AuthBroker::~AuthBroker() {
  if (pending_ && pending_->session) pending_->session->cancel();
}

std::string AuthBroker::environment() const {
  const std::string& authority = options_.tokens ? options_.tokens->authority() : std::string();
  const std::size_t start = authority.find("://");
  if (start == std::string::npos) return {};
  const std::size_t end = authority.find_first_of("/:", start + 3);
  return authority.substr(start + 3, end == std::string::npos ? std::string::npos : end - start - 3);
}

// Runs `task` on the store worker and `then` through `post`. The worker's closure holds the store
// and the post hook itself, so it does not need `this`. If the task throws a std::exception,
// `then` still runs with a default R (no account, 0 or false), so the page is not left without an
// answer.
template <class R>
void AuthBroker::onStore(std::function<R(AccountStore&)> task, std::function<void(R)> then) {
  worker_->post([store = options_.store, post = options_.post, task = std::move(task),
                 then = std::move(then)]() mutable {
    R value{};
    try {
      value = task(*store);
    } catch (const std::exception& error) {
      Log().error(std::string("[auth] Account store operation failed: ") + error.what());
    }
    // `then` holds the broker: it must end on the main thread, never here.
    post([then = std::move(then), value = std::move(value)]() mutable { then(std::move(value)); });
  });
}

// Adapts the page's callback: a token arrives as text with a null exception, a failure as empty
// text with a BridgeError whose message names the command.
AuthBroker::ResultDone AuthBroker::rewrapping(const std::string& command, Done done) {
  return [command, done = std::move(done)](AuthProtocol::Outcome<std::string> outcome) {
    if (const AuthError* error = failureOf(outcome)) {
      const std::string text = AuthProtocol::bridgeErrorText(command, *error);
      Log().warning(text);
      done({}, std::make_exception_ptr(BridgeError(text)));
      return;
    }
    done(std::get<std::string>(std::move(outcome)), nullptr);
  };
}

void AuthBroker::acquireToken(const std::string& clientId, const std::string& scopesJson,
                              const std::string& loginHint, const std::string& claims, Done done) {
  // The login hint doubles as the user name a stored account must match, so a hint for somebody
  // not stored leads to a sign-in even if others are.
  request("acquireToken", clientId, scopesJson, loginHint, claims, /*interactive=*/true, std::move(done));
}

void AuthBroker::acquireTokenSilent(const std::string& clientId, const std::string& scopesJson,
                                    const std::string& username, const std::string& claims, Done done) {
  request("acquireTokenSilent", clientId, scopesJson, username, claims, /*interactive=*/false, std::move(done));
}

void AuthBroker::request(const std::string& command, const std::string& clientId, const std::string& scopesJson,
                         const std::string& user, const std::string& claims, bool interactive, Done done) {
  // `done` is copied here and not moved, because the catch block below needs it too.
  ResultDone finish = rewrapping(command, done);
  try {
    auto scopes = AuthProtocol::scopesFrom(scopesJson);
    if (const AuthError* error = failureOf(scopes)) return finish(*error);
    auto merged = AuthProtocol::mergedClaims(claims);
    if (const AuthError* error = failureOf(merged)) return finish(*error);
    // Taken from the caller's own claims, not from the merged text; renew() skips the token cache
    // when it is set.
    const bool challenged = !claims.empty();
    auto self = shared_from_this();
    onStore<std::optional<Account>>(
        [clientId, user](AccountStore& store) { return store.choose(clientId, user); },
        [self, clientId, user, interactive, challenged, scopes = std::get<0>(scopes), merged = std::get<0>(merged),
         finish](std::optional<Account> account) {
          if (!account) {
            // For a silent request a missing account is no error: the page gets an empty string as
            // its result.
            if (!interactive) return finish(std::string());
            return self->signIn(clientId, scopes, user, merged, finish);
          }
          self->renew(*account, scopes, merged, challenged,
                      [self, clientId, user, interactive, scopes, merged,
                       finish](AuthProtocol::Outcome<std::string> renewed) {
                        const AuthError* error = failureOf(renewed);
                        // A success and a silent request's failure go straight back. An
                        // interactive request goes on to a sign-in only when the error asks for
                        // the user; "invalid_grant" does, "temporarily_unavailable" does not.
                        if (!interactive || error == nullptr || !needsInteraction(error->code)) {
                          return finish(std::move(renewed));
                        }
                        Log().info("[auth] Silent renewal needs the user (" + error->code + "): signing in");
                        self->signIn(clientId, scopes, user, merged, finish);
                      });
        });
  } catch (const std::exception& error) {
    // Covers only what throws before request() returns. The callbacks above run later, outside
    // this try block.
    const std::string text = "[" + command + "] " + typeName(error) + ": " + error.what();
    Log().warning(text);
    done({}, std::make_exception_ptr(BridgeError(text)));
  }
}

void AuthBroker::signOut(const std::string& clientId, const std::string& username, Done done) {
  auto self = shared_from_this();
  onStore<std::size_t>([clientId, username](AccountStore& store) { return store.remove(clientId, username); },
                       [self, done = std::move(done)](std::size_t removed) {
                         // The whole cache goes, including tokens of other clients and accounts.
                         // Those accounts stay in the store and get new tokens through their
                         // refresh tokens.
                         self->accessTokens_.clear();
                         Log().info("[auth] Signed out " + std::to_string(removed) + " account(s)");
                         done("ok", nullptr);
                       });
}

void AuthBroker::cancelSession() {
  // The local copy keeps the sign-in alive and the reference valid while closePending() clears
  // pending_.
  if (auto pending = pending_) endPending(pending, {std::nullopt, kCanceled});
}

// Answers whether the URL belongs to the pending sign-in, not whether the sign-in succeeds. Size,
// address and state are checked first, so a foreign URL leaves the pending sign-in untouched.
bool AuthBroker::acceptRedirect(const std::string& url) {
  const std::shared_ptr<Pending> pending = pending_;
  bool taken = pending && pending->takesRedirects && url.size() <= kMaxRedirectUrl &&
               reachesRedirectUri(url, pending->request.redirectUri);
  if (taken) {
    const auto state = AuthProtocol::queryValue(url, "state");
    taken = state && sameSecret(*state, pending->request.state);
  }
  if (!taken) {
    // The URL may carry a code or a state, of this sign-in or another one:
    // none of it is logged.
    Log().info("[auth] A sign-in answer that belongs to no pending sign-in was dropped");
    return false;
  }
  // On the loopback road an answer is only queued and a bad one does not end the sign-in. An
  // answer through a registered scheme ends it at once, whatever it says.
  if (pending->listening) {
    holdAnswer(pending, url);
    return true;
  }
  endPending(pending, {url, std::nullopt});
  return true;
}

void AuthBroker::holdAnswer(const std::shared_ptr<Pending>& pending, const std::string& url) {
  // Any local user can reach the port: the browser's own answer, which
  // follows within moments when the user signed in, must not be lost to
  // one that came first.
  if (pending->held.size() >= kMaxHeldAnswers) {
    if (!pending->toldFull) {
      pending->toldFull = true;
      Log().warning("[auth] Too many sign-in answers wait to be tried; those that come meanwhile are dropped");
    }
    return;
  }
  pending->held.push_back(url);
  if (!pending->graceStarted) {
    pending->graceStarted = true;
    // Weak, so that the timer keeps neither the broker nor an ended sign-in alive.
    std::weak_ptr<AuthBroker> weakSelf = weak_from_this();
    std::weak_ptr<Pending> weakPending = pending;
    options_.postAfter(options_.returnGrace, [weakSelf, weakPending] {
      const auto self = weakSelf.lock();
      const auto held = weakPending.lock();
      if (!self || !held) return;
      held->graceOver = true;
      self->tryHeldAnswers(held);
    });
  }
  // Tried at once and not after the grace period, so a good code is not delayed; the period only
  // postpones reporting a failure.
  tryHeldAnswers(pending);
}

// Works through the queue in order, with one token request at a time. Say an error answer, a code
// X and a code Y are held: the error is noted as the failure, X is sent and refused, the callback
// calls this again, and Y is sent and ends the sign-in with a token. Had Y not come, the sign-in
// would end after the grace period with the first failure, the error answer's.
void AuthBroker::tryHeldAnswers(const std::shared_ptr<Pending>& pending) {
  while (pending->done && !pending->redeeming && !pending->held.empty()) {
    const std::string url = std::move(pending->held.front());
    pending->held.pop_front();
    auto code = codeOf(url, pending->request.state);
    if (const AuthError* error = failureOf(code)) {
      if (!pending->failure) pending->failure = *error;
      if (!pending->toldWaiting) {
        pending->toldWaiting = true;
        Log().info("[auth] A sign-in answer without a code waits a moment for one with a code");
      }
      continue;
    }
    pending->redeeming = true;
    std::weak_ptr<AuthBroker> weakSelf = weak_from_this();
    std::weak_ptr<Pending> weakPending = pending;
    redeemCode(pending->request, std::get<std::string>(code),
               [weakSelf, weakPending](AuthProtocol::Outcome<nlohmann::json> answer) {
                 const auto self = weakSelf.lock();
                 const auto held = weakPending.lock();
                 // The sign-in may have been canceled while the request ran; its page has been
                 // answered then, and this token answer is dropped.
                 if (!self || !held || !held->done) return;
                 held->redeeming = false;
                 if (const AuthError* error = failureOf(answer)) {
                   // A stranger's forged code, or another sign-in's: the
                   // browser's may still come.
                   Log().info("[auth] The code of a sign-in answer was refused (" + error->code +
                              "); waiting a moment for another answer");
                   if (!held->failure) held->failure = *error;
                   self->tryHeldAnswers(held);
                   return;
                 }
                 const SignInRequest request = held->request;
                 if (ResultDone done = self->closePending(held)) {
                   self->acceptAnswer(std::get<nlohmann::json>(answer), request.clientId, request.scopes,
                                      std::nullopt, std::nullopt, std::move(done));
                 }
               });
    // Nothing more to do until the token answer arrives; answers that come meanwhile only join the
    // queue.
    return;
  }
  // If the grace period runs out during a token request, the failure waits for that request, whose
  // callback comes back here when the code is refused.
  if (pending->done && !pending->redeeming && pending->held.empty() && pending->graceOver) {
    const AuthError failure = pending->failure.value_or(
        AuthError{"state_mismatch", "The sign-in answer does not belong to this request."});
    if (ResultDone done = closePending(pending)) {
      options_.post([done = std::move(done), failure] { done(failure); });
    }
  }
}

// Takes the sign-in down and hands its `done` to the first caller only; a later call gets an empty
// function and must do nothing. Callers pass a pointer of their own and not pending_ itself,
// because resetting pending_ would empty the reference used by the lines after it.
AuthBroker::ResultDone AuthBroker::closePending(const std::shared_ptr<Pending>& pending) {
  if (!pending->done) return {};
  // Emptied before the session is canceled, so if that reports an ending through endPending(), it
  // finds the sign-in already closed.
  ResultDone done = std::exchange(pending->done, {});
  if (pending_ == pending) pending_.reset();
  // Closes the sheet or the waiting window; its own ending is not heard.
  if (auto session = std::move(pending->session)) session->cancel();
  pending->listening.reset();
  pending->held.clear();
  return done;
}

void AuthBroker::endPending(const std::shared_ptr<Pending>& pending, SignInSheet::Outcome outcome) {
  const SignInRequest request = pending->request;
  ResultDone done = closePending(pending);
  if (!done) return;
  // The sign-in is closed by now, but its answer is handled in a later task. The strong reference
  // keeps the broker alive until then.
  options_.post([self = shared_from_this(), request, done = std::move(done), outcome = std::move(outcome)] {
    self->finishSignIn(outcome, request, done);
  });
}

// Decides whether the browser can take this sign-in, and makes the way back ready. A portless
// loopback address gets a listener, and `redirectUri` is rewritten to carry its port; other http
// and https addresses go to the embedded sheet; any other scheme is registered if a hook for that
// is set. On false `redirectUri` is unchanged.
bool AuthBroker::prepareBrowserRoad(std::string& redirectUri, const std::string& scheme, Pending& pending) {
  if (!browserRoad()) return false;
  const auto loopback = portlessLoopback(redirectUri);
  const bool webRedirect = scheme == "http" || scheme == "https";
  if (webRedirect && !loopback) {
    // The browser would take the answer to that site, never back here.
    Log().warning("[auth] Signing in in the application's own window: the redirect URI does not lead back from "
                  "the browser.");
    return false;
  }
  if (loopback) {
    // The listener belongs to the pending sign-in, which the broker owns; a strong pointer in its
    // callback could keep all three alive in a circle.
    std::weak_ptr<AuthBroker> weak = weak_from_this();
    if (options_.loopback) {
      pending.listening = options_.loopback->listen(*loopback, [weak](const std::string& url) {
        if (auto broker = weak.lock()) broker->acceptRedirect(url);
      });
    }
    if (!pending.listening) {
      // The embedded sheet catches the portless address itself.
      Log().warning("[auth] Signing in in the application's own window: the loopback redirect cannot be served.");
      return false;
    }
    redirectUri = loopbackRedirectUri(*loopback, pending.listening->port());
    return true;
  }
  if (options_.registerScheme) options_.registerScheme(scheme);
  return true;
}

void AuthBroker::signIn(const std::string& clientId, const std::vector<std::string>& scopes,
                        const std::string& loginHint, const std::string& claims, ResultDone done) {
  // A second request fails at once and does not disturb the sign-in already open.
  if (pending_) return done(AuthError{"interaction_in_progress", "A sign-in is already in progress."});
  std::string redirectUri = options_.redirectUri().value_or("msal" + clientId + "://auth");
  const auto scheme = AuthProtocol::redirectScheme(redirectUri);
  if (!scheme) {
    return done(AuthError{"redirect_uri_validation_error", "The redirect URI " + redirectUri + " has no scheme."});
  }
  // The URL carries only the verifier's challenge; the verifier itself stays here until
  // redeemCode() sends it, so a code alone is not enough to get a token. The state ties the answer
  // to this request.
  const auto verifier = AuthProtocol::randomToken(options_.random);
  const auto state = AuthProtocol::randomToken(options_.random);
  if (!verifier || !state) return done(kRandomFailed);

  auto self = shared_from_this();
  auto pending = std::make_shared<Pending>();
  // Has to come before the URL is built, since it may add the listener's port to redirectUri, and
  // the token request must repeat the address the URL named.
  const bool inBrowser = prepareBrowserRoad(redirectUri, *scheme, *pending);
  const std::string scope = AuthProtocol::scopeText(scopes);
  const std::string url = AuthProtocol::authorizeUrl(
      options_.tokens->authority(),
      AuthProtocol::AuthorizeRequest{clientId, redirectUri, scope, AuthProtocol::codeChallenge(*verifier), *state,
                                     claims, loginHint});
  pending->request = SignInRequest{clientId, scopes, redirectUri, *verifier, *state, claims};
  pending->takesRedirects = inBrowser;
  pending->done = std::move(done);
  // Registered before the sheet is shown, so that an answer arriving while present() still runs
  // finds the sign-in.
  pending_ = pending;
  std::weak_ptr<Pending> weak = pending;
  SignInSheet& road = inBrowser ? *browserSheet_ : *options_.sheet;
  auto session = road.present(url, redirectUri, [self, weak](SignInSheet::Outcome outcome) {
    if (auto ended = weak.lock()) self->endPending(ended, std::move(outcome));
  });
  if (!session) {
    // The callback may already have ended the sign-in, in which case `done` is empty and no second
    // answer is given. Dropping the last reference also releases a listener opened above.
    ResultDone failed = std::exchange(pending->done, {});
    if (pending_ == pending) pending_.reset();
    if (failed) failed(AuthError{"authentication_failed", "The sign-in sheet could not be shown."});
    return;
  }
  // If the sign-in ended inside present(), closePending() has already run and could not cancel
  // this session, so it is dropped here and not kept.
  if (pending->done) pending->session = std::move(session);
}

AuthProtocol::Outcome<std::string> AuthBroker::codeOf(const std::string& returned, const std::string& state) {
  if (const auto error = AuthProtocol::queryValue(returned, "error")) {
    // A refusal on the sign-in page gets the same code as kCanceled, so the page has one code to
    // recognize for both.
    return AuthError{*error == "access_denied" ? "authentication_canceled" : *error,
                     AuthProtocol::queryValue(returned, "error_description").value_or("Sign-in failed.")};
  }
  const auto returnedState = AuthProtocol::queryValue(returned, "state");
  const auto code = AuthProtocol::queryValue(returned, "code");
  // An empty code counts as missing, and a wrong state is reported the same way.
  if (!returnedState || *returnedState != state || !code || code->empty()) {
    return AuthError{"state_mismatch", "The sign-in answer does not belong to this request."};
  }
  return *code;
}

void AuthBroker::redeemCode(const SignInRequest& request, const std::string& code,
                            std::function<void(AuthProtocol::Outcome<nlohmann::json>)> then) {
  // The account's tenant is known only from the answer, hence "common"; renew() can use the stored
  // tenant. The redirect address must be the one sent in the authorize URL, port included.
  options_.tokens->redeem("common",
                          {{"grant_type", "authorization_code"},
                           {"client_id", request.clientId},
                           {"code", code},
                           {"redirect_uri", request.redirectUri},
                           {"code_verifier", request.verifier},
                           {"scope", AuthProtocol::scopeText(request.scopes)},
                           {"claims", request.claims},
                           {"client_info", "1"}},
                          std::move(then));
}

// Ends sign-ins that closed through endPending(): an error or cancellation, a sheet that gave
// neither URL nor error, or a URL whose code is redeemed here. Codes from the loopback listener
// are redeemed in tryHeldAnswers() instead.
void AuthBroker::finishSignIn(const SignInSheet::Outcome& outcome, const SignInRequest& request, ResultDone done) {
  if (outcome.error) return done(*outcome.error);
  if (!outcome.url) return done(AuthError{"authentication_failed", "The sign-in sheet failed."});
  auto code = codeOf(*outcome.url, request.state);
  if (const AuthError* error = failureOf(code)) return done(*error);
  auto self = shared_from_this();
  redeemCode(request, std::get<std::string>(code),
             [self, request, done](AuthProtocol::Outcome<nlohmann::json> answer) {
               if (const AuthError* error = failureOf(answer)) return done(*error);
               self->acceptAnswer(std::get<nlohmann::json>(answer), request.clientId, request.scopes, std::nullopt,
                                  std::nullopt, done);
             });
}

void AuthBroker::renew(const Account& account, const std::vector<std::string>& scopes, const std::string& claims,
                       bool challenged, ResultDone done) {
  const std::string key = AuthProtocol::cacheKey(account.clientId, account.homeAccountId, scopes);
  // The key is made of client, account and scopes but not claims, so a cached token could lack
  // what the claims ask for.
  if (!challenged) {
    if (auto cached = accessTokens_.lookup(key, options_.now())) return done(std::move(*cached));
  }
  const std::string tenant = account.tenantId.empty() ? "common" : account.tenantId;
  auto self = shared_from_this();
  options_.tokens->redeem(tenant,
                          {{"grant_type", "refresh_token"},
                           {"client_id", account.clientId},
                           {"refresh_token", account.refreshToken},
                           {"scope", AuthProtocol::scopeText(scopes)},
                           {"claims", claims},
                           {"client_info", "1"}},
                          [self, account, scopes, key, done](AuthProtocol::Outcome<nlohmann::json> answer) {
                            if (const AuthError* error = failureOf(answer)) return done(*error);
                            // The known account and the cache key go along here; after a sign-in
                            // there is neither, and both are passed as none.
                            self->acceptAnswer(std::get<nlohmann::json>(answer), account.clientId, scopes, account,
                                               key, done);
                          });
}

// Turns a token answer into the page's result, for sign-ins and renewals alike. The account is
// stored first, then the access token is cached, then `done` runs.
void AuthBroker::acceptAnswer(const nlohmann::json& answer, const std::string& clientId,
                              const std::vector<std::string>& scopes, const std::optional<Account>& known,
                              const std::optional<std::string>& cacheKey, ResultDone done) {
  const auto correlationId = AuthProtocol::randomUuid(options_.random);
  if (!correlationId) return done(kRandomFailed);
  auto accepted = AuthProtocol::accept(
      answer, AuthProtocol::AcceptInput{clientId, scopes, known ? &*known : nullptr, cacheKey, environment(),
                                        options_.now(), *correlationId});
  if (const AuthError* error = failureOf(accepted)) return done(*error);
  auto result = std::get<AuthProtocol::Accepted>(std::move(accepted));
  auto self = shared_from_this();
  auto finish = [self, done](AuthProtocol::Accepted result) {
    self->accessTokens_.store(result.cacheKey, result.result, result.expires);
    done(std::move(result.result));
  };
  if (!result.toStore) return finish(std::move(result));
  // Copied out first, because `result` is moved into the second callback of the same call.
  const Account account = *result.toStore;
  onStore<bool>(
      [account](AccountStore& store) {
        store.store(account);
        return true;
      },
      [finish, result = std::move(result)](bool) mutable { finish(std::move(result)); });
}

}  // namespace veltrix
