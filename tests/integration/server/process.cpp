/*
 * Runs a child process to its end and returns its exit code and output. The child writes to two
 * files, not to pipes, so it cannot block on a full pipe while the parent only polls for its exit.
 * Both files are read after the child has been reaped, so they are complete.
 */
#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "support/test_support.h"

extern char** environ;

namespace veltrix::test {

ProcessResult runProcess(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  ScopedTempDir dir;
  const std::string outPath = (dir.path() / "out").string();
  const std::string errPath = (dir.path() / "err").string();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);

  ProcessResult result;
  int status = 0;
  // WNOHANG makes each poll return at once, so the timeout stays in force.
  if (waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout)) {
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  } else {
    kill(pid, SIGKILL);
    // Reaps the killed child so that no zombie remains; exitCode stays -1.
    waitpid(pid, &status, 0);
  }
  result.out = readFile(outPath);
  result.err = readFile(errPath);
  return result;
}

}  // namespace veltrix::test
