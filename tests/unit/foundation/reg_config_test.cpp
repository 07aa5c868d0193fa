/*
 * Checks how a managed setting is looked up: a list of config folders is derived from
 * XDG_CONFIG_DIRS, and the JSON suite file in the first folder that has one answers for the key.
 * The fixture writes suite files into named subfolders of a temporary folder, and most tests hand
 * such folder lists straight to the lookup. The last test goes through a process identity instead,
 * so that environment, folder list and file are tried together.
 */
#include "foundation/reg_config.h"

#include <gtest/gtest.h>

#include <map>

#include "foundation/process_identity.h"
#include "support/test_identity.h"
#include "support/test_support.h"

namespace veltrix {
namespace {
namespace fs = std::filesystem;

TEST(RegConfigTest, SuiteName) { EXPECT_EQ(RegConfig::suiteName(), "com.veltrix.NewVeltrix"); }

TEST(RegConfigTest, ConfigFolders) {
  struct Case {
    std::optional<std::string> value;
    std::vector<fs::path> folders;
  };
  // Empty and relative entries are dropped while order and spelling are kept, so ":/a::rel:/b/:"
  // gives "/a" and "/b/". When no entry is left, as with "rel" alone, the default /etc/xdg stands
  // in.
  const Case kCases[] = {
      {std::nullopt, {"/etc/xdg"}},
      {"", {"/etc/xdg"}},
      {"/a:/b", {"/a", "/b"}},
      {":/a::rel:/b/:", {"/a", "/b/"}},
      {"rel", {"/etc/xdg"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    auto env = [&](const std::string& name) { return name == "XDG_CONFIG_DIRS" ? c.value : std::nullopt; };
    EXPECT_EQ(RegConfig::configFolders(env), c.folders);
  }
}

class RegConfigFileTest : public testing::Test {
 protected:
  fs::path folder(const std::string& name) { return dir_.path() / name; }
  void writeSuite(const std::string& folderName, const std::string& text) {
    test::writeFile(folder(folderName) / "veltrix/com.veltrix.NewVeltrix.json", text);
  }

  test::ScopedTempDir dir_;
};

TEST_F(RegConfigFileTest, ValueKinds) {
  writeSuite("b", R"({"AppUrl": "https://admin.example", "Port": 8080, "Neg": -3, "Big": 18446744073709551615,
                      "Ratio": 1.5, "Huge": 1e20, "Whole": 30.0, "Space": " ", "Empty": "", "Flag": true,
                      "Object": {"a": 1}, "List": [1], "Nil": null})");
  const std::vector<fs::path> folders = {folder("a"), folder("b")};
  // Non-empty strings and numbers come back as text: 30.0 loses its fraction and 1e20 is written
  // out in digits. An empty string, a boolean, an object, a list and null all count as not set,
  // and "appurl" shows that keys are case-sensitive.
  const std::map<std::string, std::optional<std::string>> kCases = {
      {"AppUrl", "https://admin.example"},
      {"Port", "8080"},
      {"Neg", "-3"},
      {"Big", "18446744073709551615"},
      {"Ratio", "1.5"},
      {"Huge", "100000000000000000000"},
      {"Whole", "30"},
      {"Space", " "},
      {"Empty", std::nullopt},
      {"Flag", std::nullopt},
      {"Object", std::nullopt},
      {"List", std::nullopt},
      {"Nil", std::nullopt},
      {"Missing", std::nullopt},
      {"appurl", std::nullopt},
  };
  for (const auto& [key, expected] : kCases) {
    SCOPED_TRACE(key);
    EXPECT_EQ(RegConfig::valueIn(folders, key), expected);
  }
}

TEST_F(RegConfigFileTest, FirstFileFoundWinsWhole) {
  writeSuite("first", R"({"AppUrl": "first"})");
  writeSuite("second", R"({"AppUrl": "second", "UpdateUrl": "second"})");
  const std::vector<fs::path> folders = {folder("none"), folder("first"), folder("second")};
  EXPECT_EQ(RegConfig::valueIn(folders, "AppUrl"), "first");
  // The key exists only in the second file, so a lookup that merged the files would find it.
  EXPECT_EQ(RegConfig::valueIn(folders, "UpdateUrl"), std::nullopt);
}

TEST_F(RegConfigFileTest, UnusableFileYieldsNothing) {
  for (const char* text : {"not json", "[1, 2]", "\"AppUrl\"", ""}) {
    SCOPED_TRACE(text);
    writeSuite("bad", text);
    // A usable file stands next in line, so a lookup that skipped the bad one would answer "good".
    writeSuite("good", R"({"AppUrl": "good"})");
    EXPECT_EQ(RegConfig::valueIn({folder("bad"), folder("good")}, "AppUrl"), std::nullopt);
  }
}

TEST_F(RegConfigFileTest, ProcessLookupFollowsXdgConfigDirs) {
  writeSuite("sys", R"({"HangTimeout": 45})");
  const auto identity = ProcessIdentity::over(test::tableEnvironment({{"XDG_CONFIG_DIRS", folder("sys").string()}}));
  EXPECT_EQ(identity.setting("HangTimeout"), "45");
  EXPECT_EQ(identity.setting("CrashMonitor"), std::nullopt);
  // The second argument answers only for a key that is not set; the next check shows that a value
  // in the file beats it.
  EXPECT_EQ(identity.setting("CrashMonitor", "1"), "1");
  EXPECT_EQ(identity.setting("HangTimeout", "1"), "45");
}

}  // namespace
}  // namespace veltrix
