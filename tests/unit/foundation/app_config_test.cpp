/*
 * Checks how AppConfig::build settles each value from its sources: environment variables, managed
 * settings, the build configuration file and built-in defaults. A table gives one set of inputs
 * per row, and the main test turns each row into maps, a temporary file and two lookup functions,
 * so the real environment plays no part. Two further tests build from the configuration file made
 * with the resources and check the user agent text. The reported source of the web address is
 * compared too, since it shows which input won.
 */
#include "foundation/app_config.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

#include "support/test_support.h"

namespace veltrix {
namespace {
namespace fs = std::filesystem;

// data() drops the length, so comparisons read up to the terminating null; the defaults must stay
// null-terminated text with no null inside.
constexpr const char* kDefaultApp = AppConfig::defaultAppUrl.data();
constexpr const char* kDefaultUpdate = AppConfig::defaultUpdateUrl.data();
// These source texts are compared word for word with what build() reports, so a change of wording
// there has to be made here as well.
constexpr const char* kDefaultSource = "the default";
constexpr const char* kEnvSource = "the QUORVALE_APP_URL environment variable";
constexpr const char* kPrefSource = "the AppUrl setting";

// nullptr in an input column means "absent" (variable unset, no setting, no
// build configuration file).
struct Case {
  // Initial values make a row short: inputs start absent and expectations start at the defaults,
  // so a row names just what differs. Designated initializers must follow the order of
  // declaration, so a new field's place matters to the rows that use it.
  const char* name;
  const char* envAppUrl = nullptr;
  const char* prefAppUrl = nullptr;
  const char* envUpdateUrl = nullptr;
  const char* prefUpdateUrl = nullptr;
  const char* envPort = nullptr;
  const char* conf = nullptr;
  const char* appUrl = kDefaultApp;
  const char* appUrlSource = kDefaultSource;
  const char* updateUrl = kDefaultUpdate;
  const char* environment = "";
  // Signed 64 bits wide because the variable's number is kept as it is, without a check against
  // the range of real ports: "-1" gives -1.
  std::int64_t port = 20101;
};

// Sets all three keys, so a row that overrides one address also shows that the other values still
// come from the file.
constexpr const char* kStaging =
    R"({"Environment": "staging", "AppUrl": "https://conf.example", "UpdateUrl": "https://conf.example/feed"})";

// Empty text is treated differently by source: an empty web address is passed over wherever it
// comes from, while an empty update address wins from the environment or the build file but not
// from the setting. A wrong type under a known key voids the whole file, so "AppUrl": 5 also loses
// the environment name, whereas null keys and an unknown number are harmless. For the port,
// 9223372036854775807 is kept and one more falls back to 20101.
const Case kCases[] = {
    {.name = "nothing set"},
    // Web application URL: environment, setting, build configuration, default.
    {.name = "env app url wins", .envAppUrl = "https://env.example", .prefAppUrl = "https://pref.example",
     .conf = kStaging, .appUrl = "https://env.example", .appUrlSource = kEnvSource,
     .updateUrl = "https://conf.example/feed", .environment = "staging"},
    {.name = "empty env app url passed over", .envAppUrl = "", .prefAppUrl = "https://pref.example",
     .appUrl = "https://pref.example", .appUrlSource = kPrefSource},
    {.name = "env app url of one space taken as is", .envAppUrl = " ", .prefAppUrl = "https://pref.example",
     .appUrl = " ", .appUrlSource = kEnvSource},
    {.name = "setting beats build configuration", .prefAppUrl = "https://pref.example", .conf = kStaging,
     .appUrl = "https://pref.example", .appUrlSource = kPrefSource, .updateUrl = "https://conf.example/feed",
     .environment = "staging"},
    {.name = "empty setting passed over", .prefAppUrl = "", .conf = kStaging, .appUrl = "https://conf.example",
     .appUrlSource = "the build's environment 'staging'", .updateUrl = "https://conf.example/feed",
     .environment = "staging"},
    {.name = "build configuration without environment", .conf = R"({"AppUrl": "https://conf.example"})",
     .appUrl = "https://conf.example", .appUrlSource = "the build's environment ''"},
    {.name = "build configuration with null keys", .conf = R"({"Environment": null, "AppUrl": null, "X": 5})"},
    {.name = "build configuration with empty app url",
     .conf = R"({"Environment": "staging", "AppUrl": "", "UpdateUrl": ""})", .updateUrl = "",
     .environment = "staging"},
    {.name = "number in build configuration voids all of it",
     .conf = R"({"Environment": "staging", "AppUrl": 5, "UpdateUrl": "https://conf.example/feed"})"},
    {.name = "build configuration not json", .conf = "Environment=staging"},
    {.name = "build configuration not an object", .conf = R"(["staging"])"},
    // Update feed URL: environment (even empty), setting, build configuration (even empty), default.
    {.name = "env update url wins even empty", .envUpdateUrl = "", .prefUpdateUrl = "https://pref.example/feed",
     .conf = kStaging, .appUrl = "https://conf.example", .appUrlSource = "the build's environment 'staging'",
     .updateUrl = "", .environment = "staging"},
    {.name = "env update url", .envUpdateUrl = "https://env.example/feed",
     .prefUpdateUrl = "https://pref.example/feed", .updateUrl = "https://env.example/feed"},
    {.name = "update setting beats build configuration", .prefUpdateUrl = "https://pref.example/feed",
     .conf = kStaging, .appUrl = "https://conf.example", .appUrlSource = "the build's environment 'staging'",
     .updateUrl = "https://pref.example/feed", .environment = "staging"},
    {.name = "empty update setting passed over", .prefUpdateUrl = "", .conf = R"({"UpdateUrl": "u"})",
     .updateUrl = "u"},
    // Server port: environment when it is a whole decimal integer, else 20101.
    {.name = "port with plus", .envPort = "+8080", .port = 8080},
    {.name = "negative port kept", .envPort = "-1", .port = -1},
    {.name = "largest port", .envPort = "9223372036854775807", .port = INT64_MAX},
    {.name = "smallest port", .envPort = "-9223372036854775808", .port = INT64_MIN},
    {.name = "port beyond 64 bits", .envPort = "9223372036854775808"},
    {.name = "port with leading space", .envPort = " 8080"},
    {.name = "port with trailing letters", .envPort = "8080x"},
    {.name = "port lone sign", .envPort = "+"},
    {.name = "port two signs", .envPort = "+-1"},
    {.name = "port empty", .envPort = ""},
};

TEST(AppConfigTest, EverySourceInOrder) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new folder for each row, so that a configuration file written for one row cannot be found
    // by the next.
    test::ScopedTempDir dir;
    std::map<std::string, std::string> env, prefs;
    // Only a null pointer leaves the variable out. An empty string is stored, which lets the rows
    // tell "set but empty" from "not set".
    if (c.envAppUrl) env["QUORVALE_APP_URL"] = c.envAppUrl;
    if (c.envUpdateUrl) env["QUORVALE_UPDATE_URL"] = c.envUpdateUrl;
    if (c.envPort) env["QUORVALE_IPC_PORT"] = c.envPort;
    if (c.prefAppUrl) prefs["AppUrl"] = c.prefAppUrl;
    if (c.prefUpdateUrl) prefs["UpdateUrl"] = c.prefUpdateUrl;
    fs::path conf = dir.path() / "QuorvaleDesktopCompanion.conf";
    // The path is handed over below even when nothing was written, so rows without a configuration
    // also cover a file that does not exist.
    if (c.conf) test::writeFile(conf, c.conf);

    AppConfig::Sources sources;
    // The return type is spelled out because the two returns, a string and nullopt, would not
    // deduce to one type. The maps are captured by reference and outlive the build() call.
    sources.environment = [&](const std::string& name) -> std::optional<std::string> {
      if (auto it = env.find(name); it != env.end()) return it->second;
      return std::nullopt;
    };
    sources.managedPreference = [&](const std::string& key) -> std::optional<std::string> {
      if (auto it = prefs.find(key); it != prefs.end()) return it->second;
      return std::nullopt;
    };
    sources.buildConfigurationFile = conf;
    AppConfig config = AppConfig::build(sources);

    EXPECT_EQ(config.appUrl, c.appUrl);
    EXPECT_EQ(config.appUrlSource, c.appUrlSource);
    EXPECT_EQ(config.updateUrl, c.updateUrl);
    EXPECT_EQ(config.environment, c.environment);
    EXPECT_EQ(config.ipcPort, c.port);
  }
}

// Reads the configuration produced by the resource build, found through a path fixed at compile
// time, so the resources must be built before this test runs.
TEST(AppConfigTest, ShippedBuildConfigurationIsUsable) {
  AppConfig::Sources sources;
  // Answers "not set" for every name, so variables on the machine running the test cannot hide
  // what the file says. No settings lookup is given at all, and build() has to manage without one.
  sources.environment = [](const std::string&) { return std::nullopt; };
  sources.buildConfigurationFile = fs::path(VELTRIX_RESOURCE_BUILD_DIR) / "QuorvaleDesktopCompanion.conf";
  AppConfig config = AppConfig::build(sources);
  EXPECT_EQ(config.environment, "production");
  // Proves that the address came from the file: a missing or unreadable one would report "the
  // default" instead. The update address alone could not show this, as the built-in one has the
  // same ending.
  EXPECT_EQ(config.appUrlSource, "the build's environment 'production'");
  EXPECT_TRUE(config.appUrl.starts_with("https://")) << config.appUrl;
  EXPECT_TRUE(config.updateUrl.ends_with("/releases/latest/linux")) << config.updateUrl;
  EXPECT_TRUE(std::string_view(AppConfig::defaultUpdateUrl).ends_with("/releases/latest/linux"));
}

// Only the machine and the WebKit version are filled in, so build() must also work with no lookups
// and no file path. The version goes into the text as given, "2.44.1" becoming "Version/2.44.1".
TEST(AppConfigTest, UserAgent) {
  AppConfig::Sources sources;
  sources.machine = "aarch64";
  sources.webKitVersion = "2.44.1";
  EXPECT_EQ(AppConfig::build(sources).userAgent,
            "New Veltrix;Desktop (X11; Linux aarch64) AppleWebKit/605.1.15 (KHTML, like Gecko) "
            "Version/2.44.1 Safari/605.1.15");
  sources.machine = "x86_64";
  // An empty version must not leave a bare "Version/" in the text; 18.0 takes its place.
  sources.webKitVersion = "";
  EXPECT_EQ(AppConfig::build(sources).userAgent,
            "New Veltrix;Desktop (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) "
            "Version/18.0 Safari/605.1.15");
}

}  // namespace
}  // namespace veltrix
