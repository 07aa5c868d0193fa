/*
 * Shows an empty GTK top-level window so the shell has something to present, hide and query.
 * setUp() creates the widget, and until then the other calls do nothing or answer false. Closing
 * goes through the delegate, so the window survives until the destructor.
 */
#include <gtk/gtk.h>

#include "foundation/globals.h"
#include "shell/app_delegate.h"
#include "shell/stand_ins.h"

namespace veltrix {
namespace {

class StandInMainWindow : public MainWindowHost {
 public:
  explicit StandInMainWindow(AppDelegate& delegate) : delegate_(delegate) {}

  ~StandInMainWindow() override {
    if (window_) {
      // The handler holds a raw pointer to this object, so it is disconnected before the widget is
      // destroyed.
      g_signal_handlers_disconnect_by_data(window_, this);
      gtk_widget_destroy(window_);
    }
  }

  void setUp() override {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), Globals::getProductDisplayName().c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), 420, 800);
    g_signal_connect(window_, "delete-event", G_CALLBACK(&StandInMainWindow::onDelete), this);
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
  }

  void showMainWindow() override {
    if (!window_) return;
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_window_present(GTK_WINDOW(window_));
  }

  void hideMainWindow() override {
    if (window_) gtk_widget_hide(window_);
  }

  bool isMainWindowVisible() const override {
    if (!window_ || !gtk_widget_get_visible(window_)) return false;
    GdkWindow* gdk = gtk_widget_get_window(window_);
    // A shown window without a GdkWindow is not realized yet and counts as visible; a minimized
    // one does not.
    return gdk == nullptr || (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) == 0;
  }

  void deliverWebMessage(const std::string&) override {}

  void evaluateString(const std::string&, std::function<void(std::optional<std::string>)> done) override {
    // Answers none at once, so a caller that waits for the result is not left hanging.
    done(std::nullopt);
  }

 private:
  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
    // Closing only hides the window; the application ends by quitting.
    try {
      // An exception must not unwind through GTK's C frames.
      static_cast<StandInMainWindow*>(data)->delegate_.hideMainWindow();
    } catch (...) {
    }
    // TRUE stops GTK's default handling, which would destroy the widget and leave window_
    // dangling.
    return TRUE;
  }

  AppDelegate& delegate_;
  GtkWidget* window_ = nullptr;
};

}  // namespace

std::unique_ptr<MainWindowHost> makeStandInMainWindow(AppDelegate& delegate) {
  return std::make_unique<StandInMainWindow>(delegate);
}

}  // namespace veltrix
