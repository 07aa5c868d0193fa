/*
 * Checks where the two temporary folders lie and that only a private directory of our own is
 * accepted for them. The location functions merely compute paths from an environment lookup, while
 * get() on a folder object also prepares the directory on disk. The small folder prefers the
 * runtime directory and the large one stays under the cache, so without a usable runtime directory
 * both share one path.
 */
#include "foundation/temp_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <vector>

#include "foundation/log.h"
#include "foundation/private_files.h"
#include "foundation/process_identity.h"
#include "support/test_identity.h"
#include "support/test_support.h"

namespace veltrix {
namespace {
namespace fs = std::filesystem;

TEST(TempFolderTest, Location) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    fs::path expected;
    fs::path expectedLarge;
  };
  // An empty or relative variable counts as unset, and the search moves on: runtime directory,
  // then cache directory, then .cache under the home folder. With XDG_CACHE_HOME set to "c" and
  // HOME to "/h", both folders become /h/.cache/New Veltrix/tmp.
  const Case kCases[] = {
      {"runtime dir", {{"XDG_RUNTIME_DIR", "/run/user/1000"}, {"XDG_CACHE_HOME", "/c"}}, "/run/user/1000/New Veltrix",
       "/c/New Veltrix/tmp"},
      {"cache dir", {{"XDG_CACHE_HOME", "/c"}, {"HOME", "/h"}}, "/c/New Veltrix/tmp", "/c/New Veltrix/tmp"},
      {"home", {{"HOME", "/h"}}, "/h/.cache/New Veltrix/tmp", "/h/.cache/New Veltrix/tmp"},
      {"empty runtime dir", {{"XDG_RUNTIME_DIR", ""}, {"HOME", "/h"}}, "/h/.cache/New Veltrix/tmp",
       "/h/.cache/New Veltrix/tmp"},
      {"relative runtime dir", {{"XDG_RUNTIME_DIR", "run"}, {"HOME", "/h"}}, "/h/.cache/New Veltrix/tmp",
       "/h/.cache/New Veltrix/tmp"},
      {"relative cache dir", {{"XDG_CACHE_HOME", "c"}, {"HOME", "/h"}}, "/h/.cache/New Veltrix/tmp",
       "/h/.cache/New Veltrix/tmp"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A name that is not in the table answers nullopt, which keeps an unset variable distinct from
    // one set to an empty string.
    auto env = [&](const std::string& name) -> std::optional<std::string> {
      if (auto it = c.env.find(name); it != c.env.end()) return it->second;
      return std::nullopt;
    };
    EXPECT_EQ(userTempFolderLocation(env), c.expected);
    EXPECT_EQ(largeTempFolderLocation(env), c.expectedLarge);
  }
}

TEST(TempFolderTest, PreparedFolderMustBeOurOwnDirectory) {
  test::ScopedTempDir dir;
  // Neither "a" nor "b" exists yet, so the call has to create the parent as well.
  const fs::path fresh = dir.path() / "a/b";
  ASSERT_EQ(preparePrivateFolder(fresh), fresh);
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // The mask also covers the set-id and sticky bits, so the mode must be exactly owner-only.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(preparePrivateFolder(fresh), fresh);  // existing folders are fine too

  fs::create_directory(dir.path() / "target");
  // The link leads to a directory that would pass by itself, so a refusal can come only from the
  // link.
  fs::create_directory_symlink(dir.path() / "target", dir.path() / "link");
  test::writeFile(dir.path() / "file", "x");
  for (const char* name : {"link", "file"}) {
    SCOPED_TRACE(name);
    std::string problem;
    EXPECT_EQ(preparePrivateFolder(dir.path() / name, &problem), std::nullopt);
    EXPECT_FALSE(problem.empty());
  }

  // Giving a folder to another user takes root, so this part is skipped for ordinary users.
  if (::geteuid() == 0) {
    const fs::path foreign = dir.path() / "foreign";
    fs::create_directory(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    std::string problem;
    EXPECT_EQ(preparePrivateFolder(foreign, &problem), std::nullopt);
    // The message has to name the foreign owner's user id.
    EXPECT_NE(problem.find("65534"), std::string::npos) << problem;
  }
}

TEST(TempFolderTest, ProcessFolder) {
  test::ScopedTempDir dir;
  const auto identity = ProcessIdentity::over(test::tableEnvironment({{"XDG_RUNTIME_DIR", dir.path().string()}}));
  EXPECT_EQ(identity.userTemp->get(), dir.path() / "New Veltrix");
  EXPECT_TRUE(fs::is_directory(dir.path() / "New Veltrix"));
}

TEST(TempFolderTest, LargeFolderIsOnDiskEvenWithRuntimeDir) {
  test::ScopedTempDir dir;
  const auto identity = ProcessIdentity::over(test::tableEnvironment(
      {{"XDG_RUNTIME_DIR", (dir.path() / "run").string()}, {"XDG_CACHE_HOME", (dir.path() / "cache").string()}}));
  EXPECT_EQ(identity.largeTemp->get(), dir.path() / "cache/New Veltrix/tmp");
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "cache/New Veltrix/tmp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Asking for the large folder must not create the small one as a side effect.
  EXPECT_FALSE(fs::exists(dir.path() / "run/New Veltrix"));
}

TEST(TempFolderTest, LargeFolderBehindSymlinkIsRefused) {
  // Another process that plants a link at the folder's place must not get our
  // downloads written into a folder it chose.
  test::ScopedTempDir dir;
  fs::create_directory(dir.path() / "elsewhere");
  fs::create_directories(dir.path() / "cache/New Veltrix");
  fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "cache/New Veltrix/tmp");
  LargeTempFolder folder([&](const std::string& name) -> std::optional<std::string> {
    if (name == "XDG_CACHE_HOME") return (dir.path() / "cache").string();
    return std::nullopt;
  });
  EXPECT_EQ(folder.get(), std::nullopt);
}

TEST(TempFolderTest, UnusableFolderLogsOneErrorLine) {
  test::ScopedTempDir dir;
  fs::create_directory(dir.path() / "elsewhere");
  fs::create_directories(dir.path() / "cache/New Veltrix");
  // No runtime directory is given below, so the small folder also falls back to this path and
  // meets the link.
  fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "cache/New Veltrix/tmp");
  UserTempFolder folder([&](const std::string& name) -> std::optional<std::string> {
    if (name == "XDG_CACHE_HOME") return (dir.path() / "cache").string();
    return std::nullopt;
  });
  std::vector<std::string> lines;
  // The handler writes into the local vector by reference, so it must be taken off again before
  // the vector goes out of scope.
  Log().setWebConsoleHandler([&](LogLevel level, const std::string& line) {
    if (level == LogLevel::error) lines.push_back(line);
  });
  EXPECT_EQ(folder.get(), std::nullopt);
  // The second call fails as the first did, but must not log again.
  EXPECT_EQ(folder.get(), std::nullopt);
  Log().setWebConsoleHandler(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("symbolic link"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace veltrix
