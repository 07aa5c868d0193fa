#include "crash/process_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <linux/close_range.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <sstream>
#include <thread>

#include "crash/crash_files.h"
#include "foundation/open_file_limit.h"
#include "foundation/text.h"

extern char** environ;

namespace veltrix::process {
namespace fs = std::filesystem;

namespace {

// The value of KEY=VALUE in an os-release file, unquoted.
std::optional<std::string> osReleaseValue(const std::string& text, const std::string& key) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.starts_with(key + "=")) continue;
    std::string value(text::trim(line.substr(key.size() + 1)));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      std::string unquoted;
      for (size_t i = 1; i + 1 < value.size(); ++i) {
        if (value[i] == '\\' && i + 2 < value.size()) ++i;
        unquoted += value[i];
      }
      value = unquoted;
    }
    if (!value.empty()) return value;
  }
  return std::nullopt;
}

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool ended(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const int n = ::poll(&p, 1, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

}  // namespace

std::uint64_t monotonicNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

bool isTraced(pid_t pid) {
  auto status = crash_files::read(fs::path("/proc") / std::to_string(pid) / "status");
  if (!status) return false;
  std::istringstream lines(*status);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with("TracerPid:")) return text::trim(line.substr(10)) != "0";
  }
  return false;
}

fs::path executablePath() {
  std::error_code ec;
  fs::path target = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "/proc/self/exe";
  static constexpr std::string_view kDeleted = " (deleted)";
  std::string text = target.string();
  if (!text.ends_with(kDeleted)) return target;
  text.erase(text.size() - kDeleted.size());
  if (fs::is_regular_file(text, ec)) return text;
  return "/proc/self/exe";
}

std::string operatingSystemVersionText() {
  utsname names{};
  std::string kernel = ::uname(&names) == 0 ? std::string("kernel ") + names.release : "kernel unknown";
  for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
    if (auto text = crash_files::read(file)) {
      if (auto pretty = osReleaseValue(*text, "PRETTY_NAME")) return *pretty + ", " + kernel;
    }
  }
  return kernel;
}

std::string systemCrashRecordHint() {
  std::string pattern(text::trim(crash_files::read("/proc/sys/kernel/core_pattern").value_or("")));
  if (pattern.find("systemd-coredump") != std::string::npos) {
    return "The system's own record of the crash is listed by coredumpctl";
  }
  if (pattern.empty()) return "The system keeps no record of the crash";
  return "The system's own record of the crash, if it keeps one, follows kernel.core_pattern: " + pattern;
}

std::string SpawnResult::message() const { return std::strerror(error); }

namespace {

struct ChildPlan {
  const char* program;
  char* const* argv;
  char* const* envp;
  int input;
  int output;
  bool newSession;
  bool newProcessGroup;
  int errorPipe;  // close-on-exec: it closes when the exec succeeds
};

// A failure in the child goes to the parent as an errno value on the error pipe.
[[noreturn]] void failChild(int errorPipe, int error) {
  while (::write(errorPipe, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// In the child between clone and exec: only async-signal-safe calls, and
// nothing written but the child's own stack (it shares the parent's memory).
[[noreturn]] void becomeChild(const ChildPlan& plan) {
  const auto fail = [&](int error) { failChild(plan.errorPipe, error); };
  if (plan.newSession) {
    if (::setsid() < 0) fail(errno);
  } else if (plan.newProcessGroup) {
    if (::setpgid(0, 0) < 0) fail(errno);
  }
  // dup2 onto itself would leave the descriptor close-on-exec.
  auto place = [](int fd, int target) {
    return fd == target ? ::fcntl(fd, F_SETFD, 0) : ::dup2(fd, target);
  };
  if (place(plan.input, 0) < 0 || place(plan.output, 1) < 0 || place(plan.input, 2) < 0) fail(errno);
  // Nothing of ours beyond the standard streams: a listening socket or a lock
  // must never live on in a monitor or a restarted application. Marked
  // close-on-exec rather than closed, so that the error pipe still works.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    rlimit limit{};
    const int end = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                        ? static_cast<int>(limit.rlim_cur)
                        : 65536;
    for (int fd = 3; fd < end; ++fd) {
      if (fd != plan.errorPipe) ::close(fd);
    }
  }
  // Ignored signals would otherwise stay ignored across exec, and handlers
  // of ours are reset by it anyway.
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &standard, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  restoreOpenFileLimitInChild();
  ::execve(plan.program, plan.argv, plan.envp);
  failChild(plan.errorPipe, errno);
}

int childEntry(void* plan) { becomeChild(*static_cast<const ChildPlan*>(plan)); }

// Starts the child in the parent's memory, the parent held until the child
// has exec'd or failed, as posix_spawn() does: forking a process of our size
// would copy its page tables and make its every next write fault. Signals
// are blocked across the clone so that no handler of ours runs in the child
// before it has reset them.
pid_t startChild(const ChildPlan& plan) {
  constexpr std::size_t kStackSize = 64 * 1024;
  auto stack = std::make_unique<std::max_align_t[]>(kStackSize / sizeof(std::max_align_t));
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::clone(childEntry, stack.get() + kStackSize / sizeof(std::max_align_t),
                            CLONE_VM | CLONE_VFORK | SIGCHLD, const_cast<ChildPlan*>(&plan));
  const int error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = error;
  return pid;
}

}  // namespace

SpawnResult spawn(const fs::path& program, const std::vector<std::string>& arguments, const SpawnOptions& options) {
  std::vector<char*> argv;
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<char*> envp;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    bool removed = false;
    for (const auto& name : options.removedEnvironment) {
      if (entry.starts_with(name) && entry.size() > name.size() && entry[name.size()] == '=') removed = true;
    }
    if (!removed) envp.push_back(*e);
  }
  envp.push_back(nullptr);

  SpawnResult result;
  // Everything the child needs is opened here: after the clone it may only
  // make async-signal-safe calls.
  const int input = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (input < 0) {
    result.error = errno;
    return result;
  }
  int output = input;
  if (options.standardOutput) {
    output = ::open(options.standardOutput->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (output < 0) {
      result.error = errno;
      ::close(input);
      return result;
    }
  }
  int errorPipe[2];
  if (::pipe2(errorPipe, O_CLOEXEC) != 0) {
    result.error = errno;
  } else {
    const ChildPlan plan{program.c_str(), argv.data(), envp.data(), input, output,
                         options.newSession, options.newProcessGroup, errorPipe[1]};
    const pid_t pid = startChild(plan);
    ::close(errorPipe[1]);
    if (pid < 0) {
      result.error = errno;
    } else {
      int childError = 0;
      ssize_t got;
      while ((got = ::read(errorPipe[0], &childError, sizeof childError)) < 0 && errno == EINTR) {
      }
      if (got == static_cast<ssize_t>(sizeof childError)) {
        result.error = childError;
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
      } else {
        result.pid = pid;
      }
    }
    ::close(errorPipe[0]);
  }
  if (output != input) ::close(output);
  ::close(input);
  return result;
}

ScopedProcess::ScopedProcess(pid_t pid) : pid_(pid) {
  fd_ = pidfdOpen(pid);
  if (fd_ < 0 && errno == ESRCH) goneAtOpen_ = true;
}

ScopedProcess::~ScopedProcess() {
  if (fd_ >= 0) ::close(fd_);
}

bool ScopedProcess::alive() const {
  if (goneAtOpen_) return false;
  if (fd_ >= 0) return !ended(fd_, 0);
  // Without a pidfd: a probe refused for lack of permission still finds it.
  return ::kill(pid_, 0) == 0 || errno == EPERM;
}

bool ScopedProcess::sendSignal(int signal) const {
  if (goneAtOpen_) return false;
  if (fd_ >= 0) return ::syscall(SYS_pidfd_send_signal, fd_, signal, nullptr, 0) == 0;
  return ::kill(pid_, signal) == 0;
}

bool ScopedProcess::waitForEnd(std::chrono::milliseconds timeout) const {
  if (fd_ >= 0 && !goneAtOpen_) return ended(fd_, static_cast<int>(timeout.count()));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (alive() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return !alive();
}

std::optional<int> waitChild(pid_t pid, std::chrono::milliseconds timeout, bool group) {
  ScopedProcess child(pid);
  bool endedInTime = child.waitForEnd(timeout);
  if (!endedInTime) {
    if (group) ::kill(-pid, SIGKILL);
    child.sendSignal(SIGKILL);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (!endedInTime) return std::nullopt;
  return status;
}

std::optional<fs::path> findProgram(const std::string& name) {
  std::string path = [] {
    const char* p = std::getenv("PATH");
    return p ? std::string(p) : std::string();
  }();
  path += ":/usr/bin:/bin";
  std::istringstream folders(path);
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    if (folder.empty()) continue;
    fs::path candidate = fs::path(folder) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

}  // namespace veltrix::process
