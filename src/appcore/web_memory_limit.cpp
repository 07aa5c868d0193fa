/*
 * Works out the memory ceiling of a web process from the managed setting, or from the machine's
 * memory when the setting is absent or unusable. The default is computed first, since it serves
 * both as the fallback and in the words for the log.
 */
#include "appcore/web_memory_limit.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <sstream>

namespace veltrix {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

std::string trimmed(const std::string& text) {
  const auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  auto begin = std::find_if(text.begin(), text.end(), notSpace);
  auto end = std::find_if(text.rbegin(), text.rend(), notSpace).base();
  // In a text of spaces `begin` lies past `end`, and a string must not be built from such a range.
  return begin < end ? std::string(begin, end) : std::string();
}

}  // namespace

unsigned defaultWebMemoryLimitMiB(std::uint64_t memTotalBytes) {
  if (memTotalBytes == 0) return 2048;
  const std::uint64_t total = memTotalBytes / kMiB;
  std::uint64_t limit = std::clamp<std::uint64_t>(total / 4, 1024, 4096);
  // The order of the bounds matters, as the later one wins: 800 MiB gives a quarter of 200, raised
  // to 1024, cut to 400 and raised to 512.
  limit = std::min(limit, total / 2);
  return static_cast<unsigned>(std::max<std::uint64_t>(limit, WebMemoryLimit::kMinimumMiB));
}

WebMemoryLimit webMemoryLimit(const std::optional<std::string>& value, std::uint64_t memTotalBytes,
                              std::string* problem) {
  const WebMemoryLimit fallback{.ceilingMiB = defaultWebMemoryLimitMiB(memTotalBytes)};
  if (!value) return fallback;
  const std::string text = trimmed(*value);
  unsigned long long mib = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), mib);
  // With the memory unknown the upper bound is 1048576 MiB, which still fits the cast to unsigned
  // below.
  const unsigned long long most = memTotalBytes != 0 ? memTotalBytes / kMiB : 1ULL << 20;
  // The whole text must be digits: "2048MB" stops before the end, and "-1" or an overflowing
  // number sets an error.
  const bool number = !text.empty() && error == std::errc() && end == text.data() + text.size();
  if (number && mib >= WebMemoryLimit::kMinimumMiB && mib <= most) {
    return WebMemoryLimit{.ceilingMiB = static_cast<unsigned>(mib), .fromSetting = true};
  }
  if (problem) {
    *problem = std::string(kWebMemoryLimitSetting) + " \"" + *value + "\" is no number of MiB from " +
               std::to_string(WebMemoryLimit::kMinimumMiB) + " to " + std::to_string(most) + "; the ceiling is " +
               std::to_string(fallback.ceilingMiB) + " MiB";
  }
  return fallback;
}

std::uint64_t memTotalBytes(const std::filesystem::path& meminfo) {
  std::ifstream in(meminfo);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("MemTotal:", 0) != 0) continue;
    std::istringstream fields(line.substr(9));
    std::uint64_t kib = 0;
    std::string unit;
    // "MemTotal: 2048 kB" gives 2097152. Another unit gives 0, which the functions above take as
    // unknown memory.
    if (fields >> kib >> unit && unit == "kB") return kib * 1024;
    return 0;
  }
  return 0;
}

}  // namespace veltrix
