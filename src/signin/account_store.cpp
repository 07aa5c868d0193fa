/*
 * Keeps the list of signed-in accounts in a JSON file and joins it with refresh tokens read from
 * the keyring. Lookups and changes both start from load(), and store() and remove() hand the
 * changed list to save(), which brings keyring and file in line with it. An unreachable keyring
 * still lets the file be written, while another keyring error ends the save before the file is
 * touched.
 */
#include "signin/account_store.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>

#include <nlohmann/json.hpp>

#include "foundation/log.h"
#include "foundation/private_files.h"
#include "signin/auth_protocol.h"
#include "signin/secret_store.h"

namespace veltrix {
namespace {

// The order matters: readFile() fills the Account by position, so values[0] must be the client id
// and values[5] the name.
constexpr const char* kFields[] = {"clientId", "homeAccountId", "localAccountId", "tenantId", "username", "name"};

}  // namespace

AccountStore::AccountStore(std::filesystem::path file, std::shared_ptr<SecretStore> keyring)
    : file_(std::move(file)), keyring_(std::move(keyring)) {}

std::string AccountStore::itemName(const Account& account) { return account.clientId + "|" + account.homeAccountId; }

std::optional<std::vector<AccountStore::Entry>> AccountStore::readFile() const {
  std::ifstream in(file_, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  const auto parsed = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, malformed JSON yields a discarded value, which is not an array and so
  // ends here too.
  if (!parsed.is_array()) return std::nullopt;
  std::vector<Entry> entries;
  for (const auto& object : parsed) {
    if (!object.is_object()) return std::nullopt;
    std::string values[std::size(kFields)];
    for (std::size_t i = 0; i < std::size(kFields); ++i) {
      const auto it = object.find(kFields[i]);
      if (it == object.end() || !it->is_string()) return std::nullopt;
      values[i] = it->get<std::string>();
    }
    Entry entry{Account{values[0], values[1], values[2], values[3], values[4], values[5], {}}, std::nullopt};
    if (const auto it = object.find("refreshToken"); it != object.end()) {
      if (!it->is_string()) return std::nullopt;
      entry.legacyToken = it->get<std::string>();
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<Account> AccountStore::load() {
  auto entries = readFile();
  if (!entries) return {};
  std::vector<Account> accounts;
  accounts.reserve(entries->size());
  for (auto& entry : *entries) {
    const SecretStore::Result stored = keyring_->read(itemName(entry.account));
    if (stored.status == SecretStore::Status::ok) {
      entry.account.refreshToken = stored.value;
    } else {
      if (stored.status == SecretStore::Status::unavailable) noteKeyringUnavailable(stored.error);
      // Reached when the keyring has no such item or cannot be asked. The account is still listed,
      // with the token from the file if it carries one, else with an empty token that choose()
      // passes over.
      entry.account.refreshToken = entry.legacyToken.value_or("");
    }
    accounts.push_back(std::move(entry.account));
  }
  return accounts;
}

void AccountStore::save(const std::vector<Account>& accounts) {
  bool keyringHolds = true;
  for (const Account& account : accounts) {
    // An account without a token writes nothing, and since its name still counts as listed below,
    // an item it already has in the keyring is not removed.
    if (account.refreshToken.empty()) continue;
    const SecretStore::Result written = keyring_->write(itemName(account), account.refreshToken);
    if (written.status == SecretStore::Status::unavailable) {
      noteKeyringUnavailable(written.error);
      keyringHolds = false;
      // Without a keyring the remaining writes are pointless, but the file is still written below.
      // Other errors return instead and leave the old file as it was.
      break;
    }
    if (written.status != SecretStore::Status::ok) return warnNotSaved(written.error);
  }
  if (keyringHolds) {
    const SecretStore::Listing listing = keyring_->accounts();
    if (listing.status == SecretStore::Status::unavailable) {
      noteKeyringUnavailable(listing.error);
      keyringHolds = false;
    } else if (listing.status != SecretStore::Status::ok) {
      return warnNotSaved(listing.error);
    } else {
      std::set<std::string> listed;
      for (const Account& account : accounts) listed.insert(itemName(account));
      for (const std::string& item : listing.accounts) {
        if (listed.count(item) != 0) continue;
        const SecretStore::Result removed = keyring_->remove(item);
        if (removed.status != SecretStore::Status::ok) return warnNotSaved(removed.error);
      }
    }
  }

  // A token the old file carried stays there until the keyring holds it.
  std::set<std::pair<std::string, std::string>> legacy;
  // This has to read the old file before it is replaced below, since it is the only place these
  // tokens can be found again.
  if (!keyringHolds) {
    if (auto entries = readFile()) {
      for (const Entry& entry : *entries) {
        if (entry.legacyToken) legacy.emplace(itemName(entry.account), *entry.legacyToken);
      }
    }
  }
  nlohmann::json list = nlohmann::json::array();
  for (const Account& account : accounts) {
    nlohmann::json object{{"clientId", account.clientId}, {"homeAccountId", account.homeAccountId},
                          {"localAccountId", account.localAccountId}, {"tenantId", account.tenantId},
                          {"username", account.username},           {"name", account.name}};
    // The token must equal the one the file already held for this account. If the file has "A" and
    // the account now carries "B", neither is written, so a new token never reaches the file.
    if (!account.refreshToken.empty() && legacy.count({itemName(account), account.refreshToken}) != 0) {
      object["refreshToken"] = account.refreshToken;
    }
    list.push_back(std::move(object));
  }
  // The replace handler turns invalid UTF-8 in a name into U+FFFD; the default handler would throw
  // and lose the save.
  const std::string bytes = list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (!replaceFileAtomically(file_, bytes)) warnNotSaved("cannot write " + file_.filename().string());
}

std::optional<Account> AccountStore::choose(const std::string& clientId, const std::string& username) {
  for (Account& account : load()) {
    // load() keeps the file's order and store() inserts at the front, so the first match is the
    // newest. An account without a token cannot be renewed silently and is skipped.
    if (account.clientId != clientId || account.refreshToken.empty()) continue;
    if (username.empty() || AuthProtocol::sameUser(account.username, username)) return std::move(account);
  }
  return std::nullopt;
}

void AccountStore::store(const Account& account) {
  std::vector<Account> accounts = load();
  // Matches on the ids and not on the user name, so a renamed user replaces the old entry instead
  // of adding a second one.
  std::erase_if(accounts, [&](const Account& a) {
    return a.clientId == account.clientId && a.homeAccountId == account.homeAccountId;
  });
  accounts.insert(accounts.begin(), account);
  save(accounts);
}

std::size_t AccountStore::remove(const std::string& clientId, const std::string& username) {
  std::vector<Account> accounts = load();
  const std::size_t before = accounts.size();
  std::erase_if(accounts, [&](const Account& a) {
    return a.clientId == clientId && (username.empty() || AuthProtocol::sameUser(a.username, username));
  });
  const std::size_t removed = before - accounts.size();
  save(accounts);
  return removed;
}

void AccountStore::noteKeyringUnavailable(const std::string& why) {
  if (unavailableLogged_) return;
  unavailableLogged_ = true;
  Log().warning("[auth] No keyring service (" + why + "): refresh tokens are not kept");
}

void AccountStore::warnNotSaved(const std::string& why) {
  Log().warning("[auth] The signed-in accounts were not saved: " + why);
}

}  // namespace veltrix
