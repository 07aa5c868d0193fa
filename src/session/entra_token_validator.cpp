/*
 * Validates ID tokens in two stages with a key lookup between them. parse() cuts up and decodes
 * the token without a key, the cache supplies the tenant's keys for the token's key id, and
 * check() verifies the signature before it reads the claims. validate() and validateAsync() share
 * both stages and differ in how they wait for the keys. Exceptions inside the two stages become an
 * empty result or an invalid answer.
 */
#include "session/entra_token_validator.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <vector>

#include "foundation/log.h"
#include "http/completion_awaitable.h"
#include "session/identity_platform.h"

namespace veltrix::CryptoHelper {
namespace {

using json = nlohmann::json;

// With exceptions off, malformed JSON gives a discarded value that is not an object, so one test
// refuses both bad syntax and arrays or plain values.
std::optional<json> parseObject(std::string_view text) {
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  return doc;
}

// Reads an optional member into `out`: absent or null leaves it empty, the
// wrong type answers false.
bool optionalText(const json& object, const char* name, std::optional<std::string>& out) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Follows the same rules as optionalText; whole and fractional numbers are both accepted and
// converted to double.
bool optionalNumber(const json& object, const char* name, std::optional<double>& out) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_number()) return false;
  out = it->get<double>();
  return true;
}

// The pieces of a compact token: split at every ".", empty pieces dropped.
std::vector<std::string_view> splitPieces(std::string_view token) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= token.size()) {
    std::size_t dot = token.find('.', start);
    std::size_t end = dot == std::string_view::npos ? token.size() : dot;
    if (end > start) pieces.push_back(token.substr(start, end - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return pieces;
}

// The view borrows the bytes, so it must not outlive them.
std::string_view asText(const Bytes& bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

double secondsSinceEpoch(std::chrono::system_clock::time_point time) {
  return std::chrono::duration<double>(time.time_since_epoch()).count();
}

}  // namespace

// Both members must be present as strings, since one selects the key and the other the algorithm.
// Other members are ignored.
std::optional<Header> decodeHeader(std::string_view text) {
  auto doc = parseObject(text);
  if (!doc) return std::nullopt;
  auto kid = doc->find("kid");
  auto alg = doc->find("alg");
  if (kid == doc->end() || !kid->is_string() || alg == doc->end() || !alg->is_string()) return std::nullopt;
  return Header{kid->get<std::string>(), alg->get<std::string>()};
}

std::optional<Claims> decodeClaims(std::string_view text) {
  auto doc = parseObject(text);
  if (!doc) return std::nullopt;
  Claims claims;
  // The chain stops at the first member of the wrong type, and the partly filled claims are then
  // discarded.
  bool ok = optionalText(*doc, "iss", claims.iss) && optionalText(*doc, "aud", claims.aud) &&
            optionalText(*doc, "preferred_username", claims.preferred_username) &&
            optionalText(*doc, "upn", claims.upn) && optionalText(*doc, "email", claims.email) &&
            optionalNumber(*doc, "exp", claims.exp) && optionalNumber(*doc, "nbf", claims.nbf);
  if (!ok) return std::nullopt;
  return claims;
}

// The cache is built from authority_ and clock_, so both must stay declared before cache_ in the
// class. Sharing the clock lets a test move token expiry and the cache's time together.
EntraTokenValidator::EntraTokenValidator(Options options)
    : authority_(std::move(options.authority)),
      clock_(options.clock ? std::move(options.clock) : [] { return std::chrono::system_clock::now(); }),
      cache_(authority_, std::move(options.getter), std::move(options.blocking), clock_) {}

// A token cut into its pieces and decoded, before any key is needed.
struct EntraTokenValidator::Parsed {
  // The members own their data, so a parsed token does not depend on the text it came from.
  std::string signingInput;
  Bytes payload;
  Bytes signature;
  Header header;
};

std::optional<EntraTokenValidator::Parsed> EntraTokenValidator::parse(std::string_view token) noexcept {
  // The function is noexcept, so an exception that got out, even a failed allocation, would end
  // the process.
  try {
    auto pieces = splitPieces(token);
    if (pieces.size() != 3) return std::nullopt;
    auto headerBytes = base64UrlDecode(pieces[0]);
    if (!headerBytes) return std::nullopt;
    auto payloadBytes = base64UrlDecode(pieces[1]);
    if (!payloadBytes) return std::nullopt;
    auto signature = base64UrlDecode(pieces[2]);
    if (!signature) return std::nullopt;
    auto header = decodeHeader(asText(*headerBytes));
    // Refusing other algorithms here means such a token never causes a key lookup.
    if (!header || header->alg != "RS256") return std::nullopt;
    Parsed parsed{{}, std::move(*payloadBytes), std::move(*signature), std::move(*header)};
    parsed.signingInput.reserve(pieces[0].size() + 1 + pieces[1].size());
    // The signature covers the encoded text of the first two parts joined by a dot, not their
    // decoded bytes.
    parsed.signingInput.append(pieces[0]).append(".").append(pieces[1]);
    return parsed;
  } catch (...) {
    return std::nullopt;
  }
}

ValidationResult EntraTokenValidator::check(const Parsed& parsed, const std::vector<JWKey>& keys,
                                            const std::string& tenantId, const std::string& clientId) noexcept {
  try {
    // The first key with a matching id is used; without a match the token is refused.
    auto key = std::find_if(keys.begin(), keys.end(), [&](const JWKey& k) { return k.kid == parsed.header.kid; });
    if (key == keys.end()) return {};
    KeyPtr publicKey;
    try {
      publicKey = importPublicKey(key->n, key->e);
    } catch (const std::exception&) {
      return {};
    }
    // Must stay ahead of decodeClaims, so that no claim is acted on before the signature has been
    // verified.
    if (!verifySignature(asBytes(parsed.signingInput), parsed.signature, publicKey.get())) return {};

    auto claims = decodeClaims(asText(parsed.payload));
    if (!claims) return {};
    // The authority already ends in "/", so the tenant id follows it directly. The comparison is
    // exact, letter case included.
    if (!claims->iss || *claims->iss != authority_ + tenantId + "/v2.0") return {};
    if (!claims->aud || *claims->aud != clientId) return {};
    double now = secondsSinceEpoch(clock_());
    // There is no tolerance for clock differences. At now = 1000.5 an expiry of 1000.5 is already
    // too late and 1001 passes, while a not-before of 1000.5 is accepted. A missing expiry is
    // refused, a missing not-before is not.
    if (!claims->exp || !(*claims->exp > now)) return {};
    if (claims->nbf && *claims->nbf > now) return {};

    // The fallback applies when the first claim is absent or null. An empty string still counts as
    // present, so it is chosen and the result is invalid with an empty address.
    std::optional<std::string> email = claims->preferred_username ? claims->preferred_username : claims->upn;
    Log().verbose("Validated Entra ID token for email: " + email.value_or("nil"));
    if (!email) return {};
    return {!email->empty(), email};
  } catch (...) {
    return {};
  }
}

ValidationResult EntraTokenValidator::validate(std::string_view token, const std::string& tenantId,
                                               const std::string& clientId) noexcept {
  auto parsed = parse(token);
  if (!parsed) return {};
  std::vector<JWKey> keys;
  // A failed key lookup counts as an invalid token, because this noexcept function cannot pass the
  // exception on.
  try {
    keys = cache_.keys(tenantId, parsed->header.kid);
  } catch (...) {
    return {};
  }
  return check(*parsed, keys, tenantId, clientId);
}

boost::asio::awaitable<ValidationResult> EntraTokenValidator::validateAsync(std::string token, std::string tenantId,
                                                                            std::string clientId) {
  // Keeps the validator and its cache alive while the coroutine is suspended. The arguments are
  // taken by value for the same reason: references could dangle before it resumes.
  auto self = shared_from_this();
  auto parsed = parse(token);
  if (!parsed) co_return ValidationResult{};
  // Named, not a temporary of the co_await expression: GCC 12.2 destroys a
  // capturing lambda temporary there twice (a double free under
  // AddressSanitizer). Keep it so until the compiler is replaced.
  auto lookUp = [self, tenantId, kid = parsed->header.kid](std::function<void(KeySet)> done) {
    self->cache_.keysAsync(tenantId, kid, std::move(done));
  };
  KeySet keys = co_await awaitCompletion<KeySet>(std::move(lookUp));
  // An empty optional means the lookup gave no keys. An empty list goes on to check(), where no
  // key id can match.
  if (!keys) co_return ValidationResult{};
  // One signature check and a small JSON document: cheap enough for the
  // awaiting coroutine's own thread.
  co_return check(*parsed, *keys, tenantId, clientId);
}

}  // namespace veltrix::CryptoHelper
