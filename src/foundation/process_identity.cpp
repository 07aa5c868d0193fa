/*
 * Builds a process identity over a given environment and answers questions about names, folders
 * and settings from it. The folder and setting lookups work from the stored environment, so a
 * table environment redirects them all. Nothing found is cached here: each call computes its path
 * or asks its lookup again.
 */
#include "foundation/process_identity.h"

#include "foundation/globals.h"
#include "foundation/reg_config.h"

namespace veltrix {

ProcessIdentity ProcessIdentity::over(EnvironmentLookup env, std::optional<std::string> profile) {
  ProcessIdentity identity;
  identity.profile = std::move(profile);
  identity.environment = env;
  // The lambda holds its own copy of `env`, so it outlives this call; each lookup finds the
  // folders and reads the suite file anew.
  identity.managedSetting = [env](const std::string& key) {
    return RegConfig::valueIn(RegConfig::configFolders(env), key);
  };
  identity.installTreeProblem = "no program tree was given";
  identity.userTemp = std::make_shared<UserTempFolder>(env);
  identity.largeTemp = std::make_shared<LargeTempFolder>(env);
  return identity;
}

std::string ProcessIdentity::displayName() const {
  std::string name = Globals::getProductName();
  if (profile) name += " [" + *profile + "]";
  return name;
}

std::filesystem::path ProcessIdentity::userDataFolder() const { return Globals::userDataFolderFor(environment, profile); }

std::filesystem::path ProcessIdentity::cacheFolder() const {
  return xdgFolder(environment, "XDG_CACHE_HOME", ".cache") / Globals::getProductName();
}

std::filesystem::path ProcessIdentity::resourceFolder() const {
  return installTree ? installTree->resourceFolder() : std::filesystem::path();
}

std::function<std::optional<std::filesystem::path>()> ProcessIdentity::largeTempLookup() const {
  // Captures the shared pointer, not `this`, so the lookup stays usable after the identity is
  // gone.
  return [folder = largeTemp] { return folder->get(); };
}

std::optional<std::string> ProcessIdentity::setting(const std::string& key) const {
  // An identity made without over() may hold an empty function, and calling that would throw.
  return managedSetting ? managedSetting(key) : std::nullopt;
}

std::string ProcessIdentity::setting(const std::string& key, const std::string& defaultValue) const {
  return setting(key).value_or(defaultValue);
}

}  // namespace veltrix
