#include "foundation/temp_folder.h"

#include <string>

#include "foundation/globals.h"
#include "foundation/log.h"
#include "foundation/private_files.h"

namespace veltrix {
namespace fs = std::filesystem;

fs::path largeTempFolderLocation(const EnvironmentLookup& env) {
  return xdgFolder(env, "XDG_CACHE_HOME", ".cache") / Globals::getProductName() / "tmp";
}

fs::path userTempFolderLocation(const EnvironmentLookup& env) {
  if (auto runtime = env("XDG_RUNTIME_DIR"); runtime && fs::path(*runtime).is_absolute()) {
    return fs::path(*runtime) / Globals::getProductName();
  }
  return largeTempFolderLocation(env);
}

std::optional<fs::path> PrivateTempFolder::get() {
  std::string problem;
  auto folder = preparePrivateFolder(location_(env_), &problem);
  // Only the first failure: a caller that retries on every operation must
  // not flood the log.
  if (!folder && !reported_.exchange(true)) Log().error("Temporary folder unusable: " + problem);
  return folder;
}

}  // namespace veltrix
