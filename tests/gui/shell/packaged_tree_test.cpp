// A release archive must unpack into a tree that runs wherever it lands (a
// folder with a space in its path included), loads its own resources and page
// bridge rather than anything of the build, and receives the add-in's
// start-server URL through the desktop.
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "app_process.h"
#include "foundation/globals.h"
#include "foundation/install_tree.h"
#include "gui/webview/gui_support.h"
#include "appcore/desktop_entry.h"
#include "support/test_support.h"

namespace veltrix::test {
namespace {

namespace fs = std::filesystem;

class PackagedTreeTest : public testing::Test {
 protected:
  PackagedTreeTest() : home_(dir_.path() / "home") {
    name_ = "new-veltrix-" VELTRIX_VERSION "-linux-" + std::string(Globals::feedArchitecture());
  }

  // Packages the build the tests run from, as a release does.
  fs::path package() {
    const fs::path dist = dir_.path() / "dist";
    const auto made = run({"bash", VELTRIX_SOURCE_ROOT "/scripts/package.sh", "--build-dir", VELTRIX_BUILD_TREE_ROOT,
                           "--out", dist.string()});
    EXPECT_EQ(made.status, 0) << made.output;
    return dist / (name_ + ".tar.gz");
  }

  // The archive unpacked into a folder with a space in its path; answers the
  // tree's root.
  fs::path unpack(const fs::path& archive) {
    const fs::path target = dir_.path() / "unpacked here";
    fs::create_directories(target);
    const auto unpacked = run({"tar", "-xzf", archive.string(), "-C", target.string()});
    EXPECT_EQ(unpacked.status, 0) << unpacked.output;
    return target / name_;
  }

  ScopedTempDir dir_;
  AppHome home_;
  std::string name_;
};

TEST_F(PackagedTreeTest, ArchiveIsOneTreeOwnedByRootWithItsChecksum) {
  const fs::path archive = package();
  ASSERT_TRUE(fs::is_regular_file(archive));
  const auto checked = run({"sha256sum", "-c", archive.filename().string() + ".sha256"}, nullptr, archive.parent_path());
  EXPECT_EQ(checked.status, 0) << checked.output;

  const auto listing = run({"tar", "--numeric-owner", "-tvzf", archive.string()});
  ASSERT_EQ(listing.status, 0) << listing.output;
  std::istringstream lines(listing.output);
  std::string line;
  std::size_t entries = 0;
  while (std::getline(lines, line)) {
    SCOPED_TRACE(line);
    ++entries;
    std::istringstream fields(line);
    std::string mode, owner, size, date, time, path;
    fields >> mode >> owner >> size >> date >> time;
    std::getline(fields >> std::ws, path);
    EXPECT_EQ(owner, "0/0");
    EXPECT_TRUE(path.starts_with(name_ + "/")) << path;
    for (const auto& part : fs::path(path)) EXPECT_NE(part, "..");
    EXPECT_EQ(mode.find('w', 4), std::string::npos) << "writable by group or others";
  }
  EXPECT_GT(entries, 5u);

  const fs::path root = unpack(archive);
  for (const char* file : {"bin/new-veltrix", "bin/new-veltrix-crash-monitor", "lib/New Veltrix/webext/libveltrix-webext.so",
                           "share/New Veltrix/GlobalFunctions.js", "share/New Veltrix/new-veltrix.desktop"}) {
    EXPECT_TRUE(fs::is_regular_file(root / file)) << file;
  }
  // The update helper, at the fixed place the application and pkexec run
  // it from.
  const fs::path helper = root / "lib/New Veltrix/new-veltrix-update";
  ASSERT_TRUE(fs::is_regular_file(helper));
  EXPECT_EQ(fs::status(helper).permissions() & fs::perms(0777), fs::perms(0755));
  const auto tree = InstallTree::locate(root / "bin/new-veltrix");
  ASSERT_TRUE(tree);
  EXPECT_TRUE(tree->isInstallation());
}

TEST_F(PackagedTreeTest, UnpackedTreeShowsThePageWithItsOwnFiles) {
  const fs::path root = unpack(package());
  FixtureServer web;
  const std::string profile = "packaged-" + std::to_string(getpid());
  writeFile(home_.settingsFile(profile), R"({"logWebConsole": true})");
  AppProcess app(root / "bin/new-veltrix", home_, {"--profile=" + profile, "--no-crash-monitor"},
                 {{"QUORVALE_APP_URL", web.url("/index.html")}});
  const auto log = home_.logFile(profile);

  // The page's console line only arrives through the bridge module of the
  // tree; its globals need the tree's GlobalFunctions.js too.
  const std::string prefix = "[WebView] fixture globals ";
  ASSERT_TRUE(waitForLogLine(log, prefix, std::chrono::seconds(60))) << readFile(log);
  nlohmann::json globals;
  for (const auto& message : logMessages(log)) {
    if (message.starts_with(prefix)) globals = nlohmann::json::parse(message.substr(prefix.size()));
  }
  EXPECT_EQ(globals["desktop"], true) << globals;
  EXPECT_EQ(globals["nativeapp"], true) << globals;
  EXPECT_EQ(globals["globalFunctions"], true) << globals;

  const auto messages = logMessages(log);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages[0], "Application starting, version " VELTRIX_VERSION " (x64)");
  EXPECT_EQ(countLogLines(log, "Resources at " + (root / "share/New Veltrix").string()), 1u) << readFile(log);

  app.signal(SIGTERM);
  EXPECT_EQ(app.waitForExit(), 0);
}

// The desktop starts the tree the user ran for the add-in's start-server URL.
TEST_F(PackagedTreeTest, StartServerUrlOpensTheTreeThatRanBefore) {
  const fs::path root = unpack(package());
  const fs::path executable = root / "bin/new-veltrix";
  // No crash monitor for the copy that the desktop starts.
  const fs::path managed = dir_.path() / "etc";
  writeFile(managed / "veltrix/com.veltrix.NewVeltrix.json", R"({"CrashMonitor": "0"})");
  auto env = home_.environment();
  env["XDG_CONFIG_DIRS"] = managed.string();
  const auto log = home_.logFile(std::nullopt);
  {
    AppProcess first(executable, home_, {}, {{"XDG_CONFIG_DIRS", managed.string()}});
    ASSERT_TRUE(waitForLogLine(log, "Starting local server on port")) << readFile(log);
    // The desktop registration follows the main page's first load, in the
    // same main-loop step as this line; SIGTERM is handled after it.
    ASSERT_TRUE(waitForLogLine(log, "Main page: first load ended")) << readFile(log);
    first.signal(SIGTERM);
    ASSERT_EQ(first.waitForExit(), 0);
  }
  const fs::path entry = home_.environment().at("XDG_DATA_HOME") + "/applications/new-veltrix.desktop";
  EXPECT_EQ(desktopEntryExecutable(entry), executable);
  const auto validated = run({"desktop-file-validate", entry.string()});
  EXPECT_EQ(validated.output.find("error"), std::string::npos) << validated.output;
  EXPECT_NE(readFile(home_.environment().at("XDG_CONFIG_HOME") + "/mimeapps.list")
                .find("x-scheme-handler/quorvaledesktop=new-veltrix.desktop"),
            std::string::npos);

  const int port = freeLoopbackPort();
  const auto opened =
      run({"gio", "open", "quorvaledesktop://startserver?email=a%40b.c&port=" + std::to_string(port)}, &env, {},
          false);
  ASSERT_EQ(opened.status, 0) << opened.output;
  long status = 0;
  EXPECT_TRUE(waitFor([&] { return (status = httpStatus(port, "/api/auth/health")) == 200; },
                      std::chrono::seconds(60)))
      << status << "\n"
      << readFile(log);

  const auto lock = home_.runtimeFolder() / "com.veltrix.desktop.lock";
  ASSERT_TRUE(waitFor([&] { return !readFile(lock).empty(); }));
  const pid_t pid = std::stoi(readFile(lock));
  ::kill(pid, SIGTERM);
  EXPECT_TRUE(waitFor([&] { return processGone(pid); }, std::chrono::seconds(15)));
  EXPECT_EQ(countLogLines(log, "Application exiting"), 2u);
}

}  // namespace
}  // namespace veltrix::test
