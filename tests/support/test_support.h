#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/environment.h"

namespace veltrix::test {

// A fresh folder under the test temporary directory, removed with everything
// in it when the object goes away.
class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable and restores the
// previous state on destruction.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// Polls `condition` until it holds or `timeout` passes; returns its last value.
bool waitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds timeout = std::chrono::seconds(10));

std::string readFile(const std::filesystem::path& path);

// A TCP port on 127.0.0.1 that was free a moment ago.
int freeLoopbackPort();

// A TCP port on 127.0.0.1 held bound but not listening: nobody else can take
// it, and a connection to it is refused, until release() or destruction.
class ReservedPort {
 public:
  ReservedPort();
  ~ReservedPort();
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;

  int port() const { return port_; }
  // Frees the port for a server of the test's to bind at once.
  void release();

 private:
  int fd_ = -1;
  int port_ = 0;
};
void writeFile(const std::filesystem::path& path, const std::string& contents);

// How deep a hostile JSON text nests: some 600 KB of brackets, which fits
// under every size cap of ours, and deep enough that code recursing once per
// level exhausts the main thread's stack.
inline constexpr std::size_t kHostileJsonDepth = 300'000;

// `inner` wrapped in `depth` JSON arrays.
std::string nestedJson(std::size_t depth, std::string_view inner = "");

// Ends a process known only by a PID noted earlier, which may since have gone
// to another program (another test's display server, say): `stillOurs(pid)`
// decides whether it is still the one meant. The signals go through a pidfd
// taken before that check, so they cannot reach a process that took the PID
// after it. SIGTERM first when `grace` is given, then SIGKILL once the grace
// has passed without the process ending; SIGKILL at once otherwise.
void endIfStillOurs(int pid, const std::function<bool(int pid)>& stillOurs,
                    std::optional<std::chrono::milliseconds> grace = std::nullopt);

// The live processes below `root` (at any depth) whose command begins with
// `name` (the kernel keeps 15 characters of it). Zombies have ended and are
// left out.
std::vector<pid_t> processesBelow(pid_t root, const std::string& name);

// Whether `path` is a mount point of this process's mount namespace, read
// from the mount table only (looking into a dead FUSE mount can hang).
bool isMountPoint(const std::filesystem::path& path);

}  // namespace veltrix::test
