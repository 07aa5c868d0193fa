#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>

namespace veltrix {

// Writes the stacks of every thread of the hung process `pid` into `into`:
// with "eu-stack -p", else "gdb -batch" (debuginfod off, so nothing goes out
// to the network), else the threads' states from /proc. Each tool runs in a
// process group of its own and is killed when the whole sample has taken
// `budget`. Answers whether the file exists afterwards.
//
// Blocks its caller; the monitor's only thread.
bool sampleHungProcess(pid_t pid, const std::filesystem::path& into,
                       std::chrono::milliseconds budget = std::chrono::seconds(15));

}  // namespace veltrix
