// The update helper with the real program: this build, packaged as a
// release is, replaces an older installation in a folder with a space in its
// path, and the program that the helper starts is the new one, under the
// test's display (its log names the build's version). A release that fails
// its check leaves the older installation, starts it again and says why in
// the application's log.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "foundation/globals.h"
#include "gui/shell/app_process.h"
#include "gui/webview/gui_support.h"
#include "support/test_support.h"
#include "release/signature.h"

namespace veltrix::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOldVersion = "0.9.0.0";
constexpr const char* kHelper = "lib/New Veltrix/new-veltrix-update";
const std::string kProfile = "update-" + std::to_string(::getpid());

class InstalledUpdateTest : public testing::Test {
 protected:
  InstalledUpdateTest() : home_(dir_.path() / "home") {
    arch_ = std::string(Globals::feedArchitecture());
    makeOldTree();
    fs::create_directories(downloads());
  }

  ~InstalledUpdateTest() override {
    for (const pid_t pid : started_) endIfRunning(pid, tree() / "bin/new-veltrix");
  }

  fs::path tree() const { return dir_.path() / "inst dir" / "New Veltrix"; }
  fs::path downloads() const { return dir_.path() / "large tmp" / "quorvale-update" / "0123456789abcdef"; }
  fs::path archive() const {
    return downloads() / ("New-quorvale-" VELTRIX_VERSION "-linux-" + arch_ + ".tar.gz");
  }
  fs::path lock() const { return home_.runtimeFolder() / ("com.veltrix.desktop.lock." + kProfile); }
  fs::path oldStarts() const { return dir_.path() / "old-starts.log"; }

  // An installation of an older version whose program records its starts
  // and takes the single-instance lock the way the real one does.
  void makeOldTree() {
    fs::create_directories(tree() / "bin");
    fs::create_directories(tree() / "share/New Veltrix");
    writeFile(tree() / ".new-veltrix-installation", std::string(kOldVersion) + "\n" + arch_ + "\n");
    writeFile(tree() / "bin/new-veltrix", "#!/bin/sh\n"
                                          "echo \"$*\" >>'" + oldStarts().string() + "'\n"
                                          "printf '%s' \"$$\" >'" + lock().string() + "'\n"
                                          "exec sleep 120\n");
    fs::permissions(tree() / "bin/new-veltrix", fs::perms(0755));
    fs::copy_file(VELTRIX_UPDATE_KEYS "/test-release-key.pub.pem", tree() / "share/New Veltrix/update-key.pem");
    fs::create_directories(tree() / "lib/New Veltrix");
    fs::copy_file(VELTRIX_BUILD_TREE_ROOT "/lib/New Veltrix/new-veltrix-update", tree() / kHelper);
  }

  // This build as a release archive, signed with the test release key, made
  // once for the suite; each test gets a copy in its download folder.
  static void SetUpTestSuite() {
    packaged_ = new ScopedTempDir();
    const auto made = run({"bash", VELTRIX_SOURCE_ROOT "/scripts/package.sh", "--build-dir", VELTRIX_BUILD_TREE_ROOT,
                           "--out", packaged_->path().string()});
    ASSERT_EQ(made.status, 0) << made.output;
    const fs::path archive = packaged_->path() /
                             ("new-veltrix-" VELTRIX_VERSION "-linux-" + std::string(Globals::feedArchitecture()) +
                              ".tar.gz");
    const auto signedArchive =
        run({"/usr/bin/openssl", "pkeyutl", "-sign", "-inkey", VELTRIX_UPDATE_KEYS "/test-release-key.pem", "-rawin",
             "-in", archive.string(), "-out", archive.string() + ".sig"});
    ASSERT_EQ(signedArchive.status, 0) << signedArchive.output;
    release_ = new fs::path(archive);
  }
  static void TearDownTestSuite() {
    delete release_;
    release_ = nullptr;
    delete packaged_;
    packaged_ = nullptr;
  }

  void copyRelease() {
    ASSERT_TRUE(release_) << "the release was not packaged";
    fs::copy_file(*release_, archive());
    fs::copy_file(release_->string() + ".sig", archive().string() + ".sig");
  }

  // Runs the installed tree's helper as the application does once it has
  // quit (our PID with another start time stands for that ended
  // application).
  int runInstaller(const std::string& sha256) {
    auto env = home_.environment();
    env["QUORVALE_APP_URL"] = web_.url("/index.html");
    // Run as root, the helper installs the polkit action of the tree it
    // swapped in: here, not into the system's folder.
    env["VELTRIX_UPDATE_TEST_POLKIT_DIR"] = (dir_.path() / "polkit actions").string();
    const auto result = run({(tree() / kHelper).string(), std::to_string(::getpid()), "1",
                             archive().string(), tree().string(), sha256, VELTRIX_VERSION, arch_, lock().string(),
                             home_.logFile(kProfile).string(), "--profile=" + kProfile, "--no-crash-monitor"},
                            &env, {}, /*capture=*/false);
    if (fs::exists(lock())) {
      try {
        started_.push_back(std::stoi(readFile(lock())));
      } catch (const std::exception&) {
      }
    }
    return result.status;
  }

  std::string installedVersion() const {
    const std::string marker = readFile(tree() / ".new-veltrix-installation");
    return marker.substr(0, marker.find('\n'));
  }

  static inline ScopedTempDir* packaged_ = nullptr;
  static inline fs::path* release_ = nullptr;
  ScopedTempDir dir_;
  AppHome home_;
  FixtureServer web_;
  std::string arch_;
  std::vector<pid_t> started_;
};

TEST_F(InstalledUpdateTest, ReleaseReplacesTheOlderTreeAndTheNewProgramStarts) {
  ASSERT_NO_FATAL_FAILURE(copyRelease());
  writeFile(home_.settingsFile(kProfile), R"({"logWebConsole": true})");
  ASSERT_EQ(runInstaller(*release::sha256Hex(archive())), 0);

  EXPECT_EQ(installedVersion(), VELTRIX_VERSION);
  EXPECT_FALSE(fs::exists(tree().string() + ".old"));
  // The release's helper is what pkexec runs by its path.
  const fs::path helper = tree() / kHelper;
  EXPECT_NE(fs::status(helper).permissions() & fs::perms::others_exec, fs::perms::none);
  EXPECT_FALSE(fs::exists(oldStarts()));
  // The helper returned once the new program held its lock.
  ASSERT_EQ(started_.size(), 1u);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(started_[0]) + "/exe"), tree() / "bin/new-veltrix");
  const fs::path log = home_.logFile(kProfile);
  ASSERT_TRUE(waitForLogLine(log, "Application starting, version ")) << readFile(log);
  EXPECT_EQ(logMessages(log).front(), "Application starting, version " VELTRIX_VERSION " (" + arch_ + ")");
  // It runs from the tree it replaced, and its page came up on the display
  // with the tree's page bridge.
  EXPECT_EQ(countLogLines(log, "Resources at " + (tree() / "share/New Veltrix").string()), 1u) << readFile(log);
  EXPECT_TRUE(waitForLogLine(log, "[WebView] fixture globals ", std::chrono::seconds(60))) << readFile(log);
}

TEST_F(InstalledUpdateTest, ReleaseThatFailsItsCheckLeavesTheOlderTreeRunning) {
  ASSERT_NO_FATAL_FAILURE(copyRelease());
  fs::create_directories(home_.logFile(kProfile).parent_path());
  ASSERT_EQ(runInstaller(std::string(64, '0')), 1);

  EXPECT_EQ(installedVersion(), kOldVersion);
  // The stub creates the file before it writes its line.
  EXPECT_TRUE(waitFor([&] { return fs::exists(oldStarts()) && readFile(oldStarts()).ends_with('\n'); }));
  EXPECT_EQ(readFile(oldStarts()), "--profile=" + kProfile + " --no-crash-monitor\n");
  // The refusal is in the application's log, in its own line format; the
  // new program never ran.
  const auto messages = logMessages(home_.logFile(kProfile));
  EXPECT_EQ(messages, std::vector<std::string>{
                          "Update installer: the archive does not match its hash or its signature"});
  EXPECT_EQ(readFile(archive().string() + ".refused"), std::string(64, '0') + "\n");
}

}  // namespace
}  // namespace veltrix::test
