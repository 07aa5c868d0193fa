/*
 * Runs the monitor process, which follows one application through a shared state block and decides
 * what to do when it ends or falls silent. runIfMonitor() reads the command line, maps the block
 * and enters watch(), which alternates between waiting and looking until handleHang() or
 * handleEnd() closes the case. For a hang or a crash, mayRestart() is asked before the report is
 * written, because the report states the decision, and restart() comes last. The member next_
 * carries the length of the coming wait from one round to the next.
 */
#include "crash/crash_monitor.h"

#include <algorithm>
#include <chrono>
#include <csignal>

#include "crash/crash_arguments.h"
#include "crash/crash_files.h"
#include "crash/process_linux.h"
#include "crash/restart_budget.h"
#include "foundation/log.h"
#include "foundation/thread_name.h"

namespace veltrix {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDash = " \u2014 ";

}  // namespace

// None tells the caller to go on as the application. Otherwise the result is an exit code: 2 when
// the command line does not parse or the block cannot be mapped, 0 once the watch is over.
std::optional<int> CrashMonitor::runIfMonitor(int argc, char** argv, const CrashEnvironment& environment,
                                              std::function<fs::path()> appExecutable) {
  std::vector<std::string> arguments(argv, argv + argc);
  const auto role = crash_arguments::parseMonitorRole(arguments);
  if (!role.isMonitor) return std::nullopt;
  if (!role.arguments) return 2;
  const auto& parsed = *role.arguments;

  nameThisThread("crash-monitor");
  Log().setLogPath(environment.dataFolder());
  // The application creates the block before it starts the monitor, so the file must already exist
  // here.
  CrashStateBlock* shared = CrashShared::map(parsed.statePath, /*create=*/false);
  if (!shared) return 2;

  if (!appExecutable) appExecutable = [] { return process::executablePath(); };
  auto system = makeLinuxMonitorSystem(parsed.pid, std::move(appExecutable));
  CrashReport reports(environment);
  CrashMonitor monitor(environment, *system, reports);
  monitor.watch(parsed.pid, *shared, parsed.statePath, parsed.restartAllowed, parsed.appArguments);

  std::error_code ec;
  // Removed only after watch() has returned, since handleEnd() still reads the detail file. The
  // error code overload keeps a detail file that was never written from raising an exception.
  fs::remove(parsed.statePath, ec);
  fs::remove(parsed.statePath.string() + ".detail", ec);
  Log().flush();
  return 0;
}

CrashMonitor::Description CrashMonitor::describe(std::int32_t signal) {
  static constexpr std::string_view kTrap = "runtime trap";
  switch (signal) {
    case SIGSEGV: return {"access violation", "SIGSEGV"};
    case SIGBUS: return {"access violation", "SIGBUS"};
    // A compiler trap arrives as SIGILL on some processors and as SIGTRAP on others, hence one
    // kind for both.
    case SIGILL: return {std::string(kTrap), "SIGILL"};
    case SIGTRAP: return {std::string(kTrap), "SIGTRAP"};
    case SIGFPE: return {"arithmetic fault", "SIGFPE"};
    case SIGABRT: return {"abort()", "SIGABRT"};
    default: return {"unhandled exception", "signal " + std::to_string(signal)};
  }
}

CrashMonitor::CrashMonitor(const CrashEnvironment& environment, MonitorSystem& system, CrashReport& reports)
    : environment_(environment), system_(system), reports_(reports) {}

void CrashMonitor::watch(pid_t pid, CrashStateBlock& shared, const fs::path& statePath, bool restartAllowed,
                         const std::vector<std::string>& appArguments) {
  const std::uint64_t limit =
      crash_arguments::hangLimitSeconds(environment_.setting ? environment_.setting("HangTimeout") : std::nullopt);
  std::optional<double> lingerStart;
  // The first round looks without waiting, so an application that failed while the monitor was
  // starting is noticed at once.
  for (bool first = true;; first = false) {
    if (!first) system_.waitForApp(next_);
    // A wait length holds for one round only; a state that sets none leaves the next wait without
    // a time limit of its own.
    next_.reset();
    const CrashState state = loadState(shared);
    if (!system_.appAlive()) {
      handleEnd(pid, state, shared, statePath, restartAllowed, appArguments);
      return;
    }
    switch (state) {
      case CrashState::running: {
        if (limit == 0) break;  // nothing to look at until the app ends or exits
        const std::uint64_t heartbeat = loadHeartbeat(shared);
        const std::uint64_t now = system_.uptimeNanos();
        if (heartbeat == 0) {
          next_ = std::chrono::seconds(1);  // the first heartbeat is due
          break;
        }
        // The earliest moment the silence can reach the limit, counted from
        // the last heartbeat seen: a later heartbeat only moves it on.
        const std::uint64_t due = heartbeat + limit * 1'000'000'000ULL;
        // The first test also protects the unsigned subtraction below, which would wrap to a huge
        // silence if the heartbeat were later than `now`.
        if (heartbeat >= now || now < due) {
          const std::uint64_t left = due > now ? due - now : 0;
          // Rounded up to whole milliseconds, so that a remainder under 1 ms does not become a
          // zero wait and a busy loop. With a limit of 60 s, a heartbeat at 100 s and now at 130
          // s, `due` is 160 s and the wait 30000 ms.
          next_ = std::chrono::milliseconds((left + 999'999) / 1'000'000);
          break;
        }
        const std::uint64_t silence = (now - heartbeat) / 1'000'000'000ULL;
        // A debugger's pauses stop the heartbeat too.
        if (system_.appTraced()) {
          // The silence has already reached the limit, so there is no due time to wait for; look
          // again each second until the tracing ends or a heartbeat arrives.
          next_ = std::chrono::seconds(1);
          break;
        }
        handleHang(pid, silence, restartAllowed, appArguments);
        return;
      }
      case CrashState::crashed:
        break;  // on its way out: its end wakes the wait
      case CrashState::exiting:
      case CrashState::restartRequested: {
        const double now = system_.wallSeconds();
        // Set once and shared by both states, so a change from one to the other does not start the
        // count anew.
        if (!lingerStart) lingerStart = now;
        if (now - *lingerStart > kLingerSeconds) {
          Log().warning("Crash monitor: the app did not finish exiting in 30 s; ending it");
          system_.killApp();
          // Counting starts over, so a process that survives the kill gets another one after a
          // further full linger, not in every round. The loop goes on because the end itself is
          // handled by handleEnd().
          lingerStart = now;
        }
        // Just past the moment the linger runs out.
        const double left = *lingerStart + static_cast<double>(kLingerSeconds) - now;
        // After 12 s of a 30 s linger, 18 s are left and the wait is 18001 ms; the extra
        // millisecond carries it past the strict comparison above.
        next_ = std::chrono::milliseconds(static_cast<std::int64_t>(std::max(left, 0.0) * 1000) + 1);
        break;
      }
    }
  }
}

void CrashMonitor::handleHang(pid_t pid, std::uint64_t silence, bool restartAllowed,
                              const std::vector<std::string>& appArguments) {
  // The folder is made ahead of the report because the stack sample is written into it first.
  const fs::path folder = reports_.newFolder(pid);
  std::error_code ec;
  fs::create_directories(folder, ec);
  // Must come before killApp(): only the living process can show where its main thread is stuck.
  const bool sampled = system_.sampleApp(folder / "hang.txt");
  system_.killApp();
  // The order matters: mayRestart() updates the restart record, so it is not asked when restarting
  // is ruled out anyway.
  const bool restarting = restartAllowed && mayRestart();

  CrashReport::Event event;
  event.kind = "hang";
  event.detail = "The main thread did not respond for " + std::to_string(silence) + " s";
  event.pid = pid;
  event.extra = sampled;
  event.restarted = restarting;
  reports_.write(event, folder);

  std::string line = "Crash monitor: hang: " + event.detail + std::string(kDash) + "report: " + folder.string();
  if (restarting) line += "; restarting the app";
  Log().error(line);
  if (!restarting) return;

  // Give the killed process up to 5 s to be gone, then start anew either way.
  for (int probe = 0; probe < 50 && system_.appAlive(); ++probe) system_.sleep(std::chrono::milliseconds(100));
  restart(appArguments, folder);
}

void CrashMonitor::handleEnd(pid_t pid, CrashState state, CrashStateBlock& shared, const fs::path& statePath,
                             bool restartAllowed, const std::vector<std::string>& appArguments) {
  switch (state) {
    case CrashState::crashed: {
      const std::int32_t signal = loadSignal(shared);
      const Description description = describe(signal);
      // The application's terminate handler writes this file for an uncaught exception; after a
      // plain signal there is none, and the report gets a hint at the system's crash record
      // instead.
      const std::string detail = crash_files::read(statePath.string() + ".detail").value_or("");
      // A crash during an orderly quit is reported but not followed by a restart, since the
      // application was meant to end. mayRestart() stands last so that such a crash leaves the
      // restart record alone.
      const bool restarting =
          restartAllowed && loadPreviousState(shared) != CrashState::exiting && mayRestart();

      CrashReport::Event event;
      event.kind = description.kind;
      event.code = std::to_string(signal);
      event.codeName = description.name;
      event.detail = detail.empty() ? process::systemCrashRecordHint() : detail;
      event.pid = pid;
      event.restarted = restarting;
      const fs::path folder = reports_.write(event);

      std::string line = "Crash monitor: " + description.kind + " (" + description.name + ")";
      if (!detail.empty()) line += ": " + detail;
      line += std::string(kDash) + "report: " + folder.string();
      if (restarting) line += "; restarting the app";
      Log().error(line);
      if (restarting) restart(appArguments, folder);
      return;
    }
    case CrashState::restartRequested:
      // The application wrote its own report when it asked.
      if (restartAllowed && mayRestart()) {
        Log().info("Crash monitor: restarting the app at its request");
        // Without a folder the new process gets no "--after-crash=" argument.
        restart(appArguments, std::nullopt);
      }
      return;
    case CrashState::exiting:
      return;  // an orderly quit
    // An end that no handler could mark, such as SIGKILL, leaves the block in this state.
    case CrashState::running:
      Log().warning("Crash monitor: the app ended without exiting (ended from outside?); not restarting");
      return;
  }
}

// Asks the budget and, when it agrees, saves the updated record at once, so call it only when a
// restart will follow.
bool CrashMonitor::mayRestart() {
  const fs::path file = reports_.crashesFolder() / "restarts.txt";
  const double now = system_.wallSeconds();
  // A missing or unreadable record counts as an empty one.
  const auto decision = RestartBudget::consult(crash_files::read(file).value_or(""), now);
  if (!decision.allowed) {
    Log().error("Crash monitor: " + std::to_string(decision.recent) +
                " automatic restarts in the last 15 minutes; not restarting again");
    return false;
  }
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  crash_files::writeAtomically(file, decision.fileText);  // a failure does not stop the restart
  return true;
}

void CrashMonitor::restart(const std::vector<std::string>& arguments, const std::optional<fs::path>& after) {
  std::vector<std::string> appArguments;
  // Placed ahead of the application's own arguments because optionValue() takes the first match.
  // monitorCommandLine() has already removed an older one, so they do not pile up over several
  // restarts.
  if (after) appArguments.push_back(std::string(crash_arguments::kAfterCrashPrefix) + after->string());
  appArguments.insert(appArguments.end(), arguments.begin(), arguments.end());
  // A failed launch is only logged; it is not tried again.
  if (auto error = system_.launchApp(appArguments)) Log().error("Crash monitor: restart failed: " + *error);
}

}  // namespace veltrix
