#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <webkit2/webkit2.h>

#include "foundation/process_identity.h"

namespace veltrix {

// The website data (cookies, web storage, caches) that every web view of the
// application shares: one store per profile, so that profiles never see each
// other's sign-ins. Cookies persist across launches.
//
// Main thread. The shell opens the store once and hands it, and the web
// context over it, to every web view that shows the web application.
namespace ProfileDataStore {

// A new data manager (the caller owns the reference) of `identity`'s
// profile: under <data folder>/WebData/<folder>, cached under <cache
// folder>/WebData/<folder>, where <folder> is the profile's identifier
// (profileIdentifierText) or "default" without one.
WebKitWebsiteDataManager* open(const ProcessIdentity& identity);

// The folder name of a profile's web data.
std::string folderName(const std::optional<std::string>& profile);

}  // namespace ProfileDataStore
}  // namespace veltrix
