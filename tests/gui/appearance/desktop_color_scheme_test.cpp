// The desktop's color scheme from a stand-in Settings portal on the test's
// session bus, and from GSettings (in memory) where the portal says nothing.
#include "appearance/desktop_color_scheme_gio.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "gui/appearance/stand_in_portal.h"
#include "gui/webview/gui_support.h"

namespace veltrix {
namespace {

using test::spinUntil;
using test::StandInPortal;

GDBusConnection* sessionBus() {
  static GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  return bus;
}

// GNOME's interface settings (the in-memory backend of this test process).
GSettings* gnomeInterface() {
  static GSettings* settings = g_settings_new("org.gnome.desktop.interface");
  return settings;
}

// The scheme made over the session bus, with every change it reports.
struct Watched {
  Watched() : scheme(makePortalColorScheme(sessionBus())) {
    scheme->onChanged([this](ColorScheme s) { seen.push_back(s); });
  }
  bool becomes(ColorScheme expected) {
    return spinUntil([&] { return scheme->current() == expected; });
  }
  std::unique_ptr<DesktopColorScheme> scheme;
  std::vector<ColorScheme> seen;
};

class DesktopColorSchemeTest : public testing::Test {
 protected:
  void SetUp() override { g_settings_set_string(gnomeInterface(), "color-scheme", "default"); }
};

TEST_F(DesktopColorSchemeTest, ReadsThePortalAndFollowsItsChanges) {
  StandInPortal portal({"--value", "1"});
  Watched watched;
  ASSERT_TRUE(watched.becomes(ColorScheme::dark));
  portal.send("set 2");
  ASSERT_TRUE(watched.becomes(ColorScheme::light));
  portal.send("set 0");
  ASSERT_TRUE(watched.becomes(ColorScheme::noPreference));
  EXPECT_EQ(watched.seen, (std::vector{ColorScheme::dark, ColorScheme::light, ColorScheme::noPreference}));
}

TEST_F(DesktopColorSchemeTest, AsksAnOlderPortalThroughRead) {
  StandInPortal portal({"--value", "1", "--no-read-one"});
  Watched watched;
  ASSERT_TRUE(watched.becomes(ColorScheme::dark));
  portal.send("set 2");
  EXPECT_TRUE(watched.becomes(ColorScheme::light));
}

TEST_F(DesktopColorSchemeTest, TheGnomeSettingAnswersWhileThePortalSaysNothing) {
  g_settings_set_string(gnomeInterface(), "color-scheme", "prefer-dark");
  {
    // No portal on the bus.
    Watched watched;
    EXPECT_EQ(watched.scheme->current(), ColorScheme::dark);
    g_settings_set_string(gnomeInterface(), "color-scheme", "prefer-light");
    EXPECT_TRUE(watched.becomes(ColorScheme::light));
  }
  {
    // A portal that does not know the setting.
    StandInPortal portal({"--value", "none"});
    Watched watched;
    g_settings_set_string(gnomeInterface(), "color-scheme", "prefer-dark");
    EXPECT_TRUE(watched.becomes(ColorScheme::dark));
  }
}

TEST_F(DesktopColorSchemeTest, ThePortalOutranksTheGnomeSettingUntilItLeaves) {
  g_settings_set_string(gnomeInterface(), "color-scheme", "prefer-light");
  StandInPortal portal({"--value", "1"});
  Watched watched;
  ASSERT_TRUE(watched.becomes(ColorScheme::dark));
  portal.quit();
  EXPECT_TRUE(watched.becomes(ColorScheme::light));
}

TEST_F(DesktopColorSchemeTest, IgnoresSignalsFromOthersAndValuesOfOtherTypes) {
  StandInPortal portal({"--value", "2"});
  Watched watched;
  ASSERT_TRUE(watched.becomes(ColorScheme::light));
  // The bus delivers in the order it received, and each command is on the bus
  // before the next: once the last, "set 0", is seen, every one before it has
  // been handled.
  portal.send("forge <uint32 1>");
  portal.send("emit <int32 1>");
  portal.send("emit <'prefer-dark'>");
  portal.send("emit <<<uint32 1>>>");
  portal.send("emit-other org.freedesktop.appearance accent-color <uint32 1>");
  portal.send("emit-other org.gnome.desktop.interface color-scheme <uint32 1>");
  portal.send("set 0");
  ASSERT_TRUE(watched.becomes(ColorScheme::noPreference));
  EXPECT_EQ(watched.seen, (std::vector{ColorScheme::light, ColorScheme::noPreference}));
}

}  // namespace
}  // namespace veltrix
