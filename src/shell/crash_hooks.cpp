#include "shell/crash_hooks.h"

#include "crash/crash_guard.h"
#include "crash/process_linux.h"
#include "foundation/globals.h"
#include "foundation/reg_config.h"

namespace veltrix {
namespace {

class CrashGuardHooks : public CrashHooks {
 public:
  void startMonitor(std::function<void()> requestQuit) override {
    CrashGuard::startMonitor(
        CrashGuard::MonitorOptions{.environment = productCrashEnvironment(), .requestQuit = std::move(requestQuit)});
  }
  std::optional<std::string> restartedAfter() override { return CrashGuard::restartedAfter(); }
  void runCrashTestIfRequested() override { CrashGuard::runCrashTestIfRequested(); }
  void markExiting() override { CrashGuard::markExiting(); }
};

}  // namespace

CrashEnvironment productCrashEnvironment() {
  CrashEnvironment environment;
  environment.dataFolder = [] { return Globals::getUserDataFolder(); };
  environment.setting = [](const std::string& key) { return RegConfig::value(key); };
  environment.appVersion = Globals::appVersion();
  environment.architecture = std::string(Globals::architecture());
  environment.osVersion = process::operatingSystemVersionText();
  environment.profile = Globals::profile();
  return environment;
}

std::unique_ptr<CrashHooks> makeCrashGuardHooks() { return std::make_unique<CrashGuardHooks>(); }

}  // namespace veltrix
