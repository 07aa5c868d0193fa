#pragma once

#include <atomic>
#include <filesystem>
#include <optional>

#include "foundation/environment.h"

namespace veltrix {

// Where the per-user temporary folder, which every subsystem uses in place
// of the shared /tmp, lives for `env`: $XDG_RUNTIME_DIR/<product name> when
// that variable is set (to an absolute path), else $XDG_CACHE_HOME/<product
// name>/tmp ($XDG_CACHE_HOME defaulting to ~/.cache). Nothing is created or
// checked. The folder may sit on a small tmpfs: downloaded content goes to
// the large-file folder instead.
std::filesystem::path userTempFolderLocation(const EnvironmentLookup& env);

// A private folder at a location that depends on the environment. Each get()
// creates the folder (mode 0700) when it is missing and checks it: a
// directory, not a symlink, owned by us. When the check fails the answer is
// none, and the first failure of each instance is logged as an error.
// Callable from any thread. The process has one of each kind below, in its
// ProcessIdentity.
class PrivateTempFolder {
 public:
  using Location = std::filesystem::path (*)(const EnvironmentLookup& env);
  PrivateTempFolder(EnvironmentLookup env, Location location) : env_(std::move(env)), location_(location) {}
  std::optional<std::filesystem::path> get();

 private:
  EnvironmentLookup env_;
  Location location_;
  std::atomic<bool> reported_{false};
};

// The per-user temporary folder of `env`.
class UserTempFolder : public PrivateTempFolder {
 public:
  explicit UserTempFolder(EnvironmentLookup env) : PrivateTempFolder(std::move(env), userTempFolderLocation) {}
};

// Where the per-user temporary folder for large files (clipboard copies,
// opened documents, drag-out staging, update archives) lives for `env`:
// $XDG_CACHE_HOME/<product name>/tmp ($XDG_CACHE_HOME defaulting to
// ~/.cache), on the user's disk rather than in memory. Nothing is created or
// checked. Callers that make folders in it sweep them with
// a TempSweep in this folder.
std::filesystem::path largeTempFolderLocation(const EnvironmentLookup& env);

// The large-file temporary folder of `env`.
class LargeTempFolder : public PrivateTempFolder {
 public:
  explicit LargeTempFolder(EnvironmentLookup env) : PrivateTempFolder(std::move(env), largeTempFolderLocation) {}
};

}  // namespace veltrix
