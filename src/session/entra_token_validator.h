#pragma once

// Boost 1.74's asio/awaitable.hpp uses std::exchange without including
// <utility>; include it first. Remove once Boost is 1.75 or later.
#include <utility>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/jwks_cache.h"

namespace veltrix::CryptoHelper {

// The answer of a token validation.
struct ValidationResult {
  // True only when every check passed and the token names a non-empty
  // e-mail address.
  bool isValid = false;
  // The address the token names; absent on every failure before the
  // address is chosen.
  std::optional<std::string> email;
};

// The token's first part.
struct Header {
  std::string kid;
  std::string alg;
};

// The token's second part; every member optional. A member present with the
// wrong JSON type fails the decoding; null counts as absent.
struct Claims {
  std::optional<std::string> iss;
  std::optional<std::string> aud;
  std::optional<std::string> preferred_username;
  std::optional<std::string> upn;
  std::optional<std::string> email;  // decoded, never used as the address
  std::optional<double> exp;         // seconds since 1970 UTC, may be fractional
  std::optional<double> nbf;
};

std::optional<Header> decodeHeader(std::string_view json);
std::optional<Claims> decodeClaims(std::string_view json);

// Checks identity-platform ID tokens (compact JWS, RS256 only) against the
// signing keys that the tenant publishes: signature, issuer
// "<authority><tenant>/v2.0", audience (the client id), expiry and
// not-before, then picks the user's address from "preferred_username", else
// "upn". The "email" claim is not used: its value is not verified by the
// identity platform and any tenant can set it freely.
//
// Hold it in a shared_ptr. validate() blocks on the network and may be called
// from any thread but an I/O thread; validateAsync() suspends the awaiting
// coroutine while keys are fetched (no thread waits) and checks the token on
// that coroutine's executor. Neither throws.
class EntraTokenValidator : public std::enable_shared_from_this<EntraTokenValidator> {
 public:
  struct Options {
    // https base address ending in "/". Only tests pass another one.
    std::string authority;
    // Fetches the discovery documents; required (the application's: a
    // ClientHttpGetter with its default limits).
    std::shared_ptr<HttpGetter> getter;
    // The current time (system_clock::now when empty).
    JWKSCache::Clock clock;
    // Threads for work that blocks, as JWKSCache takes them; required.
    boost::asio::any_io_executor blocking;
  };

  // Throws std::invalid_argument without `blocking`.
  explicit EntraTokenValidator(Options options);

  ValidationResult validate(std::string_view token, const std::string& tenantId,
                            const std::string& clientId) noexcept;
  boost::asio::awaitable<ValidationResult> validateAsync(std::string token, std::string tenantId,
                                                         std::string clientId);

  JWKSCache& jwksCache() { return cache_; }

 private:
  struct Parsed;
  using KeySet = std::optional<std::vector<JWKey>>;

  static std::optional<Parsed> parse(std::string_view token) noexcept;
  ValidationResult check(const Parsed& parsed, const std::vector<JWKey>& keys, const std::string& tenantId,
                         const std::string& clientId) noexcept;

  std::string authority_;
  JWKSCache::Clock clock_;
  JWKSCache cache_;
};

}  // namespace veltrix::CryptoHelper
