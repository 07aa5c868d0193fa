#include "shell/app_main.h"

#include <cstdlib>
#include <filesystem>

#include "crash/crash_monitor.h"
#include "crash/process_linux.h"
#include "foundation/log.h"

namespace veltrix {

namespace {

// What the crash monitor needs of the product until the identity, data folder
// and managed settings are wired in: the default data folder and no managed
// settings (their defaults apply).
CrashEnvironment crashEnvironment() {
  CrashEnvironment environment;
  environment.dataFolder = [] {
    namespace fs = std::filesystem;
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    fs::path base = dataHome && *dataHome ? fs::path(dataHome)
                                          : fs::path(home ? home : "/") / ".local" / "share";
    fs::path folder = base / "New Veltrix";
    std::error_code ec;
    fs::create_directories(folder, ec);
    return folder;
  };
  environment.setting = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  environment.appVersion = VELTRIX_VERSION;
#if defined(__x86_64__)
  environment.architecture = "x86_64";
#elif defined(__aarch64__)
  environment.architecture = "arm64";
#else
  environment.architecture = "unknown";
#endif
  environment.osVersion = process::operatingSystemVersionText();
  return environment;
}

}  // namespace

int appMain(int argc, char** argv) {
  // The monitor role comes before anything else: no display, no lock.
  if (auto code = CrashMonitor::runIfMonitor(argc, argv, crashEnvironment())) return *code;

  Log().info("Application starting, version " VELTRIX_VERSION);
  Log().info("Application exiting");
  Log().flush();
  return 0;
}

}  // namespace veltrix
