/*
 * Answers each popup request with a bare top-level window around a view related to the opener. The
 * two signal handlers find that window again through the view, so no state is kept between calls.
 */
#include "webview/popup_stand_in.h"

#include <webkit2/webkit2.h>

#include "foundation/log.h"

namespace veltrix {
namespace {

// The popup's window goes away with the popup's page.
void onPopupClose(WebKitWebView* view, gpointer) {
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  if (GTK_IS_WINDOW(top)) {
    gtk_widget_destroy(top);
  }
}

// The window is created unshown, so returning early for a popup that starts hidden leaves it
// unseen while its page runs.
void onReadyToShow(WebKitWebView* view, gpointer hidden) {
  if (GPOINTER_TO_INT(hidden) != 0) {
    return;
  }
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  if (GTK_IS_WINDOW(top)) {
    gtk_widget_show_all(top);
  }
}

}  // namespace

PopupFactory makePopupStandIn() {
  return [](WebKitWebView* opener, WebKitNavigationAction*, const std::string&, bool hidden) -> WebKitWebView* {
    try {
      auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_related_view(opener));
      GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      gtk_window_set_default_size(GTK_WINDOW(window), 480, 640);
      GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(opener));
      if (GTK_IS_WINDOW(top)) {
        gtk_window_set_transient_for(GTK_WINDOW(window), GTK_WINDOW(top));
      }
      // The container takes over the view's floating reference, so destroying the window in
      // onPopupClose() also lets go of the view.
      gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
      g_signal_connect(view, "close", G_CALLBACK(onPopupClose), nullptr);
      g_signal_connect(view, "ready-to-show", G_CALLBACK(onReadyToShow), GINT_TO_POINTER(hidden ? 1 : 0));
      return view;
    } catch (...) {
      Log().error("Popup: cannot open the window");
      return nullptr;
    }
  };
}

}  // namespace veltrix
