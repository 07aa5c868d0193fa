#pragma once

#include <memory>

#include "crash/crash_environment.h"
#include "shell/shell_parts.h"

namespace veltrix {

// What the crash guard and the monitor need of this product: its data folder,
// managed settings, version, architecture and profile.
CrashEnvironment productCrashEnvironment();

// The crash guard behind the shell's seam.
std::unique_ptr<CrashHooks> makeCrashGuardHooks();

}  // namespace veltrix
