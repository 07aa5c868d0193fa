// Guards the refresh tokens in the user's real keyring (gnome-keyring under
// the test session's D-Bus): items are found again by their account, listed
// by service, replaced rather than duplicated, and gone after sign-out, and
// one profile's service never sees another's items.

#include <gtest/gtest.h>

#include <libsecret/secret.h>

#include <algorithm>

#include "signin/account_store.h"
#include "signin/secret_store.h"
#include "support/test_support.h"

namespace veltrix {
namespace {

using Status = SecretStore::Status;

// A service name of this test run's own, so runs never meet.
std::string freshService() {
  return "com.veltrix.desktop.auth.test-" + std::to_string(::getpid()) + "-" +
         std::to_string(g_get_monotonic_time());
}

class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (keyring->accounts().status == Status::unavailable) GTEST_SKIP() << "no Secret Service in this session";
  }
  std::shared_ptr<SecretStore> keyring = makeLibsecretStore(freshService());
};

TEST_F(KeyringTest, ItemsAreKeptPerAccountAndService) {
  ASSERT_EQ(keyring->write("c|u.t", "RT-1").status, Status::ok);
  ASSERT_EQ(keyring->write("c|u.t", "RT-2").status, Status::ok);
  ASSERT_EQ(keyring->write("d|u.t", "RT-d").status, Status::ok);
  EXPECT_EQ(keyring->read("c|u.t").value, "RT-2");
  EXPECT_EQ(keyring->read("nobody").status, Status::missing);

  auto listed = keyring->accounts().accounts;
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"c|u.t", "d|u.t"}));

  // Another profile's service.
  auto other = makeLibsecretStore(freshService() + ".work");
  EXPECT_TRUE(other->accounts().accounts.empty());
  EXPECT_EQ(other->read("c|u.t").status, Status::missing);

  EXPECT_EQ(keyring->remove("c|u.t").status, Status::ok);
  EXPECT_EQ(keyring->remove("c|u.t").status, Status::ok);
  EXPECT_EQ(keyring->read("c|u.t").status, Status::missing);
  EXPECT_EQ(keyring->remove("d|u.t").status, Status::ok);
}

TEST_F(KeyringTest, SignOutTakesTheTokensOutOfTheKeyring) {
  test::ScopedTempDir dir;
  AccountStore store(dir.path() / "auth-accounts.json", keyring);
  store.store(Account{"c", "a.t", "a", "t", "a@x.test", "A", "RT-a"});
  store.store(Account{"c", "b.t", "b", "t", "b@x.test", "B", "RT-b"});
  store.store(Account{"d", "a.t", "a", "t", "a@x.test", "A", "RT-d"});
  EXPECT_EQ(keyring->accounts().accounts.size(), 3u);
  EXPECT_EQ(test::readFile(dir.path() / "auth-accounts.json").find("RT-"), std::string::npos);

  // A second launch reads the tokens back from the keyring.
  AccountStore again(dir.path() / "auth-accounts.json", keyring);
  EXPECT_EQ(again.choose("c", "B@X.test")->refreshToken, "RT-b");

  EXPECT_EQ(again.remove("c", ""), 2u);
  EXPECT_EQ(keyring->accounts().accounts, std::vector<std::string>{"d|a.t"});
  EXPECT_EQ(keyring->read("c|a.t").status, Status::missing);
  EXPECT_EQ(again.remove("d", ""), 1u);
  EXPECT_TRUE(keyring->accounts().accounts.empty());
}

}  // namespace
}  // namespace veltrix
