#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// Hands a verified release archive to the installation's update helper
// (release/update_helper.h), which outlives the application: it waits for
// this process to end, checks the archive again, swaps the installation and
// starts the program again.
namespace veltrix::updater {

// "<archive>.sig", the archive's detached signature beside it.
std::filesystem::path signatureFileOf(const std::filesystem::path& archive);

// "<archive>.refused": the SHA-256 of an archive that was refused (by the
// check before it was offered, or by the update helper), which is not
// offered again.
std::filesystem::path refusalFileOf(const std::filesystem::path& archive);

struct InstallerLaunch {
  std::filesystem::path archive;
  std::filesystem::path installationRoot;  // its helper is started
  std::string sha256;  // lower case
  std::string version;
  std::string architecture;
  std::filesystem::path lockFile;  // the single-instance lock of this profile
  std::filesystem::path logFile;   // where the helper writes its refusals; empty: nowhere
  std::vector<std::string> restartArguments;
};

using SpawnDetached = std::function<bool(const std::vector<std::string>& argv, std::string* error)>;

// Starts the installation's update helper at its fixed place in the tree.
// False, with `error` saying why, when it is missing or cannot be started.
bool launchInstaller(const InstallerLaunch& launch, const SpawnDetached& spawn, std::string* error);

// Starts argv[0] with argv as a child that outlives this process: its own
// session, every descriptor above 2 closed, an environment without the
// updater's test seams. Not waited for.
bool spawnDetachedProcess(const std::vector<std::string>& argv, std::string* error);

}  // namespace veltrix::updater
