/*
 * Checks where restoredFrame puts a window, given its saved frame, the monitor areas and the
 * primary area.
 */
#include "webview/window_placement.h"

#include <gtest/gtest.h>

namespace veltrix {
namespace {

// A saved frame that overlaps an area, even partly, is kept as it is. One that lies on no area is
// clipped and centred: width 2500 becomes 1920, and y is (1050 - 800) / 2 = 125. Without a full
// size the window takes three quarters, 1440 by 788 (787.5 rounded up), with x at (1920 - 1440) /
// 2 = 240.
TEST(RestoredFrame, PlacesTheWindowOnAPresentMonitor) {
  const ScreenRect left{0, 0, 1920, 1050};
  const ScreenRect right{1920, 0, 1280, 1000};
  static const struct {
    const char* name;
    ScreenRect saved;
    std::vector<ScreenRect> areas;
    std::optional<ScreenRect> primary;
    std::optional<ScreenRect> expected;
  } kCases[] = {
      {"saved on the first monitor", {100, 120, 500, 700}, {left, right}, left, ScreenRect{100, 120, 500, 700}},
      {"saved on the second monitor", {2000, 50, 400, 600}, {left, right}, left, ScreenRect{2000, 50, 400, 600}},
      {"partly visible counts", {-300, 10, 400, 600}, {left}, left, ScreenRect{-300, 10, 400, 600}},
      {"monitor gone: clipped and centred", {4000, 0, 2500, 800}, {left}, left, ScreenRect{0, 125, 1920, 800}},
      {"first launch: three quarters centred", {0, 0, 0, 0}, {left}, left, ScreenRect{240, 131, 1440, 788}},
      {"half a size counts as none", {10, 10, 500, 0}, {left}, left, ScreenRect{240, 131, 1440, 788}},
      {"no monitor at all", {4000, 0, 500, 500}, {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(restoredFrame(c.saved, c.areas, c.primary), c.expected);
  }
}

}  // namespace
}  // namespace veltrix
