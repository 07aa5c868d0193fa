/*
 * Decides whether another automatic restart fits the budget and, if so, builds the text that
 * records it. consult passes the old text through parse, keeps the times inside the window and
 * counts them; an allowed restart adds now and writes the list out again. parse cuts the text
 * where newlineAt finds a line end and lets parseTime reject what is not a number. No state is
 * kept between calls, so the caller has to store the text of an allowed decision and pass it in
 * next time.
 */
#include "crash/restart_budget.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>

namespace veltrix {

namespace {

// The length of the newline sequence at `i`, 0 when there is none.
size_t newlineAt(std::string_view text, size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c == '\r') return i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
  if (c == '\n' || c == '\v' || c == '\f') return 1;
  if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) return 2;
  if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
    const auto d = static_cast<unsigned char>(text[i + 2]);
    if (d == 0xA8 || d == 0xA9) return 3;
  }
  return 0;
}

std::optional<double> parseTime(std::string_view line) {
  std::string_view digits = line;
  // from_chars rejects a leading plus sign, so one is dropped first: "+5" reads as 5.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+') return std::nullopt;
  double value = 0;
  // from_chars reads without the locale and accepts "-", fractions and
  // exponents, and also "inf" and "nan", which the range test drops.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // The signed 64-bit range: [-2^63, 2^63).
  if (!std::isfinite(value) || value < -9223372036854775808.0 || value >= 9223372036854775808.0) return std::nullopt;
  return value;
}

}  // namespace

std::vector<double> RestartBudget::parse(std::string_view text) {
  std::vector<double> times;
  size_t start = 0;
  auto take = [&](size_t end) {
    // Equal positions mean an empty line, as between two line feeds or after a final one.
    if (end > start) {
      if (auto value = parseTime(text.substr(start, end - start))) times.push_back(*value);
    }
  };
  for (size_t i = 0; i < text.size();) {
    if (size_t n = newlineAt(text, i)) {
      take(i);
      i += n;
      start = i;
    } else {
      ++i;
    }
  }
  take(text.size());
  return times;
}

RestartBudget::Decision RestartBudget::consult(std::string_view fileText, double now) {
  std::vector<double> recent;
  for (double t : parse(fileText)) {
    // With now at 1000, a time of 100 is exactly 900 old and drops out, 101 stays, and 1500 gives
    // -500 and stays too.
    if (now - t < kWindowSeconds) recent.push_back(t);
  }
  Decision decision;
  decision.recent = recent.size();
  // A refusal leaves fileText empty, so the caller must not write it over the stored times.
  if (recent.size() >= kMaxRecent) return decision;
  recent.push_back(now);
  decision.allowed = true;
  for (size_t i = 0; i < recent.size(); ++i) {
    if (i > 0) decision.fileText += '\n';
    char buffer[24];
    // Truncation turns 1000.9 into 1000. The longest 64-bit value takes 20 characters with its
    // sign, so 24 are enough.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, static_cast<std::int64_t>(std::trunc(recent[i])));
    decision.fileText.append(buffer, end);
  }
  return decision;
}

}  // namespace veltrix
