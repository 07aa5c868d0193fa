#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace veltrix {

// The user's keyring as the account store uses it: secrets of one service,
// one per account name.
//
// Calls block (the keyring may ask the user to unlock it): run them on a
// worker thread, never on the main thread. One caller at a time.
class SecretStore {
 public:
  enum class Status {
    ok,
    missing,      // read: no item for the account
    unavailable,  // no keyring service in this session
    failed,       // anything else; `error` says what
  };
  struct Result {
    Status status = Status::ok;
    std::string value;  // read: the secret
    std::string error;
  };
  struct Listing {
    Status status = Status::ok;
    std::vector<std::string> accounts;
    std::string error;
  };

  virtual ~SecretStore() = default;
  virtual Result read(const std::string& account) = 0;
  // Adds the item, or replaces the secret of an existing one.
  virtual Result write(const std::string& account, const std::string& secret) = 0;
  // Removing an item that does not exist is no failure.
  virtual Result remove(const std::string& account) = 0;
  // The account names of every item of the service.
  virtual Listing accounts() = 0;
};

// The Secret Service (libsecret) with our own schema: items carry the
// attributes "service" (`service`) and "account".
std::unique_ptr<SecretStore> makeLibsecretStore(std::string service);

// "com.veltrix.desktop.auth", with "." and `profile` when one is active.
std::string keyringServiceName(const std::optional<std::string>& profile);

}  // namespace veltrix
