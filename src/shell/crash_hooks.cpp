#include "shell/crash_hooks.h"

#include "crash/crash_guard.h"
#include "crash/process_linux.h"
#include "foundation/globals.h"

namespace veltrix {
namespace {

class CrashGuardHooks : public CrashHooks {
 public:
  explicit CrashGuardHooks(CrashEnvironment environment) : environment_(std::move(environment)) {}
  void startMonitor(std::function<void()> requestQuit) override {
    CrashGuard::startMonitor(
        CrashGuard::MonitorOptions{.environment = environment_, .requestQuit = std::move(requestQuit)});
  }
  std::optional<std::string> restartedAfter() override { return CrashGuard::restartedAfter(); }
  void runCrashTestIfRequested() override { CrashGuard::runCrashTestIfRequested(); }
  void markExiting() override { CrashGuard::markExiting(); }

 private:
  CrashEnvironment environment_;
};

}  // namespace

CrashEnvironment productCrashEnvironment(const ProcessIdentity& identity) {
  CrashEnvironment environment;
  environment.dataFolder = [identity] { return identity.userDataFolder(); };
  environment.setting = identity.managedSetting;
  environment.appVersion = Globals::appVersion();
  environment.architecture = std::string(Globals::architecture());
  environment.osVersion = process::operatingSystemVersionText();
  environment.profile = identity.profile;
  return environment;
}

std::unique_ptr<CrashHooks> makeCrashGuardHooks(const ProcessIdentity& identity) {
  return std::make_unique<CrashGuardHooks>(productCrashEnvironment(identity));
}

}  // namespace veltrix
