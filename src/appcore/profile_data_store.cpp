/*
 * Opens WebKit's data manager over a data folder and a cache folder that share one name per
 * profile, and keeps the cookies beside the other data.
 */
#include "appcore/profile_data_store.h"

#include "foundation/private_files.h"
#include "appcore/profile_identifier.h"

namespace veltrix::ProfileDataStore {

std::string folderName(const std::optional<std::string>& profile) {
  // An empty profile name still counts as a profile and gets an identifier; an absent one gives
  // "default".
  return profile ? profileIdentifierText(*profile) : std::string("default");
}

WebKitWebsiteDataManager* open(const ProcessIdentity& identity) {
  const std::string folder = folderName(identity.profile);
  const auto dataFolder = identity.userDataFolder() / "WebData" / folder;
  const auto cacheFolder = identity.cacheFolder() / "WebData" / folder;
  createPrivateDirectories(dataFolder);
  createPrivateDirectories(cacheFolder);
  auto* created = webkit_website_data_manager_new("base-data-directory", dataFolder.c_str(), "base-cache-directory",
                                                  cacheFolder.c_str(), nullptr);
  // WebKit keeps cookies in memory unless told otherwise, so without this call sign-ins would end
  // with the process.
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(created),
                                               (dataFolder / "cookies.sqlite").c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  return created;
}

}  // namespace veltrix::ProfileDataStore
