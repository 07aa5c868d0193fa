#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// Hands a verified release archive to the installer script, which outlives
// the application: it waits for this process to end, verifies the archive
// again, swaps the installation and starts the program again.
namespace veltrix::updater {

// "<archive>.sig", the archive's detached signature beside it.
std::filesystem::path signatureFileOf(const std::filesystem::path& archive);

// "<archive>.refused": the SHA-256 of an archive that was refused (by the
// check before it was offered, or by the installer script), which is not
// offered again.
std::filesystem::path refusalFileOf(const std::filesystem::path& archive);

// The start time of a process (clock ticks after boot, field 22 of
// /proc/<pid>/stat); none when it cannot be read. With the PID it names the
// process even after its number is reused.
std::optional<unsigned long long> processStartTime(int pid);

struct InstallerLaunch {
  std::filesystem::path scriptSource;  // the installer script shipped in the tree
  std::filesystem::path archive;
  std::filesystem::path installationRoot;
  std::string sha256;  // lower case
  std::string version;
  std::string architecture;
  std::filesystem::path lockFile;  // the single-instance lock of this profile
  std::filesystem::path logFile;   // where the script writes its refusals; empty: nowhere
  std::vector<std::string> restartArguments;
};

using SpawnDetached = std::function<bool(const std::vector<std::string>& argv, std::string* error)>;

// Writes "install-update.sh" (0755, replaced atomically) beside the archive
// and starts it with /bin/sh. False, with `error` saying why, when writing
// or starting fails.
bool launchInstaller(const InstallerLaunch& launch, const SpawnDetached& spawn, std::string* error);

// Starts argv[0] with argv as a child that outlives this process: its own
// session, every descriptor above 2 closed, an environment without the
// updater's test seams. Not waited for.
bool spawnDetachedProcess(const std::vector<std::string>& argv, std::string* error);

}  // namespace veltrix::updater
