#include "crash/crash_guard.h"

#include <cxxabi.h>
#include <glib-unix.h>
#include <glib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <thread>
#include <typeinfo>

#include "crash/crash_arguments.h"
#include "crash/crash_files.h"
#include "crash/crash_report.h"
#include "crash/crash_state_block.h"
#include "crash/process_linux.h"
#include "foundation/log.h"
#include "foundation/signal_stack.h"

namespace veltrix {
namespace fs = std::filesystem;

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGTRAP, SIGFPE, SIGABRT};

// Process-wide state. Everything but the two atomics is touched on the main
// thread only.
struct GuardState {
  std::vector<std::string> arguments;
  std::optional<CrashEnvironment> environment;
  std::function<void()> requestQuit;
  pid_t monitor = 0;
  fs::path statePath;
  guint heartbeat = 0;
  guint terminationSource = 0;
};

// Process-wide: the crash guard's signal handlers and exit paths reach it,
// and they take no arguments.
GuardState& guard() {
  static GuardState* state = new GuardState();  // outlives static destruction
  return *state;
}

// Read by the terminate handler on whichever thread the exception escaped.
std::atomic<const std::string*> detailPathForHandlers{nullptr};
std::terminate_handler previousTerminate = nullptr;

std::string currentExceptionTypeName() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (!type) return "unknown exception";
  int status = 0;
  char* demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : type->name();
  std::free(demangled);
  return name;
}

void writeExceptionDetail() {
  const std::string* path = detailPathForHandlers.load();
  if (!path) return;
  std::exception_ptr exception = std::current_exception();
  if (!exception) return;  // std::terminate() without an exception
  std::string text;
  try {
    std::rethrow_exception(exception);
  } catch (const std::exception& e) {
    text = currentExceptionTypeName() + ": " + e.what();
  } catch (...) {
    text = currentExceptionTypeName() + ": ";
  }
  crash_files::writeAtomically(*path, text);
}

[[noreturn]] void onTerminate() {
  try {
    writeExceptionDetail();
  } catch (...) {
    // The crash is still recorded through SIGABRT.
  }
  // The runtime's own handler prints the exception to standard error, then
  // aborts; SIGABRT marks the block.
  if (previousTerminate) previousTerminate();
  std::abort();
}

// Whether the monitor still runs; reaps it once it has ended, so that a monitor
// that ended early neither looks alive nor stays a zombie.
bool monitorRunning() {
  auto& state = guard();
  if (state.monitor <= 0) return false;
  int status = 0;
  pid_t result;
  do {
    result = ::waitpid(state.monitor, &status, WNOHANG);
  } while (result < 0 && errno == EINTR);
  if (result == 0) return true;
  state.monitor = 0;
  return false;
}

// Tells the monitor to look at the block now. The monitor is our child and
// only monitorRunning() reaps it, so its process id cannot have been reused.
void notifyMonitor() {
  if (monitorRunning()) ::kill(guard().monitor, kStateChangedSignal);
}

gboolean onHeartbeat(gpointer) {
  if (CrashStateBlock* block = crashShared.load()) storeHeartbeat(*block, process::monotonicNanos());
  monitorRunning();
  return G_SOURCE_CONTINUE;
}

gboolean onTerminationSignal(gpointer) {
  try {
    if (guard().requestQuit) guard().requestQuit();
  } catch (const std::exception& e) {
    Log().error(std::string("Crash guard: quitting on SIGTERM failed: ") + e.what());
  } catch (...) {
    Log().error("Crash guard: quitting on SIGTERM failed");
  }
  return G_SOURCE_CONTINUE;
}

[[noreturn]] void hangForever() {
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

void runCrashTest(const std::string& kind) {
  Log().info("Crash test: " + kind);
  Log().flush();
  if (kind == "av") {
    // A store through a null-based pointer the compiler cannot see through.
    volatile std::uintptr_t address = 8;
    *reinterpret_cast<volatile int*>(address) = 1;
  } else if (kind == "fatal") {
    __builtin_trap();
  } else if (kind == "abort") {
    std::abort();
  } else if (kind == "objc") {
    // An uncaught exception: the terminate handler writes the detail file.
    throw std::runtime_error("crash test");
  } else if (kind == "hang") {
    hangForever();
  } else {
    Log().warning("Crash test: unknown kind " + kind);
  }
}

}  // namespace

void CrashGuard::installHandlers(int argc, char** argv) {
  guard().arguments.assign(argv, argv + argc);
  if (std::terminate_handler previous = std::set_terminate(onTerminate); previous != onTerminate) {
    previousTerminate = previous;
  }
  ScopedSignalStack::installForever();
  for (int signal : kFatalSignals) {
    struct sigaction action {};
    action.sa_handler = onFatalSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_ONSTACK;
    ::sigaction(signal, &action, nullptr);
  }
}

void CrashGuard::startMonitor(MonitorOptions options) {
  auto& state = guard();
  if (isBeingDebugged(::getpid())) {
    // A debugger's pauses would stop the heartbeat and read as hangs.
    Log().info("Crash monitor off: a debugger is attached");
    return;
  }
  const auto setting = options.environment.setting ? options.environment.setting("CrashMonitor") : std::nullopt;
  if (crash_arguments::hasNoCrashMonitor(state.arguments) || !crash_arguments::monitorEnabled(setting)) {
    Log().info("Crash monitor turned off");
    return;
  }
  std::error_code missing;
  const fs::path executable = !options.program.empty() && fs::is_regular_file(options.program, missing)
                                  ? options.program
                                  : process::executablePath();
  state.environment = std::move(options.environment);
  state.requestQuit = std::move(options.requestQuit);

  const fs::path crashes = state.environment->dataFolder() / "Crashes";
  std::error_code ec;
  fs::create_directories(crashes, ec);
  const pid_t self = ::getpid();
  const fs::path statePath = crashes / ("monitor-" + std::to_string(self) + ".state");
  CrashStateBlock* block = CrashShared::map(statePath, /*create=*/true);
  if (!block) {
    Log().warning("Crash monitor not started: its state file could not be made");
    return;
  }
  state.statePath = statePath;
  detailPathForHandlers.store(new std::string(statePath.string() + ".detail"));  // never freed: handlers read it
  storeHeartbeat(*block, process::monotonicNanos());
  crashShared.store(block);

  const auto commandLine = crash_arguments::monitorCommandLine(executable.string(), self, statePath, state.arguments);
  process::SpawnOptions spawnOptions;
  // Its own session: a terminal's signals for us must not end the monitor.
  spawnOptions.newSession = true;
  const auto started = process::spawn(executable, commandLine, spawnOptions);
  if (!started) {
    Log().warning("Crash monitor not started: " + started.message());
    return;
  }
  state.monitor = started.pid;
  // Lets the monitor's stack sampler attach to us under Yama's ptrace rules
  // (fails harmlessly where Yama is absent).
  ::prctl(PR_SET_PTRACER, static_cast<unsigned long>(started.pid), 0, 0, 0);
  Log().info("Crash monitor started (process " + std::to_string(started.pid) + ")");

  // On the main loop, so the heartbeat stops whenever the main thread is
  // blocked.
  state.heartbeat = g_timeout_add(1000, onHeartbeat, nullptr);
  // Through the main loop rather than SIG_IGN, which children would inherit.
  if (state.requestQuit) state.terminationSource = g_unix_signal_add(SIGTERM, onTerminationSignal, nullptr);
}

const std::optional<std::string>& CrashGuard::restartedAfter() {
  static const std::optional<std::string> value = argument(crash_arguments::kAfterCrashPrefix);
  return value;
}

void CrashGuard::runCrashTestIfRequested(std::chrono::milliseconds delay) {
  auto kind = argument(crash_arguments::kCrashTestPrefix);
  if (!kind) return;
  const char* allow = std::getenv("QUORVALE_ALLOW_CRASH_TEST");
  if (!allow || std::string_view(allow) != "1") {
    Log().warning("--crash-test ignored: QUORVALE_ALLOW_CRASH_TEST=1 is not set");
    return;
  }
  auto* test = new std::string(crash_arguments::lowercased(*kind));
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
      [](gpointer data) -> gboolean {
        // Deliberately no try/catch around the "objc" test: its exception must
        // stay uncaught.
        runCrashTest(*static_cast<std::string*>(data));
        return G_SOURCE_REMOVE;
      },
      test, [](gpointer data) { delete static_cast<std::string*>(data); });
}

bool CrashGuard::requestRestart(const std::string& reason) {
  CrashStateBlock* block = crashShared.load();
  auto& state = guard();
  if (!block || !monitorRunning() || !state.environment) {
    Log().error(reason + " \u2014 no crash monitor to restart the app");
    return false;
  }
  CrashReport::Event event;
  event.kind = "restart requested";
  event.detail = reason;
  event.pid = ::getpid();
  event.restarted = true;
  const fs::path folder = CrashReport(*state.environment).write(event);
  Log().error(reason + " \u2014 restarting; report: " + folder.string());
  storeState(*block, CrashState::restartRequested);
  notifyMonitor();
  return true;
}

void CrashGuard::markExiting() {
  if (CrashStateBlock* block = crashShared.load()) {
    recordExiting(*block);
    notifyMonitor();
  }
}

bool CrashGuard::isBeingDebugged(pid_t pid) { return process::isTraced(pid); }

std::optional<std::string> CrashGuard::argument(std::string_view prefix) {
  return crash_arguments::optionValue(guard().arguments, prefix);
}

std::optional<pid_t> CrashGuard::monitorProcess() {
  if (!monitorRunning()) return std::nullopt;
  return guard().monitor;
}

}  // namespace veltrix

extern "C" void onFatalSignal(int signal) {
  if (veltrix::CrashStateBlock* block = veltrix::crashShared.load()) veltrix::recordFatalSignal(*block, signal);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}
