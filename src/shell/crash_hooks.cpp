/*
 * Connects start-up and shutdown to the crash guard through an interface, and gathers what the
 * guard needs to know about this product. makeCrashGuardHooks() builds the environment and the
 * monitor's path once; the hooks object keeps both until startMonitor() hands them over. The other
 * hooks forward straight to CrashGuard's static functions.
 */
#include "shell/crash_hooks.h"

#include "crash/crash_guard.h"
#include "crash/process_linux.h"
#include "foundation/globals.h"

namespace veltrix {
namespace {

class CrashGuardHooks : public CrashHooks {
 public:
  CrashGuardHooks(CrashEnvironment environment, std::filesystem::path monitorProgram)
      : environment_(std::move(environment)), monitorProgram_(std::move(monitorProgram)) {}
  void startMonitor(std::function<void()> requestQuit) override {
    // Passes copies of the environment and the path, so the members stay intact.
    CrashGuard::startMonitor(CrashGuard::MonitorOptions{
        .environment = environment_, .requestQuit = std::move(requestQuit), .program = monitorProgram_});
  }
  std::optional<std::string> restartedAfter() override { return CrashGuard::restartedAfter(); }
  void runCrashTestIfRequested() override { CrashGuard::runCrashTestIfRequested(); }
  void markExiting() override { CrashGuard::markExiting(); }

 private:
  CrashEnvironment environment_;
  std::filesystem::path monitorProgram_;
};

}  // namespace

CrashEnvironment productCrashEnvironment(const ProcessIdentity& identity) {
  CrashEnvironment environment;
  // Holds its own copy of the identity and works out the folder when called, so the environment
  // may outlive the caller's identity.
  environment.dataFolder = [identity] { return identity.userDataFolder(); };
  environment.setting = identity.managedSetting;
  environment.appVersion = Globals::appVersion();
  environment.architecture = std::string(Globals::architecture());
  environment.osVersion = process::operatingSystemVersionText();
  environment.profile = identity.profile;
  return environment;
}

std::unique_ptr<CrashHooks> makeCrashGuardHooks(const ProcessIdentity& identity) {
  // The tree's own monitor program: the application's executable loads the
  // toolkit and WebKit, a third of a second of the processor's time that
  // would be spent beside every start.
  std::filesystem::path monitor;
  // Without an install tree the path stays empty and is passed on that way.
  if (identity.installTree) monitor = identity.installTree->binFolder() / InstallTree::kCrashMonitorName;
  return std::make_unique<CrashGuardHooks>(productCrashEnvironment(identity), std::move(monitor));
}

}  // namespace veltrix
