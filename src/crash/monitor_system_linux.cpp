#include <signal.h>

#include <thread>

#include "crash/hang_sampler_linux.h"
#include "crash/monitor_system.h"
#include "crash/process_linux.h"

namespace veltrix {

namespace {

class LinuxMonitorSystem final : public MonitorSystem {
 public:
  explicit LinuxMonitorSystem(pid_t pid) : app_(pid) {}

  void sleep(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
  std::uint64_t uptimeNanos() override { return process::monotonicNanos(); }
  double wallSeconds() override {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  }

  bool appAlive() override { return app_.alive(); }
  void killApp() override { app_.sendSignal(SIGKILL); }
  bool appTraced() override { return process::isTraced(app_.pid()); }
  bool sampleApp(const std::filesystem::path& into) override { return sampleHungProcess(app_.pid(), into); }

  std::optional<std::string> launchApp(const std::vector<std::string>& arguments) override {
    const auto executable = process::executablePath();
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
};

}  // namespace

std::unique_ptr<MonitorSystem> makeLinuxMonitorSystem(pid_t pid) { return std::make_unique<LinuxMonitorSystem>(pid); }

}  // namespace veltrix
