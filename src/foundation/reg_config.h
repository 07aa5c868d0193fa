#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/environment.h"

// Settings an administrator manages for every user of the machine: the JSON
// object file "veltrix/<suite name>.json" in the folders of $XDG_CONFIG_DIRS
// (default /etc/xdg). The first folder that holds the file wins; a file that
// cannot be read or is not a JSON object yields no settings at all.
//
// A setting is the key's text value as it stands, or a number written as
// decimal text; other kinds, and the empty text, count as absent. The file is
// read again on each call. Callable from any thread; nothing is logged.
namespace veltrix::RegConfig {

// "com.veltrix." and the product name without its spaces.
std::string suiteName();

// The folders to search, in order of precedence: the absolute entries of
// $XDG_CONFIG_DIRS, or /etc/xdg when it names none.
std::vector<std::filesystem::path> configFolders(const EnvironmentLookup& env);

// The setting `key` in the suite file found in `folders` (configFolders()),
// or none when it is absent or empty. The process's own lookup is
// ProcessIdentity::setting().
std::optional<std::string> valueIn(const std::vector<std::filesystem::path>& folders, const std::string& key);

}  // namespace veltrix::RegConfig
