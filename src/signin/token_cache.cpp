/*
 * Keeps token results by key and answers none for one close to expiry.
 */
#include "signin/token_cache.h"

namespace veltrix {

std::optional<std::string> TokenCache::lookup(const std::string& key, std::chrono::system_clock::time_point now) const {
  const auto it = entries_.find(key);
  // With exactly 300 seconds left the entry is refused; with 301 it is served.
  if (it == entries_.end() || it->second.expires - now <= kMargin) return std::nullopt;
  return it->second.json;
}

void TokenCache::store(const std::string& key, std::string json, std::chrono::system_clock::time_point expires) {
  entries_[key] = CachedToken{std::move(json), expires};
}

}  // namespace veltrix
