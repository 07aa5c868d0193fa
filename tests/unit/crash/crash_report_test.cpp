/*
 * Drives CrashReport against a temporary folder with a frozen clock in UTC, then reads back the
 * files it left. A test fills an Event, write() turns it into a folder under Crashes named from
 * the time and the process id, and the assertions parse report.json or look at log.txt and the
 * neighbouring folders. The fixture supplies folder, environment and clock, which is what lets
 * folder names be compared as literal text. The rules for cutting the log are tested apart,
 * through writeLogTail.
 */
#include "crash/crash_report.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "crash_fakes.h"
#include "foundation/log.h"
#include "support/test_support.h"

namespace veltrix {
namespace {
namespace fs = std::filesystem;
using test::ScopedTempDir;

// 2024-03-05 06:07:08 UTC.
constexpr std::chrono::system_clock::time_point kFixedTime{std::chrono::seconds(1709618828)};

class CrashReportTest : public testing::Test {
 protected:
  // utc_ has set TZ by the time this body runs, and tzset makes the C library take up the new
  // value; literals such as 060708 below count on UTC.
  CrashReportTest() : utc_("TZ", "UTC") { tzset(); }
  ~CrashReportTest() override { tzset(); }

  // Each call builds a new object, so in tests that write twice only what lies on disk carries
  // over from one report to the next.
  CrashReport reports(std::optional<std::string> profile = std::nullopt,
                      std::chrono::system_clock::time_point now = kFixedTime) {
    auto environment = test::crashEnvironment(dir_.path());
    environment.profile = std::move(profile);
    return CrashReport(environment, [now] { return now; });
  }

  fs::path crashes() const { return dir_.path() / "Crashes"; }

  ScopedTempDir dir_;
  test::ScopedEnv utc_;
};

TEST_F(CrashReportTest, ReportHoldsTheTwelveKeysSorted) {
  CrashReport::Event event{"access violation", "11", "SIGSEGV", "what happened", 4321, true, true};
  const fs::path folder = reports("work").write(event);
  EXPECT_EQ(folder, crashes() / "20240305-060708-4321");

  const std::string text = test::readFile(folder / "report.json");
  // ordered_json keeps the keys as they stand in the file; plain nlohmann::json would sort them
  // itself and hide a wrong order.
  auto json = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "codeName", "detail", "dump", "faultModule", "kind", "os", "pid",
                                            "profile", "restarted", "time", "version"}));
  EXPECT_EQ(json["code"], "11");
  EXPECT_EQ(json["codeName"], "SIGSEGV");
  EXPECT_EQ(json["detail"], "what happened");
  EXPECT_EQ(json["dump"], true);
  EXPECT_EQ(json["faultModule"], "");
  EXPECT_EQ(json["kind"], "access violation");
  EXPECT_EQ(json["os"], "Linux Test OS 1, kernel 6.1 (x86_64)");
  // 4321 and 4321.0 compare equal as JSON numbers, so the type is checked apart from the value.
  EXPECT_TRUE(json["pid"].is_number_integer());
  EXPECT_EQ(json["pid"], 4321);
  EXPECT_EQ(json["profile"], "work");
  EXPECT_EQ(json["restarted"], true);
  EXPECT_EQ(json["time"], "2024-03-05T06:07:08");
  EXPECT_EQ(json["version"], "1.2.3.4");
}

TEST_F(CrashReportTest, NoProfileAndInvalidUtf8StillGiveAReport) {
  CrashReport::Event event{"abort()", "6", "SIGABRT", "bad \xff byte", 7, false, false};
  const fs::path folder = reports().write(event);
  auto json = nlohmann::json::parse(test::readFile(folder / "report.json"));
  EXPECT_EQ(json["profile"], "");
  EXPECT_EQ(json["dump"], false);
  // The lone byte FF cannot occur in UTF-8. It comes back as U+FFFD, the bytes EF BF BD, so a
  // damaged text does not cost the whole report.
  EXPECT_EQ(json["detail"], "bad \xEF\xBF\xBD byte");
}

TEST_F(CrashReportTest, LogTailBeginsOnAWholeLine) {
  const std::string line(99, 'a');  // 100 bytes with its line feed
  struct Case {
    const char* name;
    std::string log;
    std::string tail;
  };
  const std::string exact = std::string(65535, 'b') + "\n";
  // 11 + 65530 + 6 = 65547 bytes, so the last 65536 begin at offset 11, on the first 'c'. Although
  // a line starts right there, the cut still moves past the next line feed and leaves only
  // "last\n".
  const std::string longLog = "first line\n" + std::string(65530, 'c') + "\nlast\n";
  const std::string noBreak(70000, 'd');
  const Case kCases[] = {
      {"small log copied whole", "one\ntwo\n", "one\ntwo\n"},
      {"exactly 64 KiB copied whole", exact, exact},
      {"longer log starts after the first line feed of its last 64 KiB", longLog,
       longLog.substr(longLog.size() - 65536).substr(longLog.substr(longLog.size() - 65536).find('\n') + 1)},
      {"no line feed at all keeps the last 64 KiB", noBreak, noBreak.substr(noBreak.size() - 65536)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    auto environment = test::crashEnvironment(dir.path());
    test::writeFile(dir.path() / "New Quorvale.log", c.log);
    CrashReport(environment).writeLogTail(dir.path() / "log.txt");
    EXPECT_EQ(test::readFile(dir.path() / "log.txt"), c.tail);
  }
}

TEST_F(CrashReportTest, MissingOrEmptyLogGivesNoLogTxt) {
  const fs::path folder = reports().write({"hang", "", "", "d", 1, false, false});
  EXPECT_TRUE(fs::exists(folder / "report.json"));
  EXPECT_FALSE(fs::exists(folder / "log.txt"));

  // An empty log counts like a missing one. Process id 2 gives a second folder, so the first
  // report cannot influence this check.
  test::writeFile(dir_.path() / "New Quorvale.log", "");
  const fs::path again = reports().write({"hang", "", "", "d", 2, false, false});
  EXPECT_FALSE(fs::exists(again / "log.txt"));
}

TEST_F(CrashReportTest, QueuedLogLinesAreInTheTail) {
  Log().setLogPath(dir_.path());
  // No flush follows: the line is found only if write() gets pending lines into the file before it
  // copies the tail.
  Log().info("written just before the report");
  const fs::path folder = reports().write({"hang", "", "", "d", 1, false, false});
  // The path is shared by all uses of Log(), so it is taken back before dir_ goes away.
  Log().setLogPath(std::nullopt);
  EXPECT_NE(test::readFile(folder / "log.txt").find("written just before the report"), std::string::npos);
}

TEST_F(CrashReportTest, PruningKeepsTheFiveFoldersThatSortLast) {
  fs::create_directories(crashes());
  for (const char* name : {"20240101-000000-1", "20240102-000000-1", "20240103-000000-1", "20240104-000000-1",
                           "0-not-a-report"}) {
    fs::create_directories(crashes() / name);
  }
  test::writeFile(crashes() / "restarts.txt", "1");  // files never count
  // A link to a folder is not counted either. With the new report there are six real folders, and
  // "0-not-a-report" goes because '-' sorts before '0'; 00-link would be next in order but stays.
  fs::create_directory_symlink(crashes() / "20240101-000000-1", crashes() / "00-link");

  reports().write({"hang", "", "", "d", 9, false, false});

  std::set<std::string> left;
  for (auto& entry : fs::directory_iterator(crashes())) left.insert(entry.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"00-link", "20240101-000000-1", "20240102-000000-1", "20240103-000000-1",
                                         "20240104-000000-1", "20240305-060708-9", "restarts.txt"}));

  // A sixth report folder deletes the one that sorts first.
  reports(std::nullopt, kFixedTime + std::chrono::seconds(1)).write({"hang", "", "", "d", 9, false, false});
  EXPECT_FALSE(fs::exists(crashes() / "20240101-000000-1"));
  EXPECT_TRUE(fs::exists(crashes() / "20240305-060709-9"));
}

TEST_F(CrashReportTest, SameProcessSameSecondSharesAFolder) {
  const fs::path first = reports().write({"first", "", "", "d", 5, false, false});
  const fs::path second = reports().write({"second", "", "", "d", 5, false, false});
  EXPECT_EQ(first, second);
  // The folder name has no finer part than second and process id, so the later report.json
  // replaces the earlier one.
  EXPECT_EQ(nlohmann::json::parse(test::readFile(second / "report.json"))["kind"], "second");
}

TEST_F(CrashReportTest, ExistingFolderIsUsedAndKeepsItsSample) {
  const fs::path folder = crashes() / "20240305-060000-3";
  fs::create_directories(folder);
  test::writeFile(folder / "hang.txt", "stacks");
  // The given folder says 060000 while the clock says 060708, so the returned path shows that no
  // name of its own was made up.
  EXPECT_EQ(reports().write({"hang", "", "", "d", 3, true, false}, folder), folder);
  EXPECT_EQ(test::readFile(folder / "hang.txt"), "stacks");
  EXPECT_TRUE(fs::exists(folder / "report.json"));
}

TEST_F(CrashReportTest, UnwritableFolderStillAnswersItsPath) {
  test::writeFile(dir_.path() / "Crashes", "a file where the folder should be");
  // Creating a folder below a plain file fails, yet write() neither throws nor answers an empty
  // path.
  const fs::path folder = reports().write({"hang", "", "", "d", 3, false, false});
  EXPECT_EQ(folder, crashes() / "20240305-060708-3");
  EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
}  // namespace veltrix
