// A name a server or a page suggests must never reach outside the chosen
// folder, hide its type, or be too long to save; a finished download must
// never replace a file the user did not choose to replace.
#include "downloads/download_names.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "downloads/download_files.h"
#include "downloads/download_folder_setting.h"
#include "support/test_support.h"

namespace veltrix {
namespace {

// Each row goes through plainName alone, and the result must be a bare name. Separators of either
// kind cut off what stands before them, so "..\..\Windows\evil.bat" gives "evil.bat", and a name
// with nothing left, such as "..", "" or "folder/", becomes "download". Control and direction
// characters are dropped, while each invalid UTF-8 byte turns into one U+FFFD.
TEST(DownloadNames, HostileSuggestionsBecomeOnePlainName) {
  const std::string longStem(300, 'a');
  // 150 characters but 300 bytes, because the cap counts bytes and a cut at a fixed byte could
  // fall between the two halves of one é.
  const std::string longUtf8 = [] {
    std::string s;
    for (int i = 0; i < 150; ++i) s += "\xC3\xA9";  // é, two bytes each
    return s;
  }();
  static const struct {
    const char* label;
    // A std::string rather than a C string, so that the row with a NUL inside keeps all seven
    // bytes; a pointer would end the name at "a".
    std::string suggested;
    std::string expected;
  } kCases[] = {
      {"plain", "report.csv", "report.csv"},
      {"parent folders", "../../x", "x"},
      {"absolute path", "/etc/passwd", "passwd"},
      {"backslashes", "..\\..\\Windows\\evil.bat", "evil.bat"},
      {"only dots", "..", "download"},
      {"hidden file", ".bashrc", "bashrc"},
      {"trailing dots and spaces", "notes.txt. . ", "notes.txt"},
      {"control characters", std::string("a\nb\rc\td\x01") + "e\x7f.txt", "abcde.txt"},
      {"C1 controls", "a\xC2\x85" "b.txt", "ab.txt"},
      {"direction override hides the type", "invoice\xE2\x80\xAE" "fdp.exe", "invoicefdp.exe"},
      {"zero-width characters", "re\xE2\x80\x8Bport.pdf", "report.pdf"},
      {"invalid UTF-8", "bad\xFF\xFEname.txt", "bad\xEF\xBF\xBD\xEF\xBF\xBDname.txt"},
      {"empty", "", "download"},
      {"path that ends in a separator", "folder/", "download"},
      {"NUL inside", std::string("a\0b.txt", 7), "ab.txt"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(DownloadNames::plainName(c.suggested), c.expected);
  }

  SCOPED_TRACE("300 characters");
  const std::string capped = DownloadNames::plainName(longStem + ".csv");
  // ASCII can fill the cap to the last byte: the stem is shortened and ".csv" kept whole. The
  // two-byte text below may end one byte short of the cap, hence the looser check there.
  EXPECT_EQ(capped.size(), DownloadNames::kMaxNameBytes);
  EXPECT_TRUE(capped.ends_with(".csv"));
  const std::string cappedUtf8 = DownloadNames::plainName(longUtf8 + ".txt");
  EXPECT_LE(cappedUtf8.size(), DownloadNames::kMaxNameBytes);
  EXPECT_TRUE(cappedUtf8.ends_with("\xC3\xA9.txt")) << "cut inside a character";
}

// The number goes before the last dot only, so "archive.tar.gz" with 2 gives "archive.tar (2).gz".
// A dot at the very start opens no extension, which is why ".profile" gets its number at the end.
TEST(DownloadNames, NumberedNamesKeepTheExtension) {
  static const struct {
    const char* name;
    int number;
    const char* expected;
  } kCases[] = {
      {"report.csv", 1, "report (1).csv"},
      {"archive.tar.gz", 2, "archive.tar (2).gz"},
      {"README", 3, "README (3)"},
      {".profile", 1, ".profile (1)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DownloadNames::numbered(c.name, c.number), c.expected);
  }
}

// Both functions ask the given predicate what exists, so no disk is touched. "report.csv" and
// "report (1).csv" are taken, which leaves (2); the taken ".part" makes partialFor put its counter
// before the suffix, as ".1.part".
TEST(DownloadNames, FreeTargetAndPartialSkipWhatExists) {
  const std::set<std::string> taken = {"/d/report.csv", "/d/report (1).csv", "/d/report.csv.part"};
  auto exists = [&](const std::filesystem::path& p) { return taken.count(p.string()) > 0; };
  EXPECT_EQ(DownloadNames::freeTarget("/d", "report.csv", exists), std::filesystem::path("/d/report (2).csv"));
  EXPECT_EQ(DownloadNames::freeTarget("/d", "other.csv", exists), std::filesystem::path("/d/other.csv"));
  EXPECT_EQ(DownloadNames::partialFor("/d/report.csv", exists), std::filesystem::path("/d/report.csv.1.part"));
}

// A file that cannot be opened reads as an empty string, so compare with non-empty text to prove
// that a file is there.
std::string contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The stream is a temporary that closes at the end of the statement, so the bytes are on file
// before the caller goes on. Existing content is replaced.
void write(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(DownloadFiles, FinishNeverReplacesAFileTheUserDidNotChoose) {
  test::ScopedTempDir dir;
  const auto target = dir.path() / "report.csv";
  write(target, "first");
  write(dir.path() / "report.csv.part", "second");
  std::string error;
  // With false for the replace argument, a taken target sends the download to the next numbered
  // name; the returned path, not the one asked for, tells where it went.
  auto saved = DownloadFiles::finish(dir.path() / "report.csv.part", target, false, &error);
  ASSERT_TRUE(saved) << error;
  EXPECT_EQ(*saved, dir.path() / "report (1).csv");
  EXPECT_EQ(contents(target), "first");
  EXPECT_EQ(contents(*saved), "second");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "report.csv.part"));

  // The first finish moved the partial away, so a new one is needed before the replacing call.
  write(dir.path() / "report.csv.part", "third");
  saved = DownloadFiles::finish(dir.path() / "report.csv.part", target, true, &error);
  ASSERT_TRUE(saved) << error;
  EXPECT_EQ(*saved, target);
  EXPECT_EQ(contents(target), "third");
}

TEST(DownloadFiles, DiscardRemovesThePartialAndTheEnginesFile) {
  test::ScopedTempDir dir;
  const auto partial = dir.path() / "x.part";
  write(partial, "a");
  write(dir.path() / "x.part.wkdownload", "b");
  DownloadFiles::discard(partial);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(DownloadFolderSetting, OnlyAbsoluteOrHomePathsChooseAFolder) {
  static const struct {
    // Unset and empty differ: no value means no folder and no complaint, while an empty value is a
    // setting that cannot be used and must report a problem.
    std::optional<std::string> value;
    std::optional<std::string> folder;
    bool problem;
  } kCases[] = {
      {std::nullopt, std::nullopt, false},
      {"/srv/downloads/", "/srv/downloads/", false},
      {"/srv/a/../b", "/srv/b", false},
      {"~/Incoming", "/home/u/Incoming", false},
      {"relative/path", std::nullopt, true},
      {"", std::nullopt, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value.value_or("(none)"));
    std::string problem;
    const auto folder = managedDownloadFolder(c.value, "/home/u", &problem);
    // Compared as text, so the trailing slash of "/srv/downloads/" has to survive while
    // "/srv/a/../b" has to come out as "/srv/b".
    EXPECT_EQ(folder ? std::optional<std::string>(folder->string()) : std::nullopt, c.folder);
    EXPECT_EQ(!problem.empty(), c.problem);
  }
}

}  // namespace
}  // namespace veltrix
