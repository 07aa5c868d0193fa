#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace veltrix {

class SerialQueue;

enum class LogLevel : int { verbose = 0, info = 1, warning = 2, error = 3 };

// "Verbose", "Info", "Warning", "Error".
std::string_view logLevelName(LogLevel level);
// The stored form of a level is its number; anything outside 0..3 is no level.
std::optional<LogLevel> logLevelFromNumber(std::int64_t value);

// The process log: one file "New Quorvale.log" in the folder set with
// setLogPath(), rotated into numbered archives at 1 MiB.
//
// A message is written on one line: control characters in it (CR, LF and the
// rest below U+0020) are written escaped ("\n", "\r", "\t", "\x1B"); the echo
// handler gets the message as it is.
//
// A line is written whole or not at all: one that does not fit (the disk is
// full) is taken back out of the file, and the first line written once it
// fits again is preceded by "<N> lines lost: <reason>" at warning level.
//
// Every method may be called from any thread. Lines are formatted on the
// caller's thread and written, in call order, by a serial writer of the
// logger's own; the caller never waits for the disk except in flush().
class Logger {
 public:
  using EchoHandler = std::function<void(LogLevel, const std::string&)>;

  static constexpr std::string_view kFileName = "New Quorvale.log";
  static constexpr std::uintmax_t kRotateSize = 1'048'576;
  static constexpr int kKeptArchives = 9;

  // The process-wide logger: process-wide because every thread and static
  // destructor may log. It is never destroyed, so late lines during static
  // destruction are safe; call flush() before the process exits.
  static Logger& shared();

  Logger();
  ~Logger();  // writes every queued line first
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void verbose(std::string_view message) { log(LogLevel::verbose, true, message); }
  void info(std::string_view message) { log(LogLevel::info, true, message); }
  void warning(std::string_view message) { log(LogLevel::warning, true, message); }
  void error(std::string_view message) { log(LogLevel::error, true, message); }

  // Logs at `level`; the echo handler is called only when `web` is true.
  void log(LogLevel level, bool web, std::string_view message);
  // As log(), echo included, but the line waits in the writer's queue until
  // wakeWriter(), a later line or flush(): a thread about to answer a peer
  // logs first and wakes the writer once the answer has gone out.
  void logHeld(LogLevel level, bool web, std::string_view message);
  void wakeWriter();

  // Returns when every line queued before the call is in the file.
  // Never call it from the echo handler of a line being written.
  void flush();

  void setLevel(LogLevel level);
  LogLevel level() const;
  // No folder means no file output.
  void setLogPath(std::optional<std::filesystem::path> folder);
  std::optional<std::filesystem::path> logPath() const;
  // Called synchronously on the logging thread with the bare message.
  void setWebConsoleHandler(EchoHandler handler);

 private:
  struct LiveFile;
  void write(LogLevel level, bool web, std::string_view message, bool wake);
  static void writeLine(LiveFile& file, const std::filesystem::path& folder, const std::string& line);
  static bool appendWhole(LiveFile& file, const std::string& bytes);

  mutable std::mutex mutex_;
  LogLevel level_ = LogLevel::info;
  std::optional<std::filesystem::path> logPath_;
  std::shared_ptr<const EchoHandler> echo_;
  std::unique_ptr<LiveFile> file_;  // the writer's; outlives the queue
  std::unique_ptr<SerialQueue> queue_;
};

// The shared logger, for short call sites: Log().info("...").
inline Logger& Log() { return Logger::shared(); }

// Moves the live log file into a numbered archive when it has reached the
// rotation size, keeping at most the nine newest archives besides the new one.
// Runs on the log writer; exposed for tests.
void rotateLogIfNeeded(const std::filesystem::path& folder);

}  // namespace veltrix
