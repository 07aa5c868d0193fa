#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/environment.h"

namespace veltrix {

struct ProcessIdentity;

// Configuration settled once per process. Each value comes from the first of
// its sources that applies: environment variable, managed preference
// (RegConfig), the build configuration shipped as the resource
// "QuorvaleDesktopCompanion.conf", then a built-in default.
//
// Immutable after construction; read it from any thread.
class AppConfig {
 public:
  // What the configuration is computed from.
  struct Sources {
    EnvironmentLookup environment;
    // A managed preference: none when absent or empty.
    std::function<std::optional<std::string>(const std::string& key)> managedPreference;
    // The build configuration file; a missing file means there is none.
    std::filesystem::path buildConfigurationFile;
    // The processor name the kernel reports (uname -m), for the user agent.
    std::string machine;
    // The WebKitGTK version known at build time; empty when unknown.
    std::string webKitVersion;
  };

  static constexpr std::string_view defaultAppUrl = "https://app.quorvale.com";
  static constexpr std::string_view defaultUpdateUrl =
      "https://quorvalereleases.blob.core.windows.net/desktop/releases/latest/linux";
  static constexpr std::int64_t defaultIpcPort = 20101;

  // The sources of the process `identity` describes: its environment, its
  // managed settings, its resource folder, uname() and the build's WebKitGTK
  // version.
  static Sources processSources(const ProcessIdentity& identity);
  // Computes a configuration. Never throws; unusable sources are passed over.
  static AppConfig build(const Sources& sources);

  std::string appUrl;
  // Where appUrl came from, in words for the start-up log.
  std::string appUrlSource;
  std::int64_t ipcPort = defaultIpcPort;
  std::string userAgent;
  // Base URL of the update feed; may be empty.
  std::string updateUrl;
  // The build's environment name; empty without a build configuration.
  std::string environment;
};

// The whole text as a decimal integer (an optional "+" or "-", then ASCII
// digits only) that fits 64 bits; none otherwise.
std::optional<std::int64_t> parseDecimalInteger(std::string_view text);

}  // namespace veltrix
