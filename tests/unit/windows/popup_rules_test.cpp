/*
 * Checks the rules for a popup's placement, title, reveal and main-frame loading, then the timers
 * that close one popup. The rule tests call static functions and walk tables, tracing each row so
 * that a failure names its input. The lifecycle tests share a fixture that counts close callbacks
 * and captures log messages. They move a fake clock by hand, which lets them test both sides of a
 * deadline to the millisecond without waiting.
 */
#include "windows/popup_rules.h"

#include <gtest/gtest.h>

#include "foundation/localization.h"
#include "unit/windows/fake_clock.h"
#include "unit/windows/log_capture.h"

namespace veltrix {
namespace {

using namespace std::chrono_literals;

TEST(PopupRulesTest, PlacementFromWindowFeatures) {
  // The left edge is not zero so that a missing monitor offset would show: a requested x of 100
  // must come out as 1920 + 100 = 2020.
  const ScreenRect primary{1920, 0, 1440, 900};  // the primary monitor right of another
  struct Case {
    const char* name;
    WindowFeatures features;
    std::optional<ScreenRect> primary;
    PopupPlacement expected;
  };
  // Zero counts as not given, separately for each axis: a size of 0 by 300 keeps the 300 and takes
  // the default width 500. A position with y alone still counts, with x falling on the monitor's
  // left edge.
  const Case kCases[] = {
      {"nothing given", {}, primary, {500, 700, std::nullopt}},
      {"size given", {0, 0, 400, 300}, primary, {400, 300, std::nullopt}},
      {"one axis given", {0, 0, 0, 300}, primary, {500, 300, std::nullopt}},
      {"position from the primary's top-left", {100, 50, 400, 300}, primary, {400, 300, std::make_pair(2020, 50)}},
      {"position with y only", {0, 50, 0, 0}, primary, {500, 700, std::make_pair(1920, 50)}},
      {"no monitor: centred", {100, 50, 400, 300}, std::nullopt, {400, 300, std::nullopt}},
      {"negative size ignored", {0, 0, -5, -1}, primary, {500, 700, std::nullopt}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PopupRules::placement(c.features, c.primary), c.expected);
  }
}

TEST(PopupRulesTest, TitleRevealAndMainFramePolicy) {
  const Localization german([] { return std::optional<std::string>("de"); });
  EXPECT_EQ(PopupRules::title("https://LOGIN.microsoftonline.com/common/oauth2", german), "Mit Microsoft 365 verbinden");
  EXPECT_EQ(PopupRules::title("https://login.live.com/", german), "New Veltrix");
  EXPECT_EQ(PopupRules::title("", german), "New Veltrix");
  EXPECT_EQ(PopupRules::title("about:blank", german), "New Veltrix");

  struct Case {
    const char* url;
    bool reveals;
    bool allowed;
  };
  // Revealing and allowing are separate answers. The msauth address reveals the popup although the
  // main frame may not load it, and upper-case ABOUT:BLANK is allowed like the lower-case form yet
  // reveals.
  static constexpr Case kCases[] = {
      {"", false, false},
      {"about:blank", false, true},
      {"ABOUT:BLANK", true, true},
      {"https://login.microsoftonline.com/x", true, true},
      {"http://idp.example/", true, true},
      {"msauth://callback?code=1", true, false},
      {"file:///etc/passwd", true, false},
      {"about:srcdoc", true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(PopupRules::revealsHiddenPopup(c.url), c.reveals);
    EXPECT_EQ(PopupRules::allowedInMainFrame(c.url), c.allowed);
  }
}

struct TimerFixture {
  // The callback holds a plain pointer to the fixture, so the fixture must outlive the popup's
  // timers.
  std::shared_ptr<PopupLifecycle> make(bool hidden) {
    return PopupLifecycle::create(hidden, clock, [this] { ++closes; });
  }
  std::shared_ptr<test::FakeClock> clock = std::make_shared<test::FakeClock>();
  int closes = 0;
  test::LogCapture log;
};

TEST(PopupLifecycleTest, HiddenPopupNeverRevealedClosesAfterTenSeconds) {
  TimerFixture f;
  auto popup = f.make(/*hidden=*/true);
  EXPECT_FALSE(popup->revealFor("about:blank"));  // stays hidden
  f.clock->advance(PopupLifecycle::kStaleHiddenAfter - 1ms);
  EXPECT_EQ(f.closes, 0);
  f.clock->advance(1ms);
  EXPECT_EQ(f.closes, 1);
  EXPECT_TRUE(f.log.contains(LogLevel::info, "Auto-closing stale hidden popup"));
}

TEST(PopupLifecycleTest, RevealedPopupStays) {
  TimerFixture f;
  auto popup = f.make(/*hidden=*/true);
  f.clock->advance(3s);
  EXPECT_TRUE(popup->revealFor("https://login.microsoftonline.com/authorize"));
  EXPECT_TRUE(popup->hasShown());
  EXPECT_FALSE(popup->revealFor("https://login.microsoftonline.com/next")) << "revealed once";
  f.clock->advance(1min);
  EXPECT_EQ(f.closes, 0);
  EXPECT_TRUE(f.log.messages().empty());
}

TEST(PopupLifecycleTest, VisiblePopupHasNoStaleTimerAndNeverReveals) {
  TimerFixture f;
  auto popup = f.make(/*hidden=*/false);
  EXPECT_TRUE(popup->hasShown());
  EXPECT_FALSE(popup->revealFor("https://login.microsoftonline.com/"));
  f.clock->advance(1min);
  EXPECT_EQ(f.closes, 0);
}

TEST(PopupLifecycleTest, CloseButtonClosesOneSecondLaterOnce) {
  TimerFixture f;
  auto popup = f.make(/*hidden=*/false);
  popup->userClosed();
  // The second click must neither restart the delay nor add a close: 500 + 499 + 1 ms counts from
  // the first click.
  f.clock->advance(500ms);
  popup->userClosed();
  f.clock->advance(499ms);
  EXPECT_EQ(f.closes, 0);
  f.clock->advance(1ms);
  EXPECT_EQ(f.closes, 1);
  f.clock->advance(5s);
  EXPECT_EQ(f.closes, 1);
}

TEST(PopupLifecycleTest, TimersOfAPopupThatIsGoneDoNothing) {
  TimerFixture f;
  auto popup = f.make(/*hidden=*/true);
  popup->userClosed();
  // Dropped with a close pending, while the clock that holds the timers lives on.
  popup.reset();
  f.clock->advance(1min);
  EXPECT_EQ(f.closes, 0);
  EXPECT_TRUE(f.log.messages().empty());
}

}  // namespace
}  // namespace veltrix
