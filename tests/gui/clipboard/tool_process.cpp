/*
 * Starts external programs for the tests and waits for them through pumpUntil, so the main loop
 * keeps serving GTK and GIO events meanwhile. For runTool, the communicated callback fills a Run
 * on the caller's stack, and its done flag ends the wait. ScopedProgram holds a child from
 * constructor to destructor, which ends and reaps it.
 */
#include "tool_process.h"

#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "gui/pagecmd/gui_environment.h"

namespace veltrix::test {
namespace {

struct Run {
  bool done = false;
  GBytes* out = nullptr;
};

void communicated(GObject* source, GAsyncResult* result, gpointer data) {
  auto* run = static_cast<Run*>(data);
  g_subprocess_communicate_finish(G_SUBPROCESS(source), result, &run->out, nullptr, nullptr);
  run->done = true;
}

// The pointers borrow from `argv`, whose strings must outlive the result; the closing null marks
// the end of the list.
std::vector<char*> argvOf(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& arg : argv) out.push_back(const_cast<char*>(arg.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

ToolResult runTool(const std::vector<std::string>& argv, const std::optional<std::string>& input, bool captureOutput,
                   std::chrono::milliseconds timeout) {
  ToolResult result;
  auto flags = static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDERR_SILENCE |
                                             (input ? G_SUBPROCESS_FLAGS_STDIN_PIPE : G_SUBPROCESS_FLAGS_NONE) |
                                             (captureOutput ? G_SUBPROCESS_FLAGS_STDOUT_PIPE
                                                            : G_SUBPROCESS_FLAGS_STDOUT_SILENCE));
  auto args = argvOf(argv);
  GSubprocess* process = g_subprocess_newv(args.data(), flags, nullptr);
  if (process == nullptr) return result;
  GBytes* stdinBytes = input ? g_bytes_new(input->data(), input->size()) : nullptr;
  Run run;
  g_subprocess_communicate_async(process, stdinBytes, nullptr, communicated, &run);
  const bool ended = pumpUntil([&] { return run.done; }, timeout);
  if (!ended) {
    // Killing the tool lets the pending communicate call finish and set `done`; exitStatus stays
    // -1.
    g_subprocess_force_exit(process);
    pumpUntil([&] { return run.done; }, std::chrono::seconds(5));
  } else {
    pumpUntil([&] { return g_subprocess_get_if_exited(process) || g_subprocess_get_if_signaled(process); },
              std::chrono::seconds(5));
    // A tool killed by a signal has no exit status, so it also leaves -1.
    if (g_subprocess_get_if_exited(process)) result.exitStatus = g_subprocess_get_exit_status(process);
  }
  if (run.out != nullptr) {
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(run.out, &size));
    // GBytes may give null data when empty; passing the size keeps embedded zero bytes.
    result.out.assign(data != nullptr ? data : "", size);
    g_bytes_unref(run.out);
  }
  if (stdinBytes != nullptr) g_bytes_unref(stdinBytes);
  g_object_unref(process);
  return result;
}

ScopedProgram::ScopedProgram(const std::vector<std::string>& argv) {
  auto args = argvOf(argv);
  GPid pid = 0;
  // DO_NOT_REAP_CHILD leaves the waiting to the destructor, so the pid stays this child's until
  // waitpid collects it.
  if (g_spawn_async(nullptr, args.data(), nullptr,
                    static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                             G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                    nullptr, nullptr, &pid, nullptr)) {
    pid_ = pid;
  }
}

ScopedProgram::~ScopedProgram() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  // WNOHANG gives 0 while the child still runs, so the loop polls for up to three seconds before
  // SIGKILL.
  if (pumpUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(3))) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
}

}  // namespace veltrix::test
