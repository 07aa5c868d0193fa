#include "windows/window_activation_gtk.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace veltrix {

void presentWindow(GtkWindow* window, const Activation& activation) {
  if (window == nullptr) return;
  gtk_window_deiconify(window);
  // The token's own time first: the launcher's, from the user's event.
  std::uint32_t time = activation.time;
  if (!activation.token.empty()) {
    if (const auto fromToken = startupIdTime(activation.token)) time = fromToken;
    // On a mapped window GTK sets the id at once and ends the launcher's
    // startup sequence; on a hidden one, when it is mapped again.
    gtk_window_set_startup_id(window, activation.token.c_str());
  }
  if (time != 0) {
    // A hidden window maps first (with the time as its user time), then asks
    // to be activated like a mapped one.
    if (!gtk_widget_get_visible(GTK_WIDGET(window))) gtk_window_present_with_time(window, time);
    gtk_window_present_with_time(window, time);
  } else {
    gtk_window_present(window);
  }
}

std::uint32_t xServerTimeNow() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return 0;
  // A window of our own that hears its property change: the change's event
  // carries the server's time.
  GtkWidget* probe = gtk_invisible_new();
  gtk_widget_add_events(probe, GDK_PROPERTY_CHANGE_MASK);
  gtk_widget_realize(probe);
  const guint32 time = gdk_x11_get_server_time(gtk_widget_get_window(probe));
  gtk_widget_destroy(probe);
  return time;
}

}  // namespace veltrix
