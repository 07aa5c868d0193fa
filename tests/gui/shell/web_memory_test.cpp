// The web processes' memory ceiling as the real executable sets it: a page
// that keeps allocating is ended before its process's resident memory
// passes the ceiling, the log says why, the page comes back within seconds,
// and the application stays up.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "app_process.h"
#include "gui/webview/gui_support.h"
#include "support/test_support.h"

namespace veltrix::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// VmRSS of `pid` in KiB; 0 once it is gone.
std::uint64_t residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0 && !processGone(pid); }

TEST(WebMemoryTest, GrowingPageIsHeldUnderTheCeilingAndComesBack) {
  constexpr unsigned kCeilingMiB = 640;
  ScopedTempDir dir;
  AppHome home(dir.path() / "home");
  FixtureServer web;
  const fs::path managed = dir.path() / "etc";
  writeFile(managed / "veltrix/com.veltrix.NewVeltrix.json",
            R"({"WebMemoryLimit": ")" + std::to_string(kCeilingMiB) + R"("})");
  const std::string profile = "memory-" + std::to_string(getpid());
  writeFile(home.settingsFile(profile), R"({"logWebConsole": true})");
  const auto log = home.logFile(profile);
  AppProcess app(home, {"--profile=" + profile, "--no-crash-monitor"},
                 {{"QUORVALE_APP_URL", web.url("/grow.html?step=2&every=100")}, {"XDG_CONFIG_DIRS", managed.string()}});

  ASSERT_TRUE(waitForLogLine(log, "Web memory: a page's web process is held under 640 MiB (WebMemoryLimit)",
                             std::chrono::seconds(60)))
      << readFile(log);
  const std::string running = "[WebView] grow page running";
  ASSERT_TRUE(waitFor([&] { return countLogLines(log, running) >= 1; }, std::chrono::seconds(60))) << readFile(log);

  // Every web process of the app, sampled until the page's renderer has been
  // ended for its memory and the page runs again in a new one.
  const std::string ended = "WebView process failed: page renderer exceeded its memory limit";
  std::map<pid_t, std::uint64_t> peakKiB;
  std::optional<Clock::time_point> endedAt, backAt;
  const auto deadline = Clock::now() + std::chrono::seconds(150);
  while (Clock::now() < deadline && !backAt) {
    for (pid_t pid : processesBelow(app.pid(), "WebKitWebProcess")) {
      peakKiB[pid] = std::max(peakKiB[pid], residentKiB(pid));
    }
    if (!endedAt && countLogLines(log, ended) >= 1) endedAt = Clock::now();
    if (endedAt && countLogLines(log, running) >= 2) backAt = Clock::now();
    ASSERT_TRUE(alive(app.pid())) << readFile(log);
    ::usleep(50'000);
  }
  ASSERT_TRUE(endedAt) << "the page was never ended for its memory\n" << readFile(log);
  ASSERT_TRUE(backAt) << "the page did not come back\n" << readFile(log);
  EXPECT_LT(*backAt - *endedAt, std::chrono::seconds(10)) << readFile(log);
  EXPECT_TRUE(waitForLogLine(log, "Reloading the page: page renderer exceeded its memory limit")) << readFile(log);
  // A page that outgrows its memory is no graphics failure.
  EXPECT_EQ(countLogLines(log, "Graphics: the page's renderer failed twice"), 0u) << readFile(log);

  std::uint64_t peak = 0;
  for (const auto& [pid, kib] : peakKiB) peak = std::max(peak, kib);
  EXPECT_GT(peak, 300u * 1024) << "the page did not grow: the test proves nothing";
  EXPECT_LT(peak, kCeilingMiB * 1024u) << "peak resident memory of a web process: " << peak / 1024 << " MiB";
  std::cout << "peak resident memory of a web process: " << peak / 1024 << " MiB, back after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(*backAt - *endedAt).count() << " ms\n";

  app.signal(SIGTERM);
  EXPECT_EQ(app.waitForExit(std::chrono::seconds(60)), 0) << readFile(log);
}

}  // namespace
}  // namespace veltrix::test
