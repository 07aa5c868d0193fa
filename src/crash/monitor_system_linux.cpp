/*
 * Implements the monitor's view of the system on Linux. Waiting rests on two descriptors polled
 * together, one for the application's end and one for its state signal; a wake-up only means that
 * the caller should look again, since waitForApp does not tell which of them fired. Sampling and
 * launching are handed to the hang sampler and to process::spawn.
 */
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <thread>

#include "crash/crash_state_block.h"
#include "crash/hang_sampler_linux.h"
#include "crash/monitor_system.h"
#include "crash/process_linux.h"

namespace veltrix {

namespace {

class LinuxMonitorSystem final : public MonitorSystem {
 public:
  LinuxMonitorSystem(pid_t pid, std::function<std::filesystem::path()> appExecutable)
      : app_(pid), appExecutable_(std::move(appExecutable)) {
    // The monitor has one thread: blocking the signal here leaves it pending
    // for the descriptor. Children get an empty mask from process::spawn.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, kStateChangedSignal);
    // Blocking has to come first, as an unblocked SIGURG would be discarded by its default action.
    // If either call fails, stateSignals_ stays -1 and waitForApp looks once a second instead.
    if (::sigprocmask(SIG_BLOCK, &mask, nullptr) == 0) stateSignals_ = ::signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
  }

  ~LinuxMonitorSystem() override {
    if (stateSignals_ >= 0) ::close(stateSignals_);
  }

  // A copy would close the same signal descriptor a second time.
  LinuxMonitorSystem(const LinuxMonitorSystem&) = delete;
  LinuxMonitorSystem& operator=(const LinuxMonitorSystem&) = delete;

  void sleep(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }

  void waitForApp(std::optional<std::chrono::milliseconds> timeout) override {
    if (!app_.alive()) return;
    pollfd fds[2];
    nfds_t count = 0;
    // Only valid descriptors are added; with neither, count is 0 and poll just sleeps for the
    // limit.
    if (app_.endDescriptor() >= 0) fds[count++] = {app_.endDescriptor(), POLLIN, 0};
    if (stateSignals_ >= 0) fds[count++] = {stateSignals_, POLLIN, 0};
    // What cannot be waited for is looked at once a second, as a poll would.
    const bool blind = app_.endDescriptor() < 0 || stateSignals_ < 0;
    auto limit = timeout.value_or(std::chrono::milliseconds::max());
    if (blind) limit = std::min(limit, std::chrono::milliseconds(1000));
    // No limit becomes poll's -1. Anything else is held between 0 and 86,400,000 ms, which fits an
    // int; a deadline already passed, say -5 ms, becomes 0 and returns at once instead of waiting
    // forever.
    const int ms = limit == std::chrono::milliseconds::max()
                       ? -1
                       : static_cast<int>(std::clamp<std::int64_t>(limit.count(), 0, 24 * 3600 * 1000));
    if (::poll(fds, count, ms) > 0 && stateSignals_ >= 0) {
      signalfd_siginfo info;
      // Empties the descriptor, because poll would otherwise return at once on every later call.
      // It is non-blocking, so the read fails and ends the loop when no signal is left.
      while (::read(stateSignals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      }
    }
  }
  std::uint64_t uptimeNanos() override { return process::monotonicNanos(); }
  double wallSeconds() override {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  }

  bool appAlive() override { return app_.alive(); }
  void killApp() override { app_.sendSignal(SIGKILL); }
  bool appTraced() override { return process::isTraced(app_.pid()); }
  // Uses the sampler's default budget of 15 s and blocks the monitor's one thread meanwhile.
  bool sampleApp(const std::filesystem::path& into) override { return sampleHungProcess(app_.pid(), into); }

  std::optional<std::string> launchApp(const std::vector<std::string>& arguments) override {
    const auto executable = appExecutable_();
    std::vector<std::string> argv{executable.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    process::SpawnOptions options;
    options.newSession = true;
    auto child = process::spawn(executable, argv, options);
    if (!child) return child.message();
    // Not waited for: the monitor ends soon, and the application is then
    // adopted by the system's reaper.
    return std::nullopt;
  }

 private:
  process::ScopedProcess app_;
  std::function<std::filesystem::path()> appExecutable_;
  int stateSignals_ = -1;
};

}  // namespace

std::unique_ptr<MonitorSystem> makeLinuxMonitorSystem(pid_t pid, std::function<std::filesystem::path()> appExecutable) {
  return std::make_unique<LinuxMonitorSystem>(pid, std::move(appExecutable));
}

}  // namespace veltrix
