#pragma once

#include <optional>

// When a process started, which with its PID names it even after the number
// is reused.
namespace veltrix::release {

// Clock ticks after boot at which `pid` started (field 22 of
// /proc/<pid>/stat); none when it cannot be read, and none for a process
// that has ended but was not yet reaped. Any thread.
std::optional<unsigned long long> processStartTime(int pid);

}  // namespace veltrix::release
