/*
 * Checks a save from grant to ending: issue() ties a page pointer, a path and a SaveKind together,
 * write() adds base64 chunks, and notify() or abandon() ends it. Page and path together select the
 * grant, so a test has to issue() before it writes. The files go into a ScopedTempDir, and the
 * tests look at the folder itself as well as at the return values.
 */
#include "pagecmd/save_ledger_stand_in.h"

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace veltrix {
namespace {

namespace fs = std::filesystem;
using test::ScopedTempDir;

// The iterator gives no fixed order and throws if the folder is missing, so callers compare lists
// of one name.
std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  return names;
}

TEST(StandInSaveLedgerTest, PathKeys) {
  StandInSaveLedger ledger;
  static const struct {
    std::string path;
    std::optional<std::string> key;
  } kCases[] = {
      {"/a/b/../c/./d.txt", "/a/c/d.txt"},
      {"/a//b/", "/a/b"},
      {"/../x", "/x"},
      {"/", "/"},
      {"/caf\x65\xcc\x81.txt", "/caf\xc3\xa9.txt"},  // decomposed é becomes composed
      {"relative/x", std::nullopt},
      {"", std::nullopt},
      {std::string("/a\0b", 4), std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ledger.pathKey(c.path), c.key);
  }
}

TEST(StandInSaveLedgerTest, ChunksArriveThroughATemporaryFileAndOneRename) {
  ScopedTempDir dir;
  StandInSaveLedger ledger;
  int pageA = 0, pageB = 0;
  const std::string target = (dir.path() / "sub" / "hello.txt").string();
  // Issued through "x/..", yet written by the plain path: both must come down to one key. The test
  // never creates "sub", so the first accepted write has to.
  ledger.issue(&pageA, (dir.path() / "x" / ".." / "sub" / "hello.txt").string(), SaveKind::staged);

  EXPECT_FALSE(ledger.write(&pageB, target, "aGVs"));  // another page's grant
  EXPECT_TRUE(ledger.write(&pageA, target, "aGVs"));
  EXPECT_FALSE(ledger.write(&pageA, target, "bG8"));    // no padding
  EXPECT_FALSE(ledger.write(&pageA, target, "bG8=\n"));  // a line break
  EXPECT_FALSE(ledger.write(&pageA, target, ""));
  const auto names = namesIn(dir.path() / "sub");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(std::regex_match(names[0], std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}"
                                                    "\\.qvldnld")));
  EXPECT_TRUE(ledger.write(&pageA, target, "bG8="));
  // Progress text ends nothing: the grant must still be there for "complete" on the next line.
  EXPECT_EQ(ledger.notify(&pageA, target, "50%"), std::nullopt);
  EXPECT_EQ(ledger.notify(&pageA, target, "complete"), true);
  // "aGVs" is "hel" and "bG8=" is "lo", so the refused chunks in between left no bytes behind.
  EXPECT_EQ(test::readFile(target), "hello");
  EXPECT_EQ(namesIn(dir.path() / "sub"), std::vector<std::string>{"hello.txt"});
  EXPECT_EQ(ledger.notify(&pageA, target, "complete"), std::nullopt);  // the grant has ended
}

TEST(StandInSaveLedgerTest, EndingsWithoutAFile) {
  ScopedTempDir dir;
  StandInSaveLedger ledger;
  int page = 0;
  const std::string staged = (dir.path() / "staged.bin").string();
  const std::string saveAs = (dir.path() / "empty.txt").string();
  const std::string abandoned = (dir.path() / "abandoned.bin").string();
  ledger.issue(&page, staged, SaveKind::staged);
  ledger.issue(&page, saveAs, SaveKind::saveAs);
  EXPECT_EQ(ledger.notify(&page, staged, "complete"), false);  // nothing arrived
  EXPECT_EQ(ledger.notify(&page, saveAs, "complete"), true);   // an empty file
  EXPECT_TRUE(fs::exists(saveAs));
  EXPECT_FALSE(fs::exists(staged));

  ledger.issue(&page, abandoned, SaveKind::staged);
  ASSERT_TRUE(ledger.write(&page, abandoned, "AAAA"));
  // The two completed saves are no longer listed, and the abandoned one's partial file is gone
  // from the folder.
  EXPECT_EQ(ledger.abandon(&page), std::vector<std::string>{abandoned});
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"empty.txt"});
}

}  // namespace
}  // namespace veltrix
