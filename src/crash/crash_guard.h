#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crash/crash_environment.h"

namespace veltrix {

// The application's side of crash handling; process-wide state, static
// operations. Order of use by the application:
//   1. installHandlers() right after the monitor-role test, before any other
//      thread exists;
//   2. startMonitor() on the main thread once the single-instance lock is
//      held, with GLib's default main context about to run (or running);
//   3. restartedAfter(), then runCrashTestIfRequested();
//   4. markExiting() when the application is asked to terminate;
//      requestRestart() from page recovery.
class CrashGuard {
 public:
  struct MonitorOptions {
    CrashEnvironment environment;
    // Starts the application's orderly quit (which calls markExiting()). While
    // a monitor runs, SIGTERM calls it from the main loop; when empty, SIGTERM
    // is left to the caller.
    std::function<void()> requestQuit;
    // The monitor's own program, which links nothing of the toolkit, so that
    // starting it beside the application costs the application's start
    // next to nothing. Empty or missing: this executable in its monitor role.
    std::filesystem::path program;
  };

  // Makes a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGTRAP, SIGFPE, SIGABRT)
  // leave its mark in the state block, and an uncaught C++ exception leave
  // "<type>: <what()>" in the detail file (then abort). Gives the main thread
  // an alternate signal stack. Keeps the command line for argument().
  static void installHandlers(int argc, char** argv);

  // Unless a debugger is attached, "--no-crash-monitor" is given or the
  // managed setting "CrashMonitor" is "0": creates the state block, starts the
  // monitor process (our own executable, detached, no inherited descriptors)
  // and a one-second heartbeat on the main loop, and routes SIGTERM to
  // `requestQuit`. Never fails towards the caller; failures are logged and
  // leave the application running unwatched. Main thread, once.
  static void startMonitor(MonitorOptions options);

  // The report folder of "--after-crash=<folder>" (a launch by the monitor
  // after a failure), computed once, after installHandlers(); none without it.
  static const std::optional<std::string>& restartedAfter();

  // Arms "--crash-test=<kind>" (av, fatal, abort, objc, hang) to go off on the
  // main loop after `delay`, only when QUORVALE_ALLOW_CRASH_TEST is "1".
  static void runCrashTestIfRequested(std::chrono::milliseconds delay = std::chrono::seconds(8));

  // With a running monitor: writes a "restart requested" report, marks the
  // block and answers true; the caller must then quit and the monitor starts
  // the application again. Without one: logs and answers false. Caller's
  // thread (the main thread for page recovery).
  static bool requestRestart(const std::string& reason);

  // The orderly-exit mark: a `running` block becomes `exiting`; any other
  // state stays. Does nothing without a block. Main thread.
  static void markExiting();

  // Whether `pid` is traced by a debugger.
  static bool isBeingDebugged(pid_t pid);

  // The value of the first argument after the executable whose lowercased
  // form begins with `prefix` (lower case), in the command line's letter case;
  // the command line is the one given to installHandlers().
  static std::optional<std::string> argument(std::string_view prefix);

  // The monitor's process id while it runs (it is reaped once it has ended).
  static std::optional<pid_t> monitorProcess();
};

}  // namespace veltrix

// The handler of every fatal signal: marks the block (unless it already says
// crashed), restores the default action and raises the signal again, so the
// process ends by the signal that hit it. Async-signal-safe.
extern "C" void onFatalSignal(int signal);
