#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "signin/auth_types.h"

namespace veltrix {

class SecretStore;

// The accounts that signed in through the broker, newest first, kept across
// launches: the file "auth-accounts.json" in the profile's data folder holds
// every field but the refresh token, which lives in the keyring item of the
// account ("<clientId>|<homeAccountId>"). A file from before the keyring held
// the tokens still carries them; they move to the keyring at the next save
// and leave the file only once the keyring holds them. Without a keyring
// service no refresh token is kept (logged once); tokens never go into the
// file.
//
// Every operation reads the file (and keyring) again and rewrites it whole.
// Not thread-safe, and it blocks on the keyring: the broker runs each whole
// operation as one task on its store worker.
class AccountStore {
 public:
  AccountStore(std::filesystem::path file, std::shared_ptr<SecretStore> keyring);

  // Empty when the file is missing, unreadable or damaged in any entry.
  std::vector<Account> load();
  // Keyring items first (written, then those of accounts no longer listed
  // removed), then the file, atomically with mode 0600. A failing step is
  // logged and ends the save.
  void save(const std::vector<Account>& accounts);

  // The newest account of the client that holds a refresh token; with a user
  // name, the newest whose user name matches ignoring case, or none.
  std::optional<Account> choose(const std::string& clientId, const std::string& username);
  // Replaces the entries of the same client and account with `account`, at
  // the front.
  void store(const Account& account);
  // Removes the client's entries (only those of `username` ignoring case when
  // it is not empty) and saves, also when none went; answers how many went.
  std::size_t remove(const std::string& clientId, const std::string& username);

  static std::string itemName(const Account& account);
  const std::filesystem::path& file() const { return file_; }

 private:
  struct Entry {
    Account account;
    std::optional<std::string> legacyToken;
  };
  // The file's entries, or none when it is missing or damaged.
  std::optional<std::vector<Entry>> readFile() const;
  void noteKeyringUnavailable(const std::string& why);
  void warnNotSaved(const std::string& why);

  std::filesystem::path file_;
  std::shared_ptr<SecretStore> keyring_;
  bool unavailableLogged_ = false;
};

}  // namespace veltrix
