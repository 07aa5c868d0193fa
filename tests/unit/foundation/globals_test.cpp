/*
 * Checks how a profile name is read from the command line, where the user's data folder is placed,
 * and the names that identify the build. The profile, if there is one, becomes the last component
 * of the data folder, which is why its characters are restricted. The environment is handed in as
 * a function, so the tests need not alter the process's own. Asking for the folder also creates it
 * on disk, hence the temporary directories.
 */
#include "foundation/globals.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "support/test_support.h"

namespace veltrix {
namespace {
namespace fs = std::filesystem;

std::string repeat(const std::string& piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

TEST(GlobalsTest, ProfileFromArguments) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::optional<std::string> profile;
  };
  const Case kCases[] = {
      {"no option", {"/usr/bin/new-veltrix", "--port=1"}, std::nullopt},
      {"plain", {"prog", "--profile=Work"}, "work"},
      {"prefix in capitals", {"prog", "--PROFILE=Work"}, "work"},
      {"prefix in mixed case", {"prog", "--Profile=dev"}, "dev"},
      {"program path counts", {"--profile=first", "--profile=second"}, "first"},
      {"spaces and tabs trimmed", {"prog", "--profile= \twork \t"}, "work"},
      {"unicode spaces trimmed", {"prog", "--profile=\u00a0work\u3000"}, "work"},
      {"line break not trimmed", {"prog", "--profile=work\n"}, std::nullopt},
      {"space inside decides, later ignored", {"prog", "--profile=my work", "--profile=ok"}, std::nullopt},
      {"empty value", {"prog", "--profile="}, std::nullopt},
      {"only blanks", {"prog", "--profile=  "}, std::nullopt},
      {"no equals sign", {"prog", "--profile", "work"}, std::nullopt},
      {"longer option name", {"prog", "--profiles=x", "--profile=y"}, "y"},
      {"dash and underscore", {"prog", "--profile=a-b_C"}, "a-b_c"},
      {"path characters", {"prog", "--profile=../x"}, std::nullopt},
      {"slash", {"prog", "--profile=a/b"}, std::nullopt},
      {"64 letters", {"prog", "--profile=" + repeat("A", 64)}, repeat("a", 64)},
      {"65 letters", {"prog", "--profile=" + repeat("a", 65)}, std::nullopt},
      {"64 graphemes of two scalars", {"prog", "--profile=" + repeat("e\u0301", 64)}, repeat("e\u0301", 64)},
      {"65 graphemes of two scalars", {"prog", "--profile=" + repeat("e\u0301", 65)}, std::nullopt},
      {"letters of other scripts", {"prog", "--profile=ÄÖü-Ωμ"}, "äöü-ωμ"},
      {"full lower-casing", {"prog", "--profile=İx"}, "i\u0307x"},
      {"other digits", {"prog", "--profile=\u0663\u0664"}, "\u0663\u0664"},
      {"symbol", {"prog", "--profile=\U0001F600"}, std::nullopt},
      {"not utf-8", {"prog", "--profile=a\xff"}, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Globals::parseProfile(c.arguments), c.profile);
  }
}

TEST(GlobalsTest, DataFolder) {
  test::ScopedTempDir dir;
  const fs::path root = dir.path();
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<std::string> profile;
    fs::path expected;
  };
  // An absolute XDG_DATA_HOME wins over HOME; a relative one counts as unset. Only the HOME route
  // adds .local/share, and a profile adds one more level at the end.
  const Case kCases[] = {
      {"xdg data home", {{"XDG_DATA_HOME", (root / "data").string()}, {"HOME", "/nonexistent"}}, std::nullopt,
       root / "data/New Veltrix"},
      {"with profile", {{"XDG_DATA_HOME", (root / "data").string()}}, "work", root / "data/New Veltrix/work"},
      {"trailing slash dropped", {{"XDG_DATA_HOME", (root / "slash").string() + "/"}}, std::nullopt,
       root / "slash/New Veltrix"},
      {"home fallback", {{"HOME", (root / "home").string()}}, std::nullopt,
       root / "home/.local/share/New Veltrix"},
      {"relative xdg ignored", {{"XDG_DATA_HOME", "rel"}, {"HOME", (root / "home2").string()}}, "p",
       root / "home2/.local/share/New Veltrix/p"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A variable that the case does not list reads as unset, so the settings of the machine
    // running the test cannot leak in.
    auto env = [&](const std::string& name) -> std::optional<std::string> {
      if (auto it = c.env.find(name); it != c.env.end()) return it->second;
      return std::nullopt;
    };
    fs::path folder = Globals::userDataFolderFor(env, c.profile);
    EXPECT_EQ(folder, c.expected);
    EXPECT_TRUE(fs::is_directory(folder));
    // Every folder created on the way is private.
    for (fs::path p = folder; p != root; p = p.parent_path()) {
      // The walk climbs from the leaf and stops before the temporary root. In the home fallback it
      // covers four folders: New Veltrix, share, .local and home.
      struct stat st {};
      ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
      // The mask keeps the setuid, setgid and sticky bits too, so the mode must be exactly 0700.
      EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
    }
  }
}

TEST(GlobalsTest, DataFolderRecreatedOnEachCall) {
  test::ScopedTempDir dir;
  auto env = [&](const std::string& name) -> std::optional<std::string> {
    if (name == "XDG_DATA_HOME") return dir.path().string();
    return std::nullopt;
  };
  fs::path folder = Globals::userDataFolderFor(env, "work");
  // Removes the profile folder together with its parent. A lookup that remembered having created
  // them would now return a path that does not exist.
  fs::remove_all(dir.path() / "New Veltrix");
  EXPECT_EQ(Globals::userDataFolderFor(env, "work"), folder);
  EXPECT_TRUE(fs::is_directory(folder));
}

TEST(GlobalsTest, BuildIdentity) {
  EXPECT_EQ(Globals::getProductName(), "New Veltrix");
  // Compares with the VELTRIX_VERSION macro instead of a literal, so a new version needs no edit
  // here.
  EXPECT_EQ(Globals::appVersion(), VELTRIX_VERSION);
}

TEST(GlobalsTest, FeedFileCarriesTheBuildArchitecture) {
  const std::string arch(Globals::feedArchitecture());
  // The feed name must be built from feedArchitecture(). On arm64 it is latest-linux-arm64.json,
  // while architecture() still answers "x64" there and would name the feed of the other processor.
  EXPECT_EQ(Globals::updateFeedFileName(), "latest-linux-" + arch + ".json");
#if defined(__x86_64__)
  EXPECT_EQ(arch, "x64");
#elif defined(__aarch64__)
  EXPECT_EQ(arch, "arm64");
#endif
  // The start-up line keeps its fixed label on every processor.
  EXPECT_EQ(Globals::architecture(), "x64");
}

}  // namespace
}  // namespace veltrix
