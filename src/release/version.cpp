/*
 * Turns dotted version text into lists of integers and compares two such lists position by
 * position. Parsing is all or nothing: one bad piece rejects the whole text.
 */
#include "release/version.h"

#include <algorithm>
#include <charconv>

namespace veltrix::release {

std::optional<std::vector<std::int64_t>> parseVersion(std::string_view text) {
  std::vector<std::int64_t> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('.', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    // After the last piece this is size + 1, which ends the loop; an empty text gets one pass with
    // an empty piece.
    start = end + 1;
    if (piece.empty()) continue;
    // One optional sign, then digits only; from_chars takes a leading "-"
    // but no "+".
    const bool signed_ = piece.front() == '+' || piece.front() == '-';
    const std::string_view digits = signed_ ? piece.substr(1) : piece;
    // Also stops "+-5", which from_chars would read as -5 once the plus is removed.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    if (piece.front() == '+') piece.remove_prefix(1);
    std::int64_t value = 0;
    const auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // A value outside the 64-bit range sets ec, so it is rejected, not wrapped.
    if (ec != std::errc() || ptr != piece.data() + piece.size()) return std::nullopt;
    parts.push_back(value);
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

bool isNewer(std::string_view candidate, std::string_view current) {
  const auto a = parseVersion(candidate);
  const auto b = parseVersion(current);
  if (!a || !b) return false;
  const std::size_t n = std::max(a->size(), b->size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t x = i < a->size() ? (*a)[i] : 0;
    const std::int64_t y = i < b->size() ? (*b)[i] : 0;
    // The first difference decides: "1.10" beats "1.9" because 10 > 9.
    if (x != y) return x > y;
  }
  return false;
}

}  // namespace veltrix::release
