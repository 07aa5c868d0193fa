#include "documents/open_in_app_gtk.h"

#include <gtk/gtk.h>

#include "foundation/c_handles.h"
#include "foundation/desktop_apps_gio.h"
#include "foundation/localization.h"
#include "foundation/log.h"
#include "server/ipc_context.h"

namespace veltrix {
namespace {

bool openWithLaunchContext(const std::string& url) {
  GdkDisplay* display = gdk_display_get_default();
  GObjectPtr<GAppLaunchContext> context(
      display ? G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display)) : g_app_launch_context_new());
  std::string error;
  const bool opened = launchDefaultForUri(url, context.get(), &error);
  if (!opened) Log().verbose("No application took the URL: " + error);
  return opened;
}

// The main window: the active top-level window without a parent, else the
// first visible one.
GtkWindow* mainWindow() {
  GList* windows = gtk_window_list_toplevels();
  GtkWindow* active = nullptr;
  GtkWindow* visible = nullptr;
  for (GList* it = windows; it != nullptr; it = it->next) {
    GtkWindow* window = GTK_WINDOW(it->data);
    if (gtk_window_get_window_type(window) != GTK_WINDOW_TOPLEVEL || gtk_window_get_transient_for(window) ||
        !gtk_widget_get_visible(GTK_WIDGET(window)) || GTK_IS_DIALOG(window)) {
      continue;
    }
    if (!active && gtk_window_is_active(window)) active = window;
    if (!visible) visible = window;
  }
  g_list_free(windows);
  return active ? active : visible;
}

// The picker of applications, one for the process. Main thread only.
class GtkAppPicker : public AppPicker {
 public:
  bool choose(const std::string& filePath, const std::string& contentType,
              std::function<void(std::optional<std::string>)> done) override {
    if (dialog_) {
      gtk_window_present(GTK_WINDOW(dialog_));
      return false;
    }
    // The picker stands over the main window, which is shown first.
    if (auto app = IPCContext::shared().app()) app->showWindow();
    GtkWidget* dialog = gtk_app_chooser_dialog_new_for_content_type(
        mainWindow(), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), contentType.c_str());
    g_autofree char* name = g_path_get_basename(filePath.c_str());
    gtk_app_chooser_dialog_set_heading(GTK_APP_CHOOSER_DIALOG(dialog),
                                       Localization::string("openWith.message", {name}).c_str());
    if (GtkWidget* ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK)) {
      gtk_button_set_label(GTK_BUTTON(ok), Localization::string("openWith.prompt").c_str());
    }
    dialog_ = dialog;
    done_ = std::move(done);
    g_signal_connect(dialog, "response", G_CALLBACK(&GtkAppPicker::onResponse), this);
    gtk_window_present(GTK_WINDOW(dialog));
    return true;
  }

 private:
  static void onResponse(GtkDialog* dialog, gint response, gpointer data) {
    auto* self = static_cast<GtkAppPicker*>(data);
    try {
      std::optional<std::string> chosen;
      if (response == GTK_RESPONSE_OK) {
        GObjectPtr<GAppInfo> app(gtk_app_chooser_get_app_info(GTK_APP_CHOOSER(dialog)));
        if (app && g_app_info_get_id(app.get())) chosen = g_app_info_get_id(app.get());
      }
      auto done = std::move(self->done_);
      self->done_ = nullptr;
      self->dialog_ = nullptr;
      gtk_widget_destroy(GTK_WIDGET(dialog));
      if (done) done(std::move(chosen));
    } catch (...) {
      Log().error("The application picker failed to close cleanly");
    }
  }

  GtkWidget* dialog_ = nullptr;
  std::function<void(std::optional<std::string>)> done_;
};

}  // namespace

OpenInAppDesktop displayOpenInAppDesktop() {
  static const auto picker = std::make_shared<GtkAppPicker>();
  OpenInAppDesktop desktop = EPOpenInApp::gioDesktop();
  desktop.openSchemeUrl = openWithLaunchContext;
  desktop.picker = picker;
  return desktop;
}

}  // namespace veltrix
