#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/environment.h"
#include "foundation/install_tree.h"
#include "foundation/temp_folder.h"

namespace veltrix {

// A managed setting (RegConfig): none when it is absent or empty.
using ManagedSettingLookup = std::function<std::optional<std::string>(const std::string& key)>;

// Who this process is and where its files are: the active profile, the
// environment its folders are found from, the administrator's managed
// settings, the program tree it runs from and its private temporary folders.
//
// The shell makes one from the running process and hands it, at
// construction, to everything that needs one of these; nothing else reads
// the process's arguments, environment or executable for them. Tests make
// their own with over() and a table environment.
//
// A plain value: copies share the temporary folders. Read it from any
// thread; the folders' own calls say what they do.
struct ProcessIdentity {
  // The active profile (lower-case, see Globals::parseProfile()); none by
  // default.
  std::optional<std::string> profile;
  // The environment the per-user folders are found from.
  EnvironmentLookup environment;
  // The managed settings of the machine.
  ManagedSettingLookup managedSetting;
  // The program tree this executable runs from; none outside such a tree,
  // and then `installTreeProblem` says why in a sentence for the log.
  std::optional<InstallTree> installTree;
  std::string installTreeProblem;
  // The program that runs (the target of /proc/self/exe); empty when unknown.
  std::filesystem::path executable;
  // The per-user temporary folder (userTempFolderLocation()) and the one for
  // large files (largeTempFolderLocation()), over `environment`.
  std::shared_ptr<PrivateTempFolder> userTemp;
  std::shared_ptr<PrivateTempFolder> largeTemp;

  // An identity over `env`: managed settings from the folders of its
  // $XDG_CONFIG_DIRS, temporary folders at its locations, no program tree
  // and no executable.
  static ProcessIdentity over(EnvironmentLookup env, std::optional<std::string> profile = std::nullopt);

  // The product name, followed by " [<profile>]" while a profile is active.
  std::string displayName() const;
  // The per-user data folder (Globals::userDataFolderFor()), created with
  // its missing parents at each call.
  std::filesystem::path userDataFolder() const;
  // The per-user cache folder, $XDG_CACHE_HOME/<product name>
  // ($XDG_CACHE_HOME defaulting to ~/.cache); nothing is created.
  std::filesystem::path cacheFolder() const;
  // The folder of the files shipped with the program (share/<product name>
  // of the program tree); an empty path without a tree: then there are no
  // shipped files.
  std::filesystem::path resourceFolder() const;
  // The large-file temporary folder's get(), for the options that take where
  // their files go as a lookup; the lookup shares the folder.
  std::function<std::optional<std::filesystem::path>()> largeTempLookup() const;
  // The managed setting `key`, or `defaultValue` when there is none.
  std::optional<std::string> setting(const std::string& key) const;
  std::string setting(const std::string& key, const std::string& defaultValue) const;
};

}  // namespace veltrix
