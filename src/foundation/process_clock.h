#pragma once

#include <chrono>
#include <optional>

namespace veltrix {

// How long ago the kernel started this process (its fork, before main()),
// to within the kernel's clock tick; none when /proc cannot tell. Any thread.
std::optional<std::chrono::milliseconds> timeSinceProcessStart();

}  // namespace veltrix
