#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace veltrix {

// The managed setting that sets the memory ceiling of each web process, in
// MiB, for example "2048". Without it the ceiling follows the machine's
// memory (defaultWebMemoryLimitMiB). Read once, before the first page.
constexpr const char* kWebMemoryLimitSetting = "WebMemoryLimit";

// The ceiling of a web process and where WebKit acts below it. The ceiling
// counts all the process holds in memory (its resident size); WebKit counts
// only the memory of its own making (anonymous pages), so it ends the
// process at `endsAtMiB()`: the ceiling less room for the rest (the code of
// its libraries, fonts, the shared memory of its painting), a fifth of the
// ceiling and at least kRoomMiB. Below that, as fractions of it, WebKit drops
// what it can rebuild (its caches) above `releaseFraction`, and at once and
// more above `urgentFraction`. It measures every `pollSeconds`.
struct WebMemoryLimit {
  static constexpr double releaseFraction = 0.33;
  static constexpr double urgentFraction = 0.5;
  static constexpr double pollSeconds = 2.0;
  static constexpr unsigned kRoomMiB = 256;
  static constexpr unsigned kMinimumMiB = 512;

  unsigned ceilingMiB = 0;
  bool fromSetting = false;

  // WebKit's own limit: the point at which the process is ended.
  unsigned endsAtMiB() const { return ceilingMiB - std::max(kRoomMiB, ceilingMiB / 5); }
};

// The default ceiling for a machine with `memTotalBytes` of memory: a quarter
// of it, at least 1 GiB and at most 4 GiB, and never more than half of it
// (a machine of 1.5 GiB gets 768 MiB), nor less than kMinimumMiB. 2 GiB when
// the memory is unknown (0).
unsigned defaultWebMemoryLimitMiB(std::uint64_t memTotalBytes);

// The ceiling from the managed setting's value when it holds a whole number
// of MiB from kMinimumMiB up to the machine's memory, else the default; a
// value that is no such number sets `problem` to words for the log.
WebMemoryLimit webMemoryLimit(const std::optional<std::string>& value, std::uint64_t memTotalBytes,
                              std::string* problem = nullptr);

// "MemTotal" of a /proc/meminfo text, in bytes; 0 when it has none.
std::uint64_t memTotalBytes(const std::filesystem::path& meminfo = "/proc/meminfo");

}  // namespace veltrix
