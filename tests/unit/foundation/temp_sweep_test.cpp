/*
 * Checks the sweep that removes stale subfolders of a temporary folder by name prefix and age. A
 * request first passes an hourly limit kept per folder and prefix, then hands the work to a
 * runner; the fixture supplies both the clock and a runner that works at once, so results can be
 * checked as soon as the request returns. The last test calls the sweep itself, without the limit,
 * to control which thread it runs on.
 */
#include "foundation/temp_sweep.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "foundation/log.h"
#include "support/log_lines.h"
#include "support/test_support.h"

namespace veltrix {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono;
using SystemTime = system_clock::time_point;

// Sets the time to the nanosecond, split into seconds and remainder. Links are not followed, so a
// link's own time changes and its target keeps the one it was given.
void setModified(const fs::path& path, SystemTime time) {
  const auto ns = duration_cast<nanoseconds>(time.time_since_epoch()).count();
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns % 1'000'000'000);
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class TempSweepTest : public testing::Test {
 protected:
  TempSweepTest()
      : now_(floor<seconds>(system_clock::now()) + nanoseconds(500)),
        sweeper_([this] { return now_; }, [this](std::function<void()> work) {
          ++sweeps_;
          work();
        }) {}

  fs::path folder() const { return dir_.path(); }

  test::ScopedTempDir dir_;
  // Starts at a whole second plus 500 ns, so a time 1 ns before the cut-off still falls within the
  // same second. A comparison in whole seconds would take the two for equal and fail the age test.
  // It must be declared before the sweeper, whose clock reads it.
  SystemTime now_;
  int sweeps_ = 0;
  TempSweep sweeper_;
};

TEST_F(TempSweepTest, AtMostOncePerHourPerFolderAndPrefix) {
  const fs::path other = folder() / "other";
  struct Step {
    seconds after;  // since the first call
    fs::path folder;
    const char* prefix;
    bool starts;
  };
  // The hour runs from the last sweep that started, not from the last request: the refusal at 3599
  // does not delay the start at 3600, and that start opens a new hour, so 3601 is refused. Another
  // prefix or another folder has an hour of its own.
  const Step kSteps[] = {
      {seconds(0), folder(), "clip-", true},
      {seconds(1), folder(), "clip-", false},
      {seconds(1), folder(), "", true},
      {seconds(1), other, "clip-", true},  // a missing folder still counts as swept
      {seconds(3599), folder(), "clip-", false},
      {seconds(3599), other, "clip-", false},
      {seconds(3600), folder(), "clip-", true},
      {seconds(3601), folder(), "clip-", false},
  };
  const SystemTime start = now_;
  for (const auto& step : kSteps) {
    SCOPED_TRACE(testing::Message() << step.folder << " | " << step.prefix << " after " << step.after.count());
    now_ = start + step.after;
    const int before = sweeps_;
    EXPECT_EQ(sweeper_.request(step.folder, step.prefix, 86400), step.starts);
    EXPECT_EQ(sweeps_ - before, step.starts ? 1 : 0);
  }
}

TEST_F(TempSweepTest, AgePrefixAndKindRules) {
  const double maxAge = 86400;
  const SystemTime cutoff = now_ - seconds(86400);
  enum Kind { folderKind, fileKind, linkKind };
  struct Entry {
    const char* name;
    Kind kind;
    nanoseconds age;  // before the cut-off; negative: after it
    bool keptWithPrefix;
    bool keptWithoutPrefix;
  };
  // Only a real folder strictly older than the cut-off goes: one exactly at it stays, and one a
  // nanosecond older is removed. Files and links stay at whatever age. The prefix is
  // case-sensitive, and an empty one matches every name, hidden ones included.
  const Entry kEntries[] = {
      {"clip-old", folderKind, seconds(1), false, false},
      {"clip-at-cutoff", folderKind, nanoseconds(0), true, true},
      {"clip-just-old", folderKind, nanoseconds(1), false, false},
      {"clip-new", folderKind, -seconds(1), true, true},
      {"clip-file", fileKind, seconds(10), true, true},
      {"clip-link", linkKind, seconds(10), true, true},
      {"other-old", folderKind, seconds(10), true, false},
      {"CLIP-old", folderKind, seconds(10), true, false},
      {".hidden-old", folderKind, seconds(10), true, false},
  };

  for (const char* prefix : {"clip-", ""}) {
    SCOPED_TRACE(testing::Message() << "prefix '" << prefix << "'");
    test::ScopedTempDir dir;
    const fs::path target = dir.path() / "link-target";
    fs::create_directory(target);
    test::writeFile(target / "precious", "x");
    // The target is made old too, so a sweep that judged the link by its target would find it
    // stale.
    setModified(target, cutoff - seconds(10));
    const fs::path parent = dir.path() / "tmp";
    fs::create_directory(parent);
    for (const auto& e : kEntries) {
      const fs::path path = parent / e.name;
      switch (e.kind) {
        case folderKind:
          // Contents do not matter, however new they are.
          test::writeFile(path / "sub/file", "x");
          break;
        case fileKind:
          test::writeFile(path, "x");
          break;
        case linkKind:
          fs::create_directory_symlink(target, path);
          break;
      }
      // This has to come after the contents are written, because creating an entry in a folder
      // renews the folder's own modification time.
      setModified(path, cutoff - e.age);
    }

    sweeper_.request(parent, prefix, maxAge);

    for (const auto& e : kEntries) {
      SCOPED_TRACE(e.name);
      const bool kept = *prefix ? e.keptWithPrefix : e.keptWithoutPrefix;
      // The status of the entry itself is read, so a link is not judged by what it points to.
      EXPECT_EQ(fs::exists(fs::symlink_status(parent / e.name)), kept);
    }
    EXPECT_EQ(test::readFile(target / "precious"), "x");
  }
}

TEST_F(TempSweepTest, MissingFolderIsSilent) {
  test::ScopedLogLines log;
  // A missing folder still counts as a sweep started, hence true, but leaves nothing in the log.
  EXPECT_TRUE(sweeper_.request(folder() / "missing", "", 1));
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(TempSweepTest, UnremovableFolderLogsAndStays) {
  // An old folder holding a folder we may not change. Root may change
  // anything, so then the sweep runs on a thread with another user id (the
  // raw system call changes the calling thread's credentials only).
  const fs::path parent = folder() / "tmp";
  const fs::path locked = parent / "clip-locked";
  test::writeFile(locked / "inner/file", "x");
  // Without write permission on this folder, the file inside it cannot be deleted, and so neither
  // can the folders above it.
  fs::permissions(locked / "inner", fs::perms(0555));
  // The outer folders are opened up so that the other user id can reach and change them; the
  // failure then comes from the inner folder alone.
  fs::permissions(folder(), fs::perms(0755));
  fs::permissions(parent, fs::perms(0777));
  fs::permissions(locked, fs::perms(0777));
  setModified(locked, now_ - hours(48));

  test::ScopedLogLines log;
  std::thread([&] {
    // Only the effective id changes, since -1 leaves the real and saved ones as they are. If the
    // change fails, the thread sweeps nothing and the line count below fails the test.
    if (::geteuid() == 0 && syscall(SYS_setresuid, -1, 65534, -1) != 0) return;
    // The folder is 48 hours old against a cut-off of 24, so age alone would have it removed.
    TempSweep::sweep(parent, "clip-", now_ - hours(24));
  }).join();

  EXPECT_TRUE(fs::exists(locked / "inner/file"));
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Stale folder clip-locked not removed: Permission denied");
}

}  // namespace
}  // namespace veltrix
