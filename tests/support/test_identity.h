#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "foundation/process_identity.h"

namespace veltrix::test {

// An environment of exactly these variables.
EnvironmentLookup tableEnvironment(std::map<std::string, std::string> variables);

// An identity whose user folders all lie under `root`: HOME is root/home,
// XDG_DATA_HOME root/data, XDG_CACHE_HOME root/cache, XDG_CONFIG_HOME
// root/config, XDG_CONFIG_DIRS root/sysconfig and XDG_RUNTIME_DIR root/run
// (made, mode 0700). `extra` adds or replaces variables.
ProcessIdentity identityUnder(const std::filesystem::path& root, std::optional<std::string> profile = std::nullopt,
                              std::map<std::string, std::string> extra = {});

}  // namespace veltrix::test
