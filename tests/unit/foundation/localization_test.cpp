/*
 * Checks how a language is chosen and how texts are looked up and filled in. A locale tag is
 * reduced to one of the supported languages; the saved choice is tried first, then the preferred
 * languages in order, then English. The saved choice comes from a provider function and the
 * preferred ones from the environment. Both are consulted anew on use, so a change shows in the
 * next text without building a new object.
 */
#include "foundation/localization.h"

#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"

namespace veltrix {
namespace {

using Lang = Localization::Lang;
using test::ScopedEnv;

TEST(LocalizationTest, Normalize) {
  // Tags are split at '-' and '_', empty parts are skipped, and the first remaining part must
  // equal a language code regardless of case. "--_de" therefore gives de, whereas "fr.UTF-8" fails
  // because a dot does not split and the first part is "fr.UTF".
  static constexpr struct {
    const char* tag;
    int lang;  // -1: none
  } kCases[] = {
      {"en", int(Lang::en)},        {"de-CH", int(Lang::de)},   {"FR_ca", int(Lang::fr)},
      {"fr_FR.UTF-8", int(Lang::fr)}, {"--_de", int(Lang::de)}, {"DE", int(Lang::de)},
      {"pt-BR", -1},                {"", -1},                   {"-_", -1},
      {"C", -1},                    {"english", -1},            {"fr.UTF-8", -1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.tag);
    auto lang = Localization::normalize(c.tag);
    if (c.lang < 0) {
      EXPECT_EQ(lang, std::nullopt);
    } else {
      EXPECT_EQ(lang, std::optional<Lang>(Lang(c.lang)));
    }
  }
}

TEST(LocalizationTest, ResolveFallsBackFromSavedToPreferredToEnglish) {
  struct Case {
    const char* label;
    std::optional<std::string> saved;
    std::vector<std::string> preferred;
    Lang expected;
  };
  // Unsupported entries are passed over instead of ending the search: with "pt-BR" saved and
  // zh_TW, fr_FR, de preferred, the first match is French, not the later German.
  const Case kCases[] = {
      {"saved wins", "de-CH", {"fr_FR"}, Lang::de},
      {"saved in odd case", "FR_ca", {"de"}, Lang::fr},
      {"unknown saved falls through", "pt-BR", {"zh_TW", "fr_FR", "de"}, Lang::fr},
      {"empty saved falls through", "", {"de_AT"}, Lang::de},
      {"no saved", std::nullopt, {"zh-Hant", "fr-FR"}, Lang::fr},
      {"nothing matches", std::nullopt, {"zh_TW", "ja", "C"}, Lang::en},
      {"nothing at all", std::nullopt, {}, Lang::en},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Localization::resolve(c.saved, c.preferred), c.expected);
  }
}

TEST(LocalizationTest, PreferredLanguagesFollowTheLocaleEnvironment) {
  ScopedEnv language("LANGUAGE", "zh_TW:fr_FR");
  // Unset, as is LC_MESSAGES, so that the tester's own locale does not mix with the list in
  // LANGUAGE.
  ScopedEnv all("LC_ALL", std::nullopt);
  ScopedEnv messages("LC_MESSAGES", std::nullopt);
  const Localization texts;
  EXPECT_EQ(texts.currentLanguage(), Lang::fr);
  EXPECT_EQ(texts.string("tray.hide"), "Cacher");
  {
    // The same object answers differently once the variable changes, so the list is not captured
    // at construction. The old value must be back after this block, since the last check expects
    // French again.
    ScopedEnv other("LANGUAGE", "ja_JP:zh_CN");
    EXPECT_EQ(texts.currentLanguage(), Lang::en);
  }
  // A provider without a choice leaves the preferred languages in charge.
  EXPECT_EQ(Localization([] { return std::optional<std::string>(); }).currentLanguage(), Lang::fr);
}

TEST(LocalizationTest, TextsInEachLanguage) {
  static constexpr struct {
    const char* saved;
    const char* key;
    const char* text;
  } kCases[] = {
      {"en", "openWith.message", "Choose an application to open \u201Creport.docx\u201D"},
      {"de", "openWith.message", "W\u00E4hlen Sie eine App zum \u00D6ffnen von \u201Ereport.docx\u201C"},
      {"fr", "openWith.message", "Choisissez une application pour ouvrir \u00AB report.docx \u00BB"},
      {"de", "tray.open", "New Veltrix \u00F6ffnen"},
      {"fr", "tray.quit", "Quitter New Veltrix"},
      {"fr", "tray.startup", "Ouvrir \u00E0 l\u2019ouverture de session"},
      {"en", "error.autoRetry", "We'll try again automatically when Veltrix is back."},
      {"de", "popup.signIn", "Mit Microsoft 365 verbinden"},
      {"fr", "error.title", "Impossible de se connecter \u00E0 Veltrix"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.saved) + " " + c.key);
    // The lambda holds its own copy of the code, so the provider does not depend on the table
    // entry.
    const Localization texts([lang = std::string(c.saved)] { return lang; });
    std::vector<std::string> args;
    // Only the texts with a file or program name get an argument. tray.startup receives one as
    // well but has no placeholder, and the argument is ignored.
    if (std::string(c.key) == "openWith.message") args = {"report.docx"};
    if (std::string(c.key).rfind("tray.", 0) == 0) args = {"New Veltrix"};
    EXPECT_EQ(texts.string(c.key, args), c.text);
  }
}

TEST(LocalizationTest, Placeholders) {
  const Localization texts([] { return std::string("en"); });
  // Without an argument the placeholder stays visible; surplus arguments, as in the next check,
  // are dropped.
  EXPECT_EQ(texts.string("tray.open"), "Open {0}");
  EXPECT_EQ(texts.string("tray.open", {"App", "extra", "more"}), "Open App");
  // A placeholder brought in by an earlier argument is replaced by a later one.
  EXPECT_EQ(texts.string("error.text", {"https://x/{1}", "404"}), "Failed navigating to https://x/404 (404)");
  // An argument that holds its own placeholder does not loop.
  EXPECT_EQ(texts.string("tray.quit", {"{0}{0}"}), "Quit {0}{0}");
  // An unknown key serves as its own text and still goes through the filling of placeholders.
  EXPECT_EQ(texts.string("no.such.key {0}/{1}", {"a", "b"}), "no.such.key a/b");
}

TEST(LocalizationTest, SavedChoiceAppliesToTheNextText) {
  std::string choice = "de";
  // Captured by reference so that the test can alter the choice later; the string must outlive
  // both this object and its copy.
  const Localization texts([&choice] { return choice; });
  EXPECT_EQ(texts.string("openWith.prompt"), "\u00D6ffnen");
  choice = "fr";
  EXPECT_EQ(texts.string("openWith.prompt"), "Ouvrir");
  // A copy handed to a window asks the same provider: it follows the change too.
  const Localization copy = texts;
  choice = "en";
  EXPECT_EQ(texts.currentLanguage(), Lang::en);
  EXPECT_EQ(copy.string("openWith.prompt"), "Open");
  // The text form is the one a provider hands back, as "de" did at the start of this test.
  EXPECT_EQ(Localization::rawValue(Lang::de), "de");
}

}  // namespace
}  // namespace veltrix
