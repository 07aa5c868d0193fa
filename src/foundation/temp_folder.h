#pragma once

#include <filesystem>
#include <optional>

#include "foundation/environment.h"

namespace veltrix {

// The per-user temporary folder that every subsystem uses in place of the
// shared /tmp: $XDG_RUNTIME_DIR/<product name> when that variable is set (to
// an absolute path), else $XDG_CACHE_HOME/<product name>/tmp ($XDG_CACHE_HOME
// defaulting to ~/.cache).
//
// Each call creates the folder (mode 0700) when it is missing and checks it:
// a directory, not a symlink, owned by us. When the check fails the answer is
// none, and the first failure of the process is logged as an error.
// Callable from any thread.
std::optional<std::filesystem::path> userTempFolder();

// Where userTempFolder() lives for `env`; nothing is created or checked.
std::filesystem::path userTempFolderLocation(const EnvironmentLookup& env);

}  // namespace veltrix
