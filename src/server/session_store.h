#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace veltrix {

// The registered sessions of one LocalServer: session id (32 lower-case
// hexadecimal characters) to the public key PEM the client registered. At
// most kCapacity sessions; adding one more evicts the least recently used.
// Sessions do not expire otherwise.
//
// Every method may be called from any thread; each holds the lock for its
// whole operation.
class SessionStore {
 public:
  static constexpr std::size_t kCapacity = 64;

  SessionStore() = default;
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  // Evicts least recently used sessions until there is room, then stores the
  // session as the most recently used (replacing one of the same id).
  void add(const std::string& sessionId, std::string publicKeyPem);

  // The session's public key; a lookup counts as a use.
  std::optional<std::string> publicKey(const std::string& sessionId);

  std::size_t count() const;

  // A fresh session id: a random UUID's 32 hexadecimal digits, lower case.
  static std::string newSessionId();

 private:
  struct Session {
    std::string publicKeyPem;
    std::uint64_t lastUsed = 0;  // a use counter: larger is more recent
  };

  mutable std::mutex mutex_;
  std::map<std::string, Session> sessions_;
  std::uint64_t uses_ = 0;
};

}  // namespace veltrix
