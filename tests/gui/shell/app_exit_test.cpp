// However early the application is ended, "Application exiting" is the last
// line of its log: start-up's later work (trusting the server's certificate
// in the user's NSS database, which runs certutil several times) neither
// begins after it nor runs on past it, and a server still starting or
// stopping has stopped before it. The real executable is ended with SIGTERM
// at moments all along start-up, and after a second launch's hand-off, each
// several times over, as the moments race with the work.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <sstream>

#include "app_process.h"
#include "support/test_support.h"

namespace veltrix::test {
namespace {

namespace fs = std::filesystem;

// Enough to catch the race: the work ran on past the exit line in every
// round at the moments after the first load.
constexpr int kRounds = 2;

// The log from the last exit line on, for a failure's message.
std::string tailFromExitLine(const std::vector<std::string>& messages) {
  auto last = std::find(messages.rbegin(), messages.rend(), "Application exiting");
  auto from = last == messages.rend() ? messages.end() - std::min<std::ptrdiff_t>(messages.size(), 10)
                                      : std::prev(last.base());
  std::ostringstream out;
  for (auto it = from; it != messages.end(); ++it) out << "\n  " << *it;
  return out.str();
}

// Ends `app` with SIGTERM and checks how it ended and its log's last line;
// `exits` processes have written to the log, each one exit line.
void endAndCheck(AppProcess& app, const fs::path& log, long exits = 1) {
  app.signal(SIGTERM);
  const auto status = app.waitForExit(std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value()) << "the app did not end after SIGTERM";
  const auto messages = logMessages(log);
  if (messages.empty()) {
    // Ended before it set up its log or its handlers: nothing ran.
    EXPECT_TRUE(*status == 0 || *status == -SIGTERM) << *status;
    return;
  }
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(messages.back(), "Application exiting") << "the log after the exit line:" << tailFromExitLine(messages);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Application exiting"), exits);
}

TEST(AppExitTest, TheExitLineIsLastHoweverEarlyTheAppIsEnded) {
  static constexpr struct {
    const char* label;
    const char* endAt;  // the log line whose arrival ends the app; none: at once
  } kMoments[] = {
      {"at once", nullptr},
      {"at the first line", "Application starting"},
      {"as the server starts", "Starting local server on port"},
      {"as the main page's first load ends", "Main page: first load ended"},
      {"while the certificate is being trusted", "CertificateManager: cert added to"},
      {"once the certificate is trusted", "CertificateManager: SSL trust set on cert"},
  };
  for (int round = 0; round < kRounds; ++round) {
    for (const auto& m : kMoments) {
      SCOPED_TRACE(std::string(m.label) + ", round " + std::to_string(round + 1));
      ScopedTempDir dir;
      AppHome home(dir.path());
      const std::string profile = "exit-" + std::to_string(getpid());
      const auto log = home.logFile(profile);
      AppProcess app(home, {"--profile=" + profile, "--email=a@b.c", "--port=" + std::to_string(freeLoopbackPort())});
      if (m.endAt) {
        ASSERT_TRUE(waitForLogLine(log, m.endAt, std::chrono::seconds(60))) << readFile(log);
      }
      endAndCheck(app, log);
    }
  }
}

// A second launch hands the running instance a start-server URL for another
// port: the server is stopped and built anew there, and its certificate is
// trusted once more, all while the app may be ended.
TEST(AppExitTest, TheExitLineIsLastWhenEndedAfterASecondLaunchsHandOff) {
  static constexpr struct {
    const char* label;
    const char* endAt;  // after the hand-off; none: as soon as the second launch has ended
  } kMoments[] = {
      {"as soon as the second launch has ended", nullptr},
      {"as the server starts on the new port", "Starting local server on port "},
      {"while the certificate is trusted again", "CertificateManager: cert already in"},
  };
  for (int round = 0; round < kRounds; ++round) {
    for (const auto& m : kMoments) {
      SCOPED_TRACE(std::string(m.label) + ", round " + std::to_string(round + 1));
      ScopedTempDir dir;
      AppHome home(dir.path());
      const std::string profile = "handoff-" + std::to_string(getpid());
      const auto log = home.logFile(profile);
      // Verbose, for the trust store's "already in" line.
      writeFile(home.settingsFile(profile), R"({"logLevel": 0})");
      const int firstPort = freeLoopbackPort();
      AppProcess first(home, {"--profile=" + profile, "--port=" + std::to_string(firstPort)});
      // The first trust has ended: what follows comes from the hand-off.
      ASSERT_TRUE(waitForLogLine(log, "CertificateManager: SSL trust set on cert", std::chrono::seconds(60)))
          << readFile(log);
      const int secondPort = freeLoopbackPort();
      AppProcess second(home, {"--profile=" + profile, "quorvaledesktop://startserver?email=a%2540b.c&port=" +
                                                          std::to_string(secondPort)});
      ASSERT_EQ(second.waitForExit(std::chrono::seconds(60)), 0);
      if (m.endAt) {
        const std::string line = std::string(m.endAt) + (std::string(m.endAt).ends_with("port ")
                                                              ? std::to_string(secondPort)
                                                              : std::string());
        ASSERT_TRUE(waitForLogLine(log, line, std::chrono::seconds(60))) << readFile(log);
      }
      // The second launch wrote its own lines, its exit line among them.
      endAndCheck(first, log, 2);
    }
  }
}

}  // namespace
}  // namespace veltrix::test
