#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace veltrix {

// Reads one environment variable: none when it is not set (an empty value is
// a value). Code that depends on the environment takes one of these so tests
// can hand it a table instead of the process environment.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment, read at each call. Safe from any thread as long as
// nobody calls setenv() concurrently.
EnvironmentLookup processEnvironment();

// The user's home folder: $HOME when it is an absolute path, else the
// password database's entry for the real user id, else "/".
std::filesystem::path homeFolder(const EnvironmentLookup& env);

// An XDG base folder: the variable's value when it is an absolute path (the
// XDG rules ignore relative ones), else `fallback` under the home folder.
std::filesystem::path xdgFolder(const EnvironmentLookup& env, const std::string& variable,
                                const std::filesystem::path& fallback);

}  // namespace veltrix
