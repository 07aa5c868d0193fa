#include "shell/app_services.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "appcore/user_settings.h"
#include "support/test_identity.h"
#include "support/test_support.h"

namespace veltrix {
namespace {

using test::ScopedEnv;
using test::ScopedTempDir;

// The native texts every window is given follow the language saved in this
// process's settings file, and a choice changed while the application runs
// shows in the next text of every copy handed out.
TEST(AppServicesTest, NativeTextsFollowTheSavedLanguage) {
  ScopedEnv language("LANGUAGE", "fr_FR");
  ScopedEnv all("LC_ALL", std::nullopt);
  ScopedEnv messages("LC_MESSAGES", std::nullopt);

  static constexpr struct {
    const char* label;
    const char* file;  // nullptr: no settings file
    const char* prompt;
  } kCases[] = {
      {"saved German", R"({"language": "de-CH"})", "\u00D6ffnen"},
      {"saved English", R"({"language": "en"})", "Open"},
      {"no choice: the locale's", R"({"alwaysOnTop": true})", "Ouvrir"},
      {"no file: the locale's", nullptr, "Ouvrir"},
      {"not a string: the locale's", R"({"language": ["de"]})", "Ouvrir"},
      {"unknown tag: the locale's", R"({"language": "../../de"})", "Ouvrir"},
      {"not JSON: the locale's", "{\"language\": \"de\"", "Ouvrir"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    ScopedTempDir dir;
    const auto identity = std::make_shared<const ProcessIdentity>(test::identityUnder(dir.path()));
    if (c.file) test::writeFile(UserSettings::filePathIn(identity->userDataFolder()), c.file);
    AppServices services(std::make_shared<ProcessServices>(identity));
    EXPECT_EQ(services.texts().string("openWith.prompt"), c.prompt);
  }

  ScopedTempDir dir;
  AppServices services(
      std::make_shared<ProcessServices>(std::make_shared<const ProcessIdentity>(test::identityUnder(dir.path()))));
  const Localization handedOut = services.texts();
  services.settings().language = "de";
  EXPECT_EQ(handedOut.string("openWith.prompt"), "\u00D6ffnen");
  services.settings().language.reset();
  EXPECT_EQ(handedOut.string("openWith.prompt"), "Ouvrir");
}

}  // namespace
}  // namespace veltrix
