// The application as far as the crash monitor is concerned: the monitor role
// first, then the crash guard around a GLib main loop that SIGTERM ends in
// order. Driven by the integration tests through:
//   VELTRIX_TEST_DATA           the per-user data folder
//   VELTRIX_TEST_HANG_TIMEOUT   the managed setting "HangTimeout"
//   "--crash-test=<kind>"       as in the application (after 200 ms here)
//   <data>/request-restart      once present: ask the monitor for a restart
//   <data>/kill-monitor         once present: end the monitor, then ask
// and tells that its start-up is over with a file <data>/running-<pid>.
#include <glib.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "crash/crash_files.h"
#include "crash/crash_guard.h"
#include "crash/crash_monitor.h"
#include "foundation/log.h"

namespace fs = std::filesystem;
using namespace veltrix;

namespace {

CrashEnvironment environment() {
  CrashEnvironment env;
  env.dataFolder = [] {
    const char* data = std::getenv("VELTRIX_TEST_DATA");
    fs::path folder = data ? data : "/nonexistent";
    std::error_code ec;
    fs::create_directories(folder, ec);
    return folder;
  };
  env.setting = [](const std::string& key) -> std::optional<std::string> {
    const char* hang = std::getenv("VELTRIX_TEST_HANG_TIMEOUT");
    if (key == "HangTimeout" && hang && *hang) return std::string(hang);
    return std::nullopt;
  };
  env.appVersion = "9.8.7.6";
  env.architecture = "x86_64";
  env.osVersion = "Test OS";
  return env;
}

// Takes a marker file; answers whether it was there.
bool takeMarker(const char* name) {
  std::error_code ec;
  return fs::remove(environment().dataFolder() / name, ec);
}

gboolean afterStart(gpointer data) {
  auto* loop = static_cast<GMainLoop*>(data);
  // Start-up is over, SIGTERM included: tell the test.
  crash_files::write(environment().dataFolder() / ("running-" + std::to_string(::getpid())), "");
  if (takeMarker("request-restart")) {
    if (CrashGuard::requestRestart("Test reason")) g_main_loop_quit(loop);
  }
  if (takeMarker("kill-monitor")) {
    if (auto monitor = CrashGuard::monitorProcess()) ::kill(*monitor, SIGKILL);
    // The guard reaps its monitor; until then it still counts as running.
    g_timeout_add(50, [](gpointer) -> gboolean {
      if (CrashGuard::monitorProcess()) return G_SOURCE_CONTINUE;
      CrashGuard::requestRestart("After the monitor ended");
      return G_SOURCE_REMOVE;
    }, nullptr);
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  const CrashEnvironment env = environment();
  if (auto code = CrashMonitor::runIfMonitor(argc, argv, env)) return *code;
  CrashGuard::installHandlers(argc, argv);

  Log().setLogPath(env.dataFolder());
  Log().info("Application starting");
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  CrashGuard::startMonitor({env, [loop] { g_main_loop_quit(loop); }});
  if (const auto& after = CrashGuard::restartedAfter()) Log().warning("Restarted after a failure; report: " + *after);
  CrashGuard::runCrashTestIfRequested(std::chrono::milliseconds(200));
  g_timeout_add(100, afterStart, loop);
  g_main_loop_run(loop);

  CrashGuard::markExiting();
  Log().info("Application exiting");
  Log().flush();
  g_main_loop_unref(loop);
  return 0;
}
