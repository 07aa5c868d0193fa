/*
 * Tests loading a JSON settings file into a typed value and saving it back, using a small sample
 * type with one required and one optional field. Loading must answer with the caller's default
 * whenever the file is missing or does not fit the type. Saving must swap in a complete new file
 * readable by its owner alone, or else leave what was there untouched. Each test works in its own
 * temporary folder and lists that folder to spot leftovers.
 */
#include "foundation/config_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "support/test_support.h"

namespace veltrix {
namespace {
namespace fs = std::filesystem;
using test::readFile;
using test::ScopedTempDir;
using test::writeFile;

struct Sample {
  std::string name;  // required
  int count = 0;     // optional
  bool operator==(const Sample&) const = default;
};

void to_json(nlohmann::json& j, const Sample& s) { j = {{"name", s.name}, {"count", s.count}}; }
// at() throws when the name is missing, which is what makes the field required. value() supplies 0
// only for an absent key; a count of the wrong type still throws.
void from_json(const nlohmann::json& j, Sample& s) {
  j.at("name").get_to(s.name);
  s.count = j.value("count", 0);
}

std::set<std::string> entries(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

mode_t modeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving a value that compares
  // directly with 0600.
  return st.st_mode & 07777;
}

TEST(ConfigFileTest, LoadFallsBackToDefault) {
  ScopedTempDir dir;
  struct Case {
    const char* name;
    const char* contents;  // nullptr: no file
    Sample expected;
  };
  // The count of -1 appears in no file, so the default cannot be mistaken for a parsed sample
  // whose count fell back to 0.
  const Sample fallback{"default", -1};
  const Case kCases[] = {
      {"missing file", nullptr, fallback},
      {"not json", "{name: x}", fallback},
      {"required field missing", R"({"count": 3})", fallback},
      {"field of wrong type", R"({"name": 3})", fallback},
      {"top level array", R"([{"name": "x"}])", fallback},
      {"complete", R"({"name": "x", "count": 3})", Sample{"x", 3}},
      {"optional field missing, unknown field", R"({"name": "x", "other": true})", Sample{"x", 0}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case gets a file named after itself, so the missing-file case finds nothing written by
    // another.
    fs::path file = dir.path() / (std::string(c.name) + ".json");
    if (c.contents) writeFile(file, c.contents);
    int defaults = 0;
    Sample loaded = ConfigFile<Sample>::load(file, [&] {
      ++defaults;
      return fallback;
    });
    EXPECT_EQ(loaded, c.expected);
    EXPECT_EQ(defaults, c.expected == fallback ? 1 : 0);  // the default is built only when needed
  }
}

TEST(ConfigFileTest, SaveCreatesFoldersAndWritesSortedPrivateFile) {
  ScopedTempDir dir;
  const fs::path file = dir.path() / "a/b/settings.json";
  ConfigFile<Sample>::save(Sample{"x", 2}, file);
  // to_json lists the name first, yet the count is expected first: nlohmann::json keeps object
  // keys sorted.
  EXPECT_EQ(readFile(file), "{\n  \"count\": 2,\n  \"name\": \"x\"\n}\n");
  EXPECT_EQ(modeOf(file), 0600u);
  // The default here is an empty sample, so equality with {"x", 2} shows that the file itself was
  // read.
  EXPECT_EQ(ConfigFile<Sample>::load(file, [] { return Sample{}; }), (Sample{"x", 2}));
}

TEST(ConfigFileTest, SaveReplacesTheFileAtomically) {
  ScopedTempDir dir;
  const fs::path file = dir.path() / "settings.json";
  writeFile(file, "old");
  // Starting from 0644 makes the later check for 0600 show that the old file's mode is not carried
  // over.
  fs::permissions(file, fs::perms(0644));
  // A second name for the old file: an in-place rewrite would change what it
  // reads; a replace by rename leaves it alone.
  fs::create_hard_link(file, dir.path() / "old-link");

  ConfigFile<Sample>::save(Sample{"new", 1}, file);

  EXPECT_EQ(readFile(dir.path() / "old-link"), "old");
  EXPECT_EQ(ConfigFile<Sample>::load(file, [] { return Sample{}; }), (Sample{"new", 1}));
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"old-link", "settings.json"}));  // no temporary left
}

TEST(ConfigFileTest, FailedSaveLeavesOldFileAndNoTemporary) {
  ScopedTempDir dir;
  const fs::path file = dir.path() / "settings.json";

  // Text that is not UTF-8 cannot be encoded.
  writeFile(file, "old");
  // The byte 0xFF occurs nowhere in valid UTF-8, so the JSON encoder rejects this name before
  // there is any text to store.
  ConfigFile<Sample>::save(Sample{"bad \xff", 1}, file);
  EXPECT_EQ(readFile(file), "old");

  // The target is a folder, so the final rename fails.
  const fs::path folderTarget = dir.path() / "folder.json";
  writeFile(folderTarget / "inside", "keep");
  ConfigFile<Sample>::save(Sample{"x", 1}, folderTarget);
  EXPECT_EQ(readFile(folderTarget / "inside"), "keep");

  // The parent is a file, so no folder can be made.
  ConfigFile<Sample>::save(Sample{"x", 1}, file / "child.json");
  EXPECT_EQ(readFile(file), "old");

  // Listed after all three failures, so a temporary left beside the target by any of them would
  // show as an extra name.
  EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"folder.json", "settings.json"}));
}

}  // namespace
}  // namespace veltrix
