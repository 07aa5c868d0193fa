#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/http_getter.h"
#include "server/jwk.h"

namespace veltrix::CryptoHelper {

// Whether a tenant id may be placed into an address: a GUID
// (8-4-4-4-12 hexadecimal digits) or a DNS domain name of at least two
// labels (letters, digits and inner hyphens, 63 characters a label, 253 in
// all). Nothing else is sent to the identity platform.
bool isValidTenantId(std::string_view tenantId);

// The signing keys of each tenant, fetched by OpenID discovery from the
// authority and kept in memory for the life of the object (never evicted:
// stale keys keep serving while every refetch fails).
//
// Thread-safe. keys() and fetch() block on the network; call them off the
// I/O threads. The table's lock is held only around reading or storing an
// entry, never across a fetch, so concurrent calls for one tenant may each
// fetch, the later result overwriting the earlier.
class JWKSCache {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // A key set serves a token whose key it holds for this long.
  static constexpr std::chrono::seconds ttl{3600};
  // A key set must be this old before a token whose key id it lacks may
  // cause a new discovery.
  static constexpr std::chrono::seconds refreshInterval{300};

  // `authority`: the https base address ending in "/". `clock`: the current
  // time (system_clock::now when empty).
  JWKSCache(std::string authority, std::shared_ptr<HttpGetter> getter, Clock clock = {});

  // The keys to search for `kid` (the answer may lack it). Fetches when the
  // tenant has none stored, or when the stored set is at least ttl old (kid
  // present) or refreshInterval old (kid absent); a failed refetch is logged
  // as a warning and the stored keys are answered. Throws only when the
  // tenant has no stored keys and the fetch fails.
  std::vector<JWKey> keys(const std::string& tenantId, const std::string& kid);

  // Discovery and key-set requests; stores and answers the keys as
  // received. Throws CryptoError::oidcDiscoveryFailed for a tenant id that
  // isValidTenantId refuses or a "jwks_uri" that is no URL, HttpGetError
  // for a failed request, DocumentError for an undecodable document.
  std::vector<JWKey> fetch(const std::string& tenantId);

 private:
  struct Entry {
    std::vector<JWKey> keys;
    std::chrono::system_clock::time_point fetchedAt;
  };

  std::string authority_;
  std::shared_ptr<HttpGetter> getter_;
  Clock clock_;
  std::mutex mutex_;  // guards cache_
  std::map<std::string, Entry> cache_;
};

}  // namespace veltrix::CryptoHelper
