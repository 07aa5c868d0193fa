// Guards the installer script, run from a shell as the application runs it,
// against an installation whose path holds spaces: a signed, newer archive
// for this architecture replaces the tree and the new program starts; any
// archive that fails a check (hash, signature, broken, an entry outside its
// top folder or a link out of it, a relabelled version or architecture)
// leaves the installed tree as it was and starts it again. The
// administrator's road runs the helper of the installed tree, never the
// script in the download folder.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "integration/updater/feed_fixture.h"

namespace veltrix::updater {
namespace {
namespace fs = std::filesystem;

std::string quote(const std::string& text) { return "'" + text + "'"; }

int run(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A program tree whose program records the version it was started from and
// takes the single-instance lock, then stays up until the test ends it.
void makeTree(const fs::path& tree, const std::string& version, const std::string& arch, bool takesLock = true) {
  fs::create_directories(tree / "bin");
  fs::create_directories(tree / "share" / "New Veltrix");
  test::writeFile(tree / ".new-veltrix-installation", version + "\n" + arch + "\n");
  test::writeFile(tree / "bin" / "new-veltrix",
                  "#!/bin/sh\n"
                  "here=\"$(cd \"$(dirname \"$0\")/..\" && pwd)\"\n"
                  "sed -n 1p \"$here/.new-veltrix-installation\" >>\"$VELTRIX_TEST_APP_LOG\"\n" +
                      std::string(takesLock ? "printf '%s' \"$$\" >\"$VELTRIX_TEST_LOCK\"\n" : "") +
                      "exec sleep 60\n");
  fs::permissions(tree / "bin" / "new-veltrix", fs::perms(0755));
  test::writeFile(tree / "share" / "New Veltrix" / "update-key.pem", test::testReleaseKey(true));
  fs::copy_file(VELTRIX_INSTALLER_SCRIPT, tree / "share" / "New Veltrix" / "install-update.sh");
}

class InstallerScriptTest : public ::testing::Test {
 public:
  InstallerScriptTest() {
    fs::create_directories(root());
    makeTree(tree(), "1.0.0.0", "x64");
    fs::create_directories(downloads());
    fs::copy_file(VELTRIX_INSTALLER_SCRIPT, downloads() / "install-update.sh");
  }
  ~InstallerScriptTest() override {
    // End every program the script started.
    for (const auto& pid : started_) ::kill(pid, SIGKILL);
    fs::permissions(root(), fs::perms::owner_all, fs::perm_options::add);
  }

  fs::path root() const { return dir_.path() / "inst dir"; }
  fs::path tree() const { return root() / "New Veltrix"; }
  fs::path downloads() const { return dir_.path() / "quorvale-update" / "0123456789abcdef"; }
  fs::path archive() const { return downloads() / "New-quorvale-2.0.0.0-linux-x64.tar.gz"; }
  fs::path appLog() const { return dir_.path() / "app.log"; }
  fs::path lock() const { return dir_.path() / "lock"; }

  // The release archive of a tree made by `makeTree`, one top folder, signed.
  void packRelease(const std::string& version, const std::string& arch, bool takesLock = true) {
    const fs::path stage = dir_.path() / "stage";
    fs::remove_all(stage);
    makeTree(stage / ("new-veltrix-" + version + "-linux-" + arch), version, arch, takesLock);
    ASSERT_EQ(run("/bin/tar --create --gzip --file " + quote(archive().string()) + " --directory " +
                  quote(stage.string()) + " --owner=0 --group=0 --numeric-owner ."),
              0);
    // Names as package.sh writes them: no leading "./".
    ASSERT_EQ(run("cd " + quote(stage.string()) + " && /bin/tar --create --gzip --file " + quote(archive().string()) +
                  " --owner=0 --group=0 --numeric-owner new-veltrix-" + version + "-linux-" + arch),
              0);
    test::signFile(archive());
  }

  // Adds an extra member to the release with Python's tarfile (which writes
  // what it is told), then signs it again.
  void addMember(const std::string& python) {
    const std::string program = "import tarfile,io,gzip,shutil\n"
                                "src='" + archive().string() + "'\n"
                                "data=gzip.open(src).read()\n"
                                "t=tarfile.open(fileobj=io.BytesIO(data))\n"
                                "out=tarfile.open(src,'w:gz')\n"
                                "for m in t.getmembers():\n"
                                "  out.addfile(m, t.extractfile(m) if m.isfile() else None)\n" +
                                python + "\nout.close()\n";
    test::writeFile(dir_.path() / "add.py", program);
    ASSERT_EQ(run(std::string(VELTRIX_PYTHON3) + " " + quote((dir_.path() / "add.py").string())), 0);
    test::signFile(archive());
  }

  int runInstaller(const std::string& sha, const std::string& version = "2.0.0.0", const std::string& env = "",
                   const std::string& runAs = "") {
    // Our own PID with another start time: a process that has ended and
    // whose number was reused, which the script must not wait for.
    const std::string command = "VELTRIX_TEST_APP_LOG=" + quote(appLog().string()) +
                                " VELTRIX_TEST_LOCK=" + quote(lock().string()) + " " + env + " " + runAs + " /bin/sh " +
                                quote((downloads() / "install-update.sh").string()) + " " +
                                std::to_string(::getpid()) + " 1 " + quote(archive().string()) + " " +
                                quote(tree().string()) + " " + sha + " " + version + " x64 " +
                                quote(lock().string()) + " </dev/null >/dev/null 2>&1";
    const int status = run(command);
    if (fs::exists(lock())) {
      try {
        started_.push_back(std::stoi(test::readFile(lock())));
      } catch (...) {
      }
    }
    return status;
  }

  std::string installedVersion() const { return test::readFile(tree() / ".new-veltrix-installation").substr(0, 7); }
  std::string startedVersions() const { return fs::exists(appLog()) ? test::readFile(appLog()) : ""; }
  bool workFoldersLeft() const {
    for (const auto& e : fs::directory_iterator(root())) {
      if (e.path().filename().string().rfind(".quorvale-update.", 0) == 0) return true;
    }
    return false;
  }

  test::ScopedTempDir dir_;
  std::vector<int> started_;
};

TEST_F(InstallerScriptTest, SwapsTheTreeAndStartsTheNewProgram) {
  packRelease("2.0.0.0", "x64");
  EXPECT_EQ(runInstaller(*sha256Hex(archive())), 0);
  EXPECT_EQ(installedVersion(), "2.0.0.0");
  EXPECT_EQ(startedVersions(), "2.0.0.0\n");  // the script waited for its lock
  EXPECT_FALSE(fs::exists(tree().string() + ".old"));
  EXPECT_FALSE(workFoldersLeft());
}

TEST_F(InstallerScriptTest, RefusedArchivesLeaveTheTreeAndStartItAgain) {
  const struct {
    const char* name;
    std::function<void(InstallerScriptTest&)> arrange;
    std::string version = "2.0.0.0";
    bool wrongHash = false;
  } kCases[] = {
      {"hash mismatch", [](InstallerScriptTest& t) { t.packRelease("2.0.0.0", "x64"); }, "2.0.0.0", true},
      {"signature of other bytes",
       [](InstallerScriptTest& t) {
         t.packRelease("2.0.0.0", "x64");
         test::signFile(t.archive(), "other bytes");
       }},
      {"no signature",
       [](InstallerScriptTest& t) {
         t.packRelease("2.0.0.0", "x64");
         fs::remove(t.archive().string() + ".sig");
       }},
      {"broken archive",
       [](InstallerScriptTest& t) {
         test::writeFile(t.archive(), std::string("\x1f\x8b not really gzip", 18));
         test::signFile(t.archive());
       }},
      {"entry with ..",
       [](InstallerScriptTest& t) {
         t.packRelease("2.0.0.0", "x64");
         t.addMember("m=tarfile.TarInfo('new-veltrix-2.0.0.0-linux-x64/../evil'); m.size=0\nout.addfile(m, io.BytesIO())");
       }},
      {"second top folder",
       [](InstallerScriptTest& t) {
         t.packRelease("2.0.0.0", "x64");
         t.addMember("m=tarfile.TarInfo('other/file'); m.size=0\nout.addfile(m, io.BytesIO())");
       }},
      {"link out of the tree",
       [](InstallerScriptTest& t) {
         t.packRelease("2.0.0.0", "x64");
         t.addMember("m=tarfile.TarInfo('new-veltrix-2.0.0.0-linux-x64/bin/passwd'); m.type=tarfile.SYMTYPE; "
                     "m.linkname='/etc/passwd'\nout.addfile(m)");
       }},
      {"link whose name holds an arrow",
       [](InstallerScriptTest& t) {
         t.packRelease("2.0.0.0", "x64");
         t.addMember("m=tarfile.TarInfo('new-veltrix-2.0.0.0-linux-x64/bin/a -> b'); m.type=tarfile.SYMTYPE; "
                     "m.linkname='/etc'\nout.addfile(m)");
       }},
      {"device file",
       [](InstallerScriptTest& t) {
         t.packRelease("2.0.0.0", "x64");
         t.addMember("m=tarfile.TarInfo('new-veltrix-2.0.0.0-linux-x64/null'); m.type=tarfile.CHRTYPE; "
                     "m.devmajor=1; m.devminor=3\nout.addfile(m)");
       }},
      {"tree of an older version relabelled", [](InstallerScriptTest& t) { t.packRelease("0.5.0.0", "x64"); }},
      {"same version as installed", [](InstallerScriptTest& t) { t.packRelease("1.0.0.0", "x64"); }, "1.0.0.0"},
      {"other architecture", [](InstallerScriptTest& t) { t.packRelease("2.0.0.0", "arm64"); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    c.arrange(*this);
    const std::string sha = c.wrongHash ? std::string(64, '0') : *sha256Hex(archive());
    EXPECT_EQ(runInstaller(sha, c.version), 1);
    EXPECT_EQ(installedVersion(), "1.0.0.0");
    EXPECT_TRUE(test::waitFor([&] { return startedVersions() == "1.0.0.0\n"; })) << startedVersions();
    EXPECT_FALSE(fs::exists(tree().string() + ".old"));
    EXPECT_FALSE(workFoldersLeft());
    EXPECT_FALSE(fs::exists(root() / "evil"));
    fs::remove(appLog());
    for (const auto& pid : started_) ::kill(pid, SIGKILL);
    started_.clear();
    fs::remove(lock());
  }
}

TEST_F(InstallerScriptTest, NewProgramThatNeverRunsIsSwappedBackOut) {
  packRelease("2.0.0.0", "x64", /*takesLock=*/false);
  EXPECT_EQ(runInstaller(*sha256Hex(archive())), 1);
  EXPECT_EQ(installedVersion(), "1.0.0.0");
  EXPECT_TRUE(test::waitFor([&] { return startedVersions() == "2.0.0.0\n1.0.0.0\n"; })) << startedVersions();
  EXPECT_FALSE(fs::exists(tree().string() + ".old"));
  EXPECT_FALSE(workFoldersLeft());
}

TEST_F(InstallerScriptTest, AdministratorRoadRunsTheInstalledHelper) {
  packRelease("2.0.0.0", "x64");
  const fs::path stub = dir_.path() / "pkexec stub";
  const fs::path calls = dir_.path() / "pkexec.log";
  fs::create_directories(dir_.path() / "run");
  // What pkexec does for the test: runs the command, with the folder of the
  // tree writable as it is for root.
  test::writeFile(stub, "#!/bin/sh\n"
                        "printf '%s\\n' \"$*\" >>" + quote(calls.string()) + "\n"
                        "chmod u+w " + quote(root().string()) + "\n"
                        "\"$@\"; status=$?\n"
                        "chmod u-w " + quote(root().string()) + "\n"
                        "exit $status\n");
  fs::permissions(stub, fs::perms(0755));
  fs::permissions(root(), fs::perms(0555));
  // Root writes anywhere: the script then runs as an ordinary user who owns
  // everything here but cannot write the tree's folder.
  std::string runAs;
  if (::geteuid() == 0) {
    ASSERT_EQ(run("chown -R 65534:65534 " + quote(dir_.path().string())), 0);
    runAs = "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups --";
  }

  EXPECT_EQ(runInstaller(*sha256Hex(archive()), "2.0.0.0",
                         "VELTRIX_UPDATE_TEST_PKEXEC=" + quote(stub.string()) +
                             " VELTRIX_UPDATE_TEST_RUN_DIR=" + quote((dir_.path() / "run").string()),
                         runAs),
            0);
  fs::permissions(root(), fs::perms::owner_all, fs::perm_options::add);
  EXPECT_EQ(installedVersion(), "2.0.0.0");
  EXPECT_EQ(startedVersions(), "2.0.0.0\n");
  const std::string call = test::readFile(calls);
  EXPECT_EQ(call.rfind("/bin/sh " + (tree() / "share" / "New Veltrix" / "install-update.sh").string() +
                           " --admin-swap " + archive().string() + " ",
                       0),
            0u)
      << call;
  // The checked copy is gone with its private folder.
  EXPECT_TRUE(fs::is_empty(dir_.path() / "run"));
}

}  // namespace
}  // namespace veltrix::updater
