/*
 * Screens launch tokens that come from outside the process, and reads the X server time out of a
 * startup id.
 */
#include "appcore/activation.h"

#include <algorithm>
#include <charconv>

namespace veltrix {

std::optional<std::string> checkedActivationToken(std::string_view token) {
  constexpr std::size_t kMaxLength = 256;
  if (token.empty() || token.size() > kMaxLength) return std::nullopt;
  // Where char is signed, bytes from 0x80 up are negative and fail the first comparison.
  const bool printable = std::all_of(token.begin(), token.end(), [](char c) { return c > ' ' && c < 0x7F; });
  if (!printable) return std::nullopt;
  return std::string(token);
}

std::uint32_t startupIdTime(std::string_view token) {
  const auto at = token.rfind("_TIME");
  if (at == std::string_view::npos) return 0;
  const auto digits = token.substr(at + 5);
  std::uint32_t time = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), time);
  // Trailing text ("_TIME12x"), no digits or overflow all give 0.
  if (error != std::errc() || end != digits.data() + digits.size()) return 0;
  return time;
}

}  // namespace veltrix
