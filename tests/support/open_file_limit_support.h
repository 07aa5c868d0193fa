#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <string>

#include "foundation/open_file_limit.h"

namespace veltrix::test {

// The soft open-file limit a test process pretends to have been started
// with: it lowers its own to this (the hard limit permitting) and raises it
// again the way the application does at start-up. Every program the process
// starts must then see this value, not the raised one. Answers the value as
// `ulimit -n` prints it.
inline std::string startWithLowOpenFileLimit() {
  constexpr rlim_t kStartLimit = 512;
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = std::min(kStartLimit, limit.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &limit);
  const std::string expected = std::to_string(limit.rlim_cur) + "\n";
  raiseOpenFileLimit();
  return expected;
}

}  // namespace veltrix::test
