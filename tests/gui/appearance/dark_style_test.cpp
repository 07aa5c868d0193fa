// GTK's dark preference, and the page's prefers-color-scheme with it, follow
// the desktop's color scheme.
#include "appearance/dark_style_gtk.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "appearance/desktop_color_scheme_gio.h"
#include "gui/appearance/stand_in_portal.h"
#include "gui/webview/gui_support.h"
#include "support/test_identity.h"
#include "support/test_support.h"

namespace veltrix {
namespace {

using test::spinUntil;

// A desktop whose scheme the test sets.
class FakeDesktop : public DesktopColorScheme {
 public:
  // DarkStyle takes ownership of this object, so a case that wants to call set() later keeps a raw
  // pointer, good while the DarkStyle lives.
  explicit FakeDesktop(ColorScheme scheme) : scheme_(scheme) {}
  ColorScheme current() const override { return scheme_; }
  // Holds a single listener: a second call replaces the first.
  void onChanged(std::function<void(ColorScheme)> changed) override { changed_ = std::move(changed); }
  // Stores the scheme before it calls the listener, so current() already gives the new value
  // inside the callback. With no listener yet, the scheme is only stored.
  void set(ColorScheme scheme) {
    scheme_ = scheme;
    if (changed_) changed_(scheme);
  }

 private:
  ColorScheme scheme_;
  std::function<void(ColorScheme)> changed_;
};

// Reads the same default settings object that the cases hand to DarkStyle. The local is a gboolean
// since GTK writes an int-sized value there, which a bool could not hold.
bool prefersDark() {
  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  return dark != FALSE;
}

void setPrefersDark(bool dark) {
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
}

// Restores GTK's settings that a case changes.
class DarkStyleTest : public testing::Test {
 protected:
  // g_object_get hands out a copy of the theme's name, which this fixture owns until TearDown. The
  // preference starts as light in every case, so a true read later was set by the case or by
  // DarkStyle.
  void SetUp() override {
    g_object_get(gtk_settings_get_default(), "gtk-theme-name", &theme_, nullptr);
    setPrefersDark(false);
  }
  void TearDown() override {
    // The property copies the string, so theme_ can be freed right after.
    g_object_set(gtk_settings_get_default(), "gtk-theme-name", theme_, nullptr);
    g_free(theme_);
    setPrefersDark(false);
  }

 private:
  char* theme_ = nullptr;
};

// The main loop does not run between set() and the checks: the preference has to change within the
// call itself.
TEST_F(DarkStyleTest, SetsGtksDarkPreferenceFromTheDesktop) {
  auto owned = std::make_unique<FakeDesktop>(ColorScheme::dark);
  auto* desktop = owned.get();
  DarkStyle style(std::move(owned), test::tableEnvironment({}), gtk_settings_get_default());
  EXPECT_TRUE(prefersDark());
  desktop->set(ColorScheme::light);
  EXPECT_FALSE(prefersDark());
  desktop->set(ColorScheme::dark);
  EXPECT_TRUE(prefersDark());
}

// The last step tells remembering from merely leaving alone: after light has written false, going
// back to no preference must bring back the true from before DarkStyle, not keep the desktop's
// last value.
TEST_F(DarkStyleTest, WithoutAPreferenceTheUsersOwnSettingStays) {
  setPrefersDark(true);  // as a settings.ini could say
  auto owned = std::make_unique<FakeDesktop>(ColorScheme::noPreference);
  auto* desktop = owned.get();
  DarkStyle style(std::move(owned), test::tableEnvironment({}), gtk_settings_get_default());
  EXPECT_TRUE(prefersDark());
  desktop->set(ColorScheme::light);
  EXPECT_FALSE(prefersDark());
  desktop->set(ColorScheme::noPreference);
  EXPECT_TRUE(prefersDark());
}

// SetUp left the preference false and the desktop has none, so the dark result can come only from
// the theme's name, which must be set before DarkStyle is made.
TEST_F(DarkStyleTest, ADarkThemeByNameIsDarkWithoutAPreference) {
  g_object_set(gtk_settings_get_default(), "gtk-theme-name", "Adwaita-dark", nullptr);
  DarkStyle style(std::make_unique<FakeDesktop>(ColorScheme::noPreference), test::tableEnvironment({}), gtk_settings_get_default());
  EXPECT_EQ(style.shown(), ColorScheme::dark);
  EXPECT_TRUE(prefersDark());
}

// GTK_THEME is given through the table and not the process's environment. The desktop says dark,
// yet the preference stays at SetUp's false.
TEST_F(DarkStyleTest, TheUsersGtkThemeWins) {
  DarkStyle style(std::make_unique<FakeDesktop>(ColorScheme::dark), test::tableEnvironment({{"GTK_THEME", "Adwaita"}}),
                  gtk_settings_get_default());
  EXPECT_FALSE(prefersDark());
}

// The page's media query, as a page of the web application would listen.
constexpr const char* kPage = R"(<!DOCTYPE html><html><body><script>
  window.seen = [];
  const query = matchMedia('(prefers-color-scheme: dark)');
  seen.push(query.matches ? 'dark' : 'light');
  query.addEventListener('change', (e) => seen.push(e.matches ? 'dark' : 'light'));
</script></body></html>)";

TEST_F(DarkStyleTest, ThePageFollowsTheDesktopThroughThePortal) {
  test::StandInPortal portal({"--value", "2"});
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  DarkStyle style(makePortalColorScheme(bus), test::tableEnvironment({}), gtk_settings_get_default());

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_window_set_default_size(GTK_WINDOW(window), 300, 200);
  gtk_widget_show_all(window);
  webkit_web_view_load_html(view, kPage, "http://127.0.0.1/");
  // Gives null until the page's script has run, also when the evaluation has no value, so the
  // waits below just poll again.
  auto seen = [&] { return test::evalJs(view, "window.seen || null").value_or(nullptr); };

  // Each wait compares the whole list, so a doubled or stray change event fails it too. The list
  // grows from light to light, dark and then light, dark, light.
  ASSERT_TRUE(spinUntil([&] { return seen() == nlohmann::json::array({"light"}); })) << seen();
  portal.send("set 1");
  ASSERT_TRUE(spinUntil([&] { return seen() == nlohmann::json::array({"light", "dark"}); })) << seen();
  EXPECT_TRUE(prefersDark());
  portal.send("set 2");
  EXPECT_TRUE(spinUntil([&] { return seen() == nlohmann::json::array({"light", "dark", "light"}); })) << seen();
  EXPECT_FALSE(prefersDark());
  gtk_widget_destroy(window);
}

// The main window asks for its page's first load before it follows the
// desktop (so that the load waits on neither the bus nor the settings), then
// shows. The page's first script must still see the desktop's scheme, not
// the one GTK had when the load was asked for.
TEST_F(DarkStyleTest, FollowedRightAfterTheLoadIsAskedForThePagesFirstScriptSeesIt) {
  // In each case the old setting and the desktop disagree, so firstSeen shows which one the page
  // met: with false before and a dark desktop, a page that saw the old setting would record
  // "light".
  static constexpr struct {
    const char* name;
    bool preferDarkBefore;
    ColorScheme desktop;
    const char* firstSeen;
  } kCases[] = {
      {"a dark desktop over a light setting", false, ColorScheme::dark, "dark"},
      {"a light desktop over a dark setting", true, ColorScheme::light, "light"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    setPrefersDark(c.preferDarkBefore);
    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    // The view is in no container yet, so the case takes its floating reference. The view then
    // outlives the window's destruction, until the unref below.
    g_object_ref_sink(view);
    webkit_web_view_load_html(view, kPage, "http://127.0.0.1/");
    // An optional, so that the style can begin after the load is asked for and end before the
    // window goes.
    std::optional<DarkStyle> style;
    style.emplace(std::make_unique<FakeDesktop>(c.desktop), test::tableEnvironment({}), gtk_settings_get_default());
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_window_set_default_size(GTK_WINDOW(window), 300, 200);
    gtk_widget_show_all(window);
    auto seen = [&] { return test::evalJs(view, "window.seen || null").value_or(nullptr); };
    EXPECT_TRUE(spinUntil([&] { return !seen().is_null(); })) << seen();
    // Exactly one entry: a page that began with the old scheme and was corrected by a change event
    // would list two.
    EXPECT_EQ(seen(), nlohmann::json::array({c.firstSeen}));
    // Ended before the next round writes the preference, so that no earlier DarkStyle is still
    // following its desktop then.
    style.reset();
    gtk_widget_destroy(window);
    g_object_unref(view);
  }
}

}  // namespace
}  // namespace veltrix
