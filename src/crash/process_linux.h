#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace veltrix::process {

// Process facilities of the crash monitor on Linux. Every function may be
// called from any thread.

// Nanoseconds of CLOCK_MONOTONIC: the same clock in every process of the
// machine, and it stands still while the system is suspended, so a long sleep
// never reads as a hang.
std::uint64_t monotonicNanos();

// Whether `pid` is traced (a non-zero "TracerPid" in /proc/<pid>/status);
// false when that cannot be read.
bool isTraced(pid_t pid);

// Our own executable. When the file we run from has been replaced (an update),
// the path it was started from, if a file is there again; else the kernel's
// link to the running image.
std::filesystem::path executablePath();

// "<distribution's pretty name>, kernel <release>", or "kernel <release>".
std::string operatingSystemVersionText();

// Where the system's own record of a crash goes, for a report without a
// description of its own.
std::string systemCrashRecordHint();

struct SpawnOptions {
  // setsid(): detached from our terminal, session and process group.
  bool newSession = false;
  // A process group of its own (ignored with newSession, which implies one).
  bool newProcessGroup = false;
  // Where standard output goes (created or truncated, 0600); the null device
  // when none. Standard input and error are always on the null device.
  std::optional<std::filesystem::path> standardOutput;
  // Variables left out of the child's environment.
  std::vector<std::string> removedEnvironment;
};

struct SpawnResult {
  pid_t pid = -1;
  int error = 0;  // an errno value when the start failed
  explicit operator bool() const { return pid > 0; }
  std::string message() const;
};

// Starts `program` with `arguments` (argv, its first element included). The
// child gets no descriptor of ours but the three standard streams, the
// default disposition of every signal and an empty signal mask. The caller
// reaps it unless it is in a new session and we do not wait.
SpawnResult spawn(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                  const SpawnOptions& options = {});

// A process watched through a pidfd, taken once, so that a reused process id
// is never probed or signalled. Falls back to the bare process id on kernels
// without pidfds. Not copyable.
class ScopedProcess {
 public:
  explicit ScopedProcess(pid_t pid);
  ~ScopedProcess();
  ScopedProcess(const ScopedProcess&) = delete;
  ScopedProcess& operator=(const ScopedProcess&) = delete;

  pid_t pid() const { return pid_; }
  // False once the process has ended (a zombie has ended too).
  bool alive() const;
  bool sendSignal(int signal) const;
  // Waits until the process ends or `timeout` passes; answers alive() == false.
  bool waitForEnd(std::chrono::milliseconds timeout) const;
  // The pidfd, readable once the process has ended; -1 without one (then only
  // alive() can tell).
  int endDescriptor() const { return goneAtOpen_ ? -1 : fd_; }

 private:
  pid_t pid_;
  int fd_ = -1;
  bool goneAtOpen_ = false;
};

// For a child of ours: waits at most `timeout` for it to end and reaps it;
// when it does not end in time it is killed (its whole process group when
// `group`) and reaped. Answers its wait status when it ended by itself.
std::optional<int> waitChild(pid_t pid, std::chrono::milliseconds timeout, bool group);

// Finds `name` in the folders of PATH (then /usr/bin and /bin).
std::optional<std::filesystem::path> findProgram(const std::string& name);

}  // namespace veltrix::process
