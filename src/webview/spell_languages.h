#pragma once

#include <string>
#include <vector>

#include "foundation/environment.h"

namespace veltrix {

// The languages the user reads and writes, as the locale names them, most
// wanted first: the entries of LANGUAGE (a colon-separated list), then the
// locale of LC_ALL, else LC_MESSAGES, else LANG. Each is reduced to its
// language and territory ("de_DE.UTF-8@euro" gives "de_DE"). As gettext does,
// LANGUAGE counts only when the locale is not "C" or "POSIX". Entries that
// are no language tag (anything but ASCII letters, one "_" or "-" and a
// territory of letters or digits) are dropped; none repeats.
std::vector<std::string> localeLanguages(const EnvironmentLookup& env);

// What spell checking uses, and the one log line that says so.
struct SpellingChoice {
  // Dictionary names ("en_US"), in the order the locale wants them.
  std::vector<std::string> languages;
  std::string logLine;
};

// For each wanted language, the installed dictionary of the same name; else
// (for "en_GB" or "de" alike) one of the same language: that of another
// wanted entry ("de_DE" beside "de"), else the language's own country's
// ("de_DE", "fr_FR"), else the first by name. `installed` holds dictionary
// names as the spell checker lists them.
SpellingChoice chooseSpellingLanguages(const std::vector<std::string>& wanted,
                                       std::vector<std::string> installed);

}  // namespace veltrix
