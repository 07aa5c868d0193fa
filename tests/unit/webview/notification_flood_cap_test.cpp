// Guards the cap on a page's notifications: a burst of 5, then one a second
// for as long as the page keeps on, and refusals told once per spell.

#include <gtest/gtest.h>

#include <string>

#include "webview/notification_flood_cap.h"

namespace veltrix {
namespace {

using std::chrono::milliseconds;

TEST(NotificationFloodCapTest, BurstThenOneASecond) {
  // Each step: how long after the previous one, and whether it passes.
  static constexpr struct {
    int afterMs;
    bool allowed;
    bool spellBegins;
    int refusedBefore;
  } kSteps[] = {
      {0, true, false, 0},     {0, true, false, 0},    {0, true, false, 0},   {0, true, false, 0},
      {0, true, false, 0},     {0, false, true, 0},    {0, false, false, 0},  {500, false, false, 0},
      {499, false, false, 0},  {1, true, false, 4},    {999, false, true, 0}, {1, true, false, 1},
      // Quiet for a long time: the burst comes back, no more than 5.
      {60'000, true, false, 0}, {0, true, false, 0},   {0, true, false, 0},   {0, true, false, 0},
      {0, true, false, 0},     {0, false, true, 0},
  };
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  NotificationFloodCap cap([&] { return now; });
  int index = 0;
  for (const auto& step : kSteps) {
    SCOPED_TRACE("step " + std::to_string(index++));
    now += milliseconds(step.afterMs);
    const auto verdict = cap.take();
    EXPECT_EQ(verdict.allowed, step.allowed);
    EXPECT_EQ(verdict.spellBegins, step.spellBegins);
    EXPECT_EQ(verdict.refusedInLastSpell, static_cast<std::uint64_t>(step.refusedBefore));
  }
}

TEST(NotificationFloodCapTest, ClockGoingBackRefillsNothing) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  NotificationFloodCap cap([&] { return now; });
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(cap.take().allowed);
  now -= std::chrono::minutes(10);
  EXPECT_FALSE(cap.take().allowed);
  // Back to where it was: still nothing refilled.
  now += std::chrono::minutes(10);
  EXPECT_FALSE(cap.take().allowed);
  now += milliseconds(1000);
  EXPECT_TRUE(cap.take().allowed);
}

}  // namespace
}  // namespace veltrix
