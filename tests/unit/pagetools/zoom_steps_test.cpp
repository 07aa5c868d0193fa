// Zoom moves by whole steps from any saved level, stays within its range, and
// a saved value that is no number never reaches the view.
#include "pagetools/zoom_steps.h"

#include <gtest/gtest.h>

#include <limits>

namespace veltrix {
namespace {

TEST(ZoomSteps, StepsFromAnyLevelAndStopAtTheEnds) {
  static const struct {
    double level;
    double larger;
    double smaller;
  } kCases[] = {
      {1.0, 1.1, 0.9},
      {0.3, 0.5, 0.3},
      {3.0, 3.0, 2.5},
      {2.0 / 3.0, 0.8, 0.5},  // a saved 0.666... is the 67 % step
      {1.05, 1.1, 1.0},       // between steps: the nearest on each side
      {0.1, 0.5, 0.3},        // out of range: clamped first
      {9.0, 3.0, 2.5},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.level);
    EXPECT_DOUBLE_EQ(ZoomSteps::larger(c.level), c.larger);
    EXPECT_DOUBLE_EQ(ZoomSteps::smaller(c.level), c.smaller);
  }
}

TEST(ZoomSteps, ALevelThatIsNoNumberIsOneHundredPercent) {
  EXPECT_EQ(ZoomSteps::clamp(std::numeric_limits<double>::quiet_NaN()), 1.0);
  EXPECT_EQ(ZoomSteps::clamp(std::numeric_limits<double>::infinity()), 1.0);
  EXPECT_EQ(ZoomSteps::clamp(1.25), 1.25);
}

}  // namespace
}  // namespace veltrix
