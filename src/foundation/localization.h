#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrix {

// The user-visible native texts in English, German and French, from a table
// compiled into the program. The language is worked out again for every text:
// the saved choice (asked of the provider each time, so a change shows in the
// next text), else the user's preferred languages, else English.
//
// A value: it holds only its provider and never changes after construction,
// so copies may be handed around freely. string() and currentLanguage() may
// be called from any thread on which the provider may be called; a default
// one, which has no saved choice, from any thread.
class Localization {
 public:
  enum class Lang { en, de, fr };
  // The saved language tag (the user setting); none: not chosen.
  using LanguageProvider = std::function<std::optional<std::string>()>;

  Localization() = default;
  explicit Localization(LanguageProvider savedLanguage);

  // The text of `key` in the current language, else in English, else the key
  // itself, with "{0}", "{1}", ... replaced by args[0], args[1], ... in that
  // order (plain text replacement over the whole text each time).
  std::string string(std::string_view key, const std::vector<std::string>& args = {}) const;

  Lang currentLanguage() const;

  // "en", "de" or "fr".
  static std::string_view rawValue(Lang lang);
  // The language of a tag: its first piece ("-" and "_" separate pieces, empty
  // pieces dropped), lower-cased, matched exactly against the three languages.
  static std::optional<Lang> normalize(std::string_view tag);
  // The saved tag when it names a language, else the first preferred language
  // that does, else English.
  static Lang resolve(const std::optional<std::string>& saved, const std::vector<std::string>& preferred);
  // The user's preferred languages, most preferred first, from the locale
  // environment (LANGUAGE, LC_ALL, LC_MESSAGES, LANG).
  static std::vector<std::string> preferredLanguages();

 private:
  LanguageProvider savedLanguage_;
};

}  // namespace veltrix
