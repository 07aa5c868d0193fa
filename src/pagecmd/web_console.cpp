/*
 * Turns a console message forwarded by the page into a log level and text, or into nothing for an
 * echoed line.
 */
#include "pagecmd/web_console.h"

namespace veltrix {

std::optional<std::pair<LogLevel, std::string>> webConsoleLogLine(std::string_view message,
                                                                  const std::optional<std::string>& level) {
  if (message.starts_with("DESKTOP:")) {
    return std::nullopt;
  }
  LogLevel logLevel = LogLevel::info;
  // An empty optional equals no string, so a missing level stays at info.
  if (level == "warn") {
    logLevel = LogLevel::warning;
  } else if (level == "error") {
    logLevel = LogLevel::error;
  } else if (level == "debug") {
    logLevel = LogLevel::verbose;
  }
  return std::pair{logLevel, "[WebView] " + std::string(message)};
}

}  // namespace veltrix
