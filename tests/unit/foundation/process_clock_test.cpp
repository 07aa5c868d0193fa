// The start-up log line reports the time since the process started: the
// reading must come from this process's own start, not from another field.
#include "foundation/process_clock.h"

#include <gtest/gtest.h>

namespace veltrix {
namespace {

TEST(ProcessClock, CountsFromThisProcessesStart) {
  const auto since = timeSinceProcessStart();
  ASSERT_TRUE(since.has_value());
  // A test binary has run for less than an hour, and not less than nothing.
  EXPECT_GE(since->count(), 0);
  EXPECT_LT(since->count(), 3'600'000);
}

}  // namespace
}  // namespace veltrix
