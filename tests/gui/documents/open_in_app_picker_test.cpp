// The application picker on a real display: shown over the main window with
// the file's name, one at a time, closed by the user's key press, and ended
// cleanly when its window goes while it is open.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include "documents/open_in_app_gtk.h"
#include "gui/pagecmd/gui_environment.h"
#include "server/page_driver.h"

namespace veltrix {
namespace {

using test::pumpUntil;

test::GuiEnvironment* environment = nullptr;

// The main window, as the main page's session brings it forward.
class MainWindowApp {
 public:
  explicit MainWindowApp(GtkWidget* window) : window_(window) {}
  void showWindow() {
    ++shown;
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
  }
  int shown = 0;

 private:
  GtkWidget* window_;
};

GtkWindow* visiblePicker() {
  GList* windows = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* it = windows; it != nullptr; it = it->next) {
    if (GTK_IS_APP_CHOOSER_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data))) found = GTK_WINDOW(it->data);
  }
  g_list_free(windows);
  return found;
}

int pickerCount() {
  GList* windows = gtk_window_list_toplevels();
  int count = 0;
  for (GList* it = windows; it != nullptr; it = it->next) count += GTK_IS_APP_CHOOSER_DIALOG(it->data) ? 1 : 0;
  g_list_free(windows);
  return count;
}

void xdotool(const std::string& args) {
  gchar** argv = nullptr;
  g_shell_parse_argv(("xdotool " + args).c_str(), nullptr, &argv, nullptr);
  g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  g_strfreev(argv);
}

TEST(OpenInAppPickerTest, ShownOverTheMainWindowOneAtATimeAndClosedByTheUser) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Main window");
  auto app = std::make_shared<MainWindowApp>(window);
  auto context = std::make_shared<PageDriver>();
  const auto entry = context->enter({.showWindow = [app] { app->showWindow(); }, .scripts = {}});
  auto picker = makeGtkAppPicker(context, [window] { return GTK_WINDOW(window); },
                                 Localization([] { return std::optional<std::string>("en"); }));

  int closed = 0;
  std::optional<std::string> chosen = "unset";
  auto done = [&](std::optional<std::string> appId) {
    ++closed;
    chosen = std::move(appId);
  };
  // The main window is hidden: it is shown first, and the picker stands over it.
  ASSERT_TRUE(picker->choose((environment->root() / "Notes.txt").string(), "text/plain", done));
  EXPECT_EQ(app->shown, 1);
  ASSERT_TRUE(pumpUntil([] { return visiblePicker() != nullptr; }));
  GtkWindow* dialog = visiblePicker();
  EXPECT_EQ(gtk_window_get_transient_for(dialog), GTK_WINDOW(window));
  EXPECT_TRUE(gtk_window_get_modal(dialog));
  EXPECT_STREQ(gtk_app_chooser_dialog_get_heading(GTK_APP_CHOOSER_DIALOG(dialog)),
               "Choose an application to open \u201CNotes.txt\u201D");
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK))),
               "Open");

  // A second request brings the same picker forward.
  EXPECT_FALSE(picker->choose((environment->root() / "Other.txt").string(), "text/plain", done));
  EXPECT_EQ(pickerCount(), 1);

  ASSERT_TRUE(pumpUntil([&] { return gtk_window_is_active(dialog); }));
  xdotool("key Escape");
  ASSERT_TRUE(pumpUntil([&] { return closed == 1; }));
  EXPECT_EQ(chosen, std::nullopt);
  EXPECT_TRUE(pumpUntil([] { return pickerCount() == 0; }));

  // Closed, the next request gets a picker again.
  EXPECT_TRUE(picker->choose((environment->root() / "Third.txt").string(), "text/plain", done));
  ASSERT_TRUE(pumpUntil([] { return visiblePicker() != nullptr; }));
  gtk_dialog_response(GTK_DIALOG(visiblePicker()), GTK_RESPONSE_CANCEL);
  EXPECT_TRUE(pumpUntil([&] { return closed == 2; }));
  context->leave(entry);
  gtk_widget_destroy(window);
}

// A popup of the page, active and without an opener, is no parent for the
// picker: were the picker destroyed with it, the next request would find a
// freed dialog and nobody would learn that the picker closed.
TEST(OpenInAppPickerTest, StandsOverTheMainWindowAndEndsCleanlyWhenThatWindowGoes) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  auto app = std::make_shared<MainWindowApp>(window);
  auto context = std::make_shared<PageDriver>();
  const auto entry = context->enter({.showWindow = [app] { app->showWindow(); }, .scripts = {}});
  GtkWidget* main = window;
  auto picker = makeGtkAppPicker(context, [&main] { return GTK_WINDOW(main); }, Localization());
  app->showWindow();

  GtkWidget* popup = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(popup), "Popup");
  gtk_widget_show_all(popup);
  gtk_window_present(GTK_WINDOW(popup));
  ASSERT_TRUE(pumpUntil([&] { return gtk_window_is_active(GTK_WINDOW(popup)); }));

  int closed = 0;
  std::optional<std::string> chosen = "unset";
  auto done = [&](std::optional<std::string> appId) {
    ++closed;
    chosen = std::move(appId);
  };
  ASSERT_TRUE(picker->choose((environment->root() / "Notes.txt").string(), "text/plain", done));
  ASSERT_TRUE(pumpUntil([] { return visiblePicker() != nullptr; }));
  EXPECT_EQ(gtk_window_get_transient_for(visiblePicker()), GTK_WINDOW(window));

  // The popup goes: the picker stays open.
  gtk_widget_destroy(popup);
  pumpUntil([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(closed, 0);
  ASSERT_NE(visiblePicker(), nullptr);

  // The main window goes (the application quits): the picker goes with it,
  // and closes as if cancelled.
  context->leave(entry);
  main = nullptr;
  gtk_widget_destroy(window);
  ASSERT_TRUE(pumpUntil([&] { return closed == 1; }));
  EXPECT_EQ(chosen, std::nullopt);
  EXPECT_TRUE(pumpUntil([] { return pickerCount() == 0; }));

  // The next request gets a picker of its own, over no window now.
  EXPECT_TRUE(picker->choose((environment->root() / "Other.txt").string(), "text/plain", done));
  ASSERT_TRUE(pumpUntil([] { return visiblePicker() != nullptr; }));
  EXPECT_EQ(pickerCount(), 1);
  gtk_dialog_response(GTK_DIALOG(visiblePicker()), GTK_RESPONSE_CANCEL);
  EXPECT_TRUE(pumpUntil([&] { return closed == 2; }));
  EXPECT_TRUE(pumpUntil([] { return pickerCount() == 0; }));
}

}  // namespace
}  // namespace veltrix

int main(int argc, char** argv) {
  veltrix::test::GuiEnvironment environment;
  veltrix::environment = &environment;
  return veltrix::test::runGuiTests(argc, argv, environment);
}
