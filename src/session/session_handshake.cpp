/*
 * Serves the sign-in routes of the local API: two status answers, a challenge that issues a nonce
 * with a public key, and a registration that trades the signed nonce and an encrypted ID token for
 * a session. The issue time and private key of each nonce are kept in the LocalServer under the
 * nonce, so a challenge must precede its registration. Both of those handlers let go of the server
 * while they are suspended, lock it again afterwards and fail with 500 when it is gone.
 * installSessionAuthentication puts the routes and the authentication middleware into a server's
 * options.
 */
#include "session/session_handshake.h"

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>
#include <vector>

#include "foundation/globals.h"
#include "foundation/log.h"
#include "http/http_error.h"
#include "http/json_body.h"
#include "http/json_responder.h"
#include "http/request_log_throttle.h"
#include "http/router.h"
#include "session/auth_middleware.h"
#include "session/email_address.h"
#include "session/local_protocol.h"

namespace veltrix {
namespace {

using json = nlohmann::json;

HttpResponse errorAnswer(const std::string& text, int status, const HttpRequest& request) {
  return respond({{"error", text}}, status, request);
}

// An error line a client's request caused, within the server's bounds on
// such lines (`key` is its text without what the client sent).
void clientError(const std::weak_ptr<LocalServer>& weak, const std::string& key, const std::string& line,
                 const boost::asio::any_io_executor& executor) {
  // The bounds live in the server's client log; once the server is gone the line goes straight to
  // the general log instead of being lost.
  if (auto server = weak.lock()) {
    server->clientLog()->write(LogLevel::error, line, key, false, executor);
  } else {
    Log().error(line);
  }
}

// The URI scheme rule: a letter, then letters, digits, "+", "-" or ".". The casts matter because
// the <cctype> functions are undefined for negative char values.
bool isSchemeText(std::string_view scheme) {
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme.front()))) return false;
  return std::all_of(scheme.begin(), scheme.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

// Empty text passes, so an origin that ends in a bare ":" counts as having a valid, empty port.
bool isDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Reduces an Origin header to its scheme and the last two labels of its host, so that the
// subdomains and ports of one site share a turn: host a.b.example.com with port 8443 counts as
// example.com. No header gives the empty group, and whatever does not parse as an origin falls
// into the one group "null", so malformed values cannot create groups of their own.
std::string SessionHandshake::challengeGroup(const std::optional<std::string>& origin) {
  static const std::string kOpaque = "null";
  if (!origin) return {};
  std::string text = *origin;
  // Lower-cased first, so that a change of letter case does not make a second group for the same
  // site.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto separator = text.find("://");
  // The literal "null" that browsers send for an opaque origin has no "://" and ends here as well.
  if (separator == std::string::npos || !isSchemeText(std::string_view(text).substr(0, separator))) return kOpaque;
  const std::string scheme = text.substr(0, separator);
  std::string_view rest = std::string_view(text).substr(separator + 3);
  // An origin carries no path, query, fragment or user name. Without this check such text would
  // end up in the host and split one site into many groups.
  if (rest.find_first_of("/?#@\\ \t") != std::string_view::npos) return kOpaque;

  std::string_view host;
  std::string_view port;
  // An IPv6 address has colons of its own, so its port is looked for after the bracket:
  // "[::1]:3000" splits into "[::1]" and ":3000".
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return kOpaque;
    host = rest.substr(0, close + 1);
    port = rest.substr(close + 1);
  } else {
    const auto colon = rest.find(':');
    host = rest.substr(0, colon);
    // The port keeps its colon in both branches, which lets the check below also refuse stray text
    // after a bracket, as in "[::1]x".
    port = colon == std::string_view::npos ? std::string_view() : rest.substr(colon);
  }
  if (!port.empty() && (port.front() != ':' || !isDigits(port.substr(1)))) return kOpaque;
  // A single final dot marks a fully qualified name, so "example.com." joins the group of
  // "example.com". A second one leaves an empty label, which is refused below.
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host == "[]") return kOpaque;

  if (host.front() == '[') return scheme + "://" + std::string(host);
  std::vector<std::string_view> labels;
  for (std::size_t from = 0;;) {
    const auto dot = host.find('.', from);
    labels.push_back(host.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from));
    if (labels.back().empty()) return kOpaque;
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  const bool address = std::all_of(host.begin(), host.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
  // The labels are views into host, so the pointer difference is an offset: in a.b.example.com the
  // second label from the end starts at 4, which leaves example.com. One- and two-label hosts stay
  // as they are.
  if (!address && labels.size() > 2) host = host.substr(labels[labels.size() - 2].data() - host.data());
  return scheme + "://" + std::string(host);
}

std::shared_ptr<SessionHandshake> SessionHandshake::create(Options options) {
  // registerRoutes calls shared_from_this(), which needs the object to be owned by a shared_ptr
  // from the start.
  return std::shared_ptr<SessionHandshake>(new SessionHandshake(std::move(options)));
}

SessionHandshake::SessionHandshake(Options options) : options_(std::move(options)) {
  // Both defaults are filled in here, so the handlers use the clock and the key source without
  // checking for them.
  if (!options_.clock) options_.clock = [] { return std::chrono::system_clock::now(); };
  if (!options_.challengeKeys) {
    options_.challengeKeys =
        std::make_shared<ChallengeKeys>(ChallengeKeys::Options{.generate = options_.generateKeyPair});
  }
}

void SessionHandshake::registerRoutes(Router& routes, std::weak_ptr<LocalServer> server) {
  // The routes keep this object alive through `self` but hold the server weakly, so a registered
  // route does not prolong the server's life.
  auto self = shared_from_this();
  routes.get("/api/auth/health", [self, server](HttpRequest& request) { return self->health(request, server); });
  routes.get("/api/auth/ping", [self](HttpRequest& request) { return self->ping(request); });
  routes.post("/api/auth/challenge",
              [self, server](HttpRequest& request) { return self->challenge(request, server); },
              RouteOptions{kMaxBodyBytes});
  routes.post("/api/auth/register",
              [self, server](HttpRequest& request) { return self->registerSession(request, server); },
              RouteOptions{kMaxBodyBytes});
}

boost::asio::awaitable<HttpResponse> SessionHandshake::health(HttpRequest& request, std::weak_ptr<LocalServer> weak) {
  auto server = weak.lock();
  // A server that is gone reads as signed out with no owner, so this route answers 503 with
  // "NeedUserInteraction" rather than failing.
  const bool signedIn = server && server->signedIn();
  const std::string email = server ? server->email().value_or("") : "";
  const bool ownerKnown = LocalProtocol::isKnownOwner(email);
  const bool ready = signedIn && ownerKnown;

  json answer = {{"state", ready ? "OK" : "NeedUserInteraction"}, {"version", Globals::appVersion()}};
  // "you" tells the caller whether its hash is the owner's. It depends only on a known owner and a
  // non-empty hash, so it can accompany a 503 while nobody is signed in.
  if (ownerKnown) {
    auto hash = request.query("emailHash");
    if (hash && !hash->empty()) answer["you"] = lowerCaseUnicode(*hash) == LocalProtocol::identityHash(email);
  }
  co_return respond(answer, ready ? 200 : 503, request);
}

boost::asio::awaitable<HttpResponse> SessionHandshake::ping(HttpRequest& request) {
  co_return respond({{"ok", true}}, 200, request);
}

// Drops expired nonces, then the oldest ones if needed, to make room for one more. A nonce and its
// private key are taken out together, so that no key stays behind without its nonce.
void SessionHandshake::pruneNonces(LocalServer& server) {
  auto& pending = server.pendingNonces();
  auto& privateKeys = server.noncePrivateKeys();
  // A nonce exactly kNonceLifetime old is kept, which agrees with the age test in registerSession.
  const auto cutoff = options_.clock() - kNonceLifetime;
  for (const auto& nonce : pending.keys()) {
    auto issued = pending.get(nonce);
    if (issued && *issued < cutoff) {
      pending.take(nonce);
      privateKeys.take(nonce);
    }
  }
  auto entries = pending.entries();
  if (entries.size() >= kMaxPendingNonces) {
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    // Leaves one place below the limit for the nonce about to be issued: with a limit of 100 and
    // 103 entries, 103 - 99 = 4 go and 99 stay. At exactly 100, one goes.
    const std::size_t excess = entries.size() - (kMaxPendingNonces - 1);
    for (std::size_t i = 0; i < excess; ++i) {
      pending.take(entries[i].first);
      privateKeys.take(entries[i].first);
    }
  }
}

boost::asio::awaitable<HttpResponse> SessionHandshake::challenge(HttpRequest& request, std::weak_ptr<LocalServer> weak) {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto server = weak.lock();
  if (!server) throw HttpError(500);
  pruneNonces(*server);

  std::string nonce;
  try {
    // 32 bytes make 44 base64 characters. This text, not the bytes behind it, is the table key and
    // what the client signs.
    nonce = CryptoHelper::base64Encode(CryptoHelper::randomBytes(32));
  } catch (const std::exception& error) {
    clientError(weak, "/api/auth/challenge: random bytes failed",
                std::string("/api/auth/challenge: random bytes failed: ") + error.what(), executor);
    co_return errorAnswer("random bytes failed", 500, request);
  }

  // Released before the wait, so that a queue of challenges does not keep a stopped server alive.
  server.reset();
  // Any web page can send challenges without a pre-flight: callers take
  // turns by the site they come from, so that one party's flood, from one
  // origin or from many of its own, waits for its own keys and gets its own
  // "busy" answers while other callers are served. Callers that name no
  // origin (no web page: the add-in's host, local tools) take turns as one
  // more group, which goes first when it begins waiting.
  // A caller that goes stops waiting, and no key is made for it.
  auto acquire = options_.challengeKeys->acquire(challengeGroup(request.header("Origin")), request.clientGone());
  ChallengeKeys::Outcome keys = co_await std::move(acquire);
  if (keys.busy() || keys.gone) {
    // Nobody reads the answer of a caller that has gone.
    co_return errorAnswer("Too many challenges at once; try again shortly", 503, request);
  }
  if (!keys.pair) {
    clientError(weak, "/api/auth/challenge: generateKeyPair failed",
                "/api/auth/challenge: generateKeyPair failed: " + keys.failure, executor);
    co_return errorAnswer("generateKeyPair failed: " + keys.failure, 500, request);
  }
  CryptoKeyPair pair = std::move(*keys.pair);

  // The server may have gone while the key was being made.
  server = weak.lock();
  if (!server) throw HttpError(500);
  // The lifetime starts here, so time spent waiting for a key does not shorten it. Both tables are
  // filled before the answer leaves, as the client may register as soon as it has the nonce. Only
  // the public half of the pair is sent.
  server->pendingNonces().set(nonce, options_.clock());
  server->noncePrivateKeys().set(nonce, std::move(pair.privateKeyPem));
  co_return respond({{"nonce", nonce}, {"serverPublicKey", pair.publicKeyPem}}, 200, request);
}

boost::asio::awaitable<HttpResponse> SessionHandshake::registerSession(HttpRequest& request,
                                                                       std::weak_ptr<LocalServer> weak) {
  // The lock is a temporary and ends with this statement, so a slowly arriving body does not hold
  // the server.
  if (!weak.lock()) throw HttpError(500);
  const auto executor = co_await boost::asio::this_coro::executor;

  static constexpr std::array<const char*, 7> kFields = {"nonce",    "signedNonce", "sessionPublicKey",
                                                         "encryptedIdToken", "tenantId", "clientId",
                                                         "userEmail"};
  JsonBodyResult read = co_await takeJsonBody(request, {JsonLimits{kMaxBodyBytes}});
  // A body that yields no JSON value becomes null, which is not an object and so gets the same 400
  // as a missing field.
  json body = read.value.value_or(json());
  // Each field must be present and be text, since the conversions to std::string below throw on
  // any other type. Empty text passes here and is left to the later checks.
  bool complete = body.is_object();
  for (const char* field : kFields) {
    if (!complete) break;
    auto it = body.find(field);
    complete = it != body.end() && it->is_string();
  }
  if (!complete) {
    static const std::string kMissing = "Missing required fields in registration request";
    clientError(weak, kMissing, kMissing, executor);
    co_return errorAnswer("Missing required fields", 400, request);
  }
  const std::string nonce = body["nonce"];
  const std::string signedNonce = body["signedNonce"];
  const std::string sessionPublicKey = body["sessionPublicKey"];
  const std::string encryptedIdToken = body["encryptedIdToken"];
  const std::string tenantId = body["tenantId"];
  const std::string clientId = body["clientId"];
  const std::string userEmail = body["userEmail"];

  // Both entries go before anything else is checked: a nonce is spent by the
  // first request that names it, whatever becomes of that request.
  std::string privateKeyPem;
  {
    auto server = weak.lock();
    if (!server) throw HttpError(500);
    auto issued = server->pendingNonces().take(nonce);
    // The age is tested again because pruneNonces runs only when a challenge comes in, so an
    // expired nonce can still be in the table. Its private key is dropped too.
    if (!issued || options_.clock() - *issued > kNonceLifetime) {
      server->noncePrivateKeys().take(nonce);
      clientError(weak, "Invalid or expired nonce", "Invalid or expired nonce", executor);
      co_return errorAnswer("Invalid or expired nonce", 401, request);
    }
    auto key = server->noncePrivateKeys().take(nonce);
    if (!key) {
      clientError(weak, "Missing server private key for nonce", "Missing server private key for nonce", executor);
      co_return errorAnswer("Missing server private key for nonce", 401, request);
    }
    privateKeyPem = std::move(*key);
  }

  std::string idToken;
  std::string failure;
  // Bad base64 and a failed decryption end in the same 400; the reason goes to the log only.
  try {
    auto blob = CryptoHelper::base64DecodeStrict(encryptedIdToken);
    if (!blob) throw CryptoError::invalidPayload("encryptedIdToken not base64");
    idToken = CryptoHelper::decryptHybridToken(privateKeyPem, *blob);
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (!failure.empty()) {
    clientError(weak, "Failed to decrypt idToken", "Failed to decrypt idToken: " + failure, executor);
    co_return errorAnswer("Failed to decrypt idToken", 400, request);
  }

  // The awaitable is made in a statement of its own: GCC 12.2 mishandles
  // string temporaries that live across a suspension in one expression.
  auto validation = options_.validator->validateAsync(std::move(idToken), tenantId, clientId);
  CryptoHelper::ValidationResult result = co_await std::move(validation);

  auto server = weak.lock();
  if (!server) throw HttpError(500);
  const std::string owner = server->email().value_or("");
  // A known owner decides which address the token must carry, and the request's userEmail is then
  // ignored. Without one, the token must match userEmail. The owner is read after validation, so a
  // sign-in that completed meanwhile counts.
  const std::string expected = LocalProtocol::isKnownOwner(owner) ? owner : userEmail;
  // The same normalisation as the identity hash, so an owner given with
  // surrounding spaces still matches the token's address.
  const bool accepted = result.isValid && result.email &&
                        normalizeEmailAddress(*result.email) == normalizeEmailAddress(expected);
  // A rejected token and a mismatched address share one answer, so the client cannot tell which it
  // was; the addresses compared appear only in the log line.
  if (!accepted) {
    clientError(weak, "Invalid Entra ID token or email mismatch",
                "Invalid Entra ID token or email mismatch (token='" + result.email.value_or("") + "' expected='" +
                    expected + "')",
                executor);
    co_return errorAnswer("Invalid Entra ID token or email mismatch", 401, request);
  }

  // A session key that is too short to trust counts as one that does not import.
  auto signature = CryptoHelper::base64DecodeStrict(signedNonce);
  const CryptoHelper::KeyPtr sessionKey = CryptoHelper::importSessionPublicKey(sessionPublicKey);
  // Proves that the client holds the private half of the session key it registers. The order
  // matters: `signature` and `sessionKey` must be known to be set before verifySignature uses
  // them. The signature covers the nonce's base64 text.
  if (!signature || !sessionKey ||
      !CryptoHelper::verifySignature(CryptoHelper::asBytes(nonce), *signature, sessionKey.get())) {
    clientError(weak, "Invalid nonce signature", "Invalid nonce signature", executor);
    co_return errorAnswer("Invalid nonce signature", 401, request);
  }

  const std::string sessionId = SessionStore::newSessionId();
  // Reached only after the nonce, token, address and signature checks have passed. The session is
  // stored before its id is sent, so the client can use it at once.
  server->sessions().add(sessionId, sessionPublicKey);
  Log().info("New session registered: " + sessionId);
  co_return respond({{"sessionId", sessionId}}, 200, request);
}

void installSessionAuthentication(LocalServer::Options& options, SessionHandshake::Options handshake) {
  auto routes = SessionHandshake::create(std::move(handshake));
  // Each call registers the same handshake object, so servers built one after another share its
  // ChallengeKeys, while pending nonces and sessions belong to each server.
  options.sessionRoutes = [routes](Router& router, std::weak_ptr<LocalServer> server) {
    routes->registerRoutes(router, std::move(server));
  };
  options.authentication = [](std::weak_ptr<LocalServer> server) -> std::shared_ptr<Middleware> {
    return std::make_shared<AuthMiddleware>(std::move(server));
  };
}

}  // namespace veltrix
