#include "windows/main_window.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "gui_support.h"
#include "appcore/user_settings.h"
#include "support/test_support.h"

namespace veltrix {
namespace {

using test::spinUntil;

std::optional<nlohmann::json> savedPlacement() {
  const auto text = test::readFile(UserSettings::filePath());
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object() || !json.contains("placementV2")) return std::nullopt;
  return json["placementV2"];
}

TEST(MainWindowTest, RestoresAndSavesItsPlacement) {
  test::FixtureServer server;
  g_autoptr(WebKitWebsiteDataManager) data = webkit_website_data_manager_new_ephemeral();
  g_autoptr(WebKitWebContext) context = webkit_web_context_new_with_website_data_manager(data);

  UserSettings settings;
  settings.placement = {50, 60, 500, 600};
  MainWindowConfig config;
  config.title = "Placement";
  config.appUrl = server.url("/index.html");
  config.webContext = context;
  config.extensionsDir = VELTRIX_WEBEXT_DIR;
  int hides = 0;
  config.hide = [&] { ++hides; };
  MainWindow window(config, settings);
  window.setUp();

  ASSERT_TRUE(spinUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(window.window())); }));
  ASSERT_TRUE(spinUntil([&] {
    int x = 0, y = 0, w = 0, h = 0;
    gtk_window_get_position(window.window(), &x, &y);
    gtk_window_get_size(window.window(), &w, &h);
    return x == 50 && y == 60 && w == 500 && h == 600;
  }));

  // Moved and resized by the user: saved once things settle.
  gtk_window_move(window.window(), 210, 230);
  gtk_window_resize(window.window(), 450, 700);
  ASSERT_TRUE(spinUntil([&] {
    const auto p = savedPlacement();
    return p && (*p)["x"] == 210.0 && (*p)["y"] == 230.0 && (*p)["width"] == 450.0 && (*p)["height"] == 700.0;
  }));
  EXPECT_FALSE(settings.isMaximized);

  // Closing only hides, through the delegate.
  GdkEvent* event = gdk_event_new(GDK_DELETE);
  event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window.window()))));
  gtk_main_do_event(event);
  gdk_event_free(event);
  EXPECT_EQ(hides, 1);
}

}  // namespace
}  // namespace veltrix
