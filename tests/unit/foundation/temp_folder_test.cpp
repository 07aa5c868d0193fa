#include "foundation/temp_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <vector>

#include "foundation/log.h"
#include "foundation/private_files.h"
#include "support/test_support.h"

namespace veltrix {
namespace {
namespace fs = std::filesystem;

TEST(TempFolderTest, Location) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    fs::path expected;
  };
  const Case kCases[] = {
      {"runtime dir", {{"XDG_RUNTIME_DIR", "/run/user/1000"}, {"XDG_CACHE_HOME", "/c"}}, "/run/user/1000/New Veltrix"},
      {"cache dir", {{"XDG_CACHE_HOME", "/c"}, {"HOME", "/h"}}, "/c/New Veltrix/tmp"},
      {"home", {{"HOME", "/h"}}, "/h/.cache/New Veltrix/tmp"},
      {"empty runtime dir", {{"XDG_RUNTIME_DIR", ""}, {"HOME", "/h"}}, "/h/.cache/New Veltrix/tmp"},
      {"relative runtime dir", {{"XDG_RUNTIME_DIR", "run"}, {"HOME", "/h"}}, "/h/.cache/New Veltrix/tmp"},
      {"relative cache dir", {{"XDG_CACHE_HOME", "c"}, {"HOME", "/h"}}, "/h/.cache/New Veltrix/tmp"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto env = [&](const std::string& name) -> std::optional<std::string> {
      if (auto it = c.env.find(name); it != c.env.end()) return it->second;
      return std::nullopt;
    };
    EXPECT_EQ(userTempFolderLocation(env), c.expected);
  }
}

TEST(TempFolderTest, PreparedFolderMustBeOurOwnDirectory) {
  test::ScopedTempDir dir;
  const fs::path fresh = dir.path() / "a/b";
  ASSERT_EQ(preparePrivateFolder(fresh), fresh);
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(preparePrivateFolder(fresh), fresh);  // existing folders are fine too

  fs::create_directory(dir.path() / "target");
  fs::create_directory_symlink(dir.path() / "target", dir.path() / "link");
  test::writeFile(dir.path() / "file", "x");
  for (const char* name : {"link", "file"}) {
    SCOPED_TRACE(name);
    std::string problem;
    EXPECT_EQ(preparePrivateFolder(dir.path() / name, &problem), std::nullopt);
    EXPECT_FALSE(problem.empty());
  }

  if (::geteuid() == 0) {
    const fs::path foreign = dir.path() / "foreign";
    fs::create_directory(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    std::string problem;
    EXPECT_EQ(preparePrivateFolder(foreign, &problem), std::nullopt);
    EXPECT_NE(problem.find("65534"), std::string::npos) << problem;
  }
}

TEST(TempFolderTest, ProcessFolderAndOneErrorLine) {
  test::ScopedTempDir dir;
  {
    test::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().string());
    EXPECT_EQ(userTempFolder(), dir.path() / "New Veltrix");
    EXPECT_TRUE(fs::is_directory(dir.path() / "New Veltrix"));
  }

  fs::create_directory(dir.path() / "elsewhere");
  fs::create_directories(dir.path() / "cache/New Veltrix");
  fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "cache/New Veltrix/tmp");
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  test::ScopedEnv cache("XDG_CACHE_HOME", (dir.path() / "cache").string());
  std::vector<std::string> lines;
  Log().setWebConsoleHandler([&](LogLevel level, const std::string& line) {
    if (level == LogLevel::error) lines.push_back(line);
  });
  EXPECT_EQ(userTempFolder(), std::nullopt);
  EXPECT_EQ(userTempFolder(), std::nullopt);
  Log().setWebConsoleHandler(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("symbolic link"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace veltrix
