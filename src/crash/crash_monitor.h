#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "crash/crash_environment.h"
#include "crash/crash_report.h"
#include "crash/crash_state_block.h"
#include "crash/monitor_system.h"

namespace veltrix {

// The monitor role: the monitor's own program (or, where there is none, the
// application's executable) started by the crash guard with
// "--crash-monitor=<pid>:<state path>". It watches that one
// application through the state block and its process, writes a report for
// every crash and hang, and starts the application again after a crash, a
// hang or a requested restart, at most 3 times in 15 minutes. It runs on one
// thread and ends soon after the application.
//
// It does not poll: it sleeps until the application ends (its pidfd), until
// the application signals `exiting` or `restartRequested`, or until the next
// deadline: the moment the last heartbeat seen would be the hang limit old,
// or the end of the 30 s an exiting application is given. So a watched
// application that beats its heartbeat every second wakes the monitor once
// per hang limit, and its end is seen at once.
class CrashMonitor {
 public:
  static constexpr std::uint64_t kLingerSeconds = 30;

  struct Description {
    std::string kind;
    std::string name;
  };

  // The entry point's first call. None when this process is not a monitor
  // (the first argument after the executable does not begin with
  // "--crash-monitor="); else the whole watch runs here and the answer is
  // the process's exit code: 0 after watching, 2 for bad arguments or a state
  // file that cannot be mapped. Opens no display. A restart starts
  // `appExecutable` (asked at that moment; by default this executable: the
  // application in its monitor role).
  static std::optional<int> runIfMonitor(int argc, char** argv, const CrashEnvironment& environment,
                                         std::function<std::filesystem::path()> appExecutable = {});

  // The kind and name of a fatal signal, by its symbolic name.
  static Description describe(std::int32_t signal);

  CrashMonitor(const CrashEnvironment& environment, MonitorSystem& system, CrashReport& reports);

  // The poll loop and everything that follows the application's end.
  void watch(pid_t pid, CrashStateBlock& shared, const std::filesystem::path& statePath, bool restartAllowed,
             const std::vector<std::string>& appArguments);

  // Consults the restart budget in "Crashes/restarts.txt" and, when it
  // allows, spends it.
  bool mayRestart();

  // Starts the application again with "--after-crash=<folder>" (when given)
  // and `arguments`.
  void restart(const std::vector<std::string>& arguments, const std::optional<std::filesystem::path>& after);

 private:
  void handleHang(pid_t pid, std::uint64_t silence, bool restartAllowed, const std::vector<std::string>& appArguments);
  void handleEnd(pid_t pid, CrashState state, CrashStateBlock& shared, const std::filesystem::path& statePath,
                 bool restartAllowed, const std::vector<std::string>& appArguments);

  const CrashEnvironment& environment_;
  MonitorSystem& system_;
  CrashReport& reports_;
  // When the watch must look again without being woken; none: only the
  // application's end or its state signal matter.
  std::optional<std::chrono::milliseconds> next_;
};

}  // namespace veltrix
