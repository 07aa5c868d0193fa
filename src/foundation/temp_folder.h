#pragma once

#include <atomic>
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
//
// The folder may sit on a small tmpfs: downloaded content goes to
// largeTempFolder() instead.
std::optional<std::filesystem::path> userTempFolder();

// Where the per-user temporary folder lives for `env`; nothing is created or
// checked.
std::filesystem::path userTempFolderLocation(const EnvironmentLookup& env);

// A private folder at a location that depends on the environment, created
// and checked at each get() like userTempFolder(). The first failed check of
// each instance is logged. Callable from any thread.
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

// userTempFolder() for a given environment; the process uses one of these.
class UserTempFolder : public PrivateTempFolder {
 public:
  explicit UserTempFolder(EnvironmentLookup env) : PrivateTempFolder(std::move(env), userTempFolderLocation) {}
};

// The per-user temporary folder for large files (clipboard copies, opened
// documents, drag-out staging, update archives): $XDG_CACHE_HOME/<product
// name>/tmp ($XDG_CACHE_HOME defaulting to ~/.cache), on the user's disk
// rather than in memory. Created and checked like userTempFolder(), with the
// same answer on failure. Callers that make folders in it sweep them with
// a TempSweep in this folder. Callable from any thread.
std::optional<std::filesystem::path> largeTempFolder();

// Where the large-file temporary folder lives for `env`; nothing is created
// or checked.
std::filesystem::path largeTempFolderLocation(const EnvironmentLookup& env);

// largeTempFolder() for a given environment; the process uses one of these.
class LargeTempFolder : public PrivateTempFolder {
 public:
  explicit LargeTempFolder(EnvironmentLookup env) : PrivateTempFolder(std::move(env), largeTempFolderLocation) {}
};

}  // namespace veltrix
