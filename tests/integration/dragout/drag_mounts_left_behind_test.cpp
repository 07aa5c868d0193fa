// Guards against drag mounts that outlive their process. A normal user's
// application killed during a drag leaves its mount behind (fusermount3's
// auto_unmount cannot take a normal user's mount away here), and the next
// start takes it away without waiting for a drag, while the mount of an
// instance that still runs (another profile's) stays. A program started
// from the application inherits none of the mount's descriptors, which
// would hold the mount up after the application is gone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dragout/drag_file_system.h"
#include "support/test_support.h"

namespace veltrix::dragout {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The mount point a process of id `pid` made in `folder`, by its name.
std::optional<fs::path> mountOf(const fs::path& folder, pid_t pid) {
  const std::string prefix = "quorvale-dropfs-" + std::to_string(pid) + "-";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.path().filename().string().rfind(prefix, 0) == 0) return entry.path();
  }
  return std::nullopt;
}

// What the descriptors of process `pid` lead to.
std::vector<std::string> descriptorTargets(pid_t pid) {
  std::vector<std::string> targets;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    targets.push_back(fs::read_symlink(entry.path(), ec).string());
  }
  return targets;
}

// drag_mount_holder run as another user through setpriv, its output read
// through a pipe; killed and reaped when it goes.
class Holder {
 public:
  Holder(const passwd& user, const std::string& mode, const fs::path& folder) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      const std::string uid = "--reuid=" + std::to_string(user.pw_uid);
      const std::string gid = "--regid=" + std::to_string(user.pw_gid);
      execl("/usr/bin/setpriv", "setpriv", uid.c_str(), gid.c_str(), "--clear-groups", "--", DRAG_MOUNT_HOLDER,
            mode.c_str(), folder.c_str(), nullptr);
      _exit(127);
    }
    close(out[1]);
    out_ = out[0];
  }
  ~Holder() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  pid_t pid() const { return pid_; }
  // The sleeper's id once the holder has mounted; none when it failed.
  std::optional<pid_t> ready() {
    std::string line;
    char c = 0;
    while (read(out_, &c, 1) == 1 && c != '\n') line += c;
    if (line.rfind("ready ", 0) != 0) return std::nullopt;
    return static_cast<pid_t>(std::stoi(line.substr(6)));
  }
  void killHard() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  int wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

class DragMountsLeftBehindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the application's part as another user";
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) is missing";
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
    const passwd* found = getpwnam("nobody");
    if (found == nullptr) GTEST_SKIP() << "no user \"nobody\" to act as a normal user";
    user_ = *found;
    // The user's temporary folder, 0700 and the user's own, as the
    // application's is.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    folder_ = dir_.path() / "run";
    fs::create_directory(folder_);
    ASSERT_EQ(chown(folder_.c_str(), user_.pw_uid, user_.pw_gid), 0);
    fs::permissions(folder_, fs::perms::owner_all);
  }
  void TearDown() override {
    // Nothing may stay mounted under the folder that is about to be
    // removed: a mount nobody answers would hang its removal.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder_, ec)) {
      if (test::isMountPoint(entry.path())) umount2(entry.path().c_str(), MNT_DETACH);
    }
    for (const pid_t sleeper : sleepers_) kill(sleeper, SIGKILL);
  }

  // A holder that mounted; its sleeper is killed at the end.
  std::unique_ptr<Holder> mountingHolder(pid_t* sleeper) {
    auto holder = std::make_unique<Holder>(user_, "mount", folder_);
    const auto ready = holder->ready();
    if (!ready) return nullptr;
    sleepers_.push_back(*ready);
    *sleeper = *ready;
    return holder;
  }

  test::ScopedTempDir dir_;
  fs::path folder_;
  passwd user_{};
  std::vector<pid_t> sleepers_;
};

TEST_F(DragMountsLeftBehindTest, TheNextStartTakesAKilledInstancesMountAwayAndLeavesARunningOnesAlone) {
  pid_t otherSleeper = 0;
  auto other = mountingHolder(&otherSleeper);  // another profile's instance, still running
  ASSERT_NE(other, nullptr) << "the holder could not mount as a normal user";
  pid_t sleeper = 0;
  auto killed = mountingHolder(&sleeper);
  ASSERT_NE(killed, nullptr);
  const auto theirs = mountOf(folder_, other->pid());
  const auto left = mountOf(folder_, killed->pid());
  ASSERT_TRUE(theirs && left);
  ASSERT_TRUE(test::isMountPoint(*theirs));
  ASSERT_TRUE(test::isMountPoint(*left));

  // A program it started inherited nothing of the mount: neither the
  // mount's descriptor nor the socket to fusermount3.
  for (const auto& target : descriptorTargets(sleeper)) {
    EXPECT_NE(target, "/dev/fuse");
    EXPECT_EQ(target.rfind("socket:", 0), std::string::npos) << target;
  }

  // Killed during its drag, with the program it started still running.
  killed->killHard();
  ASSERT_EQ(kill(sleeper, 0), 0);

  // The next start, which makes no drag.
  Holder start(user_, "start", folder_);
  ASSERT_EQ(start.wait(), 0);
  EXPECT_TRUE(test::waitFor([&] { return !test::isMountPoint(*left) && !fs::exists(*left); }, 10s));
  EXPECT_TRUE(test::isMountPoint(*theirs));
  ASSERT_EQ(kill(other->pid(), 0), 0);
}

// Names of folders that are no mounts: a process gone, an id now used by
// another process (another start time), a running process, a name of an
// earlier version, strangers' names. Only those of processes gone go.
TEST(DragMountNames, OnlyThoseOfProcessesGoneAreSwept) {
  test::ScopedTempDir dir;
  const pid_t gone = [] {
    const pid_t child = fork();
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
    return child;
  }();
  std::string stat = test::readFile("/proc/self/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string field;
  for (int i = 3; i <= 22; ++i) fields >> field;
  const std::string self = std::to_string(getpid());
  const struct {
    std::string name;
    bool stays;
  } kCases[] = {
      {"quorvale-dropfs-" + std::to_string(gone) + "-12345", false},
      {"quorvale-dropfs-" + std::to_string(gone), false},
      {"quorvale-dropfs-" + self + "-" + field, true},
      {"quorvale-dropfs-" + self + "-1", false},
      {"quorvale-dropfs-1-99999999999999", false},
      {"quorvale-dropfs-" + self + "-x", true},
      {"quorvale-dropfs--5", true},
      {"quorvale-dropfs-0", true},
      {"something-else-" + std::to_string(gone), true},
  };
  for (const auto& c : kCases) fs::create_directory(dir.path() / c.name);
  std::thread sweep;
  {
    auto fileSystem =
        makeFuseDragFileSystem([&] { return std::optional<fs::path>(dir.path()); },
                               [&sweep](std::function<void()> work) { sweep = std::thread(std::move(work)); });
    ASSERT_TRUE(sweep.joinable());
    sweep.join();
  }
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fs::exists(dir.path() / c.name), c.stays);
  }
}

}  // namespace
}  // namespace veltrix::dragout
