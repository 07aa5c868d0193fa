/*
 * Runs the crash monitor's watch loop to its end against a scripted application, with no real
 * process and no real waiting. A test fills the shared state block and the fake system first,
 * because watch() returns only when the watch is over. While the monitor waits, the fake moves its
 * clocks and calls `onSleep`, which plays the application by writing to the block and clearing
 * `alive`. Afterwards the test checks the fake's counters, the arguments it was launched with, the
 * report folders and the log.
 */
#include "crash/crash_monitor.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "crash_fakes.h"
#include "foundation/log.h"
#include "support/test_support.h"

namespace veltrix {
namespace {
namespace fs = std::filesystem;
using test::FakeMonitorSystem;
using Args = std::vector<std::string>;

constexpr pid_t kPid = 4242;

// The watch against a fake system whose clocks move only when the monitor
// waits or sleeps.
class CrashMonitorTest : public testing::Test {
 protected:
  CrashMonitorTest() { Log().setLogPath(dir_.path()); }
  // This body runs before `dir_` is destroyed, so the flush comes while the log's folder still
  // exists. The log is shared by the whole process and must not keep pointing at a deleted folder.
  ~CrashMonitorTest() override {
    Log().flush();
    Log().setLogPath(std::nullopt);
  }

  // Builds a new monitor for each call but keeps `system_` and `block_`, so a second call in one
  // test sees what the first left there. The flush at the end lets log() read the complete text.
  void watch(std::map<std::string, std::string> settings = {}, bool restartAllowed = true) {
    environment_ = test::crashEnvironment(dir_.path(), std::move(settings));
    CrashReport reports(environment_);
    CrashMonitor monitor(environment_, system_, reports);
    monitor.watch(kPid, block_, statePath(), restartAllowed, {"--port=5"});
    Log().flush();
  }

  fs::path statePath() const { return dir_.path() / "Crashes" / "monitor-4242.state"; }
  std::string log() const { return test::readFile(dir_.path() / "New Quorvale.log"); }
  std::vector<fs::path> reportFolders() const {
    std::vector<fs::path> folders;
    // With the error code, a missing "Crashes" folder gives an empty list instead of an exception.
    // Tests that expect no report rely on that.
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir_.path() / "Crashes", ec)) {
      // Plain files such as restarts.txt lie in the same folder and are not reports.
      if (e.is_directory()) folders.push_back(e.path());
    }
    return folders;
  }
  nlohmann::json onlyReport() const {
    auto folders = reportFolders();
    EXPECT_EQ(folders.size(), 1u);
    // ASSERT_EQ needs a void function, so a wrong count is noted above and null JSON returned. The
    // caller's comparisons then fail without reading a folder that is not there.
    if (folders.size() != 1) return {};
    return nlohmann::json::parse(test::readFile(folders[0] / "report.json"));
  }
  // The application ends after `seconds` of watching, leaving `state`.
  void endAfter(double seconds, CrashState state) {
    // The start is captured when the script is set, because the fake's clock begins at 1000 s and
    // not at zero. Replacing `system_` afterwards would discard the script.
    system_.onSleep = [this, seconds, state, start = system_.seconds()](FakeMonitorSystem& s) {
      if (s.seconds() - start >= seconds) {
        storeState(block_, state);
        s.alive = false;
      }
    };
  }

  test::ScopedTempDir dir_;
  CrashEnvironment environment_;
  FakeMonitorSystem system_;
  CrashStateBlock block_{};
};

// The heartbeat stays at 1000 s and the limit is 3 s, so the hang is declared at 1003 s. The
// monitor then takes a sample, kills the application, writes the report and restarts it, in that
// way leaving one of each to count.
TEST_F(CrashMonitorTest, SilentHeartbeatIsAHang) {
  storeHeartbeat(block_, system_.nanos);
  system_.onSleep = [](FakeMonitorSystem& s) {
    if (s.seconds() > 10'000) s.alive = false;  // a safety net: never reached
  };
  watch({{"HangTimeout", "3"}});

  // One wait, until the heartbeat is as old as the limit.
  EXPECT_EQ(system_.wakeups, 1);
  EXPECT_EQ(system_.samples, 1);
  EXPECT_EQ(system_.kills, 1);
  auto report = onlyReport();
  EXPECT_EQ(report["kind"], "hang");
  EXPECT_EQ(report["detail"], "The main thread did not respond for 3 s");
  EXPECT_EQ(report["dump"], true);
  EXPECT_EQ(report["restarted"], true);
  // No signal ended the application, so the report has no code.
  EXPECT_EQ(report["code"], "");
  EXPECT_EQ(report["pid"], kPid);
  const fs::path folder = reportFolders()[0];
  EXPECT_TRUE(fs::exists(folder / "hang.txt"));
  ASSERT_EQ(system_.launches.size(), 1u);
  // The new process gets the report's folder first, followed by the application's own arguments.
  EXPECT_EQ(system_.launches[0], (Args{"--after-crash=" + folder.string(), "--port=5"}));
  EXPECT_NE(log().find("[Error] Crash monitor: hang: The main thread did not respond for 3 s \u2014 report: " +
                       folder.string() + "; restarting the app\n"),
            std::string::npos)
      << log();
  // The fake's wall clock began at 1700000000 and has moved on 3 s, which is the restart time
  // noted here.
  EXPECT_EQ(test::readFile(dir_.path() / "Crashes" / "restarts.txt"), "1700000003");
}

TEST_F(CrashMonitorTest, WhatIsNeverAHang) {
  struct Case {
    const char* name;
    const char* hangTimeout;
    std::uint64_t heartbeatOffset;  // added to the start time; 0 = no heartbeat
    // Stores a heartbeat of 0 whatever the offset is; an offset of 0 without it is a beat at the
    // start time.
    bool zeroHeartbeat;
    bool traced;
  };
  // In the third row the beat lies 3600 s in the future. Taking its age by plain unsigned
  // subtraction would wrap to a huge number and look like a hang.
  static constexpr Case kCases[] = {
      {"hang detection off", "0", 0, false, false},
      {"no heartbeat yet", "2", 0, true, false},
      {"heartbeat ahead of the clock", "2", 3'600'000'000'000ULL, false, false},
      {"traced by a debugger", "2", 0, false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Gives every row zeroed counters and a fresh block. It has to come before endAfter(), whose
    // script lives in the fake and starts from its clock.
    system_ = FakeMonitorSystem();
    block_ = CrashStateBlock{};
    storeHeartbeat(block_, c.zeroHeartbeat ? 0 : system_.nanos + c.heartbeatOffset);
    system_.traced = c.traced;
    // Ten seconds is well past the 2 s limit, so a hang would have shown. Ending in the exiting
    // state keeps the end itself from causing a report or a restart.
    endAfter(10, CrashState::exiting);
    watch({{"HangTimeout", c.hangTimeout}});
    EXPECT_EQ(system_.samples, 0);
    EXPECT_EQ(system_.kills, 0);
    EXPECT_TRUE(system_.launches.empty());
  }
  EXPECT_TRUE(reportFolders().empty());
}

TEST_F(CrashMonitorTest, HangDefaultsTo60Seconds) {
  storeHeartbeat(block_, system_.nanos);
  // "soon" is not a number, so the limit falls back to 60 s and the single wait ends at 1060 s on
  // the fake's clock.
  watch({{"HangTimeout", "soon"}});
  EXPECT_EQ(system_.wakeups, 1);
  EXPECT_EQ(system_.seconds(), 1'000 + 60.0);
  EXPECT_EQ(onlyReport()["dump"], true);
}

TEST_F(CrashMonitorTest, HangWithoutSampleOrBudget) {
  // The hang comes at 1700000002, when these restarts are 12, 11 and 10 s old. All three fall
  // within the 15 minutes and use up the budget, so the report is still written but nothing is
  // launched.
  test::writeFile(dir_.path() / "Crashes" / "restarts.txt", "1699999990\n1699999991\n1699999992");
  system_.sampleWorks = false;
  storeHeartbeat(block_, system_.nanos);
  watch({{"HangTimeout", "2"}});
  auto report = onlyReport();
  EXPECT_EQ(report["dump"], false);
  EXPECT_EQ(report["restarted"], false);
  EXPECT_TRUE(system_.launches.empty());
  EXPECT_NE(log().find("[Error] Crash monitor: 3 automatic restarts in the last 15 minutes; not restarting again"),
            std::string::npos);
}

TEST_F(CrashMonitorTest, AppThatDoesNotFinishExitingIsKilledAfter30Seconds) {
  storeState(block_, CrashState::exiting);
  const double start = system_.wall;
  watch();
  // The linger starts on the first look and runs out after more than 30 s;
  // the monitor waits for that moment and then for the killed process.
  EXPECT_EQ(system_.kills, 1);
  ASSERT_EQ(system_.killTimes.size(), 1u);
  EXPECT_GT(system_.killTimes[0] - start, 30.0);
  // The fake moves in steps of at most a second, so the upper bound says the kill comes no later
  // than one step after the limit.
  EXPECT_LE(system_.killTimes[0] - start, 31.0);
  EXPECT_EQ(system_.wakeups, 2);
  EXPECT_NE(log().find("[Warning] Crash monitor: the app did not finish exiting in 30 s; ending it"),
            std::string::npos);
  EXPECT_TRUE(reportFolders().empty());
  EXPECT_TRUE(system_.launches.empty());
}

// An application that beats its heartbeat every second wakes the monitor only
// when the last heartbeat it saw could have become a hang, not every second.
TEST_F(CrashMonitorTest, AHealthyAppWakesTheMonitorOncePerHangLimit) {
  storeHeartbeat(block_, system_.nanos);
  const double start = system_.seconds();
  system_.onSleep = [this, start](FakeMonitorSystem& s) {
    storeHeartbeat(block_, s.nanos);
    if (s.seconds() - start >= 600) {
      storeState(block_, CrashState::exiting);
      s.alive = false;
    }
  };
  watch({{"HangTimeout", "60"}});
  // 600 s at one wake per 60 s makes 10, and one more is allowed for the end. A monitor that woke
  // at every beat would reach about 600.
  EXPECT_LE(system_.wakeups + system_.sleeps, 11);
  EXPECT_EQ(system_.kills, 0);
  EXPECT_TRUE(reportFolders().empty());
  // With hang detection off there is no deadline at all while running.
  system_ = FakeMonitorSystem();
  // The first half left the block in the exiting state, which would start the linger and so give
  // the wait a deadline.
  storeState(block_, CrashState::running);
  system_.onSleep = [](FakeMonitorSystem& s) {
    if (s.seconds() > 1'000 + 3'600) s.alive = false;
  };
  watch({{"HangTimeout", "0"}});
  ASSERT_FALSE(system_.waited.empty());
  EXPECT_FALSE(system_.waited[0].has_value());
}

// The application's signal that it is exiting starts the 30 s linger at
// once, though no deadline was near.
TEST_F(CrashMonitorTest, AnExitSignalStartsTheLingerAtOnce) {
  storeHeartbeat(block_, system_.nanos);
  const double start = system_.wall;
  system_.onSleep = [this, start](FakeMonitorSystem& s) {
    // The state check makes the signal a single event; without it every later step would signal
    // again and wake the monitor each second.
    if (s.wall - start >= 10 && loadState(block_) == CrashState::running) {
      storeState(block_, CrashState::exiting);
      s.stateSignalled = true;
    }
  };
  watch({{"HangTimeout", "60"}});
  // The signal at 10 s plus the linger of just over 30 s puts the kill between 40 and 41 s.
  // Without the signal the first wait would have run on to the hang deadline at 60 s.
  ASSERT_EQ(system_.killTimes.size(), 1u);
  EXPECT_GT(system_.killTimes[0] - start, 40.0);
  EXPECT_LE(system_.killTimes[0] - start, 41.0);
  EXPECT_TRUE(reportFolders().empty());
}

TEST_F(CrashMonitorTest, EndOfTheApplicationByItsLastState) {
  struct Case {
    const char* name;
    // A raw number rather than the enum, so that a value outside it, such as 9, can be stored. The
    // rows use 0 for running, 1 for exiting, 2 for crashed and 3 for a requested restart.
    std::uint32_t state;
    std::uint32_t previous;
    bool restartAllowed;
    bool report;
    std::vector<Args> launches;
    const char* logLine;  // nullptr: nothing logged
  };
  const Case kCases[] = {
      {"orderly exit", 1, 0, true, false, {}, nullptr},
      {"ended from outside", 0, 0, true, false, {},
       "[Warning] Crash monitor: the app ended without exiting (ended from outside?); not restarting"},
      {"state 9 reads as running", 9, 0, true, false, {},
       "[Warning] Crash monitor: the app ended without exiting (ended from outside?); not restarting"},
      {"restart requested", 3, 0, true, false, {{"--port=5"}},
       "[Info] Crash monitor: restarting the app at its request"},
      {"restart requested, restarts off", 3, 0, false, false, {}, nullptr},
      {"crashed", 2, 0, true, true, {{"--after-crash=*", "--port=5"}}, "[Error] Crash monitor: access violation"},
      {"crashed while exiting", 2, 1, true, true, {}, "[Error] Crash monitor: access violation"},
      {"crashed, restarts off", 2, 0, false, true, {}, "[Error] Crash monitor: access violation"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each row has its own folder, so reports, log lines and noted restarts do not carry over into
    // the next row's counts.
    test::ScopedTempDir dir;
    Log().flush();
    Log().setLogPath(dir.path());
    system_ = FakeMonitorSystem();
    block_ = CrashStateBlock{};
    block_.previousState = c.previous;
    // Set in every row, though only the crashed rows may report it: the state decides whether
    // there was a crash, not the signal.
    block_.signal = 11;
    system_.onSleep = [&](FakeMonitorSystem& s) {
      block_.state = c.state;
      s.alive = false;
    };
    auto environment = test::crashEnvironment(dir.path());
    CrashReport reports(environment);
    CrashMonitor monitor(environment, system_, reports);
    monitor.watch(kPid, block_, dir.path() / "Crashes" / "monitor-4242.state", c.restartAllowed, {"--port=5"});
    Log().flush();

    std::vector<fs::path> folders;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir.path() / "Crashes", ec)) {
      if (e.is_directory()) folders.push_back(e.path());
    }
    EXPECT_EQ(folders.size(), c.report ? 1u : 0u);
    if (c.report && folders.size() == 1) {
      auto report = nlohmann::json::parse(test::readFile(folders[0] / "report.json"));
      EXPECT_EQ(report["kind"], "access violation");
      EXPECT_EQ(report["code"], "11");
      EXPECT_EQ(report["codeName"], "SIGSEGV");
      EXPECT_EQ(report["restarted"], !c.launches.empty());
      EXPECT_EQ(report["dump"], false);
    }
    ASSERT_EQ(system_.launches.size(), c.launches.size());
    for (size_t i = 0; i < c.launches.size(); ++i) {
      Args expected = c.launches[i];
      // The report folder's name is known only after the watch, so the table holds "*" and the
      // real path is put in here.
      if (!expected.empty() && expected[0] == "--after-crash=*") expected[0] = "--after-crash=" + folders[0].string();
      EXPECT_EQ(system_.launches[i], expected);
    }
    const std::string log = test::readFile(dir.path() / "New Quorvale.log");
    if (c.logLine) {
      EXPECT_NE(log.find(c.logLine), std::string::npos) << log;
    } else {
      EXPECT_EQ(log, "");
    }
  }
}

TEST_F(CrashMonitorTest, CrashDetailComesFromTheDetailFile) {
  fs::create_directories(statePath().parent_path());
  // The detail file is named after the state file with ".detail" added, and has to exist before
  // the watch, which reads it when the crash is reported.
  test::writeFile(statePath().string() + ".detail", "std::runtime_error: crash test");
  system_.onSleep = [this](FakeMonitorSystem& s) {
    // Marks the block as a crash by signal 6, SIGABRT, before the process is shown as gone.
    recordFatalSignal(block_, 6);
    s.alive = false;
  };
  watch();
  auto report = onlyReport();
  EXPECT_EQ(report["kind"], "abort()");
  EXPECT_EQ(report["codeName"], "SIGABRT");
  EXPECT_EQ(report["detail"], "std::runtime_error: crash test");
  EXPECT_NE(log().find("[Error] Crash monitor: abort() (SIGABRT): std::runtime_error: crash test \u2014 report: "),
            std::string::npos)
      << log();
}

TEST_F(CrashMonitorTest, CrashWithoutDetailPointsAtTheSystemRecord) {
  system_.onSleep = [this](FakeMonitorSystem& s) {
    recordFatalSignal(block_, 8);
    s.alive = false;
  };
  watch();
  auto report = onlyReport();
  EXPECT_EQ(report["kind"], "arithmetic fault");
  // The report's detail is filled even without a detail file, but the log line below goes straight
  // from the signal name to the dash, with no detail between them.
  EXPECT_FALSE(report["detail"].get<std::string>().empty());
  EXPECT_NE(log().find("[Error] Crash monitor: arithmetic fault (SIGFPE) \u2014 report: "), std::string::npos)
      << log();
}

TEST_F(CrashMonitorTest, FailedRestartIsLogged) {
  // The fake still counts the launch but returns this text as its error, which the monitor must
  // pass on to the log.
  system_.launchError = "No such file or directory";
  endAfter(1, CrashState::restartRequested);
  watch();
  EXPECT_NE(log().find("[Error] Crash monitor: restart failed: No such file or directory"), std::string::npos);
}

}  // namespace
}  // namespace veltrix
