// Guards the signed-in accounts across launches: a damaged file must not
// half-load, a refresh token must never sit in the file once the keyring has
// it (nor go into it at all without a keyring), and a failed keyring step
// must leave the previous state whole.

#include "signin/account_store.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "signin_fakes.h"
#include "support/test_support.h"

namespace veltrix {
namespace {

using nlohmann::json;
using test::FakeSecretStore;
using Status = SecretStore::Status;

// Only the client, home id, user and token vary between tests. The local id follows from the home
// id, so "a" gives "a-local", and an empty token makes an account that cannot be renewed.
Account account(std::string client, std::string home, std::string user, std::string token = "RT") {
  return Account{client, home, home + "-local", "tenant", user, "Name " + user, token};
}

class AccountStoreTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir.path() / "auth-accounts.json"; }
  json fileJson() const { return json::parse(test::readFile(file())); }
  // Only the permission bits are kept, so the result compares directly with 0600. A missing file
  // gives -1, which equals no mode.
  int fileMode() const {
    struct stat st {};
    return ::stat(file().c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
  }

  test::ScopedTempDir dir;
  // Shared with the store under test, so a test can place items, make steps fail and look at what
  // was kept.
  std::shared_ptr<FakeSecretStore> keyring = std::make_shared<FakeSecretStore>();
  // Must stay below dir and keyring: members are initialised in order of declaration, and this one
  // uses both.
  AccountStore store{file(), keyring};
};

TEST_F(AccountStoreTest, NoFileMeansNoAccountsAndStoringCreatesAPrivateFile) {
  EXPECT_TRUE(store.load().empty());
  EXPECT_EQ(store.choose("c", ""), std::nullopt);

  store.store(account("c", "u.t", "me@x.test"));
  EXPECT_EQ(fileMode(), 0600);
  const json written = fileJson();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_FALSE(written[0].contains("refreshToken"));
  EXPECT_EQ(written[0]["username"], "me@x.test");
  // A keyring item is named by client and home id joined with a bar, so the same person under two
  // clients has two items.
  EXPECT_EQ(keyring->items(), (std::map<std::string, std::string>{{"c|u.t", "RT"}}));
  // The file holds no token, so equality here proves that load puts the one from the keyring back
  // into the account.
  EXPECT_EQ(store.load(), std::vector<Account>{account("c", "u.t", "me@x.test")});
}

TEST_F(AccountStoreTest, AnyDamagedEntryEmptiesTheWholeList) {
  // The second text has a sound first entry and a number for the second one's name; the sound one
  // must not be returned alone. The third shows that a token of the wrong type counts as damage
  // too, though a missing token does not.
  static const char* kFiles[] = {
      R"([{"clientId":"c","homeAccountId":"h","localAccountId":"l","tenantId":"t","username":"u"}])",
      R"([{"clientId":"c","homeAccountId":"h","localAccountId":"l","tenantId":"t","username":"u","name":"n"},
          {"clientId":"c","homeAccountId":"h2","localAccountId":"l","tenantId":"t","username":"u","name":7}])",
      R"([{"clientId":"c","homeAccountId":"h","localAccountId":"l","tenantId":"t","username":"u","name":"n",
           "refreshToken":5}])",
      R"({"clientId":"c"})",
      "[1]",
      "not json",
  };
  for (const char* text : kFiles) {
    SCOPED_TRACE(text);
    test::writeFile(file(), text);
    EXPECT_TRUE(store.load().empty());
  }
  // The next save writes only what it is given.
  store.store(account("c", "u.t", "me@x.test"));
  // The file last held "not json", so the store starts again from an empty list.
  EXPECT_EQ(fileJson().size(), 1u);
}

TEST_F(AccountStoreTest, LegacyTokensMoveToTheKeyringAndLeaveTheFile) {
  test::writeFile(file(), R"([
    {"clientId":"c","homeAccountId":"a","localAccountId":"a","tenantId":"t","username":"a@x","name":"A",
     "refreshToken":"file-a","extra":1},
    {"clientId":"c","homeAccountId":"b","localAccountId":"b","tenantId":"t","username":"b@x","name":"B",
     "refreshToken":"file-b"}])");
  // Account b now has a token in both places, while a has one only in the file.
  keyring->put("c|b", "keyring-b");

  const auto loaded = store.load();
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0].refreshToken, "file-a");
  EXPECT_EQ(loaded[1].refreshToken, "keyring-b");  // the keyring's wins

  // Saving is what moves the tokens: load has already settled which one counts, so a brings its
  // file token into the keyring and b keeps the keyring's.
  store.save(loaded);
  for (const auto& entry : fileJson()) EXPECT_FALSE(entry.contains("refreshToken")) << entry.dump();
  EXPECT_EQ(keyring->items(), (std::map<std::string, std::string>{{"c|a", "file-a"}, {"c|b", "keyring-b"}}));
}

TEST_F(AccountStoreTest, WithoutAKeyringNoTokenIsKeptAndLegacyTokensStay) {
  test::writeFile(file(), R"([{"clientId":"c","homeAccountId":"a","localAccountId":"a","tenantId":"t",
                               "username":"a@x","name":"A","refreshToken":"file-a"}])");
  keyring->status = Status::unavailable;

  // With no keyring to ask, the token still in the file is the one used.
  EXPECT_EQ(store.choose("c", "")->refreshToken, "file-a");
  store.store(account("c", "new", "n@x", "fresh"));

  const json written = fileJson();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0]["homeAccountId"], "new");
  EXPECT_FALSE(written[0].contains("refreshToken"));
  // This is the only copy of the old token; dropping it while the keyring is away would sign the
  // user out.
  EXPECT_EQ(written[1]["refreshToken"], "file-a");
  // Searches the raw text, so the token would be found under whatever key it was written.
  EXPECT_EQ(test::readFile(file()).find("\"fresh\""), std::string::npos);
  // The new account holds no token and is not chosen.
  EXPECT_EQ(store.choose("c", "n@x"), std::nullopt);
}

TEST_F(AccountStoreTest, AFailedKeyringStepLeavesTheFileAsItWas) {
  store.store(account("c", "u.t", "me@x.test"));
  const std::string before = test::readFile(file());
  // Only writing fails; reading still works, so the load below can complete the first account.
  keyring->writeStatus = Status::failed;
  store.store(account("c", "v.t", "other@x.test"));
  EXPECT_EQ(test::readFile(file()), before);
  EXPECT_EQ(store.load().size(), 1u);
}

TEST_F(AccountStoreTest, StoringReplacesTheSameAccountAndMovesItFirst) {
  store.store(account("c", "a", "a@x"));
  store.store(account("c", "b", "b@x"));
  store.store(account("other", "a", "a@x"));
  // The list runs from newest to oldest: other, b, a. Storing a again takes it out of the last
  // place and puts it first, giving a, other, b. The entry of "other" has the same home id but
  // stays, since the client is part of the identity.
  store.store(account("c", "a", "a@x", "RT2"));
  const auto list = store.load();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], account("c", "a", "a@x", "RT2"));
  EXPECT_EQ(list[1].clientId, "other");
  EXPECT_EQ(list[2].homeAccountId, "b");
}

TEST_F(AccountStoreTest, ChoosingMatchesTheUserIgnoringCaseAndNeverFallsBack) {
  store.store(account("c", "b", "Bob@X.test"));
  store.store(account("c", "a", "alice@x.test"));
  store.store(account("c", "n", "notoken@x.test", ""));
  store.store(account("d", "z", "zed@x.test"));
  // An empty user takes the client's newest account that has a token: n is newer than a but has
  // none, so a is chosen. The user's name ignores case, the client id does not, and zed belongs to
  // d, so asking for it under c gives nothing instead of another account.
  static const struct {
    const char* client;
    const char* user;
    const char* home;  // empty: none
  } kCases[] = {
      {"c", "", "a"},          {"c", "bob@x.TEST", "b"}, {"c", "zed@x.test", ""},
      {"c", "notoken@x.test", ""}, {"C", "", ""},       {"d", "", "z"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.client) + " " + c.user);
    const auto chosen = store.choose(c.client, c.user);
    EXPECT_EQ(chosen ? chosen->homeAccountId : "", c.home);
  }
}

TEST_F(AccountStoreTest, RemovingTakesTheClientsEntriesAndTheirKeyringItems) {
  store.store(account("c", "a", "a@x"));
  store.store(account("c", "b", "B@x"));
  store.store(account("d", "a", "a@x"));

  EXPECT_EQ(store.remove("c", "b@X"), 1u);
  EXPECT_EQ(store.remove("c", "nobody"), 0u);
  EXPECT_EQ(store.load().size(), 2u);
  // An empty user stands for all accounts the client still has, here only a.
  EXPECT_EQ(store.remove("c", ""), 1u);
  const auto list = store.load();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].clientId, "d");
  // The item of d has the same home id as the removed one of c and must survive.
  EXPECT_EQ(keyring->items(), (std::map<std::string, std::string>{{"d|a", "RT"}}));
}

}  // namespace
}  // namespace veltrix
