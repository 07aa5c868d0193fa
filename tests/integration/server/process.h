#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace veltrix::test {

struct ProcessResult {
  int exitCode = -1;  // -1 when it did not exit by itself
  std::string out;
  std::string err;
};

// Runs `argv` (no shell) with stdin from /dev/null, collects its output and
// waits for it at most `timeout`, killing it after that.
ProcessResult runProcess(const std::vector<std::string>& argv,
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace veltrix::test
