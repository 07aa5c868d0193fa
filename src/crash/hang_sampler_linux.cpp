/*
 * Samples a hung process by trying ever simpler sources until one gives a result: eu-stack, then
 * gdb, then the thread files under /proc. Each tool runs as a child that writes straight into the
 * target file, and both draw on one deadline set at the start. The /proc fallback runs no tool and
 * does not look at the deadline, so it still works when the tools have used up the time.
 */
#include "crash/hang_sampler_linux.h"

#include <sys/wait.h>

#include <string>
#include <vector>

#include "crash/crash_files.h"
#include "crash/process_linux.h"

namespace veltrix {
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Runs one tool with its output into `into`; true when it ended by itself with
// status 0 and wrote something.
bool runTool(const std::string& name, std::vector<std::string> arguments, const fs::path& into,
             Clock::time_point deadline) {
  auto program = process::findProgram(name);
  if (!program) return false;
  // What one tool uses is gone for the next: after 12 s of a 15 s budget, gdb gets 3 s, and with
  // nothing left it is not started.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return false;
  arguments.insert(arguments.begin(), program->string());
  process::SpawnOptions options;
  options.newProcessGroup = true;
  options.standardOutput = into;
  // Without this variable the elfutils client has no servers to ask, so no download of debug
  // information eats into the budget.
  options.removedEnvironment = {"DEBUGINFOD_URLS"};
  auto child = process::spawn(*program, arguments, options);
  if (!child) return false;
  auto status = process::waitChild(child.pid, left, /*group=*/true);
  std::error_code ec;
  // On failure file_size returns the largest possible value, so the size test alone would accept a
  // missing file; ec has to be tested as well.
  const bool wrote = fs::file_size(into, ec) > 0 && !ec;
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0 && wrote;
}

// The last resort: what /proc tells of each thread without attaching to it.
void writeThreadStates(pid_t pid, const fs::path& into) {
  const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
  std::string text = "Threads of process " + std::to_string(pid) + " (no stack sampler could attach):\n";
  std::error_code ec;
  for (fs::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path task = it->path();
    auto trimmed = [](std::optional<std::string> s) {
      std::string v = s.value_or("?");
      while (!v.empty() && (v.back() == '\n' || v.back() == '\0')) v.pop_back();
      return v;
    };
    std::string state = "?";
    if (auto status = crash_files::read(task / "status")) {
      if (auto at = status->find("State:"); at != std::string::npos) {
        auto lineEnd = status->find('\n', at);
        // Skips the 6 characters of "State:"; from "State:\tD (disk sleep)" this leaves the tab
        // and "D (disk sleep)", and the erase below drops the tab.
        state = status->substr(at + 6, lineEnd == std::string::npos ? std::string::npos : lineEnd - at - 6);
        state.erase(0, state.find_first_not_of(" \t"));
      }
    }
    text += "thread " + task.filename().string() + " \"" + trimmed(crash_files::read(task / "comm")) +
            "\" state " + state + " wchan " + trimmed(crash_files::read(task / "wchan")) + "\n";
    // Kernel stacks are readable only with privileges; include them when they are.
    if (auto stack = crash_files::read(task / "stack"); stack && !stack->empty()) text += *stack;
  }
  if (ec) text += "(the process's threads could not be listed)\n";
  crash_files::write(into, text);
}

}  // namespace

bool sampleHungProcess(pid_t pid, const fs::path& into, std::chrono::milliseconds budget) {
  const auto deadline = Clock::now() + budget;
  const std::string id = std::to_string(pid);
  bool sampled = runTool("eu-stack", {"-p", id}, into, deadline);
  if (!sampled) {
    // -nx keeps gdb's init files from running, and -iex turns debuginfod off before gdb attaches
    // and loads symbols; -ex would come too late.
    sampled = runTool("gdb",
                      {"-batch", "-nx", "-iex", "set debuginfod enabled off", "-ex", "thread apply all bt", "-p", id},
                      into, deadline);
  }
  if (!sampled) writeThreadStates(pid, into);
  std::error_code ec;
  return fs::exists(into, ec);
}

}  // namespace veltrix
