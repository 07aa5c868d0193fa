#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "crash/crash_environment.h"
#include "foundation/process_identity.h"

namespace veltrix {

// What start-up and shutdown use of the crash guard. Main thread.
class CrashHooks {
 public:
  virtual ~CrashHooks() = default;
  // After the lock was taken: starts the monitor process; `requestQuit` is
  // the application's orderly quit.
  virtual void startMonitor(std::function<void()> requestQuit) = 0;
  // The report folder when the monitor restarted us after a failure.
  virtual std::optional<std::string> restartedAfter() = 0;
  virtual void runCrashTestIfRequested() = 0;
  // The application was asked to terminate: an orderly exit follows.
  virtual void markExiting() = 0;
};

// What the crash guard and the monitor need of this product: the data
// folder, managed settings and profile of `identity`, the version and the
// architecture.
CrashEnvironment productCrashEnvironment(const ProcessIdentity& identity);

// The crash guard behind the shell's seam, for the process `identity`
// describes.
std::unique_ptr<CrashHooks> makeCrashGuardHooks(const ProcessIdentity& identity);

}  // namespace veltrix
