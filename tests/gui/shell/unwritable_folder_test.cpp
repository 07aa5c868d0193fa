// The application started with one of its folders on a small file system
// the test mounts (root only; skipped otherwise): the data folder mounted
// read-only, or the large-file temporary folder full to the last byte. It
// serves all the same, and says once, on standard error and in a notice at
// the desktop's notification service (a stand-in on the test's session
// bus), in the user's language, which folder cannot be written and why.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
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

TEST(UnwritableFolderTest, FolderThatCannotBeWrittenIsSaidOnceOnStandardErrorAndInANotice) {
  if (const auto why = SmallFileSystem::unavailable()) GTEST_SKIP() << *why;
  const struct {
    const char* name;
    std::string language;
    // The folder to mount the small file system on, in `home`.
    std::function<fs::path(const AppHome& home, const std::string& profile)> folder;
    std::function<void(SmallFileSystem& disk)> spoil;
    // With the folder's path for {0}.
    std::string line, title, body;
  } kCases[] = {
      {"data folder read-only", "en",
       [](const AppHome& home, const std::string& profile) { return home.dataFolder(profile); },
       [](SmallFileSystem& disk) { disk.remount(true); },
       "New Veltrix: the data folder {0} cannot be written (read-only file system); settings, the log and opened "
       "copies are not kept\n",
       "{1} cannot keep its files",
       "Settings, the log and opened copies cannot be kept in {0}: read-only file system."},
      {"large-file temporary folder full", "de",
       [](const AppHome&, const std::string&) { return fs::path(); },
       [](SmallFileSystem& disk) { disk.fill(); },
       "New Veltrix: the temporary folder for large files {0} cannot be written (no space left); clipboard copies, "
       "opened documents and updates cannot be downloaded\n",
       "{1} kann seine Dateien nicht speichern",
       "Heruntergeladene Dateien (Kopien aus der Zwischenablage, ge\u00F6ffnete Dokumente, Updates) k\u00F6nnen nicht "
       "in {0} gespeichert werden: kein Speicherplatz frei."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    AppHome home(dir.path());
    const std::string profile = "unwritable-" + std::to_string(::getpid());
    fs::path folder = c.folder(home, profile);
    if (folder.empty()) folder = fs::path(home.environment().at("XDG_CACHE_HOME")) / "New Veltrix" / "tmp";
    SmallFileSystem disk(folder, 256 * 1024);
    c.spoil(disk);
    StandInNotifications service;
    const auto filled = [&](std::string text) {
      for (const auto& [mark, value] :
           {std::pair<std::string, std::string>{"{0}", folder.string()}, {"{1}", "New Veltrix [" + profile + "]"}}) {
        if (const auto at = text.find(mark); at != std::string::npos) text.replace(at, mark.size(), value);
      }
      return text;
    };

    const int port = freeLoopbackPort();
    const fs::path errors = dir.path() / "stderr";
    AppProcess app(VELTRIX_APP_EXECUTABLE, home,
                   {"--profile=" + profile, "--no-crash-monitor", "--email=a@b.c", "--port=" + std::to_string(port)},
                   {{"LANGUAGE", c.language}}, errors);
    EXPECT_TRUE(waitFor([&] { return httpStatus(port, "/api/auth/ping") != 0; }, std::chrono::seconds(30)))
        << "nothing serves port " << port;

    const std::string line = filled(c.line);
    EXPECT_TRUE(waitFor([&] { return fs::exists(errors) && readFile(errors).find(line) != std::string::npos; }))
        << (fs::exists(errors) ? readFile(errors) : "");
    ASSERT_TRUE(waitFor([&] { return !service.notifies().empty(); })) << "no notice";
    const auto notice = service.notifies().front();
    EXPECT_EQ(notice["title"], filled(c.title));
    EXPECT_EQ(notice["body"], filled(c.body));
    EXPECT_EQ(notice["app"], "New Veltrix [" + profile + "]");

    app.signal(SIGTERM);
    EXPECT_EQ(app.waitForExit(), 0);
    EXPECT_EQ(occurrences(readFile(errors), line), 1u);
    EXPECT_EQ(service.notifies().size(), 1u);
  }
}

}  // namespace
}  // namespace veltrix::test
