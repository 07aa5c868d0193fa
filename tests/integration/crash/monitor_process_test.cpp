/*
 * Launches a small application that crashes, hangs, quits or asks for a restart, and checks what
 * its monitor process does about it. The test sees the monitor through files alone: the shared
 * log, the report folders and one state file per instance, which is deleted last. Most checks
 * therefore wait for the application to end, then for its state file to go, and then read the
 * report. Instances started by the monitor are not children of the test, so they are found through
 * their state files and cannot be reaped here.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "support/test_support.h"

extern char** environ;

namespace veltrix {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;

constexpr std::string_view kDash = " \u2014 ";

// Starts `program` with `arguments` (after argv[0]) and our environment.
pid_t start(const std::string& program, const Args& arguments) {
  // `argv` points into these strings, so the vector must not change once the pointers are taken.
  std::vector<std::string> all{program};
  all.insert(all.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // The child gets the environment as it is now, so variables set by the fixture or a test must be
  // in place before this call.
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// The wait status of our child `pid` once it has ended; none after `timeout`
// or when it was reaped before.
std::optional<int> waitExit(pid_t pid, std::chrono::milliseconds timeout = 20s) {
  // Polls with WNOHANG, where 0 means still running and -1 that there is no such child. Both end
  // up as no status, the first after the timeout and the second at once. A successful wait reaps
  // the child, so a second call for the same pid finds nothing.
  int status = 0;
  pid_t result = 0;
  test::waitFor([&] { return (result = ::waitpid(pid, &status, WNOHANG)) != 0; }, timeout);
  if (result != pid) return std::nullopt;
  return status;
}

std::vector<std::string> commandLineOf(pid_t pid) {
  std::string raw = test::readFile(fs::path("/proc") / std::to_string(pid) / "cmdline");
  std::vector<std::string> parts;
  size_t start = 0;
  // Each argument in /proc ends with a zero byte: "app\0--port=7\0" gives "app" and "--port=7".
  // Empty arguments are kept.
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\0') {
      parts.push_back(raw.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// One stand-in application with its data folder. Whatever instances are still
// running at the end (restarted ones included) are ended, and the test waits
// for their monitors to clean up.
class MonitorProcessTest : public testing::Test {
 protected:
  // `data_` comes before `dataEnv_` in the class, since the variable is set from it.
  MonitorProcessTest()
      : data_(dir_.path() / "data"),
        dataEnv_("VELTRIX_TEST_DATA", data_.string()),
        allowEnv_("QUORVALE_ALLOW_CRASH_TEST", "1"),
        hangEnv_("VELTRIX_TEST_HANG_TIMEOUT", std::nullopt) {
    // Limits pass on to child processes, so setting this once in the test covers the launched
    // applications.
    const rlimit noCore{0, 0};  // the application crashes on purpose
    ::setrlimit(RLIMIT_CORE, &noCore);
    // Tests put files here before the first launch, and `reportFolders` would throw if the folder
    // were missing.
    fs::create_directories(crashes());
  }

  // SIGKILL makes the monitor clean up without starting a new instance, so the set of state files
  // can run empty. The children are reaped last; one already waited for by its test returns at
  // once.
  ~MonitorProcessTest() override {
    for (pid_t pid : runningApps()) ::kill(pid, SIGKILL);
    test::waitFor([&] { return statePids().empty(); }, 15s);
    for (pid_t pid : children_) waitExit(pid, 5s);
  }

  // Returns without waiting for start-up; a test that sends SIGTERM calls `ready` first. The pid
  // is kept so that the destructor can reap it.
  pid_t launch(const Args& arguments) {
    pid_t pid = start(CRASH_TEST_APP, arguments);
    EXPECT_GT(pid, 0);
    children_.push_back(pid);
    return pid;
  }

  fs::path crashes() const { return data_ / "Crashes"; }
  fs::path statePath(pid_t pid) const { return crashes() / ("monitor-" + std::to_string(pid) + ".state"); }
  std::string log() const { return test::readFile(data_ / "New Quorvale.log"); }
  // Polls because the text is written by other processes. To check that a text is absent, search
  // `log()` after the monitor is done, since this call would wait for the full timeout.
  bool logHas(const std::string& text, std::chrono::milliseconds timeout = 20s) const {
    return test::waitFor([&] { return log().find(text) != std::string::npos; }, timeout);
  }

  // Application processes that have a state file.
  std::set<pid_t> statePids() const {
    std::set<pid_t> pids;
    std::error_code ec;
    // Files come and go while the folder is read, so errors end the loop instead of throwing.
    for (fs::directory_iterator it(crashes(), ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (name.starts_with("monitor-") && name.ends_with(".state")) {
        // The prefix has 8 characters and the suffix 6, so 14 are taken off: "monitor-123.state"
        // has 17, which leaves the 3 of "123".
        pids.insert(std::stoi(name.substr(8, name.size() - 14)));
      }
    }
    return pids;
  }
  std::vector<pid_t> runningApps() const {
    std::vector<pid_t> pids;
    for (pid_t pid : statePids()) {
      std::error_code ec;
      // A state file can outlast its process and the pid may since belong to another program, so
      // the executable is compared before the pid counts as ours to kill. If the link cannot be
      // read, the path is empty and does not match.
      if (fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec) == fs::path(CRASH_TEST_APP)) {
        pids.push_back(pid);
      }
    }
    return pids;
  }
  std::vector<fs::path> reportFolders() const {
    std::vector<fs::path> folders;
    // The state files and restarts.txt lie in the same folder and are skipped. The order is
    // unspecified, so tests ask for exactly one folder before they use the first.
    for (auto& e : fs::directory_iterator(crashes())) {
      if (e.is_directory()) folders.push_back(e.path());
    }
    return folders;
  }
  // Waits for the monitor of `pid` to finish: it deletes the state file last.
  bool monitorDone(pid_t pid) const {
    return test::waitFor([&] { return !fs::exists(statePath(pid)); }, 30s);
  }
  // The instance that the monitor started in place of `previous`.
  std::optional<pid_t> restartedApp(pid_t previous) const {
    std::optional<pid_t> found;
    test::waitFor(
        [&] {
          for (pid_t pid : statePids()) {
            // The state file of `previous` may still be there, because its monitor can start the
            // new instance before it cleans up.
            if (pid != previous) found = pid;
          }
          return found.has_value();
        },
        20s);
    return found;
  }
  // Whether instance `pid` has finished its start-up.
  bool ready(pid_t pid) const {
    return test::waitFor([&] { return fs::exists(data_ / ("running-" + std::to_string(pid))); }, 20s);
  }
  // Ends an instance in order and waits for its monitor.
  void quit(pid_t pid) {
    // The application handles SIGTERM in order only once its start-up is over, so the signal must
    // not be sent earlier.
    EXPECT_TRUE(ready(pid));
    ::kill(pid, SIGTERM);
    EXPECT_TRUE(monitorDone(pid));
  }

  test::ScopedTempDir dir_;
  fs::path data_;
  test::ScopedEnv dataEnv_;
  test::ScopedEnv allowEnv_;
  test::ScopedEnv hangEnv_;
  std::vector<pid_t> children_;
};

TEST_F(MonitorProcessTest, AccessViolationIsReportedAndRestarted) {
  // The port argument has no effect on the crash; it is there to show that other arguments survive
  // the restart.
  const pid_t app = launch({"--crash-test=av", "--port=5"});
  auto status = waitExit(app);
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGSEGV);
  ASSERT_TRUE(logHas("Restarted after a failure; report: ")) << log();
  // The report is complete once the state file is gone, so nothing in the folder is read before
  // this.
  ASSERT_TRUE(monitorDone(app));

  auto folders = reportFolders();
  ASSERT_EQ(folders.size(), 1u);
  const fs::path folder = folders[0];
  EXPECT_TRUE(folder.filename().string().ends_with("-" + std::to_string(app)));
  // `ordered_json` keeps the order of the file, so the next check covers the order of the keys as
  // well as their names.
  auto report = nlohmann::ordered_json::parse(test::readFile(folder / "report.json"));
  std::vector<std::string> keys;
  for (auto& [key, value] : report.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "codeName", "detail", "dump", "faultModule", "kind", "os", "pid",
                                            "profile", "restarted", "time", "version"}));
  EXPECT_EQ(report["kind"], "access violation");
  EXPECT_EQ(report["code"], std::to_string(SIGSEGV));
  EXPECT_EQ(report["codeName"], "SIGSEGV");
  EXPECT_EQ(report["pid"], app);
  EXPECT_EQ(report["dump"], false);
  EXPECT_EQ(report["restarted"], true);
  EXPECT_EQ(report["version"], "9.8.7.6");
  EXPECT_NE(test::readFile(folder / "log.txt").find("Crash test: av"), std::string::npos);

  EXPECT_TRUE(logHas("[Error] Crash monitor: access violation (SIGSEGV)" + std::string(kDash) +
                     "report: " + folder.string() + "; restarting the app\n"));
  EXPECT_TRUE(logHas("[Warning] Restarted after a failure; report: " + folder.string() + "\n"));
  // Entries are separated by a newline with none at the end, so no newline means that one restart
  // was recorded.
  EXPECT_EQ(test::readFile(crashes() / "restarts.txt").find('\n'), std::string::npos);

  // The new instance has its own monitor and never repeats the crash test.
  auto restarted = restartedApp(app);
  ASSERT_TRUE(restarted);
  // The crash test argument is dropped, or the new instance would crash again, and the report
  // folder is put in front of the arguments that remain.
  EXPECT_EQ(commandLineOf(*restarted), (Args{CRASH_TEST_APP, "--after-crash=" + folder.string(), "--port=5"}));
  quit(*restarted);
  EXPECT_EQ(reportFolders().size(), 1u);
}

TEST_F(MonitorProcessTest, HangIsSampledEndedAndRestarted) {
  // Overrides the fixture's variable for this test and has to come before the launch.
  test::ScopedEnv hang("VELTRIX_TEST_HANG_TIMEOUT", "2");
  const pid_t app = launch({"--crash-test=hang"});
  // The monitor must first notice the hang and take its sample before it ends the application, so
  // this wait is longer than the default.
  auto status = waitExit(app, 60s);
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFSIGNALED(*status));
  // A main thread that hangs cannot act on SIGTERM, so the monitor ends it with a signal that
  // needs no cooperation.
  EXPECT_EQ(WTERMSIG(*status), SIGKILL);
  ASSERT_TRUE(monitorDone(app));

  auto folders = reportFolders();
  ASSERT_EQ(folders.size(), 1u);
  auto report = nlohmann::json::parse(test::readFile(folders[0] / "report.json"));
  EXPECT_EQ(report["kind"], "hang");
  EXPECT_EQ(report["code"], "");
  // The text goes on with a duration that varies from run to run, so just its start is compared.
  EXPECT_TRUE(report["detail"].get<std::string>().starts_with("The main thread did not respond for "));
  EXPECT_EQ(report["dump"], true);
  EXPECT_EQ(report["restarted"], true);
  EXPECT_FALSE(test::readFile(folders[0] / "hang.txt").empty());
  EXPECT_TRUE(logHas("[Error] Crash monitor: hang: The main thread did not respond for "));
  EXPECT_TRUE(logHas("[Warning] Restarted after a failure; report: " + folders[0].string() + "\n"));

  auto restarted = restartedApp(app);
  ASSERT_TRUE(restarted);
  quit(*restarted);
}

TEST_F(MonitorProcessTest, UncaughtExceptionBeyondTheBudgetIsNotRestarted) {
  const auto now = static_cast<long long>(std::time(nullptr));
  // Three restarts, 100, 50 and 10 seconds ago, all fall within the 15 minutes that the monitor
  // looks back, so the budget is used up before the launch.
  const std::string budget =
      std::to_string(now - 100) + "\n" + std::to_string(now - 50) + "\n" + std::to_string(now - 10);
  test::writeFile(crashes() / "restarts.txt", budget);

  const pid_t app = launch({"--crash-test=OBJC"});
  auto status = waitExit(app);
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFSIGNALED(*status));
  // An exception that nobody catches ends in `std::terminate`, which calls `abort`.
  EXPECT_EQ(WTERMSIG(*status), SIGABRT);
  ASSERT_TRUE(monitorDone(app));

  auto folders = reportFolders();
  ASSERT_EQ(folders.size(), 1u);
  auto report = nlohmann::json::parse(test::readFile(folders[0] / "report.json"));
  EXPECT_EQ(report["kind"], "abort()");
  EXPECT_EQ(report["codeName"], "SIGABRT");
  EXPECT_EQ(report["detail"], "std::runtime_error: crash test");
  EXPECT_EQ(report["restarted"], false);
  EXPECT_TRUE(logHas("[Error] Crash monitor: 3 automatic restarts in the last 15 minutes; not restarting again"));
  EXPECT_TRUE(logHas("[Error] Crash monitor: abort() (SIGABRT): std::runtime_error: crash test" +
                     std::string(kDash) + "report: " + folders[0].string() + "\n"));
  EXPECT_FALSE(fs::exists(statePath(app).string() + ".detail"));
  EXPECT_TRUE(statePids().empty());
  // A refused restart is not recorded, so the file stays as the test wrote it.
  EXPECT_EQ(test::readFile(crashes() / "restarts.txt"), budget);
  EXPECT_EQ(log().find("Restarted after a failure"), std::string::npos);
}

TEST_F(MonitorProcessTest, KilledFromOutsideEndsWithoutReportOrRestart) {
  const pid_t app = launch({});
  ASSERT_TRUE(ready(app));
  ::kill(app, SIGKILL);
  ASSERT_TRUE(waitExit(app));
  // SIGKILL cannot be handled, so the state is neither crashed nor exiting, and the monitor takes
  // this for an end from outside.
  EXPECT_TRUE(logHas(
      "[Warning] Crash monitor: the app ended without exiting (ended from outside?); not restarting\n"));
  ASSERT_TRUE(monitorDone(app));
  EXPECT_TRUE(reportFolders().empty());
  EXPECT_TRUE(statePids().empty());
}

TEST_F(MonitorProcessTest, SigtermQuitsInOrder) {
  const pid_t app = launch({});
  ASSERT_TRUE(ready(app));
  ::kill(app, SIGTERM);
  auto status = waitExit(app);
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  ASSERT_TRUE(monitorDone(app));
  const std::string text = log();
  EXPECT_NE(text.find("[Info] Application exiting\n"), std::string::npos);
  // The monitor is done by now and can add no further line, so its silence can be checked at once.
  EXPECT_EQ(text.find("Crash monitor: "), std::string::npos) << text;
  EXPECT_TRUE(reportFolders().empty());
  EXPECT_TRUE(statePids().empty());
}

TEST_F(MonitorProcessTest, RequestedRestart) {
  // The application looks for this marker once, shortly after its start, so it must exist before
  // the launch. Looking also removes it, which keeps the restarted instance from asking again.
  test::writeFile(data_ / "request-restart", "");
  const pid_t app = launch({"--port=7"});
  auto status = waitExit(app);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status));
  ASSERT_TRUE(logHas("[Info] Crash monitor: restarting the app at its request\n"));

  auto folders = reportFolders();
  ASSERT_EQ(folders.size(), 1u);
  auto report = nlohmann::json::parse(test::readFile(folders[0] / "report.json"));
  EXPECT_EQ(report["kind"], "restart requested");
  EXPECT_EQ(report["detail"], "Test reason");
  EXPECT_EQ(report["restarted"], true);
  EXPECT_EQ(report["pid"], app);
  EXPECT_TRUE(logHas("[Error] Test reason" + std::string(kDash) + "restarting; report: " + folders[0].string()));

  auto restarted = restartedApp(app);
  ASSERT_TRUE(restarted);
  // A restart on request passes on the arguments without the crash report option, so the new
  // instance does not log that it followed a failure.
  EXPECT_EQ(commandLineOf(*restarted), (Args{CRASH_TEST_APP, "--port=7"}));
  quit(*restarted);
  EXPECT_EQ(log().find("Restarted after a failure"), std::string::npos);
}

TEST_F(MonitorProcessTest, MonitorThatEndedEarlyDoesNotLookAlive) {
  test::writeFile(data_ / "kill-monitor", "");
  const pid_t app = launch({});
  // The application kills its monitor, waits until the guard has noticed and then asks for a
  // restart. The request must fail, and the application keeps running until the SIGTERM below.
  ASSERT_TRUE(logHas("[Error] After the monitor ended" + std::string(kDash) + "no crash monitor to restart the app\n"));
  ::kill(app, SIGTERM);
  auto status = waitExit(app);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_TRUE(reportFolders().empty());
  // Nobody was left to clean up the state file.
  EXPECT_TRUE(fs::exists(statePath(app)));
  // Without this the destructor would wait its full 15 seconds for a state file that no monitor is
  // left to delete.
  fs::remove(statePath(app));
}

TEST_F(MonitorProcessTest, BadMonitorArgumentsExitWithCode2) {
  test::writeFile(dir_.path() / "short.state", std::string(10, '\0'));
  test::ScopedEnv dataHome("XDG_DATA_HOME", (dir_.path() / "xdg").string());
  // The pid of the test itself is a running process, so in the last two cases just the state file
  // is wrong.
  const std::string self = std::to_string(::getpid());
  // The cases go from missing parts to bad numbers and bad files; 2147483648 is one more than a
  // 32-bit signed pid can hold.
  const std::string kCases[] = {
      "--crash-monitor=",
      "--crash-monitor=42",
      "--crash-monitor=abc:/x",
      "--crash-monitor=0:/x",
      "--crash-monitor=-5:/x",
      "--crash-monitor=2147483648:/x",
      "--crash-monitor=" + self + ":" + (dir_.path() / "missing.state").string(),
      "--crash-monitor=" + self + ":" + (dir_.path() / "short.state").string(),
  };
  for (const std::string& program :
       {std::string(VELTRIX_EXECUTABLE), std::string(VELTRIX_CRASH_MONITOR), std::string(CRASH_TEST_APP)}) {
    for (const auto& argument : kCases) {
      SCOPED_TRACE(program + " " + argument);
      const pid_t pid = start(program, {argument});
      auto status = waitExit(pid);
      ASSERT_TRUE(status);
      ASSERT_TRUE(WIFEXITED(*status));
      EXPECT_EQ(WEXITSTATUS(*status), 2);
    }
  }
  // The monitor must not create a missing state file, nor delete one that it could not use.
  EXPECT_FALSE(fs::exists(dir_.path() / "missing.state"));
  EXPECT_TRUE(fs::exists(dir_.path() / "short.state"));
  EXPECT_EQ(log(), "");
}

}  // namespace
}  // namespace veltrix
