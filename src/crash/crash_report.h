#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "crash/crash_environment.h"

namespace veltrix {

// Report folders in "<data folder>/Crashes": "<yyyyMMdd-HHmmss>-<pid>", each
// with "report.json", "log.txt" (the log's tail) and, after a hang,
// "hang.txt". Only the five newest folders are kept.
//
// Runs on its caller's thread (the application's main thread or the monitor's
// only thread) and never fails towards it: whatever cannot be written is left
// out.
class CrashReport {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  static constexpr std::size_t kLogTailBytes = 65536;
  static constexpr std::size_t kKeptReports = 5;

  // One event to report. `extra` becomes "dump": a sample of the hung process
  // is in the folder.
  struct Event {
    std::string kind;
    std::string code;
    std::string codeName;
    std::string detail;
    pid_t pid = 0;
    bool extra = false;
    bool restarted = false;
  };

  // `now` gives the wall-clock time of folder names and of "time"; local time
  // follows the process's time zone.
  explicit CrashReport(CrashEnvironment environment, Clock now = std::chrono::system_clock::now);

  std::filesystem::path crashesFolder() const;

  // The path of a new report folder for `pid` at the current time; the folder
  // is not created.
  std::filesystem::path newFolder(pid_t pid) const;

  // Writes one report into `into` (an existing folder, such as a hang folder
  // that already holds "hang.txt") or into a new folder, prunes old reports
  // and answers the folder's path, whether or not the writes succeeded.
  // Waits for the log writer first (Log().flush()).
  std::filesystem::path write(const Event& event, const std::optional<std::filesystem::path>& into = std::nullopt);

  // Copies the tail of the live log (at most its last 64 KiB, beginning on a
  // whole line) to `target`; writes nothing when the log is missing or empty.
  void writeLogTail(const std::filesystem::path& target) const;

  // The text of "report.json".
  std::string reportJson(const Event& event) const;

 private:
  void prune() const;

  CrashEnvironment environment_;
  Clock now_;
};

}  // namespace veltrix
