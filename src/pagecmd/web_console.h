#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/log.h"

namespace veltrix {

// The log line for a console message the page forwarded ("webConsole"):
// "warn" logs at warning, "error" at error, "debug" at verbose, any other
// level name (and none) at info; the text is "[WebView] " and the message.
// None for a message that starts with "DESKTOP:": that is one of our own log
// lines echoed into the page console, coming back.
std::optional<std::pair<LogLevel, std::string>> webConsoleLogLine(std::string_view message,
                                                                  const std::optional<std::string>& level);

}  // namespace veltrix
