#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace veltrix {

// One running instance per user and profile.
//
// The lock is the file "com.veltrix.desktop.lock[.<profile>]" in the per-user
// temporary folder. The running instance holds an exclusive flock() on it for
// its whole life and keeps its process id in it (decimal digits only). The
// kernel drops the flock when the process ends, however it ends, so a file
// left behind by a crash, or holding the id of some unrelated process that
// now has that number, never blocks a start: a lock that can be taken is
// free.
//
// Main thread (start-up and termination).
class SingleInstance {
 public:
  static constexpr const char* kLockFilePrefix = "com.veltrix.desktop.lock";

  // `folder` none: the temporary folder is unusable and the instance runs
  // without a lock.
  SingleInstance(std::optional<std::filesystem::path> folder, const std::optional<std::string>& profile);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // "." followed by the profile when one is active, else empty.
  static std::string instanceSuffix(const std::optional<std::string>& profile);

  const std::string& lockFileName() const { return lockFileName_; }
  std::optional<std::filesystem::path> lockFilePath() const;
  // The open, locked descriptor, -1 while none is held.
  int lockFileDescriptor() const { return fd_; }

  // True when this instance may run: it now holds the lock, or the lock file
  // cannot be made (then it runs unlocked). False when another live process
  // holds the lock; the file is then left exactly as it was.
  bool acquireLock();

  // Deletes the lock file and drops the lock. Harmless when none is held.
  void releaseLock();

  // The process id written in the lock file, or none (no file, not UTF-8,
  // not a decimal 32-bit integer once white space is trimmed).
  std::optional<std::int32_t> readPidFromLockFile() const;

 private:
  std::optional<std::filesystem::path> folder_;
  std::string lockFileName_;
  int fd_ = -1;
};

}  // namespace veltrix
