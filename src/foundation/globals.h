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
// A fixed label for the start-up log line, whatever the processor.
std::string_view architecture();
// The processor architecture this program was built for, in the release
// feed's words: "x64" or "arm64" (another processor: its compiler name). The
// release archive and the update feed file carry it in their names.
std::string_view feedArchitecture();
// The name of the release feed file for this build, "latest-linux-<feed
// architecture>.json".
std::string updateFeedFileName();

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
// appdata.json, the build configuration, icons): share/<product name> of the
// program tree this executable runs from (see InstallTree). An empty path
// when it runs from no such tree: then there are no shipped files.
const std::filesystem::path& resourceFolder();

}  // namespace veltrix::Globals
