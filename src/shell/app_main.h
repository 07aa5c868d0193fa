#pragma once

namespace veltrix {

// The whole process: the crash-monitor role or the application. Returns the
// process exit code.
int appMain(int argc, char** argv);

}  // namespace veltrix
