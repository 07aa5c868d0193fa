#include "foundation/process_identity.h"

#include <gtest/gtest.h>

#include "support/test_identity.h"
#include "support/test_support.h"

namespace veltrix {
namespace {
namespace fs = std::filesystem;

// Every part of the process finds its folders, its title and its managed
// settings through one identity; a table environment must steer all of them
// as the process environment would, and nothing may fall back to the
// working folder.

TEST(ProcessIdentityTest, FoldersAndTitleFollowTheEnvironmentAndProfile) {
  struct Case {
    const char* name;
    std::optional<std::string> profile;
    const char* displayName;
    const char* dataFolder;
  };
  const Case kCases[] = {
      {"no profile", std::nullopt, "New Veltrix", "data/New Veltrix"},
      {"profile", "work", "New Veltrix [work]", "data/New Veltrix/work"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    test::ScopedTempDir dir;
    const auto identity = test::identityUnder(dir.path(), c.profile);
    EXPECT_EQ(identity.displayName(), c.displayName);
    EXPECT_EQ(identity.userDataFolder(), dir.path() / c.dataFolder);
    EXPECT_TRUE(fs::is_directory(dir.path() / c.dataFolder));
    EXPECT_EQ(identity.cacheFolder(), dir.path() / "cache/New Veltrix");
    EXPECT_EQ(identity.userTemp->get(), dir.path() / "run/New Veltrix");
    EXPECT_EQ(identity.largeTemp->get(), dir.path() / "cache/New Veltrix/tmp");
    // No program tree was given: no shipped files.
    EXPECT_TRUE(identity.resourceFolder().empty());
    EXPECT_FALSE(identity.installTreeProblem.empty());
  }
}

TEST(ProcessIdentityTest, RelativeFoldersInTheEnvironmentAreIgnored) {
  // Whoever sets the environment must not steer our private files into the
  // working folder, which another user may own.
  test::ScopedTempDir dir;
  const auto identity = test::identityUnder(dir.path(), std::nullopt,
                                            {{"XDG_DATA_HOME", "data"},
                                             {"XDG_CACHE_HOME", "../cache"},
                                             {"XDG_RUNTIME_DIR", "run"},
                                             {"XDG_CONFIG_DIRS", "sysconfig"}});
  EXPECT_EQ(identity.userDataFolder(), dir.path() / "home/.local/share/New Veltrix");
  EXPECT_EQ(identity.cacheFolder(), dir.path() / "home/.cache/New Veltrix");
  EXPECT_EQ(identity.userTemp->get(), dir.path() / "home/.cache/New Veltrix/tmp");
}

TEST(ProcessIdentityTest, ManagedSettingsComeFromTheEnvironmentsConfigFolders) {
  test::ScopedTempDir dir;
  test::writeFile(dir.path() / "sysconfig/veltrix/com.veltrix.NewVeltrix.json", R"({"AuthBroker": 1})");
  const auto identity = test::identityUnder(dir.path());
  EXPECT_EQ(identity.setting("AuthBroker"), "1");
  EXPECT_EQ(identity.setting("AppUrl"), std::nullopt);
  // An identity without a lookup has no settings.
  EXPECT_EQ(ProcessIdentity{}.setting("AuthBroker"), std::nullopt);
}

}  // namespace
}  // namespace veltrix
