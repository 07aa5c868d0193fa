#include "session/jwks_cache.h"

#include <curl/curl.h>

#include <algorithm>
#include <future>
#include <optional>
#include <stdexcept>

#include <boost/asio/post.hpp>

#include "foundation/log.h"
#include "net/curl_library.h"

namespace veltrix::CryptoHelper {
namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool isGuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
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
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(), [](char c) { return isAlnum(c) || c == '-'; })) return false;
    ++labels;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return labels >= 2;
}

// Whether curl's URL parser takes the text as an absolute URL (none is when
// libcurl cannot be loaded).
bool isAbsoluteUrl(const std::string& text) {
  const net::CurlLibrary curl;
  if (!curl.loaded()) return false;
  CURLU* url = curl.url();
  if (url == nullptr) return false;
  bool ok = curl.urlSet(url, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK;
  curl.urlCleanup(url);
  return ok;
}

}  // namespace

bool isValidTenantId(std::string_view tenantId) { return isGuid(tenantId) || isDomainName(tenantId); }

struct JWKSCache::Core : std::enable_shared_from_this<Core> {
  // Drops its reference to the core on the core's blocking threads when it
  // goes away.
  struct ScopedRelease {
    std::shared_ptr<Core> core;
    ~ScopedRelease() {
      if (!core) return;
      const boost::asio::any_io_executor where = core->blocking;
      boost::asio::post(where, [core = std::move(core)] {});
    }
  };

  struct Entry {
    std::vector<JWKey> keys;
    std::chrono::system_clock::time_point fetchedAt;
  };
  // A request waiting for its tenant's fetch.
  struct Waiter {
    std::optional<std::vector<JWKey>> stored;  // answered when the fetch fails
    KeysDone done;
  };

  std::string authority;
  std::shared_ptr<HttpGetter> getter;
  boost::asio::any_io_executor blocking;
  Clock clock;

  std::mutex mutex;  // guards what follows
  std::map<std::string, Entry> cache;
  std::map<std::string, std::vector<Waiter>> fetching;
  std::map<std::string, std::chrono::system_clock::time_point> failedAt;

  void keys(const std::string& tenantId, const std::string& kid, KeysDone done);
  void startFetch(const std::string& tenantId);
  void finishFetch(const std::string& tenantId, std::optional<std::vector<JWKey>> keys, const std::string& error);
};

void JWKSCache::Core::keys(const std::string& tenantId, const std::string& kid, KeysDone done) {
  std::optional<std::vector<JWKey>> stored;
  enum class Next { answer, join, fetch };
  Next next = Next::answer;
  {
    std::lock_guard lock(mutex);
    const auto now = clock();
    bool fresh = false;
    if (auto it = cache.find(tenantId); it != cache.end()) {
      stored = it->second.keys;
      // May be negative after the wall clock was set back; that counts as fresh.
      const auto age = now - it->second.fetchedAt;
      const bool hasKid =
          std::any_of(stored->begin(), stored->end(), [&](const JWKey& k) { return k.kid == kid; });
      fresh = hasKid ? age < ttl : age < refreshInterval;
    }
    auto failed = failedAt.find(tenantId);
    auto running = fetching.find(tenantId);
    if (fresh) {
      next = Next::answer;
    } else if (failed != failedAt.end() && now >= failed->second && now - failed->second < kFailureBackOff) {
      next = Next::answer;  // backing off: what is stored, if anything
    } else if (running != fetching.end()) {
      running->second.push_back({stored, std::move(done)});
      next = Next::join;
    } else if (fetching.size() >= kMaxTenantFetches) {
      next = Next::answer;  // as if this tenant's fetch had failed
    } else {
      fetching[tenantId].push_back({stored, std::move(done)});
      next = Next::fetch;
    }
  }
  if (next == Next::fetch) startFetch(tenantId);
  if (next == Next::answer) done(std::move(stored));
}

void JWKSCache::Core::startFetch(const std::string& tenantId) {
  std::string discovery = authority + tenantId + "/v2.0/.well-known/openid-configuration";
  if (!isValidTenantId(tenantId) || !isAbsoluteUrl(discovery)) {
    finishFetch(tenantId, std::nullopt, CryptoError::oidcDiscoveryFailed().what());
    return;
  }
  // The callbacks hold the core: a fetch outlives a cache that is destroyed
  // meanwhile, and answers its waiters. They run on the getter's thread, and
  // the core may own the getter's client, whose destructor must not run on
  // its own thread: each callback hands its reference to the blocking
  // threads to drop there.
  getter->getAsync(discovery, [self = shared_from_this(), tenantId](HttpGetOutcome outcome) mutable {
    ScopedRelease release{std::move(self)};
    auto& core = *release.core;
    if (!outcome.body) return core.finishFetch(tenantId, std::nullopt, outcome.error);
    std::string keysUrl;
    try {
      keysUrl = decodeOIDCConfig(*outcome.body).jwks_uri;
      if (!isAbsoluteUrl(keysUrl)) throw CryptoError::oidcDiscoveryFailed();
    } catch (const std::exception& error) {
      return core.finishFetch(tenantId, std::nullopt, error.what());
    }
    core.getter->getAsync(keysUrl, [self = release.core, tenantId](HttpGetOutcome set) mutable {
      ScopedRelease inner{std::move(self)};
      auto& core = *inner.core;
      if (!set.body) return core.finishFetch(tenantId, std::nullopt, set.error);
      try {
        auto keys = decodeJWKS(*set.body).keys;
        core.finishFetch(tenantId, std::move(keys), {});
      } catch (const std::exception& error) {
        core.finishFetch(tenantId, std::nullopt, error.what());
      }
    });
  });
}

void JWKSCache::Core::finishFetch(const std::string& tenantId, std::optional<std::vector<JWKey>> keys,
                                  const std::string& error) {
  std::vector<Waiter> waiters;
  {
    std::lock_guard lock(mutex);
    if (keys) {
      cache[tenantId] = Entry{*keys, clock()};
      failedAt.erase(tenantId);
    } else {
      failedAt[tenantId] = clock();
    }
    if (auto it = fetching.find(tenantId); it != fetching.end()) {
      waiters = std::move(it->second);
      fetching.erase(it);
    }
  }
  if (!keys && std::any_of(waiters.begin(), waiters.end(), [](const Waiter& w) { return w.stored.has_value(); })) {
    Log().warning("JWKS refetch failed, keeping the last keys: " + error);
  } else if (!keys) {
    // The caller hears only that discovery failed: the reason (a proxy, a
    // certificate no one trusts) is said here.
    Log().warning("JWKS fetch failed: " + error);
  }
  for (auto& waiter : waiters) waiter.done(keys ? keys : std::move(waiter.stored));
}

JWKSCache::JWKSCache(std::string authority, std::shared_ptr<HttpGetter> getter,
                     boost::asio::any_io_executor blocking, Clock clock)
    : core_(std::make_shared<Core>()) {
  if (!blocking) throw std::invalid_argument("JWKSCache: no threads to release fetches on");
  core_->authority = std::move(authority);
  core_->getter = std::move(getter);
  core_->blocking = std::move(blocking);
  core_->clock = clock ? std::move(clock) : [] { return std::chrono::system_clock::now(); };
}

void JWKSCache::keysAsync(const std::string& tenantId, const std::string& kid, KeysDone done) {
  core_->keys(tenantId, kid, std::move(done));
}

std::vector<JWKey> JWKSCache::keys(const std::string& tenantId, const std::string& kid) {
  std::promise<std::optional<std::vector<JWKey>>> answer;
  auto future = answer.get_future();
  keysAsync(tenantId, kid, [&answer](std::optional<std::vector<JWKey>> keys) { answer.set_value(std::move(keys)); });
  auto keys = future.get();
  if (!keys) throw CryptoError::oidcDiscoveryFailed();
  return std::move(*keys);
}

}  // namespace veltrix::CryptoHelper
