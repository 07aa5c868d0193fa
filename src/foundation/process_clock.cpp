/*
 * Finds the age of this process by subtracting its start time, in clock ticks since boot, from the
 * boot-time clock, both in milliseconds.
 */
#include "foundation/process_clock.h"

#include <time.h>
#include <unistd.h>

#include "release/process_start.h"


namespace veltrix {

std::optional<std::chrono::milliseconds> timeSinceProcessStart() {
  const auto started = release::processStartTime(static_cast<int>(::getpid()));
  if (!started) return std::nullopt;
  const unsigned long long ticks = *started;
  const long perSecond = ::sysconf(_SC_CLK_TCK);
  timespec now{};
  if (perSecond <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return std::nullopt;
  // At 100 ticks a second, tick 12345 becomes 123450 ms; multiplying before dividing keeps the
  // fraction of a second.
  const auto startMs = static_cast<long long>(ticks * 1000ULL / static_cast<unsigned long long>(perSecond));
  const long long nowMs = static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
  if (nowMs < startMs) return std::nullopt;
  return std::chrono::milliseconds(nowMs - startMs);
}

}  // namespace veltrix
