#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace veltrix {

// The budget of automatic restarts kept in "Crashes/restarts.txt": one time
// per line, whole seconds since 1970 (UTC). At most 3 restarts within any 900
// seconds. Pure logic; the monitor reads and writes the file.
class RestartBudget {
 public:
  static constexpr double kWindowSeconds = 900;
  static constexpr std::size_t kMaxRecent = 3;

  struct Decision {
    bool allowed = false;
    // The recent restarts found (before this one).
    std::size_t recent = 0;
    // The new file content when allowed: the recent times and now, cut to
    // whole seconds, joined by line feeds.
    std::string fileText;
  };

  // The times of a "restarts.txt": lines split at every newline character
  // (LF, CR, CRLF, VT, FF, U+0085, U+2028, U+2029), empty lines skipped; each
  // line a decimal number, possibly with a sign, a fraction or an exponent,
  // finite and within the signed 64-bit range; other lines are dropped.
  static std::vector<double> parse(std::string_view text);

  // Decides a restart at `now` (seconds since 1970, with fraction). Times in
  // the future count as recent.
  static Decision consult(std::string_view fileText, double now);
};

}  // namespace veltrix
