// The programs the crash guard and the monitor start (the monitor itself, a
// restarted application, the stack sampler) must not inherit what the
// application raised or opened for itself: they get the soft open-file limit
// it was started with and no descriptor but the standard three, and a
// program that cannot be started is reported, not taken for a running child.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>

#include "crash/process_linux.h"
#include "support/open_file_limit_support.h"
#include "support/test_support.h"

namespace veltrix {
namespace {

int waitForExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ProcessSpawnTest, ChildGetsTheOriginalLimitAndNoDescriptorOfOurs) {
  const std::string limit = test::startWithLowOpenFileLimit();
  test::ScopedTempDir dir;
  static constexpr struct {
    const char* name;
    bool newSession;
    bool newProcessGroup;
  } kCases[] = {{"plain", false, false}, {"new session", true, false}, {"new process group", false, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    process::SpawnOptions options;
    options.newSession = c.newSession;
    options.newProcessGroup = c.newProcessGroup;
    options.standardOutput = dir.path() / "out.txt";
    // ls lists its own descriptors: the three standard ones and the one it
    // reads the folder through.
    const auto child = process::spawn("/bin/sh", {"sh", "-c", "ulimit -n; ls /proc/self/fd"}, options);
    ASSERT_TRUE(child) << child.message();
    EXPECT_EQ(waitForExit(child.pid), 0);
    EXPECT_EQ(test::readFile(dir.path() / "out.txt"), limit + "0\n1\n2\n3\n");
  }
}

TEST(ProcessSpawnTest, ProgramThatCannotStartIsReported) {
  test::ScopedTempDir dir;
  const auto missing = process::spawn(dir.path() / "no-such-program", {"no-such-program"});
  EXPECT_FALSE(missing);
  EXPECT_EQ(missing.error, ENOENT) << missing.message();

  const auto folder = process::spawn(dir.path(), {"folder"});
  EXPECT_FALSE(folder);
  EXPECT_EQ(folder.error, EACCES) << folder.message();
}

}  // namespace
}  // namespace veltrix
