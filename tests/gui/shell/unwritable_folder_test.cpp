// The application started with its data folder on a file system mounted
// read-only (root only: the test mounts it; skipped otherwise): it serves
// all the same, and says once, on standard error and in a notice at the
// desktop's notification service (a stand-in on the test's session bus),
// which folder cannot be written and why.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "gui/shell/app_process.h"
#include "gui/webview/stand_in_notifications.h"
#include "support/small_file_system.h"
#include "support/test_support.h"

namespace veltrix::test {
namespace {
namespace fs = std::filesystem;

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

TEST(UnwritableFolderTest, ReadOnlyDataFolderIsSaidOnceOnStandardErrorAndInANotice) {
  if (const auto why = SmallFileSystem::unavailable()) GTEST_SKIP() << *why;
  ScopedTempDir dir;
  AppHome home(dir.path());
  const std::string profile = "readonly-" + std::to_string(::getpid());
  const fs::path data = home.dataFolder(profile);
  SmallFileSystem disk(data, 256 * 1024);
  disk.remount(true);
  StandInNotifications service;

  const int port = freeLoopbackPort();
  const fs::path errors = dir.path() / "stderr";
  AppProcess app(VELTRIX_APP_EXECUTABLE, home,
                 {"--profile=" + profile, "--no-crash-monitor", "--email=a@b.c", "--port=" + std::to_string(port)},
                 {{"LANGUAGE", "en"}}, errors);
  EXPECT_TRUE(waitFor([&] { return httpStatus(port, "/api/auth/ping") != 0; }, std::chrono::seconds(30)))
      << "nothing serves port " << port;

  const std::string line = "New Veltrix: the data folder " + data.string() +
                           " cannot be written (read-only file system); settings, the log and opened copies are "
                           "not kept\n";
  EXPECT_TRUE(waitFor([&] { return fs::exists(errors) && readFile(errors).find(line) != std::string::npos; }))
      << (fs::exists(errors) ? readFile(errors) : "");
  ASSERT_TRUE(waitFor([&] { return !service.notifies().empty(); })) << "no notice";
  const auto notice = service.notifies().front();
  EXPECT_EQ(notice["title"], "New Veltrix [" + profile + "] cannot keep its files");
  EXPECT_EQ(notice["body"], "Settings, the log and opened copies cannot be kept in " + data.string() +
                                ": read-only file system.");
  EXPECT_EQ(notice["app"], "New Veltrix [" + profile + "]");

  app.signal(SIGTERM);
  EXPECT_EQ(app.waitForExit(), 0);
  EXPECT_EQ(occurrences(readFile(errors), line), 1u);
  EXPECT_EQ(service.notifies().size(), 1u);
}

}  // namespace
}  // namespace veltrix::test
