/*
 * Moves keyboard focus into the page whenever its window gains focus; keepInPage() connects the
 * handler, which passes each event on to enterPage().
 */
#include "webview/web_view_focus.h"

#include <gtk/gtk.h>

#include "foundation/log.h"

namespace veltrix {
namespace {

gboolean onFocusIn(GtkWidget* window, GdkEventFocus*, gpointer view) {
  try {
    WebViewFocus::enterPage(GTK_WIDGET(view), GTK_WINDOW(window));
  } catch (...) {
    Log().error("Window focus handling failed");
  }
  // FALSE lets the event go on to GTK's own focus handling.
  return FALSE;
}

}  // namespace

void WebViewFocus::enterPage(GtkWidget* view, GtkWindow* window) {
  if (view == nullptr || window == nullptr) {
    return;
  }
  GtkWidget* focus = gtk_window_get_focus(window);
  // A window with no focus widget counts as outside the page, so the view takes the focus then
  // too.
  if (focus == view || (focus != nullptr && gtk_widget_is_ancestor(focus, view))) {
    return;
  }
  Log().verbose("Window became key with focus outside the page: moving it in");
  gtk_widget_grab_focus(view);
}

void WebViewFocus::keepInPage(GtkWidget* view, GtkWindow* window) {
  // Disconnected by GObject when the view goes.
  g_signal_connect_object(window, "focus-in-event", G_CALLBACK(onFocusIn), view, GConnectFlags(0));
}

}  // namespace veltrix
