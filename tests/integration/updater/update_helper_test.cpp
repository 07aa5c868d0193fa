// Guards the update helper, run as the application runs it, against an
// installation whose path holds spaces: a signed, newer archive
// for the installed tree's own architecture replaces the tree and the new
// program starts; any archive that fails a check (hash, signature, broken,
// an entry outside its top folder or a link out of it, a relabelled version
// or architecture) leaves the installed tree as it was, starts it again,
// says why in the application's log and is not offered again. A new program
// that does not keep its lock is swapped back out by the same run; a tree
// that cannot be put back is kept where the log says. Two swaps of one tree
// never interleave, and where the file system cannot exchange two names in
// one step, a folder others can write is refused.
//
// The administrator's road (root only: the helper trusts nothing but
// root-owned places) runs with the application's side as an ordinary user
// and a stand-in for pkexec that, like pkexec with the installed polkit
// action, runs only the installed tree's helper as root. The helper itself
// is tried as a caller would attack it: paths, special files, endless or
// short input, another key, a symbolic link from a user's folder; and, with
// a second user looping rename() of a folder of their own onto the
// installation's name in a sticky, world-writable folder, the swap never
// leaves the name free for them.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

#include "integration/updater/feed_fixture.h"
#include "release/signature.h"
#include "release/version.h"
#include "support/small_file_system.h"
#include "support/test_support.h"

namespace veltrix::updater {
namespace {
namespace fs = std::filesystem;
using release::sha256Hex;

constexpr uid_t kNobody = 65534;

std::string quote(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

int run(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string base64Of(const std::string& bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kDigits[(v >> shift) & 63]);
  }
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += std::string{kDigits[(v >> 18) & 63], kDigits[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += std::string{kDigits[(v >> 18) & 63], kDigits[(v >> 12) & 63], kDigits[(v >> 6) & 63], '='};
  }
  return out;
}

// Ends a program the helper started, found by the PID it noted, while its
// environment still names `pidsFile`, this test's own (endIfStillOurs).
void endStartedProgram(pid_t pid, const fs::path& pidsFile) {
  test::endIfStillOurs(pid, [&pidsFile](int running) {
    std::ifstream in(fs::path("/proc") / std::to_string(running) / "environ", std::ios::binary);
    const std::string environment{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return environment.find("VELTRIX_TEST_PIDS=" + pidsFile.string() + '\0') != std::string::npos;
  });
}

// What the installed program does once the helper starts it.
enum class Program {
  holdsLock,       // takes the single-instance lock and stays up
  neverLocks,      // stays up without the lock
  locksThenQuits,  // takes the lock and ends half a second later
  blocksPutBack,   // makes the folder its predecessor waits in read-only, stays up without the lock
};

constexpr const char* kHelperInTree = "lib/New Veltrix/new-veltrix-update";

// A program tree whose program records the version it was started from.
void makeTree(const fs::path& tree, const std::string& version, const std::string& arch,
              Program program = Program::holdsLock) {
  fs::create_directories(tree / "bin");
  fs::create_directories(tree / "share" / "New Veltrix");
  test::writeFile(tree / ".new-veltrix-installation", version + "\n" + arch + "\n");
  std::string body = "#!/bin/sh\n"
                     "echo $$ >>\"$VELTRIX_TEST_PIDS\"\n"
                     "here=\"$(cd \"$(dirname \"$0\")/..\" && pwd)\"\n"
                     "sed -n 1p \"$here/.new-veltrix-installation\" >>\"$VELTRIX_TEST_APP_LOG\"\n";
  switch (program) {
    case Program::holdsLock:
      body += "printf '%s' \"$$\" >\"$VELTRIX_TEST_LOCK\"\nexec sleep 60\n";
      break;
    case Program::neverLocks:
      body += "exec sleep 60\n";
      break;
    case Program::locksThenQuits:
      body += "printf '%s' \"$$\" >\"$VELTRIX_TEST_LOCK\"\nsleep 0.5\n";
      break;
    case Program::blocksPutBack:
      body += "for d in \"$(dirname \"$here\")\"/.quorvale-update.*/unpacked; do chmod 0500 \"$d\"; done\n"
              "exec sleep 60\n";
      break;
  }
  test::writeFile(tree / "bin" / "new-veltrix", body);
  fs::permissions(tree / "bin" / "new-veltrix", fs::perms(0755));
  test::writeFile(tree / "share" / "New Veltrix" / "update-key.pem", test::testReleaseKey(true));
  fs::create_directories((tree / kHelperInTree).parent_path());
  fs::copy_file(VELTRIX_UPDATE_HELPER, tree / kHelperInTree, fs::copy_options::overwrite_existing);
  fs::permissions(tree / kHelperInTree, fs::perms(0755));
}

// What pkexec does with the polkit action the helper installs: runs as
// root only the program the action names, with --admin-swap, and nothing
// else. The stand-in script, run by the user, hands its request to a thread
// of this (root) test, which runs the helper with the request's standard
// input and output.
class PkexecStandIn {
 public:
  PkexecStandIn(const fs::path& folder, fs::path allowedHelper)
      : folder_(folder), helper_(std::move(allowedHelper)) {
    fs::create_directories(folder_);
    ::mkfifo((folder_ / "in").c_str(), 0666);
    ::mkfifo((folder_ / "out").c_str(), 0666);
    ::chmod((folder_ / "in").c_str(), 0666);
    ::chmod((folder_ / "out").c_str(), 0666);
    test::writeFile(script(), "#!/bin/sh\n"
                              "d=" + quote(folder_.string()) + "\n"
                              "printf '%s\\n' \"$*\" >>\"$d/calls\"\n"
                              "[ -e \"$d/refuse\" ] && exit 126\n"
                              "rm -f \"$d/status\"\n"
                              "printf '%s\\0' \"$@\" >\"$d/request.tmp\" && mv \"$d/request.tmp\" \"$d/request\"\n"
                              // A command in the background reads /dev/null unless told otherwise.
                              "exec 3<&0\n"
                              "cat <&3 >\"$d/in\" &\n"
                              "feeder=$!\n"
                              "cat <\"$d/out\"\n"
                              "while [ ! -f \"$d/status\" ]; do sleep 0.05; done\n"
                              "kill $feeder 2>/dev/null\n"
                              "exit \"$(cat \"$d/status\")\"\n");
    fs::permissions(script(), fs::perms(0755));
    ::chown(folder_.c_str(), kNobody, kNobody);
    ::chown(script().c_str(), kNobody, kNobody);
    broker_ = std::thread([this] { serve(); });
  }
  ~PkexecStandIn() {
    stop_ = true;
    broker_.join();
  }

  fs::path script() const { return folder_ / "pkexec"; }
  std::string calls() const { return fs::exists(folder_ / "calls") ? test::readFile(folder_ / "calls") : ""; }
  void refusePrompt() { test::writeFile(folder_ / "refuse", ""); }

 private:
  void serve() {
    const fs::path request = folder_ / "request";
    while (!stop_) {
      if (!fs::exists(request)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      const std::string text = test::readFile(request);
      fs::remove(request);
      std::vector<std::string> args;
      for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find('\0', start);
        args.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
      }
      int status = 127;
      if (args.size() >= 2 && args[0] == helper_.string() && args[1] == "--admin-swap") status = runHelper(args);
      test::writeFile(folder_ / "status.tmp", std::to_string(status));
      fs::rename(folder_ / "status.tmp", folder_ / "status");
    }
  }

  int runHelper(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::string in = (folder_ / "in").string();
    const std::string out = (folder_ / "out").string();
    char path[] = "PATH=/usr/bin:/bin";
    char* env[] = {path, nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int input = ::open(in.c_str(), O_RDONLY);
      const int output = ::open(out.c_str(), O_WRONLY);
      const int null = ::open("/dev/null", O_WRONLY);
      if (input < 0 || output < 0 || null < 0) ::_exit(127);
      ::dup2(input, 0);
      ::dup2(output, 1);
      ::dup2(null, 2);
      ::execve(argv[0], argv.data(), env);
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  }

  fs::path folder_;
  fs::path helper_;
  std::atomic<bool> stop_{false};
  std::thread broker_;
};

class UpdateHelperTest : public ::testing::Test {
 public:
  UpdateHelperTest() {
    fs::create_directories(root());
    makeTree(tree(), "1.0.0.0", "x64");
    fs::create_directories(downloads());
  }
  ~UpdateHelperTest() override {
    // End every program the helper started (each notes its PID first).
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::istringstream pids(fs::exists(pidsFile()) ? test::readFile(pidsFile()) : "");
    for (int pid = 0; pids >> pid;) started_.push_back(pid);
    for (const auto& pid : started_) endStartedProgram(pid, pidsFile());
    fs::permissions(root(), fs::perms::owner_all, fs::perm_options::add);
  }

  fs::path root() const { return dir_.path() / rootName_; }
  fs::path tree() const { return root() / "New Veltrix"; }
  fs::path helper() const { return tree() / kHelperInTree; }
  fs::path downloads() const { return dir_.path() / "quorvale-update" / "0123456789abcdef"; }
  fs::path archive() const { return downloads() / "New-quorvale-2.0.0.0-linux-x64.tar.gz"; }
  fs::path appLog() const { return dir_.path() / "app.log"; }
  fs::path lock() const { return dir_.path() / "lock"; }
  fs::path logFile() const { return dir_.path() / "New Quorvale.log"; }
  fs::path actions() const { return dir_.path() / "polkit actions"; }
  fs::path pidsFile() const { return dir_.path() / "pids"; }

  // The release archive of a tree made by `makeTree`, one top folder, signed.
  void packRelease(const std::string& version, const std::string& arch, Program program = Program::holdsLock) {
    const fs::path stage = dir_.path() / "stage";
    fs::remove_all(stage);
    fs::remove(archive());
    makeTree(stage / ("new-veltrix-" + version + "-linux-" + arch), version, arch, program);
    // Names as package.sh writes them: no leading "./".
    ASSERT_EQ(run("cd " + quote(stage.string()) + " && /bin/tar --create --gzip --file " + quote(archive().string()) +
                  " --owner=0 --group=0 --numeric-owner " + quote("new-veltrix-" + version + "-linux-" + arch)),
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
                   const std::string& runAs = "", const std::string& arch = "x64") {
    // Our own PID with another start time: a process that has ended and
    // whose number was reused, which the helper must not wait for. The
    // application runs the installed tree's helper in place.
    const std::string command =
        "VELTRIX_TEST_APP_LOG=" + quote(appLog().string()) + " VELTRIX_TEST_LOCK=" + quote(lock().string()) +
        " VELTRIX_TEST_PIDS=" + quote(pidsFile().string()) +
        " VELTRIX_UPDATE_TEST_HOLD_SECONDS=1 VELTRIX_UPDATE_TEST_POLKIT_DIR=" + quote(actions().string()) + " " + env +
        " " + runAs + " " + quote(helper().string()) + " " +
        std::to_string(::getpid()) + " 1 " + quote(archive().string()) + " " + quote(tree().string()) + " " + sha +
        " " + quote(version) + " " + arch + " " + quote(lock().string()) + " " + quote(logFile().string()) +
        " </dev/null >/dev/null 2>&1";
    const int status = run(command);
    if (fs::exists(lock())) {
      try {
        started_.push_back(std::stoi(test::readFile(lock())));
      } catch (...) {
      }
    }
    return status;
  }

  std::string installedVersion() const {
    const std::string marker = test::readFile(tree() / ".new-veltrix-installation");
    return marker.substr(0, marker.find('\n'));
  }
  std::string startedVersions() const { return fs::exists(appLog()) ? test::readFile(appLog()) : ""; }
  std::string logText() const { return fs::exists(logFile()) ? test::readFile(logFile()) : ""; }
  bool leftovers() const {
    for (const auto& e : fs::directory_iterator(root())) {
      const std::string name = e.path().filename().string();
      if (name.rfind(".quorvale-update.", 0) == 0 || name.ends_with(".old")) return true;
    }
    return false;
  }
  bool recordedRefusal() const {
    return fs::exists(archive().string() + ".refused") &&
           test::readFile(archive().string() + ".refused") == *sha256Hex(archive()) + "\n";
  }
  void endStarted() {
    // A program started as the helper ended may not have taken its lock yet.
    if (!startedVersions().empty()) {
      test::waitFor([&] { return fs::exists(lock()) && !test::readFile(lock()).empty(); }, std::chrono::seconds(5));
      try {
        started_.push_back(std::stoi(test::readFile(lock())));
      } catch (...) {
      }
    }
    for (const auto& pid : started_) endStartedProgram(pid, pidsFile());
    started_.clear();
    fs::remove(lock());
    fs::remove(appLog());
  }

  // The administrator's road as it is met: the tree belongs to root and its
  // folder is root's, the application's side runs as an ordinary user who
  // owns the download folder, and the polkit action is installed for the
  // tree's helper.
  void becomeAdministratorsInstallation(bool withAction = true) {
    ASSERT_EQ(::geteuid(), 0u);
    fs::permissions(dir_.path(), fs::perms(0755));
    ASSERT_EQ(run("chown -R 65534:65534 " + quote((dir_.path() / "quorvale-update").string())), 0);
    ASSERT_EQ(run("touch " + quote(logFile().string()) + " && chown 65534:65534 " + quote(logFile().string())), 0);
    if (withAction) {
      ASSERT_EQ(run("VELTRIX_UPDATE_TEST_POLKIT_DIR=" + quote(actions().string()) + " " +
                    quote(helper().string()) + " --install-admin-action"),
                0);
    }
    pkexec_ = std::make_unique<PkexecStandIn>(dir_.path() / "pkexec", helper());
  }
  int runAsUser(const std::string& sha, const std::string& version = "2.0.0.0", const std::string& arch = "x64") {
    // The user can write the files the program writes (an empty lock file
    // is held by no one), not the tree's folder.
    for (const auto& file : {appLog(), lock()}) {
      test::writeFile(file, "");
      ::chown(file.c_str(), kNobody, kNobody);
    }
    if (!fs::exists(pidsFile())) {
      test::writeFile(pidsFile(), "");
      ::chown(pidsFile().c_str(), kNobody, kNobody);
    }
    return runInstaller(sha, version, "VELTRIX_UPDATE_TEST_PKEXEC=" + quote(pkexec_->script().string()),
                        "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups --", arch);
  }

  std::string rootName_ = "inst dir";
  test::ScopedTempDir dir_;
  std::vector<int> started_;
  std::unique_ptr<PkexecStandIn> pkexec_;
};

#define SKIP_UNLESS_ROOT()                                                                                   \
  do {                                                                                                       \
    if (::geteuid() != 0) {                                                                                  \
      GTEST_SKIP() << "the administrator's road needs root: its helper trusts only root-owned installations, " \
                      "and the test must own one and run the application's side as another user";           \
    }                                                                                                        \
  } while (0)

TEST_F(UpdateHelperTest, SwapsTheTreeAndStartsTheNewProgram) {
  packRelease("2.0.0.0", "x64");
  EXPECT_EQ(runInstaller(*sha256Hex(archive())), 0);
  EXPECT_EQ(installedVersion(), "2.0.0.0");
  EXPECT_EQ(startedVersions(), "2.0.0.0\n");  // the helper waited for its lock
  EXPECT_FALSE(leftovers());
  EXPECT_EQ(logText(), "");
  EXPECT_FALSE(fs::exists(archive().string() + ".refused"));
  // Run as root, the swap leaves a root-owned tree, whose helper gets the
  // polkit action that its users' updates need.
  if (::geteuid() == 0) {
    ASSERT_TRUE(fs::is_directory(actions()));
    EXPECT_NE(test::readFile(fs::directory_iterator(actions())->path()).find(helper().string()), std::string::npos);
  }
}

TEST_F(UpdateHelperTest, RefusedArchivesLeaveTheTreeStartItAgainAndSayWhy) {
  const struct {
    const char* name;
    std::function<void(UpdateHelperTest&)> arrange;
    std::string version = "2.0.0.0";
    bool wrongHash = false;
    std::string arch = "x64";  // what the application says it is
    bool recorded = true;      // the archive is recorded as refused
  } kCases[] = {
      {"hash mismatch", [](UpdateHelperTest& t) { t.packRelease("2.0.0.0", "x64"); }, "2.0.0.0", true},
      {"signature of other bytes",
       [](UpdateHelperTest& t) {
         t.packRelease("2.0.0.0", "x64");
         test::signFile(t.archive(), "other bytes");
       }},
      {"no signature",
       [](UpdateHelperTest& t) {
         t.packRelease("2.0.0.0", "x64");
         fs::remove(t.archive().string() + ".sig");
       }},
      {"broken archive",
       [](UpdateHelperTest& t) {
         test::writeFile(t.archive(), std::string("\x1f\x8b not really gzip", 18));
         test::signFile(t.archive());
       }},
      {"entry with ..",
       [](UpdateHelperTest& t) {
         t.packRelease("2.0.0.0", "x64");
         t.addMember("m=tarfile.TarInfo('new-veltrix-2.0.0.0-linux-x64/../evil'); m.size=0\nout.addfile(m, io.BytesIO())");
       }},
      {"second top folder",
       [](UpdateHelperTest& t) {
         t.packRelease("2.0.0.0", "x64");
         t.addMember("m=tarfile.TarInfo('other/file'); m.size=0\nout.addfile(m, io.BytesIO())");
       }},
      {"link out of the tree",
       [](UpdateHelperTest& t) {
         t.packRelease("2.0.0.0", "x64");
         t.addMember("m=tarfile.TarInfo('new-veltrix-2.0.0.0-linux-x64/bin/passwd'); m.type=tarfile.SYMTYPE; "
                     "m.linkname='/etc/passwd'\nout.addfile(m)");
       }},
      {"link whose name holds an arrow",
       [](UpdateHelperTest& t) {
         t.packRelease("2.0.0.0", "x64");
         t.addMember("m=tarfile.TarInfo('new-veltrix-2.0.0.0-linux-x64/bin/a -> b'); m.type=tarfile.SYMTYPE; "
                     "m.linkname='/etc'\nout.addfile(m)");
       }},
      {"device file",
       [](UpdateHelperTest& t) {
         t.packRelease("2.0.0.0", "x64");
         t.addMember("m=tarfile.TarInfo('new-veltrix-2.0.0.0-linux-x64/null'); m.type=tarfile.CHRTYPE; "
                     "m.devmajor=1; m.devminor=3\nout.addfile(m)");
       }},
      {"tree of an older version relabelled", [](UpdateHelperTest& t) { t.packRelease("0.5.0.0", "x64"); }},
      {"same version as installed", [](UpdateHelperTest& t) { t.packRelease("1.0.0.0", "x64"); }, "1.0.0.0"},
      {"other architecture", [](UpdateHelperTest& t) { t.packRelease("2.0.0.0", "arm64"); }},
      // The caller's word is not the installed tree's.
      {"other architecture, named by the caller", [](UpdateHelperTest& t) { t.packRelease("2.0.0.0", "arm64"); },
       "2.0.0.0", false, "arm64"},
      // Written as the checker reads it, under folders it opened without
      // following a link: a file through a link of the archive's own, or a
      // second entry of one name, is refused, not followed or overwritten.
      {"a file under a link of its own",
       [](UpdateHelperTest& t) {
         t.packRelease("2.0.0.0", "x64");
         t.addMember("m=tarfile.TarInfo('new-veltrix-2.0.0.0-linux-x64/lnk'); m.type=tarfile.SYMTYPE; "
                     "m.linkname='share'\nout.addfile(m)\n"
                     "m=tarfile.TarInfo('new-veltrix-2.0.0.0-linux-x64/lnk/evil'); m.size=0\n"
                     "out.addfile(m, io.BytesIO())");
       }},
      {"a second entry of one name",
       [](UpdateHelperTest& t) {
         t.packRelease("2.0.0.0", "x64");
         t.addMember("m=tarfile.TarInfo('new-veltrix-2.0.0.0-linux-x64/bin/new-veltrix'); m.size=3; m.mode=0o755\n"
                     "out.addfile(m, io.BytesIO(b'hi\\n'))");
       }},
      // Nothing that is not a file is read: a FIFO would hang the checks.
      {"a FIFO in place of the archive",
       [](UpdateHelperTest& t) {
         t.packRelease("2.0.0.0", "x64");
         fs::remove(t.archive());
         ASSERT_EQ(::mkfifo(t.archive().c_str(), 0600), 0);
       },
       "2.0.0.0", true, "x64", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    c.arrange(*this);
    const std::string sha = c.wrongHash ? std::string(64, '0') : sha256Hex(archive()).value_or(std::string(64, '0'));
    EXPECT_EQ(runInstaller(sha, c.version, "", "", c.arch), 1);
    EXPECT_EQ(installedVersion(), "1.0.0.0");
    EXPECT_TRUE(test::waitFor([&] { return startedVersions() == "1.0.0.0\n"; })) << startedVersions();
    EXPECT_FALSE(leftovers());
    EXPECT_FALSE(fs::exists(root() / "evil"));
    EXPECT_NE(logText().find("] [Error] Update installer: "), std::string::npos) << logText();
    EXPECT_EQ(fs::exists(archive().string() + ".refused"), c.recorded);
    endStarted();
    fs::remove(logFile());
    fs::remove(archive().string() + ".refused");
  }
}

TEST_F(UpdateHelperTest, NewProgramThatDoesNotKeepItsLockIsSwappedBackOut) {
  for (const Program program : {Program::neverLocks, Program::locksThenQuits}) {
    SCOPED_TRACE(program == Program::neverLocks ? "never locks" : "locks, then quits");
    packRelease("2.0.0.0", "x64", program);
    EXPECT_EQ(runInstaller(*sha256Hex(archive())), 1);
    EXPECT_EQ(installedVersion(), "1.0.0.0");
    EXPECT_TRUE(test::waitFor([&] { return startedVersions() == "2.0.0.0\n1.0.0.0\n"; })) << startedVersions();
    EXPECT_FALSE(leftovers());
    EXPECT_NE(logText().find("Update installer: the new version did not start; the previous version was put back"),
              std::string::npos)
        << logText();
    EXPECT_TRUE(recordedRefusal());
    endStarted();
    fs::remove(logFile());
  }
}

// What is checked is what is unpacked: the archive is read once, so one put
// in its place once it has been read (here as soon as it has been closed)
// is never installed.
TEST_F(UpdateHelperTest, ArchiveReplacedDuringTheChecksIsNotInstalled) {
  packRelease("2.0.0.0", "x64");
  const std::string sha = *sha256Hex(archive());
  // An unchecked tree of the same version, laid out as a release is.
  const fs::path stage = dir_.path() / "unchecked";
  makeTree(stage / "new-veltrix-2.0.0.0-linux-x64", "2.0.0.0", "x64");
  test::writeFile(stage / "new-veltrix-2.0.0.0-linux-x64" / "unchecked", "");
  const fs::path unchecked = dir_.path() / "unchecked.tar.gz";
  ASSERT_EQ(run("/bin/tar --create --gzip --file " + quote(unchecked.string()) + " --directory " +
                quote(stage.string()) + " new-veltrix-2.0.0.0-linux-x64"),
            0);
  const fs::path swapper = dir_.path() / "swap.py";
  const fs::path ready = dir_.path() / "swapper ready";
  test::writeFile(swapper, R"(import ctypes, os, select, struct, sys
folder, name, replacement, ready = sys.argv[1:5]
libc = ctypes.CDLL(None, use_errno=True)
fd = libc.inotify_init()
libc.inotify_add_watch(fd, folder.encode(), 0x10)  # IN_CLOSE_NOWRITE
open(ready, "w").close()
closes = 0
while select.select([fd], [], [], 60)[0]:
    data = os.read(fd, 65536)
    i = 0
    while i < len(data):
        _, _, _, length = struct.unpack_from("iIII", data, i)
        if data[i + 16:i + 16 + length].rstrip(b"\0").decode() == name:
            closes += 1
            if closes == 1:
                os.rename(replacement, os.path.join(folder, name))
                sys.exit(0)
        i += 16 + length
)");
  std::thread watcher([&] {
    run(std::string(VELTRIX_PYTHON3) + " " + quote(swapper.string()) + " " + quote(downloads().string()) + " " +
        quote(archive().filename().string()) + " " + quote(unchecked.string()) + " " + quote(ready.string()));
  });
  ASSERT_TRUE(test::waitFor([&] { return fs::exists(ready); }));
  EXPECT_EQ(runInstaller(sha), 0) << logText();
  watcher.join();
  EXPECT_EQ(installedVersion(), "2.0.0.0");
  EXPECT_FALSE(fs::exists(tree() / "unchecked"));
}

// A tree put aside by an earlier update that cannot be removed must neither
// take the live tree inside it nor come back in its place.
TEST_F(UpdateHelperTest, StaleOldTreeIsNeitherNestedNorRestored) {
  const fs::path stale = tree().string() + ".old";
  makeTree(stale, "0.1.0.0", "x64");
  fs::remove(stale / "bin" / "new-veltrix");
  std::string runAs;
  if (::geteuid() == 0) {
    // Root removes anything: the helper runs as a user, and the stale tree
    // is root's.
    fs::permissions(dir_.path(), fs::perms(0755));
    ASSERT_EQ(run("chown -R 65534:65534 " + quote(dir_.path().string()) + " && chown -R 0:0 " + quote(stale.string())),
              0);
    runAs = "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups --";
  } else {
    fs::permissions(stale / "share", fs::perms(0555));
  }
  packRelease("2.0.0.0", "x64", Program::neverLocks);
  if (::geteuid() == 0) {
    ASSERT_EQ(run("chown -R 65534:65534 " + quote(downloads().string())), 0);
  }

  EXPECT_EQ(runInstaller(*sha256Hex(archive()), "2.0.0.0", "", runAs), 1);
  EXPECT_EQ(installedVersion(), "1.0.0.0");
  EXPECT_TRUE(fs::is_regular_file(tree() / "bin" / "new-veltrix"));
  EXPECT_FALSE(fs::exists(stale / "New Veltrix"));
  EXPECT_TRUE(test::waitFor([&] { return startedVersions() == "2.0.0.0\n1.0.0.0\n"; })) << startedVersions();
}

// A folder name may end in a line break; the work folder still goes beside
// the tree, not into a folder without the break.
TEST_F(UpdateHelperTest, FolderNameEndingInALineBreak) {
  fs::remove_all(root());
  rootName_ = "inst dir\n";
  fs::create_directories(root());
  makeTree(tree(), "1.0.0.0", "x64");
  packRelease("2.0.0.0", "x64");
  EXPECT_EQ(runInstaller(*sha256Hex(archive())), 0) << logText();
  EXPECT_EQ(installedVersion(), "2.0.0.0");
  EXPECT_EQ(startedVersions(), "2.0.0.0\n");
  EXPECT_FALSE(leftovers());
  EXPECT_FALSE(fs::exists(dir_.path() / "inst dir"));
}

// The helper and the application compare versions by one rule.
TEST_F(UpdateHelperTest, VersionRuleIsTheApplications) {
  const struct {
    const char* installed;
    const char* offered;
  } kCases[] = {
      {"1.0.3", "1..3"},                                    // empty pieces are dropped, not zeros
      {"9007199254740992", "9007199254740993"},             // beyond a double's precision
      {"1.0", "2.x"},                                       // a piece that is not a number
      {"1.0", "1.0.0.1"},                                   // a missing piece counts as 0
      {"-1", "+0"},                                         // signs
      {"1.0", "9223372036854775808"},                       // beyond 64 bits
      {"2", "10"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.installed) + " -> " + c.offered);
    fs::remove_all(tree());
    makeTree(tree(), c.installed, "x64");
    packRelease(c.offered, "x64");
    const bool newer = release::isNewer(c.offered, c.installed);
    EXPECT_EQ(runInstaller(*sha256Hex(archive()), c.offered), newer ? 0 : 1) << logText();
    EXPECT_EQ(installedVersion(), newer ? c.offered : c.installed);
    EXPECT_TRUE(test::waitFor([&] { return !startedVersions().empty(); }));
    endStarted();
    fs::remove(logFile());
  }
}

TEST_F(UpdateHelperTest, AdministratorRoadRunsOnlyTheInstalledHelperAndLeavesNothingBehind) {
  SKIP_UNLESS_ROOT();
  packRelease("2.0.0.0", "x64");
  ASSERT_NO_FATAL_FAILURE(becomeAdministratorsInstallation());
  const std::string sha = *sha256Hex(archive());
  EXPECT_EQ(runAsUser(sha), 0) << logText();
  EXPECT_EQ(installedVersion(), "2.0.0.0");
  EXPECT_EQ(startedVersions(), "2.0.0.0\n");
  // One prompt, for the helper itself at its fixed path; the archive came
  // on its input, not as a path.
  const std::string calls = pkexec_->calls();
  EXPECT_EQ(calls.rfind(helper().string() + " --admin-swap " + sha + " 2.0.0.0 " +
                            std::to_string(fs::file_size(archive())) + " " +
                            base64Of(test::readFile(archive().string() + ".sig")) + "\n",
                        0),
            0u)
      << calls;
  EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 1);
  // Nothing is left that a later prompt could put back.
  EXPECT_FALSE(leftovers());
  EXPECT_EQ(run(quote(helper().string()) + " --admin-restore </dev/null >/dev/null 2>&1"), 2);
  EXPECT_EQ(installedVersion(), "2.0.0.0");
  EXPECT_EQ(logText(), "");
}

TEST_F(UpdateHelperTest, AdministratorRoadIsOffWithoutItsPolkitAction) {
  SKIP_UNLESS_ROOT();
  packRelease("2.0.0.0", "x64");
  ASSERT_NO_FATAL_FAILURE(becomeAdministratorsInstallation(/*withAction=*/false));
  EXPECT_EQ(runAsUser(*sha256Hex(archive())), 1);
  EXPECT_EQ(installedVersion(), "1.0.0.0");
  EXPECT_TRUE(test::waitFor([&] { return startedVersions() == "1.0.0.0\n"; })) << startedVersions();
  EXPECT_EQ(pkexec_->calls(), "");
  EXPECT_NE(logText().find("the administrator's update is off: no polkit action names " + helper().string()),
            std::string::npos)
      << logText();
}

TEST_F(UpdateHelperTest, AdministratorRoadPutsTheTreeBackWithinTheSameRun) {
  SKIP_UNLESS_ROOT();
  packRelease("2.0.0.0", "x64", Program::neverLocks);
  ASSERT_NO_FATAL_FAILURE(becomeAdministratorsInstallation());
  // A second prompt would be refused.
  EXPECT_EQ(runAsUser(*sha256Hex(archive())), 1) << logText();
  EXPECT_EQ(installedVersion(), "1.0.0.0");
  EXPECT_TRUE(test::waitFor([&] { return startedVersions() == "2.0.0.0\n1.0.0.0\n"; })) << startedVersions();
  const std::string calls = pkexec_->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 1) << calls;
  EXPECT_FALSE(leftovers());
  EXPECT_NE(logText().find("the previous version was put back"), std::string::npos) << logText();
}

TEST_F(UpdateHelperTest, AdministratorRoadRefusalsReachTheLog) {
  SKIP_UNLESS_ROOT();
  const struct {
    const char* name;
    std::string arch;  // the architecture of the release and the one the application names
    bool refusePrompt = false;
    std::string line;
  } kCases[] = {
      {"another architecture, named by the caller", "arm64", false,
       "the administrator's swap refused the archive: the archive holds version 2.0.0.0 for arm64, not 2.0.0.0 for "
       "x64"},
      {"prompt refused", "x64", true, "the administrator's swap failed (pkexec status 126)"},
  };
  ASSERT_NO_FATAL_FAILURE(becomeAdministratorsInstallation());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    packRelease("2.0.0.0", c.arch);
    ASSERT_EQ(run("chown -R 65534:65534 " + quote(downloads().string())), 0);
    if (c.refusePrompt) pkexec_->refusePrompt();
    EXPECT_EQ(runAsUser(*sha256Hex(archive()), "2.0.0.0", c.arch), 1);
    EXPECT_EQ(installedVersion(), "1.0.0.0");
    EXPECT_TRUE(test::waitFor([&] { return startedVersions() == "1.0.0.0\n"; })) << startedVersions();
    EXPECT_NE(logText().find(c.line), std::string::npos) << logText();
    EXPECT_FALSE(leftovers());
    endStarted();
  }
}

// The helper run as root by whoever gets a prompt approved (or by root
// directly): it takes its tree, key, architecture and installed version
// from root-owned places, and only bytes from its caller.
TEST_F(UpdateHelperTest, RootHelperRefusesWhatItDoesNotTakeFromRootOwnedPlaces) {
  SKIP_UNLESS_ROOT();
  packRelease("2.0.0.0", "x64");
  const std::string sha = *sha256Hex(archive());
  const std::string size = std::to_string(fs::file_size(archive()));
  const std::string signature = base64Of(test::readFile(archive().string() + ".sig"));
  const fs::path fifo = dir_.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  // Someone else's tree, with a key of their own, reaching the helper
  // through a symbolic link.
  const fs::path foreign = dir_.path() / "user" / "New Veltrix";
  makeTree(foreign, "1.0.0.0", "x64");
  fs::remove(foreign / kHelperInTree);
  fs::create_symlink(helper(), foreign / kHelperInTree);
  ASSERT_EQ(run("cd " + quote(dir_.path().string()) +
                " && openssl genpkey -algorithm ed25519 -out other.pem && openssl pkey -in other.pem -pubout -out " +
                quote((foreign / "share" / "New Veltrix" / "update-key.pem").string()) +
                " && openssl pkeyutl -sign -inkey other.pem -rawin -in " + quote(archive().string()) +
                " -out other.sig"),
            0);
  ASSERT_EQ(run("chown -R 65534:65534 " + quote((dir_.path() / "user").string()) + " && chown -h 65534:65534 " +
                quote((foreign / kHelperInTree).string())),
            0);
  const std::string otherSignature = base64Of(test::readFile(dir_.path() / "other.sig"));

  // A copy of the helper in a tree that is not root's.
  const fs::path userTree = dir_.path() / "user copy" / "New Veltrix";
  makeTree(userTree, "1.0.0.0", "x64");
  ASSERT_EQ(run("chown -R 65534:65534 " + quote((dir_.path() / "user copy").string())), 0);

  const std::string helperPath = quote(helper().string());
  const std::string archivePath = quote(archive().string());
  const struct {
    const char* name;
    std::string command;
    int status = 2;  // refused; 1: nothing said about the archive
  } kCases[] = {
      {"a FIFO named as the archive", helperPath + " --admin-swap " + quote(fifo.string()) + " " + sha + " 2.0.0.0 x64"},
      {"an endless device named as the archive", helperPath + " --admin-swap /dev/zero " + sha + " 2.0.0.0 x64"},
      {"endless input beyond the bound",
       helperPath + " --admin-swap " + sha + " 2.0.0.0 4294967297 " + signature + " </dev/zero"},
      {"a size with a sign", helperPath + " --admin-swap " + sha + " 2.0.0.0 -1 " + signature + " <" + archivePath},
      {"input shorter than its size",
       helperPath + " --admin-swap " + sha + " 2.0.0.0 " + std::to_string(std::stoull(size) + 1) + " " + signature +
           " <" + archivePath,
       1},
      {"a signature that is not base64",
       helperPath + " --admin-swap " + sha + " 2.0.0.0 " + size + " '../../etc/passwd' <" + archivePath},
      {"a signature of another key", helperPath + " --admin-swap " + sha + " 2.0.0.0 " + size + " " +
                                         otherSignature + " <" + archivePath},
      {"through a link in another's tree, with that tree's key",
       quote((foreign / kHelperInTree).string()) + " --admin-swap " + sha +
           " 2.0.0.0 " + size + " " + otherSignature + " <" + archivePath},
      {"a helper in a tree that is not root's",
       quote((userTree / kHelperInTree).string()) + " --admin-swap " + sha +
           " 2.0.0.0 " + size + " " + signature + " <" + archivePath},
      {"the restore of another run", helperPath + " --admin-restore </dev/null"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // An answer that never comes would hang the helper: it must not wait.
    EXPECT_EQ(run("/usr/bin/timeout 60 /bin/sh -c " + quote(c.command + " >/dev/null 2>&1")), c.status);
    EXPECT_EQ(installedVersion(), "1.0.0.0");
    EXPECT_EQ(test::readFile(foreign / ".new-veltrix-installation"), "1.0.0.0\nx64\n");
    EXPECT_EQ(test::readFile(userTree / ".new-veltrix-installation"), "1.0.0.0\nx64\n");
    EXPECT_FALSE(leftovers());
    EXPECT_FALSE(fs::exists(foreign.string() + ".old"));
  }

  // The same helper takes the archive whole from its input, and swaps back
  // when told anything but "keep".
  const std::string swapped = helperPath + " --admin-swap " + sha + " 2.0.0.0 " + size + " " + signature;
  EXPECT_EQ(run("{ cat " + archivePath + "; echo restore; } | " + swapped + " >/dev/null"), 3);
  EXPECT_EQ(installedVersion(), "1.0.0.0");
  EXPECT_FALSE(leftovers());
  EXPECT_EQ(run("{ cat " + archivePath + "; echo keep; } | " + swapped + " >/dev/null"), 0);
  EXPECT_EQ(installedVersion(), "2.0.0.0");
  EXPECT_FALSE(leftovers());
}

TEST_F(UpdateHelperTest, PolkitActionIsInstalledOnlyByRootForARootOwnedTree) {
  SKIP_UNLESS_ROOT();
  const std::string env = "VELTRIX_UPDATE_TEST_POLKIT_DIR=" + quote(actions().string()) + " ";
  EXPECT_EQ(run(env + quote(helper().string()) + " --install-admin-action 2>/dev/null"), 0);
  ASSERT_TRUE(fs::is_directory(actions()));
  auto files = fs::directory_iterator(actions());
  ASSERT_NE(files, fs::directory_iterator());
  const std::string policy = test::readFile(files->path());
  EXPECT_NE(policy.find("<annotate key=\"org.freedesktop.policykit.exec.path\">" + helper().string() + "</annotate>"),
            std::string::npos)
      << policy;
  EXPECT_NE(policy.find("<annotate key=\"org.freedesktop.policykit.exec.argv1\">--admin-swap</annotate>"),
            std::string::npos);
  EXPECT_NE(policy.find("<allow_active>auth_admin</allow_active>"), std::string::npos);
  EXPECT_EQ(files->path().extension(), ".policy");
  fs::remove_all(actions());

  fs::permissions(dir_.path(), fs::perms(0755));
  EXPECT_NE(run(env + "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups -- " + quote(helper().string()) +
                " --install-admin-action 2>/dev/null"),
            0);
  const fs::path userTree = dir_.path() / "user copy" / "New Veltrix";
  makeTree(userTree, "1.0.0.0", "x64");
  ASSERT_EQ(run("chown -R 65534:65534 " + quote((dir_.path() / "user copy").string())), 0);
  EXPECT_NE(run(env + quote((userTree / kHelperInTree).string()) +
                " --install-admin-action 2>/dev/null"),
            0);
  EXPECT_FALSE(fs::exists(actions()) && !fs::is_empty(actions()));
}

}  // namespace
}  // namespace veltrix::updater

namespace veltrix::updater {
namespace {

// The program that root runs through pkexec loads no display toolkit, web
// engine or HTTP library: only what its checks need.
TEST(UpdateHelperProgram, LinksNoToolkit) {
  const fs::path listing = fs::temp_directory_path() / ("helper-libraries-" + std::to_string(::getpid()));
  ASSERT_EQ(run("ldd " + quote(VELTRIX_UPDATE_HELPER) + " >" + quote(listing.string())), 0);
  const std::string libraries = test::readFile(listing);
  fs::remove(listing);
  EXPECT_NE(libraries.find("libcrypto"), std::string::npos) << libraries;
  for (const char* toolkit : {"gtk", "gdk", "webkit", "javascriptcore", "soup", "glib", "gio", "X11"}) {
    EXPECT_EQ(libraries.find(toolkit), std::string::npos) << toolkit << " in\n" << libraries;
  }
}

// A new program that does not start, whose predecessor cannot be put back
// (here the new program itself made the folder it waits in read-only): the
// work folder that holds the previous tree is never removed, and the log
// says where it is.
TEST_F(UpdateHelperTest, PreviousTreeThatCannotBePutBackIsKeptWhereTheLogSays) {
  std::string runAs;
  if (::geteuid() == 0) {
    // Root writes into read-only folders: the helper runs as a user.
    fs::permissions(dir_.path(), fs::perms(0755));
    ASSERT_EQ(run("chown -R 65534:65534 " + quote(dir_.path().string())), 0);
    runAs = "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups --";
  }
  packRelease("2.0.0.0", "x64", Program::blocksPutBack);
  if (::geteuid() == 0) {
    ASSERT_EQ(run("chown -R 65534:65534 " + quote(dir_.path().string())), 0);
  }
  EXPECT_EQ(runInstaller(*sha256Hex(archive()), "2.0.0.0", "", runAs), 1);
  const std::string log = logText();
  const std::string said = "the new version did not start, and the previous version could not be put back; "
                           "the previous version is kept in ";
  const auto at = log.find(said);
  ASSERT_NE(at, std::string::npos) << log;
  const fs::path kept = log.substr(at + said.size(), log.find('\n', at) - at - said.size());
  EXPECT_EQ(kept.parent_path(), root());
  const fs::path previous = kept / "unpacked" / "new-veltrix-2.0.0.0-linux-x64";
  EXPECT_EQ(test::readFile(previous / ".new-veltrix-installation"), "1.0.0.0\nx64\n");
  EXPECT_TRUE(fs::is_regular_file(previous / "bin" / "new-veltrix"));
  EXPECT_EQ(installedVersion(), "2.0.0.0");
  EXPECT_FALSE(recordedRefusal());
  fs::permissions(kept / "unpacked", fs::perms::owner_all, fs::perm_options::add);
}

// Everything under `tree`: each entry's relative path with its kind and,
// for a file, its bytes and mode.
std::map<std::string, std::string> contentsOf(const fs::path& tree) {
  std::map<std::string, std::string> contents;
  for (const auto& entry : fs::recursive_directory_iterator(tree)) {
    const std::string name = fs::relative(entry.path(), tree).string();
    if (entry.is_symlink()) {
      contents[name] = "-> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      contents[name] = "/";
    } else {
      contents[name] = std::to_string(static_cast<int>(entry.status().permissions())) + " " +
                       test::readFile(entry.path());
    }
  }
  return contents;
}

// The disk that holds the installation fills up while the update is
// unpacked beside it: the installed tree stays as it was and starts again,
// nothing of the update stays on the disk, the log and the user's notice say
// that space ran out, and the archive, which was not at fault, stays on
// offer. Once there is room, the same archive goes in.
TEST_F(UpdateHelperTest, DiskFullWhileUnpackingKeepsTheInstalledTreeAndSaysSo) {
  if (const auto why = test::SmallFileSystem::unavailable()) GTEST_SKIP() << *why;
  packRelease("2.0.0.0", "x64");
  // Bytes that do not compress: the archive stays small in the download
  // folder, the unpacked tree does not.
  addMember("import os\nb=os.urandom(3*1024*1024)\n"
            "m=tarfile.TarInfo('new-veltrix-2.0.0.0-linux-x64/share/New Veltrix/large'); m.size=len(b)\n"
            "out.addfile(m, io.BytesIO(b))");
  const std::string sha = *sha256Hex(archive());

  // The installation alone on a disk with room for it and 1 MiB more.
  std::uintmax_t installed = 0;
  for (const auto& entry : fs::recursive_directory_iterator(tree())) {
    installed += 4096 + (entry.is_regular_file() ? (entry.file_size() + 4095) / 4096 * 4096 : 0);
  }
  test::SmallFileSystem disk(root(), installed + 1024 * 1024);
  makeTree(tree(), "1.0.0.0", "x64");
  // The application's log on that disk too: the line that says so needs
  // room that the unpacked part held.
  test::writeFile(root() / "New Quorvale.log", "");
  test::writeFile(logFile(), "");
  ASSERT_EQ(::mount((root() / "New Quorvale.log").c_str(), logFile().c_str(), nullptr, MS_BIND, nullptr), 0);
  const struct Unbind {
    fs::path file;
    ~Unbind() { ::umount2(file.c_str(), MNT_DETACH); }
  } unbind{logFile()};
  const auto before = contentsOf(tree());
  const fs::path notice = dir_.path() / "notice";

  EXPECT_EQ(runInstaller(sha, "2.0.0.0", "VELTRIX_UPDATE_TEST_NOTICE=" + quote(notice.string())), 1);
  EXPECT_TRUE(contentsOf(tree()) == before) << "the installed tree changed";
  EXPECT_TRUE(test::waitFor([&] { return startedVersions() == "1.0.0.0\n"; })) << startedVersions();
  EXPECT_FALSE(leftovers());
  EXPECT_NE(logText().find("] [Error] Update installer: there is not enough space beside " + tree().string() +
                           " to unpack the update (No space left on device); the installed version is kept\n"),
            std::string::npos)
      << logText();
  EXPECT_FALSE(fs::exists(archive().string() + ".refused")) << "a full disk is no fault of the archive";
  ASSERT_TRUE(fs::exists(notice));
  EXPECT_EQ(test::readFile(notice),
            "Veltrix could not install the update because there is not enough free space in " + root().string() +
                ", so it kept the current version. Please free some space and try updating again.\n");
  endStarted();

  ASSERT_EQ(::mount(nullptr, root().c_str(), nullptr, MS_REMOUNT | MS_NOSUID | MS_NODEV,
                    ("size=" + std::to_string(installed * 2 + 8 * 1024 * 1024)).c_str()),
            0);
  EXPECT_EQ(runInstaller(sha), 0);
  EXPECT_EQ(installedVersion(), "2.0.0.0");
  EXPECT_FALSE(leftovers());
}

// A swap of the tree that is still running (it holds the tree's lock until
// it has kept or put back) makes a second one give up without a word on
// the archive.
TEST_F(UpdateHelperTest, SecondSwapOfOneTreeGivesUpWhileTheFirstRuns) {
  packRelease("2.0.0.0", "x64");
  const int held = ::open(tree().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  EXPECT_EQ(runInstaller(*sha256Hex(archive())), 1);
  ::close(held);
  EXPECT_EQ(installedVersion(), "1.0.0.0");
  EXPECT_TRUE(test::waitFor([&] { return startedVersions() == "1.0.0.0\n"; })) << startedVersions();
  EXPECT_NE(logText().find("Update installer: another update of " + tree().string() + " is running"),
            std::string::npos)
      << logText();
  EXPECT_FALSE(fs::exists(archive().string() + ".refused"));
  EXPECT_FALSE(leftovers());
}

// Where the file system cannot exchange two names in one step, the tree's
// name is free between two renames: a folder that anyone but its owner can
// write, sticky or not, is refused, and the tree stays.
TEST_F(UpdateHelperTest, WithoutAnExchangeAFolderOthersCanWriteIsRefused) {
  static constexpr struct {
    const char* name;
    fs::perms mode;
    bool swaps;
  } kCases[] = {
      {"written by anyone", fs::perms(0777), false},
      {"sticky and written by anyone", fs::perms(01777), false},
      {"written by its group", fs::perms(0775), false},
      {"written by its owner alone", fs::perms(0755), true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tree());
    makeTree(tree(), "1.0.0.0", "x64");
    fs::permissions(root(), c.mode);
    packRelease("2.0.0.0", "x64");
    EXPECT_EQ(runInstaller(*sha256Hex(archive()), "2.0.0.0", "VELTRIX_UPDATE_TEST_NO_EXCHANGE=1"), c.swaps ? 0 : 1)
        << logText();
    EXPECT_EQ(installedVersion(), c.swaps ? "2.0.0.0" : "1.0.0.0");
    EXPECT_TRUE(test::waitFor([&] { return !startedVersions().empty(); }));
    if (!c.swaps) {
      EXPECT_NE(logText().find("its file system cannot exchange two names, and its folder can be written by others"),
                std::string::npos)
          << logText();
    }
    EXPECT_FALSE(leftovers());
    endStarted();
    fs::remove(logFile());
  }
  fs::permissions(root(), fs::perms(0755));
}

// The race that lost both trees to the shell script: the installation of
// root's in a sticky, world-writable folder, and another user looping
// rename() of a folder of their own onto its name for as long as the swaps
// run. The swap and the put-back each exchange the two names in one step,
// so the name is never free and the installation is root's after every run.
TEST_F(UpdateHelperTest, InstallationSurvivesAnotherUserRenamingOntoItsName) {
  SKIP_UNLESS_ROOT();
  constexpr int kRuns = 40;
  fs::permissions(dir_.path(), fs::perms(0755));
  fs::permissions(root(), fs::perms(01777));
  packRelease("2.0.0.0", "x64");
  const std::string sha = *sha256Hex(archive());
  const std::string swap = quote(helper().string()) + " --admin-swap " + sha + " 2.0.0.0 " +
                           std::to_string(fs::file_size(archive())) + " " +
                           base64Of(test::readFile(archive().string() + ".sig"));

  // The other user's own folder, for their program and what it reports.
  const fs::path theirs = dir_.path() / "racer";
  fs::create_directories(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), kNobody, kNobody), 0);
  const fs::path racer = theirs / "racer.py";
  const fs::path ready = theirs / "ready";
  const fs::path stop = theirs / "stop";
  const fs::path tally = theirs / "tally";
  test::writeFile(racer, R"(import os, sys
folder, name, ready, stop, tally = sys.argv[1:6]
mine = os.path.join(folder, "theirs")
os.mkdir(mine)
open(os.path.join(mine, "program"), "w").close()
attempts = wins = 0
open(ready, "w").close()
while not os.path.exists(stop):
    attempts += 1
    try:
        os.rename(mine, os.path.join(folder, name))
        wins += 1
        break
    except OSError:
        pass
with open(tally, "w") as out:
    out.write("%d %d\n" % (attempts, wins))
)");
  std::thread attacker([&] {
    run("/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups -- " + std::string(VELTRIX_PYTHON3) + " " +
        quote(racer.string()) + " " + quote(root().string()) + " " + quote(tree().filename().string()) + " " +
        quote(ready.string()) + " " + quote(stop.string()) + " " + quote(tally.string()));
  });
  const bool racing = test::waitFor([&] { return fs::exists(ready); });
  for (int i = 0; racing && i < kRuns; ++i) {
    SCOPED_TRACE("run " + std::to_string(i + 1));
    const bool last = i + 1 == kRuns;
    EXPECT_EQ(run("{ cat " + quote(archive().string()) + "; echo " + (last ? "keep" : "restore") + "; } | " + swap +
                  " >/dev/null"),
              last ? 0 : 3);
    struct stat info {};
    ASSERT_EQ(::lstat(tree().c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(installedVersion(), last ? "2.0.0.0" : "1.0.0.0");
    EXPECT_TRUE(fs::is_regular_file(helper()));
    EXPECT_FALSE(leftovers());
  }
  test::writeFile(stop, "");
  attacker.join();
  ASSERT_TRUE(racing) << "the other user's loop did not start";
  const std::string counts = test::readFile(tally);
  EXPECT_TRUE(counts.ends_with(" 0\n")) << counts;
  EXPECT_TRUE(fs::is_directory(root() / "theirs"));
}

}  // namespace
}  // namespace veltrix::updater
