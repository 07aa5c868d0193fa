#include "crash/crash_monitor.h"
#include "crash/process_linux.h"
#include "foundation/install_tree.h"
#include "shell/crash_hooks.h"
#include "shell/this_process.h"

// The crash monitor's own program (CrashGuard starts it with the monitor's
// arguments). It sits beside the application's executable, which a restart
// starts.
int main(int argc, char** argv) {
  const auto identity = veltrix::readThisProcessIdentity();
  const auto code = veltrix::CrashMonitor::runIfMonitor(argc, argv, veltrix::productCrashEnvironment(identity), [] {
    return veltrix::process::executablePath().parent_path() / veltrix::InstallTree::kExecutableName;
  });
  return code ? *code : 2;
}
