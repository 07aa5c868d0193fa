#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "session/http_getter.h"
#include "session/jwk.h"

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
// Thread-safe. keysAsync() holds no thread while the network answers;
// keys() blocks and must not run on an I/O thread. Requests for a
// tenant whose fetch is under way join that fetch; at most kMaxTenantFetches
// tenants are fetched at once (a request for one more is answered as if its
// fetch had failed); a tenant whose fetch failed is not fetched again for
// kFailureBackOff. The lock is held only around the tables, never across a
// request.
class JWKSCache {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // The keys to search, or none when the tenant has no stored keys and no
  // fetch could get them.
  using KeysDone = std::function<void(std::optional<std::vector<JWKey>>)>;

  static constexpr std::size_t kMaxTenantFetches = 4;
  static constexpr std::chrono::seconds kFailureBackOff{10};

  // A key set serves a token whose key it holds for this long.
  static constexpr std::chrono::seconds ttl{3600};
  // A key set must be this old before a token whose key id it lacks may
  // cause a new discovery.
  static constexpr std::chrono::seconds refreshInterval{300};

  // `authority`: the https base address ending in "/". `blocking`: threads
  // for work that blocks (a fetch's end drops its hold on the cache there,
  // never on the getter's own thread); required, and must outlive every
  // fetch. `clock`: the current time (system_clock::now when empty).
  JWKSCache(std::string authority, std::shared_ptr<HttpGetter> getter, boost::asio::any_io_executor blocking,
            Clock clock = {});

  // The keys to search for `kid` (the answer may lack it). Fetches when the
  // tenant has none stored, or when the stored set is at least ttl old (kid
  // present) or refreshInterval old (kid absent); a failed refetch is logged
  // as a warning and the stored keys are answered. Throws only when the
  // tenant has no stored keys and the fetch fails.
  // Throws CryptoError::oidcDiscoveryFailed when there are none.
  std::vector<JWKey> keys(const std::string& tenantId, const std::string& kid);

  // keys() without waiting: `done` is called once, on this thread when no
  // request is needed, else on the thread that completed the request (or
  // the failure).
  void keysAsync(const std::string& tenantId, const std::string& kid, KeysDone done);

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace veltrix::CryptoHelper
