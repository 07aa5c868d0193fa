#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/environment.h"

// The product's identity and its per-user and shipped folders. Everything
// here may be called from any thread; the values settled once are computed
// on first use under a once guard.
namespace veltrix::Globals {

// "New Veltrix". Never empty.
std::string getProductName();
// The product name, followed by " [<profile>]" while a profile is active.
std::string getProductDisplayName();

// The version this build was configured with, "0.0.0.0" when it has none.
const std::string& appVersion();
// A fixed label; other parts and the release feed expect this text, whatever
// the processor.
std::string_view architecture();

// The active profile (lower-case), settled once from this process's own
// argument vector (/proc/self/cmdline); none without a valid "--profile=".
const std::optional<std::string>& profile();

// The profile that a "--profile=" argument selects, by these rules:
// - the first argument (starting with the program path) whose first ten
//   characters are "--profile=" in any letter case decides, even when its
//   value turns out invalid;
// - its value is the rest of the argument with spaces (Unicode Zs) and tabs
//   trimmed from both ends;
// - it is valid when not empty, at most 64 user-perceived characters
//   (grapheme clusters), and made of letters, marks, numbers, "-" and "_"
//   only (text that is not UTF-8 is invalid);
// - a valid value is returned fully lower-cased, as Unicode defines it.
std::optional<std::string> parseProfile(const std::vector<std::string>& arguments);

// The per-user data folder, $XDG_DATA_HOME/<product name>[/<profile>]
// ($XDG_DATA_HOME defaulting to ~/.local/share). Created on every call with
// its missing parents (mode 0700); a failure is ignored and the path is
// returned all the same. No trailing "/".
std::filesystem::path getUserDataFolder();
// The same for a given environment and profile.
std::filesystem::path userDataFolderFor(const EnvironmentLookup& env, const std::optional<std::string>& profile);

// The folder of the files shipped with the program (GlobalFunctions.js,
// appdata.json, the build configuration, icons): the installed one when this
// executable runs from the install prefix, else the source tree's. Settled
// once.
const std::filesystem::path& resourceFolder();
// The choice resourceFolder() makes for an executable path: `installed` when
// the executable sits in <prefix>/bin of the prefix that `installed`
// (<prefix>/share/<product name>) belongs to, else `buildTree`.
std::filesystem::path resourceFolderFor(const std::filesystem::path& executable,
                                        const std::filesystem::path& installed,
                                        const std::filesystem::path& buildTree);

}  // namespace veltrix::Globals
