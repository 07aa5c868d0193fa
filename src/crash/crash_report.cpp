#include "crash/crash_report.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <nlohmann/json.hpp>
#include <vector>

#include "crash/crash_files.h"
#include "foundation/log.h"

namespace veltrix {
namespace fs = std::filesystem;

namespace {

// Local time in the process's time zone; strftime's numeric fields do not
// depend on the locale.
std::string formatLocal(std::chrono::system_clock::time_point when, const char* format) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&t, &local);
  char text[64];
  const size_t n = std::strftime(text, sizeof text, format, &local);
  return std::string(text, n);
}

// Reads from `start` to the end of the file; none when nothing could be read.
std::optional<std::string> readFrom(int fd, off_t start) {
  ::lseek(fd, start, SEEK_SET);  // a failure leaves the offset at 0
  std::string bytes;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  if (bytes.empty()) return std::nullopt;
  return bytes;
}

}  // namespace

CrashReport::CrashReport(CrashEnvironment environment, Clock now)
    : environment_(std::move(environment)), now_(std::move(now)) {}

fs::path CrashReport::crashesFolder() const { return environment_.dataFolder() / "Crashes"; }

fs::path CrashReport::newFolder(pid_t pid) const {
  return crashesFolder() / (formatLocal(now_(), "%Y%m%d-%H%M%S") + "-" + std::to_string(pid));
}

std::string CrashReport::reportJson(const Event& event) const {
  // nlohmann::json keeps object keys sorted, which is the order of the file.
  nlohmann::json report = {
      {"time", formatLocal(now_(), "%Y-%m-%dT%H:%M:%S")},
      {"version", environment_.appVersion},
      {"os", "Linux " + environment_.osVersion + " (" + environment_.architecture + ")"},
      {"profile", environment_.profile.value_or("")},
      {"pid", event.pid},
      {"kind", event.kind},
      {"code", event.code},
      {"codeName", event.codeName},
      {"detail", event.detail},
      {"faultModule", ""},
      {"dump", event.extra},
      {"restarted", event.restarted},
  };
  // Replace, not throw, on text that is not UTF-8 (an exception's message).
  return report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

fs::path CrashReport::write(const Event& event, const std::optional<fs::path>& into) {
  const fs::path folder = into ? *into : newFolder(event.pid);
  std::error_code ec;
  fs::create_directories(folder, ec);
  crash_files::write(folder / "report.json", reportJson(event));
  writeLogTail(folder / "log.txt");
  prune();
  return folder;
}

void CrashReport::writeLogTail(const fs::path& target) const {
  Log().flush();
  const fs::path log = environment_.dataFolder() / Logger::kFileName;
  const int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  off_t size = ::lseek(fd, 0, SEEK_END);
  if (size < 0) size = 0;
  const off_t start = size < static_cast<off_t>(kLogTailBytes) ? 0 : size - static_cast<off_t>(kLogTailBytes);
  std::optional<std::string> bytes = readFrom(fd, start);
  ::close(fd);
  if (!bytes) return;
  std::string_view tail(*bytes);
  if (start > 0) {
    // Begin on a whole line unless the tail holds no line break at all.
    if (auto lf = tail.find('\n'); lf != std::string_view::npos) tail.remove_prefix(lf + 1);
  }
  crash_files::write(target, tail);
}

void CrashReport::prune() const {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(crashesFolder(), ec), end; !ec && it != end; it.increment(ec)) {
    // A symbolic link is not a report folder, whatever it points to.
    std::error_code statusError;
    if (fs::is_directory(it->symlink_status(statusError))) names.push_back(it->path().filename().string());
  }
  if (names.size() <= kKeptReports) return;
  std::sort(names.begin(), names.end());
  for (size_t i = 0; i < names.size() - kKeptReports; ++i) {
    std::error_code removeError;
    fs::remove_all(crashesFolder() / names[i], removeError);
  }
}

}  // namespace veltrix
