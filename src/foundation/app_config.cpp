/*
 * Assembles the application's settings from environment variables, managed preferences, a JSON
 * build configuration and built-in defaults, with the earlier source winning. processSources()
 * gathers the lookups, the file's path and the machine and WebKit details of the running process.
 * build() then works from those Sources alone, so other lookups can be put in their place. Both
 * URLs go through all four sources, while the port comes from the environment or its default.
 */
#include "foundation/app_config.h"

#include <sys/utsname.h>

#include <charconv>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "foundation/process_identity.h"

namespace veltrix {
namespace fs = std::filesystem;

namespace {

constexpr const char* kBuildConfigurationName = "QuorvaleDesktopCompanion.conf";

struct BuildConfiguration {
  std::optional<std::string> environment;
  std::optional<std::string> appUrl;
  std::optional<std::string> updateUrl;
};

// The build configuration is all or nothing: a file that is missing, not a
// JSON object, or holds one of the three keys with anything but text or null
// counts as no configuration at all.
std::optional<BuildConfiguration> readBuildConfiguration(const fs::path& file) {
  try {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    auto json = nlohmann::json::parse(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!json.is_object()) return std::nullopt;
    BuildConfiguration conf;
    // Returns false only for a value of the wrong type, which rejects the whole file: a numeric
    // "AppUrl" discards a good "UpdateUrl" as well. A missing or null key leaves its field unset.
    auto field = [&json](const char* key, std::optional<std::string>& into) {
      auto it = json.find(key);
      if (it == json.end() || it->is_null()) return true;
      if (!it->is_string()) return false;
      into = it->get<std::string>();
      return true;
    };
    if (!field("Environment", conf.environment) || !field("AppUrl", conf.appUrl) ||
        !field("UpdateUrl", conf.updateUrl)) {
      return std::nullopt;
    }
    return conf;
  } catch (...) {
    return std::nullopt;
  }
}

std::string userAgentFor(const std::string& machine, const std::string& webKitVersion) {
  return "New Veltrix;Desktop (X11; Linux " + machine + ") AppleWebKit/605.1.15 (KHTML, like Gecko) Version/" +
         (webKitVersion.empty() ? std::string("18.0") : webKitVersion) + " Safari/605.1.15";
}

std::string machineName() {
  utsname names{};
  if (uname(&names) != 0) return {};
  return names.machine;
}

}  // namespace

// Accepts one optional sign followed by digits up to the end of the text: "+42" gives 42 and "-7"
// gives -7. "+-5" fails because a digit must follow the sign, "42 " because of the trailing space,
// and 9223372036854775808 because it is one above the largest 64-bit value.
std::optional<std::int64_t> parseDecimalInteger(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  // from_chars takes "-" but not "+"; hand it the sign it understands.
  const char* begin = text.front() == '+' ? text.data() + 1 : text.data();
  const char* end = text.data() + text.size();
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

AppConfig::Sources AppConfig::processSources(const ProcessIdentity& identity) {
  Sources sources;
  sources.environment = identity.environment;
  sources.managedPreference = identity.managedSetting;
  // Without a program tree there are no shipped files, hence no build
  // configuration (never a file of the working folder).
  if (const auto folder = identity.resourceFolder(); !folder.empty()) {
    sources.buildConfigurationFile = folder / kBuildConfigurationName;
  }
  sources.machine = machineName();
  sources.webKitVersion = VELTRIX_WEBKIT_VERSION;
  return sources;
}

AppConfig AppConfig::build(const Sources& sources) {
  // A lookup function that was not supplied acts like a variable that is not set.
  auto env = [&](const char* name) { return sources.environment ? sources.environment(name) : std::nullopt; };
  auto preference = [&](const char* key) -> std::optional<std::string> {
    if (!sources.managedPreference) return std::nullopt;
    auto value = sources.managedPreference(key);
    // An empty managed setting counts as absent, so the next source is asked.
    if (value && value->empty()) return std::nullopt;
    return value;
  };
  // An empty path, as processSources() leaves it without a resource folder, can't be opened and
  // gives no configuration.
  const auto conf = readBuildConfiguration(sources.buildConfigurationFile);

  AppConfig config;
  config.environment = conf ? conf->environment.value_or("") : "";

  // An empty variable is passed over here, unlike QUORVALE_UPDATE_URL below, because the
  // application address must not end up blank through it.
  if (auto value = env("QUORVALE_APP_URL"); value && !value->empty()) {
    config.appUrl = *value;
    config.appUrlSource = "the QUORVALE_APP_URL environment variable";
  } else if (auto pref = preference("AppUrl")) {
    config.appUrl = *pref;
    config.appUrlSource = "the AppUrl setting";
  } else if (conf && conf->appUrl && !conf->appUrl->empty()) {
    config.appUrl = *conf->appUrl;
    config.appUrlSource = "the build's environment '" + config.environment + "'";
  } else {
    config.appUrl = defaultAppUrl;
    config.appUrlSource = "the default";
  }

  if (auto value = env("QUORVALE_IPC_PORT")) {
    // Text that is not a whole decimal number, such as "80a", gives the default port instead of an
    // error.
    config.ipcPort = parseDecimalInteger(*value).value_or(defaultIpcPort);
  }

  if (auto value = env("QUORVALE_UPDATE_URL")) {
    config.updateUrl = *value;  // taken even when empty
  } else if (auto pref = preference("UpdateUrl")) {
    // An empty address can't come from here, since preference() drops empty values; the build
    // configuration below may supply one.
    config.updateUrl = *pref;
  } else if (conf && conf->updateUrl) {
    config.updateUrl = *conf->updateUrl;
  } else {
    config.updateUrl = defaultUpdateUrl;
  }

  config.userAgent = userAgentFor(sources.machine, sources.webKitVersion);
  return config;
}

}  // namespace veltrix
