/*
 * Scans the text once and turns each "%" with its two hex digits into one byte; output is not
 * scanned again, so "%2541" gives "%41".
 */
#include "foundation/percent_coding.h"

#include "foundation/text.h"

namespace veltrix {

using text::hexValue;

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must lie inside the text: for "%4", 0 + 2 >= 2 gives none.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hexValue(text[i + 1]);
    const int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

}  // namespace veltrix
