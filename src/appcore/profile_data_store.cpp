#include "appcore/profile_data_store.h"

#include "foundation/environment.h"
#include "foundation/globals.h"
#include "foundation/private_files.h"
#include "appcore/profile_identifier.h"

namespace veltrix::ProfileDataStore {

std::string folderName(const std::optional<std::string>& profile) {
  return profile ? profileIdentifierText(*profile) : std::string("default");
}

WebKitWebsiteDataManager* open() {
  const std::string folder = folderName(Globals::profile());
  const auto dataFolder = Globals::getUserDataFolder() / "WebData" / folder;
  const auto cacheFolder =
      xdgFolder(processEnvironment(), "XDG_CACHE_HOME", ".cache") / Globals::getProductName() / "WebData" / folder;
  createPrivateDirectories(dataFolder);
  createPrivateDirectories(cacheFolder);
  auto* created = webkit_website_data_manager_new("base-data-directory", dataFolder.c_str(), "base-cache-directory",
                                                  cacheFolder.c_str(), nullptr);
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(created),
                                               (dataFolder / "cookies.sqlite").c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  return created;
}

}  // namespace veltrix::ProfileDataStore
