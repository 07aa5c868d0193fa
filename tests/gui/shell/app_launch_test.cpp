#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "app_process.h"
#include "appcore/user_settings.h"
#include "documents/download_op.h"
#include "documents/partial_saves.h"
#include "support/test_support.h"

namespace veltrix::test {
namespace {

namespace fs = std::filesystem;

// Each test runs the real executable in a home of its own and under a
// profile of its own, so that tests running side by side on one session bus
// never meet.
class AppLaunchTest : public testing::Test {
 protected:
  AppLaunchTest() : home_(dir_.path()) {}

  std::string uniqueProfile(const std::string& stem) const { return stem + "-" + std::to_string(getpid()); }

  std::optional<std::int64_t> savedPort(const std::string& profile) const {
    try {
      const auto json = nlohmann::json::parse(readFile(home_.settingsFile(profile)));
      if (json.contains("ipcPort")) return json["ipcPort"].get<std::int64_t>();
    } catch (...) {
    }
    return std::nullopt;
  }

  ScopedTempDir dir_;
  AppHome home_;
};

TEST_F(AppLaunchTest, StartsInOrderServesItsPortAndEndsOnSigterm) {
  const std::string profile = uniqueProfile("start");
  const int port = freeLoopbackPort();
  AppProcess app(home_,
                 {"--Profile=" + profile, "--no-crash-monitor", "--email=a@b.c", "--port=" + std::to_string(port)});
  const auto log = home_.logFile(profile);
  ASSERT_TRUE(waitForLogLine(log, "Starting local server on port " + std::to_string(port))) << readFile(log);

  const auto messages = logMessages(log);
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages[0], "Application starting, version " VELTRIX_VERSION " (x64)");
  EXPECT_EQ(messages[1], "App URL http://127.0.0.1:1/, from the QUORVALE_APP_URL environment variable");
  EXPECT_EQ(messages[2], "Profile '" + profile + "' active — user data at " + home_.dataFolder(profile).string());

  const auto lock = home_.runtimeFolder() / ("com.veltrix.desktop.lock." + profile);
  EXPECT_EQ(readFile(lock), std::to_string(app.pid()));
  EXPECT_TRUE(waitFor([&] { return httpStatus(port, "/api/auth/ping") != 0; })) << "nothing serves port " << port;

  // The endpoints in their registration order.
  std::vector<std::string> mapped;
  for (const auto& message : logMessages(log)) {
    if (message.starts_with("Mapping endpoint ")) mapped.push_back(message.substr(17));
  }
  EXPECT_EQ(mapped, (std::vector<std::string>{
                        "get /api/open/*", "get /api/shell/:command", "get /api/app/:action", "post /api/navigate",
                        "webSocket notifications", "post /api/clipboard/*", "get /api/filetype/:ext",
                        "post /api/scan/run", "get /api/scan/status", "post /api/settings/refresh"}));
  EXPECT_EQ(savedPort(profile), port);

  app.signal(SIGTERM);
  EXPECT_EQ(app.waitForExit(), 0);
  const auto last = logMessages(log);
  ASSERT_FALSE(last.empty());
  EXPECT_EQ(last.back(), "Application exiting");
  EXPECT_EQ(countLogLines(log, "Stopping local server"), 1u);
  EXPECT_FALSE(fs::exists(lock));
  EXPECT_EQ(httpStatus(port, "/api/auth/ping"), 0);
}

// Start-up's critical path is the server and the page: the trust stores are
// touched only after the main page's first load has ended (here it fails:
// nothing listens at the page's address). The threads the program starts
// carry names of their own, so top -H and perf can tell them apart.
TEST_F(AppLaunchTest, TrustWaitsForTheFirstLoadAndEveryThreadIsNamed) {
  const std::string profile = uniqueProfile("named");
  const int port = freeLoopbackPort();
  AppProcess app(home_, {"--profile=" + profile, "--email=a@b.c", "--port=" + std::to_string(port)});
  const auto log = home_.logFile(profile);
  ASSERT_TRUE(waitForLogLine(log, "Main page: first load ended")) << readFile(log);
  ASSERT_TRUE(waitForLogLine(log, "CertificateManager: c")) << readFile(log);
  ASSERT_TRUE(waitFor([&] { return httpStatus(port, "/api/auth/ping") != 0; }));

  const auto messages = logMessages(log);
  const auto position = [&](const std::string& prefix) {
    return std::find_if(messages.begin(), messages.end(), [&](const auto& m) { return m.starts_with(prefix); }) -
           messages.begin();
  };
  EXPECT_LT(position("Main page: first load ended"), position("CertificateManager: c"));

  // Our threads carry their own names (a thread without one shows the
  // program's name). Libraries' threads, such as the software renderer's
  // under Xvfb, are not ours to name.
  const fs::path tasks = fs::path("/proc") / std::to_string(app.pid()) / "task";
  std::set<std::string> names;
  for (const auto& task : fs::directory_iterator(tasks)) names.insert(readFile(task.path() / "comm"));
  for (const char* ours : {"event-loop-1", "event-loop-2", "http-io-1", "http-client", "logger", "keys", "after-start"}) {
    EXPECT_EQ(names.count(std::string(ours) + "\n"), 1u) << ours;
  }

  app.signal(SIGTERM);
  EXPECT_EQ(app.waitForExit(), 0);
}

TEST_F(AppLaunchTest, HealthAnswersOnTheRequestedPort) {
  const std::string profile = uniqueProfile("health");
  const int port = freeLoopbackPort();
  AppProcess app(home_,
                 {"--profile=" + profile, "--no-crash-monitor", "--email=a@b.c", "--port=" + std::to_string(port)});
  ASSERT_TRUE(waitForLogLine(home_.logFile(profile), "Starting local server on port " + std::to_string(port)));
  long status = 0;
  ASSERT_TRUE(waitFor([&] { return (status = httpStatus(port, "/api/auth/health")) != 0; }));
  EXPECT_EQ(status, 200);
  // Everything but the handshake needs a session.
  EXPECT_EQ(httpStatus(port, "/api/shell/open"), 401);
}

// A second launch of the same profile shows the running instance, hands it
// its start-server URL and ends; the running instance, whose server had no
// owner yet, moves it to the URL's port for the URL's owner.
TEST_F(AppLaunchTest, SecondLaunchHandsItsUrlToTheRunningInstance) {
  const std::string profile = uniqueProfile("handover");
  writeFile(home_.settingsFile(profile), R"({"logLevel": 0})");
  const int firstPort = freeLoopbackPort();
  const auto log = home_.logFile(profile);
  AppProcess first(home_, {"--profile=" + profile, "--no-crash-monitor", "--port=" + std::to_string(firstPort)});
  ASSERT_TRUE(waitForLogLine(log, "Starting local server on port " + std::to_string(firstPort)));
  EXPECT_FALSE(savedPort(profile));  // no owner: nothing pinned

  const int secondPort = freeLoopbackPort();
  AppProcess second(home_, {"--profile=" + profile, "--no-crash-monitor",
                            "quorvaledesktop://startserver?email=a%2540b.c&port=" + std::to_string(secondPort)});
  EXPECT_EQ(second.waitForExit(), 0);
  EXPECT_EQ(countLogLines(log, "Another instance is running"), 1u);
  EXPECT_TRUE(waitForLogLine(log, "Single instance: Activate from"));
  EXPECT_TRUE(waitForLogLine(log, "Single instance: Open from"));
  ASSERT_TRUE(waitForLogLine(log, "Starting local server on port " + std::to_string(secondPort))) << readFile(log);
  EXPECT_EQ(countLogLines(log, "Stopping local server"), 1u);
  EXPECT_TRUE(waitFor([&] { return savedPort(profile) == secondPort; }));
  EXPECT_TRUE(waitFor([&] { return httpStatus(secondPort, "/api/auth/ping") != 0; }));

  const auto lock = home_.runtimeFolder() / ("com.veltrix.desktop.lock." + profile);
  EXPECT_EQ(readFile(lock), std::to_string(first.pid()));
  first.signal(SIGTERM);
  EXPECT_EQ(first.waitForExit(), 0);
}

TEST_F(AppLaunchTest, UrlArgumentPinsTheOwnerAndPort) {
  const std::string profile = uniqueProfile("url");
  const int port = freeLoopbackPort();
  AppProcess app(home_, {"--profile=" + profile, "--no-crash-monitor", "--port=1",
                         "QuorvaleDesktop://StartServer?Email=u%40v.w&port=" + std::to_string(port)});
  ASSERT_TRUE(waitForLogLine(home_.logFile(profile), "Starting local server on port " + std::to_string(port)));
  EXPECT_EQ(savedPort(profile), port);
}

// A lock file left behind, whatever process id it names, does not block a
// start when no process holds the lock.
TEST_F(AppLaunchTest, StaleLockDoesNotBlock) {
  const pid_t ended = [] {
    const pid_t child = fork();
    if (child == 0) _exit(0);
    int status = 0;
    waitpid(child, &status, 0);
    return child;
  }();
  static const struct {
    const char* name;
    pid_t pid;
  } kCases[] = {{"a process that has ended", ended}, {"a live process of this user", getpid()}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string profile = uniqueProfile("stale") + "-" + std::to_string(&c - kCases);
    const auto lock = home_.runtimeFolder() / ("com.veltrix.desktop.lock." + profile);
    fs::create_directories(lock.parent_path());
    writeFile(lock, std::to_string(c.pid));
    AppProcess app(home_, {"--profile=" + profile, "--no-crash-monitor"});
    ASSERT_TRUE(waitForLogLine(home_.logFile(profile), "Starting local server on port"));
    EXPECT_EQ(countLogLines(home_.logFile(profile), "Another instance is running"), 0u);
    EXPECT_EQ(readFile(lock), std::to_string(app.pid()));
    app.signal(SIGTERM);
    EXPECT_EQ(app.waitForExit(), 0);
  }
}

// A launch refused by a held lock hands over and ends without touching the
// lock file or the settings, which belong to the running instance.
TEST_F(AppLaunchTest, RefusedLaunchLeavesLockAndSettingsAlone) {
  const std::string profile = uniqueProfile("refused");
  const auto lock = home_.runtimeFolder() / ("com.veltrix.desktop.lock." + profile);
  fs::create_directories(lock.parent_path());
  writeFile(lock, "4242");
  const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  const std::string settings = R"({"futureKey": true, "logLevel": 1})";
  writeFile(home_.settingsFile(profile), settings);

  AppProcess app(home_, {"--profile=" + profile, "--no-crash-monitor"});
  EXPECT_EQ(app.waitForExit(), 0);
  ::close(fd);

  const auto messages = logMessages(home_.logFile(profile));
  EXPECT_EQ(countLogLines(home_.logFile(profile), "Another instance is running"), 1u);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "Application exiting");
  EXPECT_EQ(countLogLines(home_.logFile(profile), "Starting local server"), 0u);
  EXPECT_EQ(readFile(lock), "4242");
  EXPECT_EQ(readFile(home_.settingsFile(profile)), settings);
}

// What saves killed in an earlier run left behind, the partial file of a
// page's save in the user's folder and a hidden temporary file of the
// settings, is gone once the application has started again; the user's
// file stays as it was.
TEST_F(AppLaunchTest, AStartRemovesWhatKilledSavesLeft) {
  const std::string profile = uniqueProfile("leftovers");
  const fs::path data = home_.dataFolder(profile);
  const fs::path target = dir_.path() / "Documents" / "report.txt";
  writeFile(target, "the user's report");
  const pid_t writer = fork();
  if (writer == 0) {
    // A save under way when its process is killed: nothing of it is ended.
    PartialSaves records(data / "PartialSaves");
    auto* op = new DownloadOp(target.string(), &records);
    _exit(op->write("aGVsbG8=") ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(writer, &status, 0), writer);
  ASSERT_EQ(status, 0);
  fs::path partial;
  for (const auto& entry : fs::directory_iterator(target.parent_path())) {
    if (entry.path().extension() == ".qvldnld") partial = entry.path();
  }
  ASSERT_FALSE(partial.empty());
  const fs::path settingsTemporary = data / ("." + UserSettings::filePathIn(data).filename().string() + ".Kil1ed");
  writeFile(settingsTemporary, "{\"logLe");

  AppProcess app(home_, {"--profile=" + profile, "--no-crash-monitor"});
  EXPECT_TRUE(waitFor([&] { return !fs::exists(partial) && !fs::exists(settingsTemporary); }))
      << partial << " or " << settingsTemporary << " is still there";
  EXPECT_EQ(readFile(target), "the user's report");
  app.signal(SIGTERM);
  EXPECT_EQ(app.waitForExit(), 0);
}

TEST_F(AppLaunchTest, RunsWithoutASessionBus) {
  const std::string profile = uniqueProfile("nobus");
  AppHome home(dir_.path() / "nobus");
  AppProcess app(home, {"--profile=" + profile, "--no-crash-monitor"},
                 {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}});
  const auto log = home.logFile(profile);
  ASSERT_TRUE(waitForLogLine(log, "Starting local server on port")) << readFile(log);
  EXPECT_EQ(countLogLines(log, "Single instance: no D-Bus session bus"), 1u);
  app.signal(SIGTERM);
  EXPECT_EQ(app.waitForExit(), 0);
  EXPECT_EQ(logMessages(log).back(), "Application exiting");
}

// The crash monitor is a program of its own beside the executable: none of
// the toolkit's or WebKit's libraries load with it, so it costs the start
// beside which it runs next to nothing. After a crash it starts the
// application again, not itself.
TEST_F(AppLaunchTest, TheCrashMonitorIsAProgramOfItsOwnThatStartsTheApplicationAgain) {
  const std::string profile = uniqueProfile("monitor");
  const fs::path executable = VELTRIX_APP_EXECUTABLE;
  const fs::path monitorProgram = executable.parent_path() / "new-veltrix-crash-monitor";
  const auto log = home_.logFile(profile);
  const auto lock = home_.runtimeFolder() / ("com.veltrix.desktop.lock." + profile);
  const rlimit noCore{0, 0};  // the application crashes on purpose
  ::setrlimit(RLIMIT_CORE, &noCore);
  {
    AppProcess app(home_, {"--profile=" + profile, "--email=a@b.c", "--port=" + std::to_string(freeLoopbackPort())});
    ASSERT_TRUE(waitForLogLine(log, "Crash monitor started (process ")) << readFile(log);
    std::vector<pid_t> monitors;
    // The monitor names its main thread, and with it the process, once it runs:
    // before that it bears its program's name.
    ASSERT_TRUE(waitFor([&] {
      monitors = processesBelow(app.pid(), "crash-monitor");
      if (monitors.empty()) monitors = processesBelow(app.pid(), "new-veltrix-cra");
      return !monitors.empty();
    }));
    const fs::path proc = fs::path("/proc") / std::to_string(monitors[0]);
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink(proc / "exe", ec), monitorProgram);
    const std::string maps = readFile(proc / "maps");
    for (const char* library : {"libwebkit2gtk", "libgtk-3", "libjavascriptcoregtk", "libssl"}) {
      EXPECT_EQ(maps.find(library), std::string::npos) << library;
    }
    app.signal(SIGTERM);
    EXPECT_EQ(app.waitForExit(), 0);
  }

  std::optional<pid_t> restarted;
  {
    AppProcess app(home_, {"--profile=" + profile, "--crash-test=av", "--port=" + std::to_string(freeLoopbackPort())},
                   {{"QUORVALE_ALLOW_CRASH_TEST", "1"}});
    EXPECT_EQ(app.waitForExit(std::chrono::seconds(30)), -SIGSEGV);
    ASSERT_TRUE(waitForLogLine(log, "Restarted after a failure; report: ")) << readFile(log);
    ASSERT_TRUE(waitFor([&] {
      const std::string text = readFile(lock);
      if (text.empty() || text == std::to_string(app.pid())) return false;
      restarted = std::stoi(text);
      return true;
    }));
  }
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink(fs::path("/proc") / std::to_string(*restarted) / "exe", ec), executable);
  endIfRunning(*restarted, executable, std::chrono::seconds(10));
}

TEST_F(AppLaunchTest, CrashMonitorArgumentRunsNoApplication) {
  AppProcess app(home_, {"--crash-monitor=not-a-monitor-argument"});
  const auto code = app.waitForExit();
  ASSERT_TRUE(code.has_value());
  EXPECT_NE(*code, 0);
  EXPECT_EQ(countLogLines(home_.logFile(std::nullopt), "Application starting"), 0u);
  EXPECT_FALSE(fs::exists(home_.runtimeFolder() / "com.veltrix.desktop.lock"));
}

}  // namespace
}  // namespace veltrix::test
