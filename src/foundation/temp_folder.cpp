#include "foundation/temp_folder.h"

#include <string>

#include "foundation/globals.h"
#include "foundation/log.h"
#include "foundation/private_files.h"

namespace veltrix {
namespace fs = std::filesystem;

namespace {

// Logs only the first failure per folder object, so a caller that retries on
// every operation does not flood the log.
std::optional<fs::path> prepareOnce(const fs::path& location, std::atomic<bool>& reported) {
  std::string problem;
  auto folder = preparePrivateFolder(location, &problem);
  if (!folder && !reported.exchange(true)) Log().error("Temporary folder unusable: " + problem);
  return folder;
}

}  // namespace

fs::path largeTempFolderLocation(const EnvironmentLookup& env) {
  return xdgFolder(env, "XDG_CACHE_HOME", ".cache") / Globals::getProductName() / "tmp";
}

fs::path userTempFolderLocation(const EnvironmentLookup& env) {
  if (auto runtime = env("XDG_RUNTIME_DIR"); runtime && fs::path(*runtime).is_absolute()) {
    return fs::path(*runtime) / Globals::getProductName();
  }
  return largeTempFolderLocation(env);
}

std::optional<fs::path> UserTempFolder::get() { return prepareOnce(userTempFolderLocation(env_), reported_); }

std::optional<fs::path> LargeTempFolder::get() { return prepareOnce(largeTempFolderLocation(env_), reported_); }

std::optional<fs::path> userTempFolder() {
  static UserTempFolder* shared = new UserTempFolder(processEnvironment());
  return shared->get();
}

std::optional<fs::path> largeTempFolder() {
  static LargeTempFolder* shared = new LargeTempFolder(processEnvironment());
  return shared->get();
}

}  // namespace veltrix
