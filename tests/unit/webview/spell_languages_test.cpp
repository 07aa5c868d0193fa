/*
 * Checks the two steps that lead from the user's locale to the spell checker's dictionaries.
 * localeLanguages reads the locale variables, given here as a map, and returns an ordered list of
 * language tags. chooseSpellingLanguages matches such a list against the installed dictionaries
 * and returns the chosen names with a log line. The tables pin the order of preference in both
 * steps.
 */
#include "webview/spell_languages.h"

#include <gtest/gtest.h>

#include <map>

#include "support/test_identity.h"
#include "support/test_support.h"

namespace veltrix {
namespace {

// LANGUAGE goes in front of the locale found through the other variables and does not replace it.
// PT-br with en_US.UTF-8 therefore gives pt_BR and then en_US, while fr:de_AT:en_US ends with a
// single en_US because the locale's own tag is already listed.
TEST(LocaleLanguages, FollowsTheLocaleVariablesInGettextsOrder) {
  using Env = std::map<std::string, std::string>;
  static const struct {
    const char* name;
    Env env;
    std::vector<std::string> expected;
  } kCases[] = {
      {"LANG alone", {{"LANG", "de_DE.UTF-8"}}, {"de_DE"}},
      {"LC_ALL over LANG", {{"LANG", "de_DE.UTF-8"}, {"LC_ALL", "fr_CA.UTF-8"}}, {"fr_CA"}},
      {"LC_MESSAGES over LANG", {{"LANG", "de_DE.UTF-8"}, {"LC_MESSAGES", "en_GB.UTF-8"}}, {"en_GB"}},
      {"an empty LC_ALL is unset", {{"LANG", "de_DE.UTF-8"}, {"LC_ALL", ""}}, {"de_DE"}},
      {"LANGUAGE first, then the locale",
       {{"LANG", "en_US.UTF-8"}, {"LANGUAGE", "fr:de_AT:en_US"}},
       {"fr", "de_AT", "en_US"}},
      {"LANGUAGE is ignored in the C locale", {{"LANG", "C.UTF-8"}, {"LANGUAGE", "fr:de"}}, {}},
      {"LANGUAGE is ignored without a locale", {{"LANGUAGE", "fr:de"}}, {}},
      {"POSIX names no language", {{"LC_ALL", "POSIX"}}, {}},
      {"modifier and codeset dropped", {{"LANG", "de_DE.ISO-8859-15@euro"}}, {"de_DE"}},
      {"case and dash normalised", {{"LANG", "en_US.UTF-8"}, {"LANGUAGE", "PT-br"}}, {"pt_BR", "en_US"}},
      {"repeats kept once", {{"LANG", "fr_FR.UTF-8"}, {"LANGUAGE", "fr_FR::fr_FR"}}, {"fr_FR"}},
      {"numeric region", {{"LANG", "es_419.UTF-8"}}, {"es_419"}},
      // What another process may have put in the environment: nothing that is
      // not a plain tag reaches the spell checker.
      {"no paths or junk",
       {{"LANG", "en_US.UTF-8"},
        {"LANGUAGE", "../../etc/passwd:/usr/share/hunspell/de_DE:de_DE/../x:e:english:de_D\x01:\xc3\xa9s"}},
       {"en_US"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(localeLanguages(test::tableEnvironment(c.env)), c.expected);
  }
}

// An exact name wins. Failing that, the order within a language is a dictionary that another
// wanted entry names, the language's own country, then the first by name: de_CH takes de_DE
// although de_AT sorts earlier.
TEST(ChooseSpellingLanguages, TakesTheSameDictionaryElseOneOfTheSameLanguage) {
  // en_US stands before en_AU here, so an expected en_AU shows that the last choice goes by name
  // and not by position.
  const std::vector<std::string> installed{"fr_FR", "en_US", "de_DE", "fr", "de_AT", "en_AU", "de_BE"};
  static const struct {
    const char* name;
    std::vector<std::string> wanted;
    std::vector<std::string> expected;
  } kCases[] = {
      {"exact names", {"de_DE", "en_US"}, {"de_DE", "en_US"}},
      {"same language, other territory", {"en_GB"}, {"en_AU"}},
      {"other territory: the one another entry names", {"en_GB", "en_US"}, {"en_US"}},
      {"language alone: the country of another wanted entry", {"de", "de_AT"}, {"de_AT"}},
      {"language alone: its own country", {"de"}, {"de_DE"}},
      {"language alone: else the first by name", {"en"}, {"en_AU"}},
      {"language alone present as such", {"fr"}, {"fr"}},
      {"unknown languages skipped", {"it_IT", "de_CH", "pl"}, {"de_DE"}},
      {"one dictionary serves once", {"en_GB", "en_US", "en"}, {"en_US"}},
      {"order of the locale kept", {"fr_CA", "de_CH"}, {"fr_FR", "de_DE"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chooseSpellingLanguages(c.wanted, installed).languages, c.expected);
  }
}

TEST(ChooseSpellingLanguages, ItsLogLineSaysWhatWasChosenOrWhyNothing) {
  // A success names the dictionaries chosen, so en_GB appears as en_US; a failure names the
  // languages wanted.
  EXPECT_EQ(chooseSpellingLanguages({"de_DE", "en_GB"}, {"en_US", "de_DE"}).logLine,
            "Spell checking in de_DE, en_US");
  EXPECT_EQ(chooseSpellingLanguages({"it_IT", "pl"}, {"en_US"}).logLine,
            "Spell checking off: no dictionary installed for it_IT, pl");
  EXPECT_EQ(chooseSpellingLanguages({}, {"en_US"}).logLine, "Spell checking off: the locale names no language");
}

}  // namespace
}  // namespace veltrix
