#include "appcore/profile_data_store.h"

#include <gtest/gtest.h>

#include "shell/app_services.h"

#include "support/test_identity.h"
#include "support/test_support.h"

namespace veltrix {
namespace {

using test::ScopedTempDir;

// Runs the default main context until `condition` holds or `timeout` passes.
bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    if (!condition()) g_usleep(2000);
  }
  return true;
}

// The store lives under the data folder and keeps its cookies on disk, so a
// sign-in survives a restart. The application opens it once for all its web
// views.
TEST(ProfileDataStore, PersistentStoreUnderTheDataFolder) {
  ScopedTempDir dir;
  AppServices services(
      std::make_shared<ProcessServices>(std::make_shared<const ProcessIdentity>(test::identityUnder(dir.path()))));
  WebKitWebsiteDataManager* manager = services.profileData();
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(services.profileData(), manager);
  EXPECT_FALSE(webkit_website_data_manager_is_ephemeral(manager));
  const auto folder = dir.path() / "data" / "New Veltrix" / "WebData" / "default";
  EXPECT_EQ(std::string(webkit_website_data_manager_get_base_data_directory(manager)), folder.string());
  EXPECT_EQ(std::string(webkit_website_data_manager_get_base_cache_directory(manager)),
            (dir.path() / "cache" / "New Veltrix" / "WebData" / "default").string());
  EXPECT_EQ(webkit_web_context_get_website_data_manager(services.profileContext()), manager);
  EXPECT_EQ(ProfileDataStore::folderName("work"), "4B861CD4-C339-5877-AF90-9C9296076BC8");

  SoupCookie* cookie = soup_cookie_new("session", "kept", "127.0.0.1", "/", 3600);
  bool added = false;
  webkit_cookie_manager_add_cookie(
      webkit_website_data_manager_get_cookie_manager(manager), cookie, nullptr,
      [](GObject*, GAsyncResult*, gpointer flag) { *static_cast<bool*>(flag) = true; }, &added);
  soup_cookie_free(cookie);
  ASSERT_TRUE(pumpUntil([&] { return added; }));
  EXPECT_TRUE(pumpUntil([&] { return std::filesystem::exists(folder / "cookies.sqlite"); }));
}

}  // namespace
}  // namespace veltrix
