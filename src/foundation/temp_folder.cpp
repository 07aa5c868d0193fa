#include "foundation/temp_folder.h"

#include <atomic>
#include <string>

#include "foundation/globals.h"
#include "foundation/log.h"
#include "foundation/private_files.h"

namespace veltrix {
namespace fs = std::filesystem;

fs::path userTempFolderLocation(const EnvironmentLookup& env) {
  if (auto runtime = env("XDG_RUNTIME_DIR"); runtime && fs::path(*runtime).is_absolute()) {
    return fs::path(*runtime) / Globals::getProductName();
  }
  return xdgFolder(env, "XDG_CACHE_HOME", ".cache") / Globals::getProductName() / "tmp";
}

std::optional<fs::path> userTempFolder() {
  static std::atomic<bool> reported{false};
  std::string problem;
  auto folder = preparePrivateFolder(userTempFolderLocation(processEnvironment()), &problem);
  if (!folder && !reported.exchange(true)) Log().error("Temporary folder unusable: " + problem);
  return folder;
}

}  // namespace veltrix
