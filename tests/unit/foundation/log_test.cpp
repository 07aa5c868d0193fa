/*
 * Checks the path of a log message: the level filter comes first, then the message goes to a file
 * as a line with time and level, and to the page console handler as the bare message. Lines may
 * reach the file after the logging call has returned, so the tests call flush before they look at
 * the folder. When the live file is full it is turned into a numbered archive, and old archives
 * are pruned at that moment.
 */
#include "foundation/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <vector>

#include "support/test_support.h"

namespace veltrix {
namespace {
namespace fs = std::filesystem;
using test::readFile;
using test::ScopedTempDir;
using test::writeFile;

// Returns names as the folder lists them, with their letter case, which the pruning test relies
// on.
std::set<std::string> folderNames(const fs::path& folder) {
  std::set<std::string> names;
  for (auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// Text that a client sends ends up in log lines (paths, headers), and the
// log's tail goes into crash reports: no message may forge a line.
TEST(LogTest, LineFormatAndEscapedControlCharacters) {
  ScopedTempDir dir;
  Logger logger;
  logger.setLogPath(dir.path());
  logger.warning("first\nsecond");
  logger.flush();
  std::string text = readFile(dir.path() / "New Quorvale.log");
  // In this raw string the double backslash followed by n matches two characters, a backslash and
  // an n, while the last \n matches a real line end. regex_match has to cover the whole file, so a
  // second line would fail.
  std::regex expected(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[Warning\] first\\nsecond\n$)");
  EXPECT_TRUE(std::regex_match(text, expected)) << text;

  // Common control characters get short escapes, others \x and two capital hex digits: byte 0x1b
  // becomes \x1B. Bytes above 0x7f pass unchanged, which keeps UTF-8 readable, and a backslash
  // already in the message is not doubled.
  static const struct {
    // A std::string because one message contains a NUL: "nul\0byte" is given with its length of 8,
    // where a C string would end after 3.
    std::string message;
    std::string written;
  } kCases[] = {
      {"HTTP GET /a\r\n[2026-01-01 00:00:00] [Error] forged", "HTTP GET /a\\r\\n[2026-01-01 00:00:00] [Error] forged"},
      {"tab\tand\x1b[31mescape", "tab\\tand\\x1B[31mescape"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"\x01\x1f", "\\x01\\x1F"},
      {"caf\xc3\xa9 \\n stays", "caf\xc3\xa9 \\n stays"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.written);
    // A new folder and logger for each case, so the file read below holds a single line.
    ScopedTempDir caseDir;
    Logger caseLogger;
    caseLogger.setLogPath(caseDir.path());
    std::string echoed;
    caseLogger.setWebConsoleHandler([&](LogLevel, const std::string& m) { echoed = m; });
    caseLogger.info(c.message);
    caseLogger.flush();
    const std::string line = readFile(caseDir.path() / "New Quorvale.log");
    const std::string prefix = "] [Info] ";
    // The time in the header varies, so the comparison starts after the level. Without this stop,
    // a missing header would turn npos into a meaningless offset.
    ASSERT_NE(line.find(prefix), std::string::npos);
    EXPECT_EQ(line.substr(line.find(prefix) + prefix.size()), c.written + "\n");
    EXPECT_EQ(echoed, c.message) << "the page console gets the message as it is";
  }
}

TEST(LogTest, LevelFilterAndEcho) {
  struct Case {
    LogLevel threshold;
    LogLevel level;
    bool web;
    bool written;
    bool echoed;
  };
  // The threshold is inclusive: a warning passes at threshold warning. A message below it reaches
  // neither output, even with web set, while web set to false holds back the echo alone, as the
  // last case shows.
  static constexpr Case kCases[] = {
      {LogLevel::warning, LogLevel::info, true, false, false},
      {LogLevel::warning, LogLevel::error, true, true, true},
      {LogLevel::warning, LogLevel::warning, true, true, true},
      {LogLevel::info, LogLevel::verbose, true, false, false},
      {LogLevel::verbose, LogLevel::verbose, true, true, true},
      {LogLevel::info, LogLevel::info, false, true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "threshold " << int(c.threshold) << " level " << int(c.level)
                                    << " web " << c.web);
    ScopedTempDir dir;
    Logger logger;
    logger.setLevel(c.threshold);
    logger.setLogPath(dir.path());
    std::vector<std::pair<LogLevel, std::string>> echoed;
    logger.setWebConsoleHandler([&](LogLevel l, const std::string& m) { echoed.emplace_back(l, m); });
    logger.log(c.level, c.web, "message");
    logger.flush();
    // When the message is filtered out, the file must not exist at all: setting the path does not
    // create it.
    EXPECT_EQ(fs::exists(dir.path() / "New Quorvale.log"), c.written);
    // Has to stop the test on a mismatch, because the element is accessed next.
    ASSERT_EQ(echoed.size(), c.echoed ? 1u : 0u);
    if (c.echoed) {
      EXPECT_EQ(echoed[0].first, c.level);
      EXPECT_EQ(echoed[0].second, "message");  // the bare message, no header
    }
  }
}

TEST(LogTest, EchoWithoutLogPathWritesNoFile) {
  ScopedTempDir dir;
  Logger logger;
  int calls = 0;
  logger.setWebConsoleHandler([&](LogLevel, const std::string&) { ++calls; });
  logger.info("a");
  logger.error("b");
  // No file is due here, and flush must still return.
  logger.flush();
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(LogTest, FlushReturnsOnlyWhenEarlierLinesAreWritten) {
  ScopedTempDir dir;
  Logger logger;
  logger.setLogPath(dir.path() / "nested" / "folder");  // created on first write
  // Five hundred lines in a row can leave the writer a backlog, so a flush that returned early
  // would show as a missing end.
  for (int i = 0; i < 500; ++i) logger.info("line " + std::to_string(i));
  logger.flush();
  std::string text = readFile(dir.path() / "nested" / "folder" / "New Quorvale.log");
  EXPECT_NE(text.find("] [Info] line 0\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("] [Info] line 499\n"));
  EXPECT_LT(text.find("line 498\n"), text.find("line 499\n"));
}

TEST(LogTest, RotatesAtExactlyOneMebibyte) {
  struct Case {
    std::uintmax_t size;
    bool rotated;
  };
  // The limit is 1024 * 1024 = 1048576 bytes and is compared with the size before the new line is
  // added: at 1048575 the line still goes into the old file, although that takes it past the
  // limit.
  static constexpr Case kCases[] = {{1'048'575, false}, {1'048'576, true}, {2'000'000, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.size);
    ScopedTempDir dir;
    // The file is there before the logger is, so its size on disk has to count, not just the bytes
    // written by this logger.
    writeFile(dir.path() / "New Quorvale.log", std::string(c.size, 'x'));
    Logger logger;
    logger.setLogPath(dir.path());
    logger.info("next");
    logger.flush();
    auto live = fs::file_size(dir.path() / "New Quorvale.log");
    if (c.rotated) {
      EXPECT_EQ(fs::file_size(dir.path() / "New Quorvale.1.log"), c.size);
      // The live file now holds one line: 28 characters of time and level, a space, "next" and the
      // line end make 34 bytes.
      EXPECT_LT(live, 100u);
    } else {
      EXPECT_FALSE(fs::exists(dir.path() / "New Quorvale.1.log"));
      EXPECT_GT(live, c.size);
    }
  }
}

// The writer keeps the live file open between lines; whatever happened to
// the file in between, the next line goes to the file with the live name.
TEST(LogTest, ALineAfterTheLiveFileWasMovedOrRemovedGoesToTheLiveName) {
  static const struct {
    const char* name;
    // Receives the log folder and disturbs it between two lines; the lambdas capture nothing, so
    // they convert to a plain function pointer.
    void (*change)(const fs::path& folder);
  } kCases[] = {
      {"rotated by another process",
       [](const fs::path& folder) { fs::rename(folder / "New Quorvale.log", folder / "New Quorvale.1.log"); }},
      {"removed", [](const fs::path& folder) { fs::remove(folder / "New Quorvale.log"); }},
      {"folder removed", [](const fs::path& folder) { fs::remove_all(folder); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    // A folder below the temporary one, so that a case can delete it entirely and the logger has
    // to create it again.
    const fs::path folder = dir.path() / "logs";
    Logger logger;
    logger.setLogPath(folder);
    logger.info("before");
    // Makes sure the first line is on disk and the file exists before it is moved or removed.
    logger.flush();
    c.change(folder);
    logger.info("after");
    logger.flush();
    const std::string live = readFile(folder / "New Quorvale.log");
    EXPECT_NE(live.find("] [Info] after\n"), std::string::npos);
    EXPECT_EQ(live.find("before"), std::string::npos);
    if (fs::exists(folder / "New Quorvale.1.log")) {
      // On Linux an open file stays the same file after a rename, so a writer that kept using its
      // old handle would put "after" into the archive.
      EXPECT_EQ(readFile(folder / "New Quorvale.1.log").find("after"), std::string::npos);
    }
  }
}

TEST(LogTest, PrunesBeyondNineArchivesByTheirListedNames) {
  ScopedTempDir dir;
  // Ten archives, two written in other letter cases, plus names that are no
  // archive at all and must survive.
  for (int n = 1; n <= 10; ++n) {
    std::string name = "New Quorvale." + std::to_string(n) + ".log";
    // The file system tells letter cases apart, so deletion must use the name as listed; a name
    // rebuilt from the number 1 would miss this file.
    if (n == 1) name = "NEW QUORVALE.1.LOG";
    if (n == 5) name = "new quorvale.5.log";
    writeFile(dir.path() / name, "old");
  }
  // Were this taken for an archive, the next number would be 1234567891; the check for archive 11
  // below shows that it is not.
  writeFile(dir.path() / "New Quorvale.1234567890.log", "ten digits");
  writeFile(dir.path() / "New Quorvale.1a.log", "not digits");
  // Exactly at the limit, so the first line logged triggers the rotation.
  writeFile(dir.path() / "New Quorvale.log", std::string(Logger::kRotateSize, 'x'));

  Logger logger;
  logger.setLogPath(dir.path());
  logger.info("after rotation");
  logger.flush();

  auto names = folderNames(dir.path());
  // Of archives 1 to 10 the nine highest stay, so 1 goes, and the live file becomes 11. That
  // leaves 2 to 11, ten in all.
  EXPECT_FALSE(names.contains("NEW QUORVALE.1.LOG"));
  EXPECT_TRUE(names.contains("new quorvale.5.log"));
  EXPECT_TRUE(names.contains("New Quorvale.11.log"));
  EXPECT_TRUE(names.contains("New Quorvale.1234567890.log"));
  EXPECT_TRUE(names.contains("New Quorvale.1a.log"));
  EXPECT_EQ(names.size(), 10u /* archives */ + 2u /* non-archives */ + 1u /* live */);

  // A second rotation keeps ten archives: the nine newest plus the new one.
  writeFile(dir.path() / "New Quorvale.log", std::string(Logger::kRotateSize, 'y'));
  // The live file was refilled from outside while the logger was in use, so its size must be
  // looked up again. Archive 2 goes and 12 is added, and the total stays at 13.
  logger.info("again");
  logger.flush();
  names = folderNames(dir.path());
  EXPECT_FALSE(names.contains("New Quorvale.2.log"));
  EXPECT_TRUE(names.contains("New Quorvale.12.log"));
  EXPECT_EQ(names.size(), 13u);
}

TEST(LogTest, LevelNumbers) {
  EXPECT_EQ(logLevelFromNumber(0), LogLevel::verbose);
  EXPECT_EQ(logLevelFromNumber(3), LogLevel::error);
  // Numbers outside 0 to 3 give no level; they are not moved to the nearest one.
  EXPECT_FALSE(logLevelFromNumber(4));
  EXPECT_FALSE(logLevelFromNumber(-1));
  EXPECT_EQ(logLevelName(LogLevel::warning), "Warning");
}

}  // namespace
}  // namespace veltrix
