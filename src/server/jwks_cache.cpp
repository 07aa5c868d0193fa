/*
 * Finds a tenant's signing keys through OpenID discovery and caches them by tenant id. keys()
 * decides from the age of the stored set, and from whether it holds the wanted key id, if that set
 * will do; otherwise it calls fetch(). fetch() checks the tenant id, requests the discovery
 * document, then the key set it points to, and stores the result. The mutex guards just the table,
 * so requests run without it.
 */
#include "server/jwks_cache.h"

#include <curl/curl.h>

#include <algorithm>
#include <optional>

#include "foundation/log.h"

namespace veltrix::CryptoHelper {
namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool isGuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The dashes sit after 8, 13, 18 and 23 characters, which gives groups of 8, 4, 4, 4 and 12.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !isHex(text[i])) return false;
  }
  return true;
}

bool isDomainName(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  std::size_t labels = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    std::string_view label = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // An empty label covers a leading, doubled or trailing dot: "example.org." is refused for the
    // empty text after its last dot.
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(), [](char c) { return isAlnum(c) || c == '-'; })) return false;
    ++labels;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // "example.org" has two labels and passes; "localhost" has one and does not.
  return labels >= 2;
}

// Whether curl's URL parser takes the text as an absolute URL.
bool isAbsoluteUrl(const std::string& text) {
  CURLU* url = curl_url();
  if (url == nullptr) return false;
  // With no flags set, curl does not guess a missing scheme, so "example.org/keys" is refused.
  bool ok = curl_url_set(url, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK;
  curl_url_cleanup(url);
  return ok;
}

}  // namespace

bool isValidTenantId(std::string_view tenantId) { return isGuid(tenantId) || isDomainName(tenantId); }

JWKSCache::JWKSCache(std::string authority, std::shared_ptr<HttpGetter> getter, Clock clock)
    : authority_(std::move(authority)), getter_(std::move(getter)), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

std::vector<JWKey> JWKSCache::keys(const std::string& tenantId, const std::string& kid) {
  std::optional<Entry> stored;
  {
    std::lock_guard lock(mutex_);
    // The entry is copied, so it stays usable after the lock is gone even if another thread
    // replaces it.
    if (auto it = cache_.find(tenantId); it != cache_.end()) stored = it->second;
  }
  if (!stored) return fetch(tenantId);

  // May be negative after the wall clock was set back; that counts as fresh.
  auto age = clock_() - stored->fetchedAt;
  bool hasKid = std::any_of(stored->keys.begin(), stored->keys.end(), [&](const JWKey& k) { return k.kid == kid; });
  if (hasKid && age < ttl) return stored->keys;
  // A set lacking the key id is answered unchanged at 299 seconds and refetched at 300, so tokens
  // with unknown key ids cannot cause a discovery each time.
  if (!hasKid && age < refreshInterval) return stored->keys;
  try {
    return fetch(tenantId);
  } catch (const std::exception& error) {
    Log().warning(std::string("JWKS refetch failed, keeping the last keys: ") + error.what());
    return stored->keys;
  }
}

std::vector<JWKey> JWKSCache::fetch(const std::string& tenantId) {
  // Checked before the id becomes part of the address, where a slash or a question mark would
  // change which document is requested.
  if (!isValidTenantId(tenantId)) throw CryptoError::oidcDiscoveryFailed();
  std::string discovery = authority_ + tenantId + "/v2.0/.well-known/openid-configuration";
  if (!isAbsoluteUrl(discovery)) throw CryptoError::oidcDiscoveryFailed();

  OIDCConfig config = decodeOIDCConfig(getter_->get(discovery));
  if (!isAbsoluteUrl(config.jwks_uri)) throw CryptoError::oidcDiscoveryFailed();
  JWKS set = decodeJWKS(getter_->get(config.jwks_uri));

  std::lock_guard lock(mutex_);
  // The age counts from the moment both documents have arrived. If either request or decoding
  // throws, this line is not reached and the earlier entry stays.
  cache_[tenantId] = Entry{set.keys, clock_()};
  return set.keys;
}

}  // namespace veltrix::CryptoHelper
