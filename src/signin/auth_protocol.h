#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "signin/auth_types.h"

// The broker's side of the identity platform's OAuth 2 protocol (v2.0
// endpoints, authorization code with PKCE S256, refresh tokens) as pure
// functions: the texts that go out, and the reading of what comes back.
// Stateless; callable from any thread.
namespace veltrix::AuthProtocol {

template <class T>
using Outcome = std::variant<T, AuthError>;

// "openid", "profile", "offline_access": added to every request.
const std::vector<std::string>& standardScopes();

// `count` bytes of the secure random generator, or none when it failed.
using RandomSource = std::function<std::optional<std::vector<std::uint8_t>>(std::size_t count)>;
RandomSource systemRandom();

// base64url without padding.
std::string base64Url(std::span<const std::uint8_t> bytes);
// A PKCE verifier or state: 32 random bytes as 43 characters of base64url.
// None when the generator failed: there is no weaker fallback.
std::optional<std::string> randomToken(const RandomSource& random);
// base64url of the SHA-256 of the verifier's bytes.
std::string codeChallenge(std::string_view verifier);
// A random UUID in lower case.
std::optional<std::string> randomUuid(const RandomSource& random);

// The requested scopes, then each standard scope the list does not already
// hold in any letter case, joined by single spaces.
std::string scopeText(const std::vector<std::string>& scopes);

// Every byte outside the unreserved set (letters, digits, "-", ".", "_",
// "~") as %XX.
std::string percentEncode(std::string_view text);
// "name=value" pairs joined by "&", values percent-encoded, names as given.
std::string formBody(const std::vector<std::pair<std::string, std::string>>& form);

// "<authority><tenant>/oauth2/v2.0/<kind>"; kind is "authorize" or "token".
std::string endpoint(std::string_view authority, std::string_view kind, std::string_view tenant);
// Whether a tenant may go into an endpoint's path: "common", a GUID or a
// domain name.
bool isUsableTenant(std::string_view tenant);

struct AuthorizeRequest {
  std::string clientId;
  std::string redirectUri;
  std::string scope;  // scopeText()
  std::string codeChallenge;
  std::string state;
  std::string claims;
  std::string loginHint;  // "prompt=select_account" instead when empty
};
// The authorize endpoint of the tenant "common" with the request's query,
// every name and value percent-encoded.
std::string authorizeUrl(std::string_view authority, const AuthorizeRequest& request);

// The scheme of a redirect URI, none when it does not parse or has none.
std::optional<std::string> redirectScheme(const std::string& redirectUri);

// The value of the first item named exactly `name` in the query of `url` (not
// in its fragment), decoded; none when there is no such item, it has no "="
// or its value is not validly percent-encoded.
std::optional<std::string> queryValue(std::string_view url, std::string_view name);

// A base64url JSON piece (a JWT's payload, the client information) as an
// object; an empty object when it cannot be read or nests deeper than any
// token does.
nlohmann::json decodeJsonPiece(std::string_view piece);
// The payload of a JWT (the second of its dot-separated pieces). The
// signature is not examined: the token came straight from the token endpoint
// over verified TLS.
nlohmann::json jwtPayload(std::string_view token);

// The access token's lifetime from an answer's "expires_in" (a number, or a
// text that is wholly a decimal number); 3600 when absent, unreadable, not
// finite or too large to add to `now`.
std::chrono::system_clock::time_point expiry(const nlohmann::json& answer, std::chrono::system_clock::time_point now);
// "2026-12-15T09:30:00Z".
std::string isoTime(std::chrono::system_clock::time_point when);

// "<clientId>|<homeAccountId>" and "|<scope>" for each scope lower-cased, the
// scopes sorted.
std::string cacheKey(const std::string& clientId, const std::string& homeAccountId,
                     const std::vector<std::string>& scopes);

// Whether two user names are equal ignoring letter case.
bool sameUser(std::string_view a, std::string_view b);

// The page's scopes: a JSON array of texts, empty texts dropped.
Outcome<std::vector<std::string>> scopesFrom(const std::string& text);
// The claims request every request sends: the page's claims object (or an
// empty one) with "access_token"."xms_cc" set to {"values": ["cp1"]}, keys
// sorted.
Outcome<std::string> mergedClaims(const std::string& text);

// A token answer turned into what the page gets and what the broker keeps.
struct Accepted {
  std::string result;               // the page's result text
  std::optional<Account> toStore;   // when a refresh token is held
  std::chrono::system_clock::time_point expires;
  std::string cacheKey;
};
struct AcceptInput {
  std::string clientId;
  std::vector<std::string> requestedScopes;
  const Account* known = nullptr;  // the renewed account
  std::optional<std::string> cacheKey;
  std::string environment;  // the authority's host name
  std::chrono::system_clock::time_point now;
  std::string correlationId;
};
Outcome<Accepted> accept(const nlohmann::json& answer, const AcceptInput& input);

// A token endpoint's body: the answer, or its error ("invalid_response" when
// it is not a JSON object or nests deeper than any answer does).
Outcome<nlohmann::json> readTokenAnswer(const std::string& body);

// "[<command>] MSAL <code>: <message>".
std::string bridgeErrorText(std::string_view command, const AuthError& error);

}  // namespace veltrix::AuthProtocol
