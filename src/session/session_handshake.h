#pragma once

// Boost 1.74's asio/awaitable.hpp uses std::exchange without including
// <utility>; include it first. Remove once Boost is 1.75 or later.
#include <utility>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "crypto/challenge_keys.h"
#include "crypto/crypto_helper.h"
#include "http/http_request.h"
#include "http/http_response.h"
#include "server/local_server.h"
#include "session/entra_token_validator.h"

namespace veltrix {

class Router;

// The four routes of the session handshake:
//   GET  /api/auth/health     readiness, and "you" for a matching "emailHash"
//   GET  /api/auth/ping       200 {"ok": true} behind the authentication
//   POST /api/auth/challenge  a nonce and a one-time RSA public key
//   POST /api/auth/register   nonce signature + encrypted identity token ->
//                             a session id in the server's SessionStore
// The handlers hold their LocalServer weakly. They run on connection strands;
// challenge keys come from ChallengeKeys in turns by the site of the
// request's "Origin" (challengeGroup()), and a challenge whose client goes
// stops waiting for its key; token validation is awaited without holding a
// thread (EntraTokenValidator::validateAsync).
class SessionHandshake : public std::enable_shared_from_this<SessionHandshake> {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  struct Options {
    // Validates the identity tokens; required by the register route.
    std::shared_ptr<CryptoHelper::EntraTokenValidator> validator;
    // The current time for nonce ages; system_clock::now when empty.
    Clock clock;
    // The challenges' one-time key pairs (the application's: one stock for
    // every server it builds); when empty, a stock of its own on
    // `generateKeyPair` (CryptoHelper::generateKeyPair when that is empty).
    std::shared_ptr<ChallengeKeys> challengeKeys;
    std::function<CryptoKeyPair()> generateKeyPair;
  };

  // A nonce may be spent within this long after its challenge (inclusive).
  static constexpr std::chrono::seconds kNonceLifetime{30};
  // The largest body of a handshake route: an identity token with many
  // claims and a PEM key fit.
  static constexpr std::size_t kMaxBodyBytes = 64 * 1024;
  // At most this many nonces are pending once a challenge has added its own.
  static constexpr std::size_t kMaxPendingNonces = 256;

  static std::shared_ptr<SessionHandshake> create(Options options = {});

  // Who a challenge waits with for its key, from its "Origin" header: ""
  // without one; else the origin's site, "<scheme>://" and the last two
  // labels of its host in lower case (an IP address or a one-label host
  // whole; the port does not count), so that the many origins one party
  // can make (r1.attacker.example, r2.attacker.example, ...) wait as one;
  // "null" for an opaque origin and for text that is no origin.
  static std::string challengeGroup(const std::optional<std::string>& origin);

  // Adds the four routes to `routes`.
  void registerRoutes(Router& routes, std::weak_ptr<LocalServer> server);

  boost::asio::awaitable<HttpResponse> health(HttpRequest& request, std::weak_ptr<LocalServer> server);
  boost::asio::awaitable<HttpResponse> ping(HttpRequest& request);
  boost::asio::awaitable<HttpResponse> challenge(HttpRequest& request, std::weak_ptr<LocalServer> server);
  boost::asio::awaitable<HttpResponse> registerSession(HttpRequest& request, std::weak_ptr<LocalServer> server);

 private:
  explicit SessionHandshake(Options options);
  void pruneNonces(LocalServer& server);

  Options options_;
};

// Puts the handshake routes and the authentication middleware into a
// server's options; call before LocalServer::create().
void installSessionAuthentication(LocalServer::Options& options, SessionHandshake::Options handshake = {});

}  // namespace veltrix
