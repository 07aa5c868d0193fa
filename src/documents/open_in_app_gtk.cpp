#include "documents/open_in_app_gtk.h"

#include <gtk/gtk.h>

#include <memory>
#include <utility>

#include "foundation/c_handles.h"
#include "foundation/desktop_apps_gio.h"
#include "foundation/log.h"
#include "foundation/main_thread.h"
#include "server/page_driver.h"

namespace veltrix {
namespace {

bool openWithLaunchContext(const std::string& url) {
  GdkDisplay* display = gdk_display_get_default();
  auto context = GObjectRef<GAppLaunchContext>::adopt(
      display ? G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display)) : g_app_launch_context_new());
  std::string error;
  const bool opened = launchDefaultForUri(url, context.get(), &error);
  if (!opened) Log().verbose("No application took the URL: " + error);
  return opened;
}

// The picker of applications. Main thread only.
//
// The dialog stands over the main window and goes with it (a quit destroys
// the window with the dialog open). However it ends, by the user's answer or
// by being destroyed with its parent, `done` runs once and the picker is free
// for the next request.
class GtkAppPicker : public AppPicker {
 public:
  GtkAppPicker(std::shared_ptr<PageDriver> page, std::function<GtkWindow*()> mainWindow, Localization texts)
      : page_(std::move(page)), mainWindow_(std::move(mainWindow)), texts_(std::move(texts)) {}
  ~GtkAppPicker() override {
    GtkWidget* dialog = std::exchange(dialog_, nullptr);
    if (dialog == nullptr) return;
    g_signal_handlers_disconnect_by_data(dialog, this);
    // The last endpoint that held the picker may go on a server thread.
    if (isMainThread()) {
      gtk_widget_destroy(dialog);
      return;
    }
    auto held = std::make_shared<GObjectRef<GtkWidget>>(GObjectRef<GtkWidget>::ref(dialog));
    postToMain([held] {
      gtk_widget_destroy(held->get());
      held->reset();
    });
  }
  GtkAppPicker(const GtkAppPicker&) = delete;
  GtkAppPicker& operator=(const GtkAppPicker&) = delete;

  bool choose(const std::string& filePath, const std::string& contentType,
              std::function<void(std::optional<std::string>)> done) override {
    if (dialog_) {
      gtk_window_present(GTK_WINDOW(dialog_));
      return false;
    }
    // The picker stands over the main window, which is shown first. Never
    // over whatever window is active: a popup may close while the picker is
    // open, and a modal dialog over the wrong window blocks nothing useful.
    if (page_) page_->showWindow();
    GtkWindow* parent = mainWindow_ ? mainWindow_() : nullptr;
    GtkWidget* dialog = gtk_app_chooser_dialog_new_for_content_type(
        parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), contentType.c_str());
    g_autofree char* name = g_path_get_basename(filePath.c_str());
    gtk_app_chooser_dialog_set_heading(GTK_APP_CHOOSER_DIALOG(dialog),
                                       texts_.string("openWith.message", {name}).c_str());
    if (GtkWidget* ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK)) {
      gtk_button_set_label(GTK_BUTTON(ok), texts_.string("openWith.prompt").c_str());
    }
    dialog_ = dialog;
    done_ = std::move(done);
    g_signal_connect(dialog, "response", G_CALLBACK(&GtkAppPicker::onResponse), this);
    g_signal_connect(dialog, "destroy", G_CALLBACK(&GtkAppPicker::onDestroy), this);
    gtk_window_present(GTK_WINDOW(dialog));
    return true;
  }

 private:
  static void onResponse(GtkDialog* dialog, gint response, gpointer data) {
    auto* self = static_cast<GtkAppPicker*>(data);
    try {
      std::optional<std::string> chosen;
      if (response == GTK_RESPONSE_OK) {
        auto app = GObjectRef<GAppInfo>::adopt(gtk_app_chooser_get_app_info(GTK_APP_CHOOSER(dialog)));
        if (app && g_app_info_get_id(app.get())) chosen = g_app_info_get_id(app.get());
      }
      self->finish(std::move(chosen), true);
    } catch (...) {
      Log().error("The application picker failed to close cleanly");
    }
  }

  // Destroyed without an answer, with its parent or at shutdown.
  static void onDestroy(GtkWidget*, gpointer data) {
    try {
      static_cast<GtkAppPicker*>(data)->finish(std::nullopt, false);
    } catch (...) {
      Log().error("The application picker failed to close cleanly");
    }
  }

  void finish(std::optional<std::string> chosen, bool destroyDialog) {
    GtkWidget* dialog = std::exchange(dialog_, nullptr);
    if (dialog == nullptr) return;
    g_signal_handlers_disconnect_by_data(dialog, this);
    auto done = std::exchange(done_, nullptr);
    if (destroyDialog) gtk_widget_destroy(dialog);
    if (done) done(std::move(chosen));
  }

  std::shared_ptr<PageDriver> page_;
  std::function<GtkWindow*()> mainWindow_;
  Localization texts_;
  GtkWidget* dialog_ = nullptr;
  std::function<void(std::optional<std::string>)> done_;
};

}  // namespace

std::shared_ptr<AppPicker> makeGtkAppPicker(std::shared_ptr<PageDriver> page,
                                            std::function<GtkWindow*()> mainWindow, Localization texts) {
  return std::make_shared<GtkAppPicker>(std::move(page), std::move(mainWindow), std::move(texts));
}

OpenInAppDesktop displayOpenInAppDesktop(const EPOpenInApp::DesktopServices& services,
                                         std::shared_ptr<AppPicker> picker) {
  OpenInAppDesktop desktop = EPOpenInApp::gioDesktop(services);
  desktop.openSchemeUrl = openWithLaunchContext;
  desktop.picker = std::move(picker);
  return desktop;
}

}  // namespace veltrix
