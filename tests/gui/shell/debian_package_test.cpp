// The Debian package must install through apt with what Debian's own tools
// demand of it, run from /usr/bin on the page with its own files, hand the
// add-in's start-server URL to the running program through the desktop, and
// leave nothing of itself behind when it is purged. Installing packages needs
// root: the tests that do so skip otherwise.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "app_process.h"
#include "gui/webview/gui_support.h"
#include "support/test_support.h"

namespace veltrix::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPackage = "new-veltrix";
constexpr const char* kTree = "/usr/lib/new-veltrix";
constexpr const char* kIconCache = "/usr/share/icons/hicolor/icon-theme.cache";

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

std::string debianArchitecture() { return lines(run({"dpkg", "--print-architecture"}).output).at(0); }

bool packageInstalled() {
  const auto status = run({"dpkg-query", "-W", "-f=${Status}", kPackage});
  return status.status == 0 && status.output.find("installed") != std::string::npos &&
         status.output.find("not-installed") == std::string::npos;
}

// apt as the tests call it: no questions, nothing fetched beyond what the
// package needs, waiting for another apt run to end.
CommandResult apt(const std::vector<std::string>& arguments) {
  std::map<std::string, std::string> env{{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
                                         {"DEBIAN_FRONTEND", "noninteractive"}};
  std::vector<std::string> argv{"apt-get", "-y", "-q", "-o", "DPkg::Lock::Timeout=180", "--no-install-recommends"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return run(argv, &env);
}

// Purges the package when the test ends, whatever happened in it.
class ScopedPurge {
 public:
  ScopedPurge() = default;
  ~ScopedPurge() {
    if (packageInstalled()) apt({"purge", kPackage});
  }
  ScopedPurge(const ScopedPurge&) = delete;
  ScopedPurge& operator=(const ScopedPurge&) = delete;
};

class DebianPackageTest : public testing::Test {
 protected:
  // The package of the build the tests run from, made once.
  static void SetUpTestSuite() {
    dist_ = new ScopedTempDir;
    made_ = new CommandResult(run({"bash", VELTRIX_SOURCE_ROOT "/scripts/package.sh", "--build-dir",
                                   VELTRIX_BUILD_TREE_ROOT, "--out", dist_->path().string(), "--deb"}));
  }
  static void TearDownTestSuite() {
    delete made_;
    delete dist_;
  }

  static fs::path package() {
    EXPECT_EQ(made_->status, 0) << made_->output;
    return dist_->path() / (std::string(kPackage) + "_" VELTRIX_VERSION "_" + debianArchitecture() + ".deb");
  }

  static std::string field(const fs::path& deb, const std::string& name) {
    const auto shown = run({"dpkg-deb", "--field", deb.string(), name});
    EXPECT_EQ(shown.status, 0) << shown.output;
    auto value = shown.output;
    while (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
  }

  static inline ScopedTempDir* dist_ = nullptr;
  static inline CommandResult* made_ = nullptr;
};

TEST_F(DebianPackageTest, PackageHoldsTheTreeTheDesktopFilesAndItsLibraries) {
  const fs::path deb = package();
  ASSERT_TRUE(fs::is_regular_file(deb)) << made_->output;
  EXPECT_EQ(field(deb, "Package"), kPackage);
  EXPECT_EQ(field(deb, "Version"), VELTRIX_VERSION);
  EXPECT_EQ(field(deb, "Architecture"), debianArchitecture());
  // From dpkg-shlibdeps: versioned, and naming the toolkit the program links.
  const std::string depends = field(deb, "Depends");
  for (const char* library : {"libc6 (>=", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libssl3", "libcurl4"}) {
    EXPECT_NE(depends.find(library), std::string::npos) << library << " in " << depends;
  }

  const auto listing = run({"dpkg-deb", "--contents", deb.string()});
  ASSERT_EQ(listing.status, 0) << listing.output;
  std::set<std::string> paths;
  for (const auto& line : lines(listing.output)) {
    std::istringstream fields(line);
    std::string mode, owner, size, date, time, path;
    fields >> mode >> owner >> size >> date >> time;
    std::getline(fields >> std::ws, path);
    SCOPED_TRACE(line);
    EXPECT_EQ(owner, "root/root");
    if (!mode.starts_with("l")) {
      EXPECT_EQ(mode.find('w', 4), std::string::npos) << "writable by group or others";
    }
    if (const auto arrow = path.find(" -> "); arrow != std::string::npos) path.resize(arrow);
    paths.insert(path);
  }
  for (const std::string expected :
       {"./usr/bin/new-veltrix", "./usr/lib/new-veltrix/bin/new-veltrix", "./usr/lib/new-veltrix/.new-veltrix-package",
        "./usr/lib/new-veltrix/lib/New Veltrix/webext/libveltrix-webext.so",
        "./usr/lib/new-veltrix/share/New Veltrix/GlobalFunctions.js", "./usr/share/applications/new-veltrix.desktop",
        "./usr/share/icons/hicolor/scalable/apps/new-veltrix.svg",
        "./usr/share/icons/hicolor/48x48/apps/new-veltrix.png",
        "./usr/share/icons/hicolor/256x256/apps/new-veltrix.png",
        "./usr/share/metainfo/com.veltrix.desktop.metainfo.xml", "./usr/share/doc/new-veltrix/copyright"}) {
    EXPECT_TRUE(paths.count(expected)) << expected;
  }
  // No marker that would let the tree take updates of its own.
  EXPECT_FALSE(paths.count("./usr/lib/new-veltrix/.new-veltrix-installation"));
  EXPECT_FALSE(paths.count("./usr/lib/new-veltrix/lib/New Veltrix/new-veltrix-update"));
  for (const auto& path : paths) EXPECT_FALSE(path.starts_with("./opt")) << path;

  // Every file's checksum is listed, and they match.
  ScopedTempDir unpacked;
  ASSERT_EQ(run({"dpkg-deb", "--raw-extract", deb.string(), unpacked.path().string()}).status, 0);
  const auto checked = run({"md5sum", "--check", "--quiet", "DEBIAN/md5sums"}, nullptr, unpacked.path());
  EXPECT_EQ(checked.status, 0) << checked.output;
  const std::string sums = readFile(unpacked.path() / "DEBIAN/md5sums");
  EXPECT_NE(sums.find("  usr/lib/new-veltrix/bin/new-veltrix\n"), std::string::npos) << sums;

  const auto entry =
      run({"desktop-file-validate", (unpacked.path() / "usr/share/applications/new-veltrix.desktop").string()});
  EXPECT_EQ(entry.status, 0) << entry.output;
  const std::string entryText = readFile(unpacked.path() / "usr/share/applications/new-veltrix.desktop");
  EXPECT_NE(entryText.find("\nExec=new-veltrix %u\n"), std::string::npos) << entryText;
  EXPECT_NE(entryText.find("\nIcon=new-veltrix\n"), std::string::npos) << entryText;
  EXPECT_NE(entryText.find("MimeType=x-scheme-handler/quorvaledesktop;"), std::string::npos) << entryText;
  const auto metainfo = run({"appstreamcli", "validate", "--no-net",
                             (unpacked.path() / "usr/share/metainfo/com.veltrix.desktop.metainfo.xml").string()});
  EXPECT_EQ(metainfo.status, 0) << metainfo.output;
}

TEST_F(DebianPackageTest, LintianFindsNoError) {
  const fs::path deb = package();
  const auto checked = run({"lintian", "--tag-display-limit", "0", deb.string()});
  for (const auto& line : lines(checked.output)) EXPECT_FALSE(line.starts_with("E:")) << line;
}

TEST_F(DebianPackageTest, AptInstallsRunsFromUsrBinTakesUrlsAndPurgesClean) {
  if (::geteuid() != 0) GTEST_SKIP() << "installing packages needs root";
  if (packageInstalled()) GTEST_SKIP() << "a " << kPackage << " package is installed already; it is left alone";
  const fs::path deb = package();
  ScopedPurge purge;
  const auto installed = apt({"install", deb.string()});
  ASSERT_EQ(installed.status, 0) << installed.output;
  ASSERT_TRUE(packageInstalled());
  const auto files = lines(run({"dpkg-query", "-L", kPackage}).output);
  ASSERT_FALSE(files.empty());
  EXPECT_EQ(fs::read_symlink("/usr/bin/new-veltrix"), "../lib/new-veltrix/bin/new-veltrix");
  // The desktop database knows the package's handler, the icon cache its
  // icon.
  EXPECT_NE(
      readFile("/usr/share/applications/mimeinfo.cache").find("x-scheme-handler/quorvaledesktop=new-veltrix.desktop"),
      std::string::npos);
  EXPECT_NE(readFile(kIconCache).find("new-veltrix"), std::string::npos);

  ScopedTempDir dir;
  const AppHome home(dir.path() / "home");
  FixtureServer web;
  writeFile(home.settingsFile(std::nullopt), R"({"logWebConsole": true})");
  auto env = home.environment();
  const auto log = home.logFile(std::nullopt);
  // What an unpacked release, deleted since, left behind: it would take the
  // package's URLs to a program that is gone.
  const fs::path userEntry = env.at("XDG_DATA_HOME") + "/applications/new-veltrix.desktop";
  writeFile(userEntry, "[Desktop Entry]\nType=Application\nName=New Veltrix\nExec=\"" + (dir.path() / "gone").string() +
                           "/bin/new-veltrix\" %u\nMimeType=x-scheme-handler/quorvaledesktop;\n");
  {
    AppProcess app("/usr/bin/new-veltrix", home, {"--no-crash-monitor"},
                   {{"QUORVALE_APP_URL", web.url("/index.html")}});
    // The bridge module and GlobalFunctions.js of the package's tree serve the
    // page.
    const std::string prefix = "[WebView] fixture globals ";
    ASSERT_TRUE(waitForLogLine(log, prefix, std::chrono::seconds(60))) << readFile(log);
    nlohmann::json globals;
    for (const auto& message : logMessages(log)) {
      if (message.starts_with(prefix)) globals = nlohmann::json::parse(message.substr(prefix.size()));
    }
    EXPECT_EQ(globals["nativeapp"], true) << globals;
    EXPECT_EQ(globals["globalFunctions"], true) << globals;
    EXPECT_EQ(countLogLines(log, std::string("Resources at ") + kTree + "/share/New Veltrix"), 1u) << readFile(log);
    EXPECT_EQ(countLogLines(log, "Installed by the package manager"), 1u) << readFile(log);
    ASSERT_TRUE(waitForLogLine(log, "Main page: first load ended")) << readFile(log);
    ASSERT_TRUE(waitForLogLine(log, "Desktop entry removed: " + userEntry.string())) << readFile(log);

    // The running program takes the add-in's URL that the desktop hands to
    // the package's entry.
    const int port = freeLoopbackPort();
    const auto opened = run({"gio", "open", "quorvaledesktop://startserver?email=a%40b.c&port=" + std::to_string(port)},
                            &env, {}, false);
    ASSERT_EQ(opened.status, 0) << opened.output;
    long status = 0;
    EXPECT_TRUE(
        waitFor([&] { return (status = httpStatus(port, "/api/auth/health")) == 200; }, std::chrono::seconds(60)))
        << status << "\n"
        << readFile(log);
    // No user entry of the same id shadows the package's.
    EXPECT_FALSE(fs::exists(userEntry));

    app.signal(SIGTERM);
    EXPECT_EQ(app.waitForExit(), 0);
  }

  const auto purged = apt({"purge", kPackage});
  ASSERT_EQ(purged.status, 0) << purged.output;
  EXPECT_FALSE(packageInstalled());
  for (const auto& file : files) {
    // Folders the package shares with others (/usr/share/...) stay.
    if (file.starts_with(kTree) || !fs::is_directory(file)) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << file;
    }
  }
  EXPECT_FALSE(fs::exists(kTree));
  for (const auto& entry : fs::directory_iterator("/var/lib/dpkg/info")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(std::string(kPackage) + ".")) << entry.path();
  }
  EXPECT_EQ(readFile("/usr/share/applications/mimeinfo.cache").find("new-veltrix.desktop"), std::string::npos);
  EXPECT_EQ(readFile(kIconCache).find("new-veltrix"), std::string::npos);
  // The user's data stays.
  EXPECT_TRUE(fs::is_regular_file(log));
}

}  // namespace
}  // namespace veltrix::test
