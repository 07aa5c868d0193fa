/*
 * Builds the texts a sign-in sends to the identity platform and reads what comes back, keeping
 * nothing between calls but a constant scope list. Outgoing, randomToken supplies the verifier
 * that codeChallenge hashes, scopeText and mergedClaims prepare fields for authorizeUrl, and
 * formBody writes form data. Incoming, queryValue picks items out of a URL, readTokenAnswer
 * separates an error from an answer, and accept turns the answer into the page's result, the
 * account to keep and the cache key. Unreadable input comes back as an AuthError, an empty
 * optional, an empty object or a default, depending on the function.
 */
#include "signin/auth_protocol.h"

#include <glib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>

#include "crypto/crypto_base64.h"
#include "crypto/crypto_helper.h"
#include "foundation/bounded_json.h"
#include "foundation/percent_coding.h"
#include "foundation/text.h"
#include "session/jwk.h"
#include "session/jwks_cache.h"

namespace veltrix::AuthProtocol {
namespace {

constexpr double kDefaultLifetimeSeconds = 3600;
// Base64 turns 32 bytes into 44 characters with one "=", which base64Url strips. The 43 left are
// the shortest verifier PKCE permits, so a smaller count would break the sign-in.
constexpr std::size_t kRandomTokenBytes = 32;

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// What the page and the identity platform send is read with its nesting
// bounded: a value is copied, compared and written out by code that recurses
// once per level, and a text of a few hundred kilobytes can nest deep enough
// to exhaust the stack. No claims request, token answer or token payload
// comes near this depth. Size is bounded where the text arrives.
constexpr int kMaxJsonDepth = 64;

std::optional<nlohmann::json> readJson(std::string_view text) {
  return parseBoundedJson(text, JsonLimits::depthOnly(kMaxJsonDepth)).value;
}

// A JSON text dumped without throwing on invalid UTF-8 in its strings.
std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The pointer leads into `object` itself, so it is valid only while that object lives unchanged. A
// member of another type counts as absent, as does any member of a value that is not an object.
const std::string* textMember(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// The fallback covers an absent or non-text member only. A member that is present but empty is
// returned empty, which is why accept tests several results for emptiness again.
std::string textOr(const nlohmann::json& object, const char* key, std::string fallback) {
  const std::string* value = textMember(object, key);
  return value != nullptr ? *value : fallback;
}

nlohmann::json textOrNull(const std::string& text) { return text.empty() ? nlohmann::json(nullptr) : nlohmann::json(text); }

}  // namespace

const std::vector<std::string>& standardScopes() {
  static const std::vector<std::string> scopes{"openid", "profile", "offline_access"};
  return scopes;
}

// Exceptions from the generator stop here and become an empty optional, the one form of failure
// randomToken and randomUuid check for.
RandomSource systemRandom() {
  return [](std::size_t count) -> std::optional<std::vector<std::uint8_t>> {
    try {
      return CryptoHelper::randomBytes(count);
    } catch (...) {
      return std::nullopt;
    }
  };
}

std::string base64Url(std::span<const std::uint8_t> bytes) {
  std::string text = CryptoHelper::base64Encode(bytes);
  // These two swaps and the removal of "=" are the whole difference between the two alphabets. The
  // result can stand in a URL unescaped, since "-" and "_" are unreserved characters.
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  text.erase(std::remove(text.begin(), text.end(), '='), text.end());
  return text;
}

std::optional<std::string> randomToken(const RandomSource& random) {
  auto bytes = random ? random(kRandomTokenBytes) : std::nullopt;
  // A source that returns too few or too many bytes is treated like one that failed, so a token
  // never carries less randomness than its length suggests.
  if (!bytes || bytes->size() != kRandomTokenBytes) return std::nullopt;
  return base64Url(*bytes);
}

std::string codeChallenge(std::string_view verifier) {
  return base64Url(CryptoHelper::sha256(CryptoHelper::asBytes(verifier)));
}

std::optional<std::string> randomUuid(const RandomSource& random) {
  auto bytes = random ? random(16) : std::nullopt;
  if (!bytes || bytes->size() != 16) return std::nullopt;
  auto& b = *bytes;
  // The two masks set the version and variant bits of a version 4 UUID and leave the other 122
  // bits random. A byte 6 of 0xff becomes 0x4f and a byte 8 of 0xff becomes 0xbf, so the third
  // group starts with 4 and the fourth with 8, 9, a or b.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  const std::string hex = CryptoHelper::hexLower(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// The caller's spelling and order are kept: {"User.Read", "OpenID"} gives "User.Read OpenID
// profile offline_access". sameUser serves here as a general comparison without letter case.
// Duplicates within the caller's own list are not removed.
std::string scopeText(const std::vector<std::string>& scopes) {
  std::vector<std::string> all = scopes;
  for (const std::string& standard : standardScopes()) {
    const bool held = std::any_of(all.begin(), all.end(), [&](const std::string& s) { return sameUser(s, standard); });
    if (!held) all.push_back(standard);
  }
  std::string text;
  for (const std::string& scope : all) {
    if (!text.empty()) text += ' ';
    text += scope;
  }
  return text;
}

std::string percentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Where char is signed, a byte above 0x7f would be negative and the shift below would index
    // outside kHex. Text is encoded byte by byte, so a space becomes %20 and a two-byte UTF-8 "é"
    // becomes %C3%A9.
    const auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

std::string formBody(const std::vector<std::pair<std::string, std::string>>& form) {
  std::string body;
  for (const auto& [name, value] : form) {
    // An empty body is a reliable sign of the first pair, because each pair adds at least its "=".
    // Names go in unescaped, so they must not contain "&", "=" or other reserved characters.
    if (!body.empty()) body += '&';
    body += name + "=" + percentEncode(value);
  }
  return body;
}

// Nothing is inserted or escaped between the parts, so the authority must end in "/" and the
// tenant must be fit for a path; isUsableTenant is the test for that.
std::string endpoint(std::string_view authority, std::string_view kind, std::string_view tenant) {
  return std::string(authority) + std::string(tenant) + "/oauth2/v2.0/" + std::string(kind);
}

bool isUsableTenant(std::string_view tenant) { return tenant == "common" || CryptoHelper::isValidTenantId(tenant); }

std::string authorizeUrl(std::string_view authority, const AuthorizeRequest& request) {
  // The challenge method has to agree with codeChallenge, which hashes with SHA-256. The
  // "client_info" item bears the name of the answer member from which accept reads uid and utid.
  std::vector<std::pair<std::string, std::string>> query{
      {"client_id", request.clientId},
      {"response_type", "code"},
      {"response_mode", "query"},
      {"redirect_uri", request.redirectUri},
      {"scope", request.scope},
      {"code_challenge", request.codeChallenge},
      {"code_challenge_method", "S256"},
      {"state", request.state},
      {"client_info", "1"},
      {"claims", request.claims},
  };
  if (!request.loginHint.empty()) {
    query.emplace_back("login_hint", request.loginHint);
  } else {
    query.emplace_back("prompt", "select_account");
  }
  std::string url = endpoint(authority, "authorize", "common") + "?";
  // The URL already holds the endpoint at this point, so formBody's test for an empty text would
  // not find the first item; hence the flag.
  bool first = true;
  for (const auto& [name, value] : query) {
    if (!first) url += '&';
    first = false;
    url += percentEncode(name) + "=" + percentEncode(value);
  }
  return url;
}

std::optional<std::string> redirectScheme(const std::string& redirectUri) {
  g_autofree char* scheme = nullptr;
  g_autoptr(GError) error = nullptr;
  if (!g_uri_split(redirectUri.c_str(), G_URI_FLAGS_NONE, &scheme, nullptr, nullptr, nullptr, nullptr, nullptr,
                   nullptr, &error)) {
    return std::nullopt;
  }
  // A relative reference such as "/path" parses without error but has no scheme, so success of the
  // split alone is not enough.
  if (scheme == nullptr || *scheme == '\0') return std::nullopt;
  return std::string(scheme);
}

std::optional<std::string> queryValue(std::string_view url, std::string_view name) {
  // The URI parser finds where the query ends and the fragment begins, so a
  // "?" or "&" in the fragment does not count. Kept encoded, and relaxed about
  // a malformed escape: each item is decoded on its own below, and one that
  // does not decode is passed over.
  const std::string text(url);
  g_autofree char* rawQuery = nullptr;
  if (!g_uri_split(text.c_str(), static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_PARSE_RELAXED), nullptr,
                   nullptr, nullptr, nullptr, nullptr, &rawQuery, nullptr, nullptr) ||
      rawQuery == nullptr) {
    return std::nullopt;
  }
  std::string_view query = rawQuery;
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    const std::size_t eq = item.find('=');
    // Names are decoded before the comparison, so an escaped spelling of a name matches too.
    // Without "=" the substr takes the whole item as the name.
    const auto itemName = percentDecode(item.substr(0, eq));
    if (itemName && *itemName == name) {
      if (eq == std::string_view::npos) return std::nullopt;
      return percentDecode(item.substr(eq + 1));
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query = query.substr(amp + 1);
  }
}

nlohmann::json decodeJsonPiece(std::string_view piece) {
  const auto bytes = CryptoHelper::base64UrlDecode(piece);
  if (!bytes) return nlohmann::json::object();
  // The text is a view of `bytes`, which must therefore stay alive until the parse is done.
  auto parsed = readJson({reinterpret_cast<const char*>(bytes->data()), bytes->size()});
  if (!parsed || !parsed->is_object()) return nlohmann::json::object();
  return std::move(*parsed);
}

nlohmann::json jwtPayload(std::string_view token) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // The bound includes token.size() so that a trailing dot leads to one last, empty piece and the
  // loop ends at its break. Empty pieces are not counted: "h.p." yields h and p, and the payload
  // is p.
  while (start <= token.size()) {
    const std::size_t dot = token.find('.', start);
    const std::string_view piece = token.substr(start, dot == std::string_view::npos ? token.npos : dot - start);
    if (!piece.empty()) pieces.push_back(piece);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (pieces.size() < 2) return nlohmann::json::object();
  return decodeJsonPiece(pieces[1]);
}

std::chrono::system_clock::time_point expiry(const nlohmann::json& answer,
                                             std::chrono::system_clock::time_point now) {
  double lifetime = kDefaultLifetimeSeconds;
  // For an answer that is not an object both sides become end(), so the lookup is skipped and the
  // default stays.
  const auto it = answer.is_object() ? answer.find("expires_in") : answer.end();
  if (it != answer.end()) {
    if (it->is_number()) {
      lifetime = it->get<double>();
    } else if (it->is_string()) {
      const auto& text = it->get_ref<const std::string&>();
      double value = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      // The whole text has to be consumed: "3600" is taken, while "3600s" stops before the "s" and
      // leaves the default. from_chars also accepts "inf" and "nan", which the isfinite test below
      // turns away.
      if (!text.empty() && ec == std::errc() && end == text.data() + text.size()) lifetime = value;
    }
  }
  using Seconds = std::chrono::duration<double>;
  const double nowSeconds = std::chrono::duration_cast<Seconds>(now.time_since_epoch()).count();
  // Converting a double beyond the clock's range to its integer ticks is undefined. Half the range
  // leaves ample room for rounding in the sum, and the check has to come before the addition on
  // the return line.
  const double limit = std::chrono::duration_cast<Seconds>(std::chrono::system_clock::duration::max()).count() / 2;
  if (!std::isfinite(lifetime) || std::fabs(nowSeconds + lifetime) >= limit) lifetime = kDefaultLifetimeSeconds;
  return now + std::chrono::duration_cast<std::chrono::system_clock::duration>(Seconds(lifetime));
}

std::string isoTime(std::chrono::system_clock::time_point when) {
  const std::time_t seconds =
      std::chrono::floor<std::chrono::seconds>(when).time_since_epoch().count();
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buffer;
}

// Sorting after lower-casing makes the key independent of the order and case of the scopes: client
// "c", account "u.t" and {"User.Read", "Mail.Read"} give "c|u.t|mail.read|user.read". The client
// and account keep their case, and duplicate scopes stay in the key.
std::string cacheKey(const std::string& clientId, const std::string& homeAccountId,
                     const std::vector<std::string>& scopes) {
  std::vector<std::string> lowered;
  lowered.reserve(scopes.size());
  for (const std::string& scope : scopes) lowered.push_back(text::lowerCase(scope));
  std::sort(lowered.begin(), lowered.end());
  std::string key = clientId + "|" + homeAccountId;
  for (const std::string& scope : lowered) key += "|" + scope;
  return key;
}

bool sameUser(std::string_view a, std::string_view b) {
  const auto fold = [](std::string_view text) -> std::string {
    // g_utf8_casefold requires valid UTF-8, so other bytes take the plain lower-casing instead.
    // Case folding also equates letters beyond ASCII.
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text::lowerCase(text);
    g_autofree char* folded = g_utf8_casefold(text.data(), static_cast<gssize>(text.size()));
    return folded;
  };
  return fold(a) == fold(b);
}

Outcome<std::vector<std::string>> scopesFrom(const std::string& text) {
  const AuthError invalid{"invalid_request", "The scopes are not a JSON array of strings."};
  const auto parsed = readJson(text);
  if (!parsed || !parsed->is_array()) return invalid;
  std::vector<std::string> scopes;
  for (const auto& element : *parsed) {
    // One element of another type refuses the whole list, so a caller never goes on with only part
    // of the scopes it asked for.
    if (!element.is_string()) return invalid;
    if (!element.get_ref<const std::string&>().empty()) scopes.push_back(element.get<std::string>());
  }
  return scopes;
}

Outcome<std::string> mergedClaims(const std::string& text) {
  nlohmann::json claims = nlohmann::json::object();
  // A text that is empty or only spaces and tabs means no claims were given and is not an error;
  // anything else must parse as an object.
  const std::size_t first = text.find_first_not_of(" \t");
  if (first != std::string::npos) {
    auto parsed = readJson(text);
    if (!parsed || !parsed->is_object()) {
      return AuthError{"invalid_json_claims_format",
                       "You have configured a claims parameter that is not in JSON format."};
    }
    claims = std::move(*parsed);
  }
  nlohmann::json accessToken = nlohmann::json::object();
  // Other members of the page's "access_token" object survive, and only "xms_cc" is overwritten.
  // An "access_token" that is null or of another type is replaced by a new object.
  if (auto it = claims.find("access_token"); it != claims.end() && it->is_object()) accessToken = *it;
  accessToken["xms_cc"] = {{"values", nlohmann::json::array({"cp1"})}};
  claims["access_token"] = std::move(accessToken);
  // nlohmann's objects keep their keys sorted at every level.
  return compact(claims);
}

Outcome<nlohmann::json> readTokenAnswer(const std::string& body) {
  auto answer = readJson(body);
  if (!answer || !answer->is_object()) {
    return AuthError{"invalid_response", "The token endpoint did not answer with JSON."};
  }
  // Only a text "error" marks a failure. Without a description the code doubles as the message,
  // and claims demanded by the platform are appended so that they reach the caller inside the
  // message.
  if (const std::string* code = textMember(*answer, "error")) {
    std::string message = textOr(*answer, "error_description", *code);
    if (const std::string* claims = textMember(*answer, "claims"); claims != nullptr && !claims->empty()) {
      message += " Claims: " + *claims;
    }
    return AuthError{*code, message};
  }
  return std::move(*answer);
}

// Each identity field is taken from the answer first and from `known` second, since a renewal may
// omit the ID token or client information. `known` may be null and is only read during the call.
Outcome<Accepted> accept(const nlohmann::json& answer, const AcceptInput& input) {
  const Account* known = input.known;
  const std::string* accessToken = textMember(answer, "access_token");
  if (accessToken == nullptr || accessToken->empty()) {
    return AuthError{"invalid_response", "The token answer has no access token."};
  }
  const std::string idToken = textOr(answer, "id_token", "");
  const nlohmann::json claims = jwtPayload(idToken);
  const nlohmann::json clientInfo = decodeJsonPiece(textOr(answer, "client_info", ""));

  const std::string uid = textOr(clientInfo, "uid", known ? known->localAccountId : "");
  const std::string utid = textOr(clientInfo, "utid", known ? known->tenantId : "");
  std::string username = textOr(claims, "preferred_username", textOr(claims, "upn", ""));
  if (username.empty() && known) username = known->username;
  std::string displayName = textOr(claims, "name", known ? known->name : "");
  if (displayName.empty()) displayName = username;
  std::string homeAccountId;
  // Both halves are needed to form the identifier: uid "u" and utid "t" give "u.t". If either is
  // empty, the known account's identifier is used whole.
  if (!uid.empty() && !utid.empty()) {
    homeAccountId = uid + "." + utid;
  } else if (known) {
    homeAccountId = known->homeAccountId;
  }
  if (homeAccountId.empty() || username.empty()) {
    return AuthError{"invalid_response", "The token answer does not say whose it is."};
  }
  const std::string tenant = textOr(claims, "tid", utid);
  const std::string uniqueId = textOr(claims, "oid", textOr(claims, "sub", ""));

  std::vector<std::string> granted;
  {
    const std::string scope = textOr(answer, "scope", "");
    std::size_t start = 0;
    while (start < scope.size()) {
      std::size_t space = scope.find(' ', start);
      if (space == std::string::npos) space = scope.size();
      // Runs of spaces yield no empty scopes: "openid  profile" gives two entries. If nothing
      // remains, the requested scopes are reported as granted.
      if (space > start) granted.push_back(scope.substr(start, space - start));
      start = space + 1;
    }
  }
  if (granted.empty()) granted = input.requestedScopes;

  Accepted accepted;
  accepted.expires = expiry(answer, input.now);

  // The values are positional and must follow the order of Account's fields. An answer without a
  // new refresh token keeps the known one, so a renewal does not lose it.
  Account account{input.clientId, homeAccountId, uid.empty() ? homeAccountId : uid, utid, username, displayName,
                  textOr(answer, "refresh_token", known ? known->refreshToken : "")};
  if (!account.refreshToken.empty()) accepted.toStore = account;

  const nlohmann::json result{
      {"accessToken", *accessToken},
      {"idToken", idToken.empty() && textMember(answer, "id_token") == nullptr ? nlohmann::json(nullptr)
                                                                              : nlohmann::json(idToken)},
      {"scopes", granted},
      {"expiresOn", isoTime(accepted.expires)},
      {"tenantId", textOrNull(tenant)},
      {"uniqueId", textOrNull(uniqueId)},
      {"correlationId", input.correlationId},
      {"tokenType", "Bearer"},
      {"fromCache", false},
      {"account",
       {{"homeAccountId", account.homeAccountId},
        {"localAccountId", account.localAccountId},
        {"tenantId", account.tenantId},
        {"username", account.username},
        {"name", account.name},
        {"environment", input.environment}}},
  };
  accepted.result = compact(result);
  // Built from the requested scopes, not the granted ones, so the key can be worked out again from
  // the same request. A key supplied by the caller is used unchanged.
  accepted.cacheKey = input.cacheKey ? *input.cacheKey : cacheKey(input.clientId, homeAccountId, input.requestedScopes);
  return accepted;
}

std::string bridgeErrorText(std::string_view command, const AuthError& error) {
  return "[" + std::string(command) + "] MSAL " + error.code + ": " + error.message;
}

}  // namespace veltrix::AuthProtocol
