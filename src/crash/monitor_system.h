#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace veltrix {

// What the monitor's poll loop needs of the system: its clocks, the one
// application process it watches, the stack sampler and the start of a new
// application. The Linux backend is makeLinuxMonitorSystem(); tests pass a
// fake. Used on the monitor's only thread.
class MonitorSystem {
 public:
  virtual ~MonitorSystem() = default;

  virtual void sleep(std::chrono::milliseconds duration) = 0;
  // Waits until the application ends, the application signals a change of
  // its state (kStateChangedSignal), or `timeout` passes (none: no limit).
  // May return early for no reason; callers look again.
  virtual void waitForApp(std::optional<std::chrono::milliseconds> timeout) = 0;
  // The heartbeat clock (CLOCK_MONOTONIC nanoseconds), shared with the
  // application.
  virtual std::uint64_t uptimeNanos() = 0;
  // Wall-clock seconds since 1970, with fraction.
  virtual double wallSeconds() = 0;

  // The watched application: whether it still runs, SIGKILL, whether a
  // debugger traces it, and a stack sample into a file (answers whether the
  // file exists afterwards).
  virtual bool appAlive() = 0;
  virtual void killApp() = 0;
  virtual bool appTraced() = 0;
  virtual bool sampleApp(const std::filesystem::path& into) = 0;

  // Starts our own executable with `arguments` (those after the executable),
  // detached; answers an error text when it could not be started.
  virtual std::optional<std::string> launchApp(const std::vector<std::string>& arguments) = 0;
};

// Watches process `pid` through a pidfd taken now.
// `appExecutable` is the program a restart starts (see
// CrashMonitor::runIfMonitor).
std::unique_ptr<MonitorSystem> makeLinuxMonitorSystem(pid_t pid, std::function<std::filesystem::path()> appExecutable);

}  // namespace veltrix
