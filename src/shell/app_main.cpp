#include "shell/app_main.h"

#include "foundation/log.h"

namespace veltrix {

int appMain(int /*argc*/, char** /*argv*/) {
  Log().info("Application starting, version " VELTRIX_VERSION);
  Log().info("Application exiting");
  Log().flush();
  return 0;
}

}  // namespace veltrix
