#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "signin/auth_types.h"

namespace veltrix {

// The results handed to the page, kept in memory per client, account and
// scopes (AuthProtocol::cacheKey), so that a request repeated while its
// access token lives needs no network. No size limit, never pruned: an entry
// is replaced by a newer result for its key, and clear() empties the map.
//
// Main thread only.
class TokenCache {
 public:
  // Served only while the expiry lies more than this far ahead.
  static constexpr std::chrono::seconds kMargin{300};

  // The entry's text while it is served, else none.
  std::optional<std::string> lookup(const std::string& key, std::chrono::system_clock::time_point now) const;
  void store(const std::string& key, std::string json, std::chrono::system_clock::time_point expires);
  void clear() { entries_.clear(); }
  std::size_t size() const { return entries_.size(); }

 private:
  std::map<std::string, CachedToken> entries_;
};

}  // namespace veltrix
