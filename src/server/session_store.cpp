/*
 * Ranks sessions by a shared use counter instead of a clock, with the map and the counter guarded
 * by one mutex.
 */
#include "server/session_store.h"

#include <algorithm>

#include "crypto/crypto_helper.h"

namespace veltrix {

void SessionStore::add(const std::string& sessionId, std::string publicKeyPem) {
  std::lock_guard lock(mutex_);
  // Erasing the same id first keeps a replacement from evicting another session: a full store of
  // 64 drops to 63 and the loop is skipped.
  sessions_.erase(sessionId);
  while (sessions_.size() >= kCapacity) {
    auto oldest = std::min_element(sessions_.begin(), sessions_.end(),
                                   [](const auto& a, const auto& b) { return a.second.lastUsed < b.second.lastUsed; });
    sessions_.erase(oldest);
  }
  sessions_[sessionId] = Session{std::move(publicKeyPem), ++uses_};
}

std::optional<std::string> SessionStore::publicKey(const std::string& sessionId) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(sessionId);
  if (it == sessions_.end()) return std::nullopt;
  it->second.lastUsed = ++uses_;
  // Returns a copy, so the caller's key outlives the lock and a later eviction.
  return it->second.publicKeyPem;
}

std::size_t SessionStore::count() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

std::string SessionStore::newSessionId() {
  CryptoHelper::Bytes bytes = CryptoHelper::randomBytes(16);
  // The mask keeps the low four random bits: 0xAB becomes 0x4B.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return CryptoHelper::hexLower(bytes);
}

}  // namespace veltrix
