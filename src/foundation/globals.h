#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/environment.h"

// The product's build-time identity (name, version, architecture), the
// profile rules and the per-user data folder's rule. Everything here may be
// called from any thread; what depends on the running process is in
// ProcessIdentity, which the shell makes.
namespace veltrix::Globals {

// "New Veltrix". Never empty.
std::string getProductName();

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

// The per-user data folder for `env` and `profile`, $XDG_DATA_HOME/<product
// name>[/<profile>] ($XDG_DATA_HOME defaulting to ~/.local/share). Created
// on every call with its missing parents (mode 0700); a failure is ignored
// and the path is returned all the same. No trailing "/".
std::filesystem::path userDataFolderFor(const EnvironmentLookup& env, const std::optional<std::string>& profile);

}  // namespace veltrix::Globals
