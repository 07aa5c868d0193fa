/*
 * Runs NativeWindowBridge against a fake window, title bar and settings store and checks which
 * calls reach them. The bridge gets its window and title bar through callables that return null
 * once hasWindow or hasTitleBar is cleared, so a test can take either away halfway through. The
 * fakes keep a running record across a test, so later expectations count earlier calls too.
 */
#include "pagecmd/native_window_bridge.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "unit/pagecmd/fakes.h"

namespace veltrix {
namespace {

using namespace veltrix::test;

class NativeWindowBridgeTest : public ::testing::Test {
 protected:
  NativeWindowBridge bridge{[this]() -> PageWindow* { return hasWindow ? &window : nullptr; },
                            [this]() -> TitleBar* { return hasTitleBar ? &titleBar : nullptr; }, settings.access()};
  FakePageWindow window;
  FakeTitleBar titleBar;
  FakeSettings settings;
  bool hasWindow = true;
  bool hasTitleBar = true;
};

TEST_F(NativeWindowBridgeTest, TitleBarHeightIsClamped) {
  // Finite heights are held to 0 through 200, so 250 gives 200 and -5 gives 0. Positive infinity
  // must give 0, not 200, so a plain clamp would fail here.
  static const struct {
    double height;
    double expected;
  } kCases[] = {
      {52, 52},
      {200, 200},
      {250, 200},
      {-5, 0},
      {0.5, 0.5},
      {std::numeric_limits<double>::infinity(), 0},
      {-std::numeric_limits<double>::infinity(), 0},
      {std::nan(""), 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.height);
    EXPECT_EQ(NativeWindowBridge::clampTitleBarHeight(c.height), c.expected);
  }
}

TEST_F(NativeWindowBridgeTest, TheSameHeightTwicePlacesTheButtonsOnce) {
  bridge.setTitleBarHeight(52);
  bridge.setTitleBarHeight(52);
  EXPECT_EQ(titleBar.placements, 1);
  bridge.setTitleBarHeight(0);
  EXPECT_EQ(titleBar.placements, 2);
  EXPECT_EQ(titleBar.value, 0);
  hasTitleBar = false;
  bridge.setTitleBarHeight(30);  // no buttons: nothing
  EXPECT_EQ(titleBar.placements, 2);
}

TEST_F(NativeWindowBridgeTest, ZoomChangesOnlyWhatNeedsChanging) {
  // The window starts out not maximized, so restoring it must make no call.
  bridge.restore();
  EXPECT_TRUE(window.calls.empty());
  bridge.maximize();
  bridge.maximize();
  EXPECT_EQ(window.calls, std::vector<std::string>{"maximize"});
  EXPECT_TRUE(bridge.isMaximized());
  bridge.restore();
  EXPECT_EQ(window.calls.back(), "unmaximize");
}

TEST_F(NativeWindowBridgeTest, CoordinatesPassUnconvertedInTheWindowSystemsRange) {
  bridge.moveTo(0, 0);
  // Positions are rounded and capped: -10.4 becomes -10 and 1e9 becomes 32767. Sizes round as
  // well, 640.5 to 641, but never drop below 1.
  bridge.moveTo(-10.4, 1e9);
  bridge.resizeTo(640.5, 480.2);
  bridge.resizeTo(-1, 0);
  EXPECT_EQ(window.calls, (std::vector<std::string>{"moveTo 0,0", "moveTo -10,32767", "resizeTo 641x480",
                                                    "resizeTo 1x1"}));
}

TEST_F(NativeWindowBridgeTest, FullScreenToggles) {
  bridge.toggleFullscreen();
  bridge.toggleFullscreen();
  EXPECT_EQ(window.calls, (std::vector<std::string>{"fullscreen on", "fullscreen off"}));
}

TEST_F(NativeWindowBridgeTest, AlwaysOnTopIsSavedEvenWithoutAWindow) {
  bridge.setAlwaysOnTop(true);
  EXPECT_TRUE(bridge.isAlwaysOnTop());
  EXPECT_TRUE(settings.values.alwaysOnTop);
  EXPECT_EQ(settings.saves, 1);

  hasWindow = false;
  // Both calls are saved without a window, taking saves from 1 to 3. The setting ends up true
  // while isAlwaysOnTop reports false, since that answer needs a window.
  bridge.setAlwaysOnTop(false);
  bridge.setAlwaysOnTop(true);
  EXPECT_TRUE(settings.values.alwaysOnTop);
  EXPECT_EQ(settings.saves, 3);
  EXPECT_FALSE(bridge.isAlwaysOnTop());
  EXPECT_FALSE(bridge.isMaximized());
  bridge.maximize();
  bridge.beginMove();
  bridge.toggleFullscreen();
  EXPECT_EQ(window.calls, std::vector<std::string>{"above on"});
}

}  // namespace
}  // namespace veltrix
