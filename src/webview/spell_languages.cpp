/*
 * Turns locale variables into the dictionary names to spell check with, in two steps.
 * localeLanguages() collects the raw entries and normalises them to tags such as "pt_BR";
 * chooseSpellingLanguages() then maps each tag to an installed dictionary through dictionaryFor().
 * Both keep the order of preference and drop repeats, and the second also words the log line.
 */
#include "webview/spell_languages.h"

#include <algorithm>
#include <optional>
#include <string_view>

namespace veltrix {
namespace {

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// "de_DE.UTF-8@euro" -> "de_DE", "pt-BR" -> "pt_BR", "fr" -> "fr"; none for
// "C", "POSIX" or anything that is not a plain tag.
std::optional<std::string> languageTag(std::string_view entry) {
  // With no suffix find_first_of() gives npos, and substr() then keeps the whole entry; the same
  // holds for the separator below.
  entry = entry.substr(0, entry.find_first_of(".@"));
  const auto separator = entry.find_first_of("_-");
  const std::string_view language = entry.substr(0, separator);
  if (language.size() < 2 || language.size() > 3 || !std::all_of(language.begin(), language.end(), isAsciiLetter)) {
    return std::nullopt;
  }
  std::string tag(language);
  // Setting bit 0x20 lowercases an ASCII letter, and the check above let only letters through:
  // "DE" becomes "de".
  std::transform(tag.begin(), tag.end(), tag.begin(), [](char c) { return static_cast<char>(c | 0x20); });
  if (separator == std::string_view::npos) return tag;
  const std::string_view territory = entry.substr(separator + 1);
  if (territory.size() < 2 || territory.size() > 3 ||
      !std::all_of(territory.begin(), territory.end(), [](char c) { return isAsciiLetter(c) || isAsciiDigit(c); })) {
    // A second separator lands in the territory and fails here, so "zh_Hant_TW" is dropped whole
    // rather than cut to "zh", while "es-419" passes as "es_419".
    return std::nullopt;
  }
  tag += '_';
  // Digits must skip the mask: clearing 0x20 would turn '4' (0x34) into 0x14.
  for (char c : territory) tag += isAsciiLetter(c) ? static_cast<char>(c & ~0x20) : c;
  return tag;
}

bool isPlainLocale(const std::string& locale) {
  const std::string_view name = std::string_view(locale).substr(0, locale.find_first_of(".@"));
  return name == "C" || name == "POSIX";
}

std::string_view languageOf(std::string_view tag) { return tag.substr(0, tag.find('_')); }

std::string upper(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(),
                 [](char c) { return isAsciiLetter(c) ? static_cast<char>(c & ~0x20) : c; });
  return result;
}

// The dictionary of `language`: its own; else that of another wanted entry of
// the same language (the locale's "de_DE" for LANGUAGE's "de"); else the
// language's own country's ("de_DE", "fr_FR"); else the first of the language
// by name. `installed` is sorted.
std::optional<std::string> dictionaryFor(const std::string& language, const std::vector<std::string>& wanted,
                                         const std::vector<std::string>& installed) {
  // The binary search needs the sorted list that chooseSpellingLanguages() prepares.
  auto has = [&](const std::string& name) { return std::binary_search(installed.begin(), installed.end(), name); };
  if (has(language)) return language;
  const std::string_view code = languageOf(language);
  for (const auto& other : wanted) {
    // With "en_GB" and "en_US" wanted and only "en_US" installed, "en_GB" gets "en_US" here.
    if (languageOf(other) == code && has(other)) return other;
  }
  // "de" tries "de_DE", but "en" tries "en_EN", which normally matches nothing, so the loop below
  // picks the first English name in sort order.
  if (std::string own = std::string(code) + "_" + upper(code); has(own)) return own;
  for (const auto& name : installed) {
    if (languageOf(name) == code) return name;
  }
  return std::nullopt;
}

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

}  // namespace

std::vector<std::string> localeLanguages(const EnvironmentLookup& env) {
  // An empty variable counts as unset, so an empty LC_ALL still lets LC_MESSAGES or LANG decide.
  auto set = [&](const char* name) -> std::optional<std::string> {
    auto value = env(name);
    if (value && value->empty()) return std::nullopt;
    return value;
  };
  std::optional<std::string> locale = set("LC_ALL");
  if (!locale) locale = set("LC_MESSAGES");
  if (!locale) locale = set("LANG");

  std::vector<std::string> entries;
  if (locale && !isPlainLocale(*locale)) {
    if (auto list = set("LANGUAGE")) {
      std::string_view rest = *list;
      while (!rest.empty()) {
        const auto colon = rest.find(':');
        entries.emplace_back(rest.substr(0, colon));
        // Steps past the colon; "de::fr" yields an empty entry between the two, which
        // languageTag() later rejects.
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      }
    }
    // The locale comes last, as the fallback after the LANGUAGE entries.
    entries.push_back(*locale);
  }

  std::vector<std::string> languages;
  for (const auto& entry : entries) {
    auto tag = languageTag(entry);
    // Compared after normalising, so "de_DE.UTF-8" and "de-DE" count as one language.
    if (tag && std::find(languages.begin(), languages.end(), *tag) == languages.end()) languages.push_back(*tag);
  }
  return languages;
}

SpellingChoice chooseSpellingLanguages(const std::vector<std::string>& wanted, std::vector<std::string> installed) {
  std::sort(installed.begin(), installed.end());
  SpellingChoice choice;
  for (const auto& language : wanted) {
    auto dictionary = dictionaryFor(language, wanted, installed);
    // Two wanted languages can share one dictionary, as in the "en_GB" and "en_US" case; it is
    // listed once, at its first place.
    if (dictionary &&
        std::find(choice.languages.begin(), choice.languages.end(), *dictionary) == choice.languages.end()) {
      choice.languages.push_back(*dictionary);
    }
  }
  if (!choice.languages.empty()) {
    choice.logLine = "Spell checking in " + joined(choice.languages);
  } else if (wanted.empty()) {
    choice.logLine = "Spell checking off: the locale names no language";
  } else {
    choice.logLine = "Spell checking off: no dictionary installed for " + joined(wanted);
  }
  return choice;
}

}  // namespace veltrix
