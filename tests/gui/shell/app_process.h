#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace veltrix::test {

// A home of its own for the application under test: HOME and the XDG folders
// point into a temporary folder, the web application URL at a loopback port
// that serves nothing, and the display and session bus are the test's.
class AppHome {
 public:
  explicit AppHome(const std::filesystem::path& root);
  const std::map<std::string, std::string>& environment() const { return environment_; }
  // The data folder for `profile` (none: no profile).
  std::filesystem::path dataFolder(const std::optional<std::string>& profile) const;
  std::filesystem::path runtimeFolder() const;  // holds the lock files
  std::filesystem::path logFile(const std::optional<std::string>& profile) const;
  std::filesystem::path settingsFile(const std::optional<std::string>& profile) const;

 private:
  std::filesystem::path root_;
  std::map<std::string, std::string> environment_;
};

// The real executable, started with `arguments` in `home`. Killed and reaped
// on destruction if it still runs.
class AppProcess {
 public:
  // `overrides` replace variables of the home's environment.
  AppProcess(const AppHome& home, const std::vector<std::string>& arguments,
             const std::map<std::string, std::string>& overrides = {});
  // The same for another copy of the executable; with `errorFile`, its
  // standard error goes there.
  AppProcess(const std::filesystem::path& executable, const AppHome& home, const std::vector<std::string>& arguments,
             const std::map<std::string, std::string>& overrides = {}, const std::filesystem::path& errorFile = {});
  ~AppProcess();
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int number) const;
  // The exit status once the process has ended within `timeout`; none when it
  // still runs (or died of a signal: then -signal).
  std::optional<int> waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(15));

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

struct CommandResult {
  int status = -1;
  std::string output;  // standard output and error
};

// Runs a command to its end, in `env` when given (else this process's
// environment). With `capture` false its output is dropped, and a program it
// leaves running (a launched application keeps the pipes open) does not hold
// the call up.
CommandResult run(const std::vector<std::string>& arguments, const std::map<std::string, std::string>* env = nullptr,
                  const std::filesystem::path& folder = {}, bool capture = true);

// Whether `pid` has ended, also when it is not our child and nobody has
// reaped it yet.
bool processGone(pid_t pid);

// Ends `pid` (SIGTERM, then SIGKILL after `grace`) only while it still runs
// `executable` (endIfStillOurs).
void endIfRunning(pid_t pid, const std::filesystem::path& executable,
                  std::chrono::milliseconds grace = std::chrono::seconds(15));

// The lines of a log file, without their time and level prefix.
std::vector<std::string> logMessages(const std::filesystem::path& logFile);
// Waits until some message of the log begins with `prefix`.
bool waitForLogLine(const std::filesystem::path& logFile, const std::string& prefix,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20));
// How many messages begin with `prefix`.
std::size_t countLogLines(const std::filesystem::path& logFile, const std::string& prefix);

// The HTTP status of a GET to `path` on 127.0.0.1:`port`, over TLS when the
// server speaks it (its certificate is not checked), else plain HTTP; 0 when
// nothing answers.
long httpStatus(int port, const std::string& path);

}  // namespace veltrix::test
