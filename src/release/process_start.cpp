/*
 * Reads a process's stat record from /proc into a fixed buffer and walks its blank-separated
 * fields to the start time. A missing process, an ended one or a malformed field gives none.
 */
#include "release/process_start.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>

namespace veltrix::release {

std::optional<unsigned long long> processStartTime(int pid) {
  if (pid <= 0) return std::nullopt;
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[4096];
  std::size_t length = 0;
  for (;;) {
    // A read may return less than was asked, so pieces are gathered until the end, an error or a
    // full buffer.
    const ssize_t n = ::read(fd, buffer + length, sizeof buffer - length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    length += static_cast<std::size_t>(n);
    if (length == sizeof buffer) break;
  }
  ::close(fd);
  const std::string_view stat(buffer, length);
  // The command name may hold blanks and parentheses: count from the last ")".
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // For "7 (a) b) S 1 ..." the last ")" leaves " S 1 ...", so the loop starts at field 3 with S.
  std::string_view rest = stat.substr(close + 1);
  // Fields 3 (the state) to 22 (the start time).
  for (int index = 3; index <= 22; ++index) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const std::size_t end = std::min(rest.find(' '), rest.size());
    const std::string_view value = rest.substr(0, end);
    rest.remove_prefix(end);
    if (value.empty()) return std::nullopt;
    if (index == 3 && (value == "Z" || value == "X" || value == "x")) return std::nullopt;
    if (index == 22) {
      unsigned long long ticks = 0;
      const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), ticks);
      // The whole field must be digits: "12x" or a number too large for the type gives none.
      if (ec != std::errc() || ptr != value.data() + value.size()) return std::nullopt;
      return ticks;
    }
  }
  return std::nullopt;
}

}  // namespace veltrix::release
