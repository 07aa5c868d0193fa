#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrix::crash_arguments {

// Command lines of the two roles. `arguments` is always the whole command
// line, the executable first. Pure functions.

inline constexpr std::string_view kMonitorPrefix = "--crash-monitor=";
inline constexpr std::string_view kNoRestart = "--no-restart";
inline constexpr std::string_view kNoCrashMonitor = "--no-crash-monitor";
inline constexpr std::string_view kAfterCrashPrefix = "--after-crash=";
inline constexpr std::string_view kCrashTestPrefix = "--crash-test=";

struct MonitorArguments {
  pid_t pid = 0;
  std::filesystem::path statePath;
  bool restartAllowed = true;
  std::vector<std::string> appArguments;
};

struct MonitorRole {
  bool isMonitor = false;
  // None when this is a monitor's command line that does not parse.
  std::optional<MonitorArguments> arguments;
};

// The monitor's command line: "--crash-monitor=<pid>:<state path>" second
// (split at the first ":"; the pid a 32-bit decimal of at least 1), then
// options up to the first "--" ("--no-restart"), then the application's own
// arguments.
MonitorRole parseMonitorRole(const std::vector<std::string>& arguments);

// The monitor's command line for application `pid`: the executable, the
// monitor argument, "--" and the application's own arguments (its command
// line after the executable) without any "--after-crash=" or "--crash-test="
// in any letter case, so that a restarted application never repeats a crash
// test.
std::vector<std::string> monitorCommandLine(const std::string& executable, pid_t pid,
                                            const std::filesystem::path& statePath,
                                            const std::vector<std::string>& appCommandLine);

// The value of the first argument after the executable whose lowercased form
// begins with `prefix` (lower case, ending in "="), in the command line's
// letter case; none when no argument matches.
std::optional<std::string> optionValue(const std::vector<std::string>& arguments, std::string_view prefix);

// Whether any argument, lowercased, is exactly "--no-crash-monitor".
bool hasNoCrashMonitor(const std::vector<std::string>& arguments);

// The managed setting "CrashMonitor": only "0" turns the monitor off.
bool monitorEnabled(const std::optional<std::string>& setting);

// The managed setting "HangTimeout" in whole seconds: an unsigned decimal with
// an optional sign; absent, empty or anything else gives 60; 0 turns hang
// detection off.
std::uint64_t hangLimitSeconds(const std::optional<std::string>& setting);

std::string lowercased(std::string_view text);

}  // namespace veltrix::crash_arguments
