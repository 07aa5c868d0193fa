/*
 * Writes and reads the command line that passes an application's pid, state path and own arguments
 * to its monitor; parseMonitorRole() takes apart what monitorCommandLine() puts together. Lookups
 * of the application's options ignore ASCII letter case, while the monitor's own options must
 * match exactly. Text that does not parse gives none or a default instead of an exception.
 */
#include "crash/crash_arguments.h"

#include <charconv>
#include <limits>

namespace veltrix::crash_arguments {

namespace {

// Digits with an optional leading sign, read without the locale. The value
// keeps its sign in `negative`; none on anything else or on overflow.
struct SignedDigits {
  bool negative = false;
  std::uint64_t magnitude = 0;
};

std::optional<SignedDigits> parseSignedDigits(std::string_view text) {
  SignedDigits result;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    result.negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // A lone sign or a second one, as in "+-5", ends here.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), result.magnitude);
  // "12x" stops before the "x", so `end` falls short of the text; a number above 64 bits sets
  // `ec`.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return result;
}

}  // namespace

std::string lowercased(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

MonitorRole parseMonitorRole(const std::vector<std::string>& arguments) {
  MonitorRole role;
  if (arguments.size() < 2 || !arguments[1].starts_with(kMonitorPrefix)) return role;
  role.isMonitor = true;

  std::string_view rest(arguments[1]);
  rest.remove_prefix(kMonitorPrefix.size());
  const size_t colon = rest.find(':');
  // From here on a bad command line returns with isMonitor set and no arguments, which lets the
  // caller tell it from an application's command line.
  if (colon == std::string_view::npos) return role;
  auto pid = parseSignedDigits(rest.substr(0, colon));
  if (!pid || pid->negative || pid->magnitude < 1 ||
      pid->magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
    return role;
  }

  MonitorArguments parsed;
  parsed.pid = static_cast<pid_t>(pid->magnitude);
  // Only the first colon splits, so "42:/tmp/a:b" gives pid 42 and the path "/tmp/a:b".
  parsed.statePath = std::string(rest.substr(colon + 1));
  size_t i = 2;
  for (; i < arguments.size() && arguments[i] != "--"; ++i) {
    if (arguments[i] == kNoRestart) parsed.restartAllowed = false;
  }
  // `i` stands on the first "--"; a later "--" belongs to the application. Without any, the
  // application gets no arguments.
  if (i < arguments.size()) parsed.appArguments.assign(arguments.begin() + static_cast<long>(i) + 1, arguments.end());
  role.arguments = std::move(parsed);
  return role;
}

std::vector<std::string> monitorCommandLine(const std::string& executable, pid_t pid,
                                            const std::filesystem::path& statePath,
                                            const std::vector<std::string>& appCommandLine) {
  // The "--" keeps an application argument spelled "--no-restart" from being read as the monitor's
  // option.
  std::vector<std::string> line{executable, std::string(kMonitorPrefix) + std::to_string(pid) + ":" + statePath.string(),
                                "--"};
  for (size_t i = 1; i < appCommandLine.size(); ++i) {
    const std::string lower = lowercased(appCommandLine[i]);
    if (lower.starts_with(kAfterCrashPrefix) || lower.starts_with(kCrashTestPrefix)) continue;
    line.push_back(appCommandLine[i]);
  }
  return line;
}

std::optional<std::string> optionValue(const std::vector<std::string>& arguments, std::string_view prefix) {
  for (size_t i = 1; i < arguments.size(); ++i) {
    // Lowercasing keeps the length, so the prefix size cuts the original text at the right place:
    // "--After-Crash=/X" gives "/X".
    if (lowercased(arguments[i]).starts_with(prefix)) return arguments[i].substr(prefix.size());
  }
  return std::nullopt;
}

bool hasNoCrashMonitor(const std::vector<std::string>& arguments) {
  for (const auto& argument : arguments) {
    if (lowercased(argument) == kNoCrashMonitor) return true;
  }
  return false;
}

bool monitorEnabled(const std::optional<std::string>& setting) { return !(setting && *setting == "0"); }

std::uint64_t hangLimitSeconds(const std::optional<std::string>& setting) {
  constexpr std::uint64_t kDefault = 60;
  if (!setting || setting->empty()) return kDefault;
  // "+30" gives 30 and "-0" gives 0, while "-5" and "30s" fall back to 60.
  auto value = parseSignedDigits(*setting);
  if (!value) return kDefault;
  // "-0" is still zero; any other negative number is not an unsigned value.
  if (value->negative && value->magnitude != 0) return kDefault;
  return value->magnitude;
}

}  // namespace veltrix::crash_arguments
