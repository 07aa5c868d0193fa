/*
 * Builds a process identity whose environment is a table in memory instead of the real one. The
 * lookup made from the table is handed to ProcessIdentity::over, so the variables a test sees are
 * the defaults under its root plus its own.
 */
#include "support/test_identity.h"

namespace veltrix::test {
namespace fs = std::filesystem;

// The returned function owns the map. A name missing from it gives nullopt, while one set to an
// empty string gives that empty string.
EnvironmentLookup tableEnvironment(std::map<std::string, std::string> variables) {
  return [variables = std::move(variables)](const std::string& name) -> std::optional<std::string> {
    if (auto it = variables.find(name); it != variables.end()) return it->second;
    return std::nullopt;
  };
}

ProcessIdentity identityUnder(const fs::path& root, std::optional<std::string> profile,
                              std::map<std::string, std::string> extra) {
  fs::create_directories(root / "run");
  fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
  std::map<std::string, std::string> variables = {
      {"HOME", (root / "home").string()},           {"XDG_DATA_HOME", (root / "data").string()},
      {"XDG_CACHE_HOME", (root / "cache").string()}, {"XDG_CONFIG_HOME", (root / "config").string()},
      {"XDG_CONFIG_DIRS", (root / "sysconfig").string()}, {"XDG_RUNTIME_DIR", (root / "run").string()},
  };
  // Applied after the defaults, so an entry for HOME replaces root/home.
  for (auto& [name, value] : extra) variables[name] = std::move(value);
  return ProcessIdentity::over(tableEnvironment(std::move(variables)), std::move(profile));
}

}  // namespace veltrix::test
