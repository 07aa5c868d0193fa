/*
 * Answers where the user's folders are. Both functions read the environment through the lookup
 * they are given, and xdgFolder() passes it on to homeFolder(), so a test's table reaches both.
 */
#include "foundation/environment.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace veltrix {
namespace fs = std::filesystem;

EnvironmentLookup processEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    if (const char* value = std::getenv(name.c_str())) return std::string(value);
    return std::nullopt;
  };
}

fs::path homeFolder(const EnvironmentLookup& env) {
  if (auto home = env("HOME"); home && fs::path(*home).is_absolute()) return fs::path(*home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf() answers -1 when there is no fixed limit, hence the 16384 bytes. The strings of
  // `entry` lie in this buffer, so the path is copied out before it goes.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      fs::path(found->pw_dir).is_absolute()) {
    return fs::path(found->pw_dir);
  }
  return fs::path("/");
}

fs::path xdgFolder(const EnvironmentLookup& env, const std::string& variable, const fs::path& fallback) {
  if (auto value = env(variable); value && fs::path(*value).is_absolute()) return fs::path(*value);
  return homeFolder(env) / fallback;
}

}  // namespace veltrix
