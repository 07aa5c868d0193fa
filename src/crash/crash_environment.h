#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace veltrix {

// What the crash guard, the reports and the monitor need of the rest of the
// application. The caller fills it from the product's identity and managed
// settings; tests pass their own values. Used on the main thread of the
// application and on the monitor's only thread.
struct CrashEnvironment {
  // The per-user data folder, created on demand (its "Crashes" folder holds
  // every file of the crash monitor and its log file is "New Quorvale.log").
  std::function<std::filesystem::path()> dataFolder;
  // One managed setting ("CrashMonitor", "HangTimeout"): none when absent or
  // empty.
  std::function<std::optional<std::string>(const std::string& key)> setting;
  std::string appVersion;
  std::string architecture;
  // The operating system's version text, see operatingSystemVersionText().
  std::string osVersion;
  std::optional<std::string> profile;
};

}  // namespace veltrix
