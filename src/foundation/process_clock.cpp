#include "foundation/process_clock.h"

#include <time.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace veltrix {

std::optional<std::chrono::milliseconds> timeSinceProcessStart() {
  std::ifstream file("/proc/self/stat");
  const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold spaces; fields after it are
  // plain. The start time is field 22, the 20th after the name (field 2).
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  for (int i = 0; i < 19 && fields >> field; ++i) {
  }
  unsigned long long ticks = 0;
  if (!(fields >> ticks)) return std::nullopt;
  const long perSecond = ::sysconf(_SC_CLK_TCK);
  timespec now{};
  if (perSecond <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return std::nullopt;
  const auto startMs = static_cast<long long>(ticks * 1000ULL / static_cast<unsigned long long>(perSecond));
  const long long nowMs = static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
  if (nowMs < startMs) return std::nullopt;
  return std::chrono::milliseconds(nowMs - startMs);
}

}  // namespace veltrix
