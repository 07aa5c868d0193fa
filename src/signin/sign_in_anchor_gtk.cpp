/*
 * Finds a window to place a sign-in window over. GTK's own list is walked once, remembering both
 * candidates, because an active window may come after a visible one.
 */
#include "signin/sign_in_anchor_gtk.h"

#include <gtk/gtk.h>

namespace veltrix {

GtkWindow* signInAnchorWindow(const std::function<GtkWindow*()>& parent) {
  if (parent) {
    if (GtkWindow* window = parent()) return window;
  }
  GtkWindow* visible = nullptr;
  GtkWindow* active = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* it = toplevels; it != nullptr; it = it->next) {
    auto* window = GTK_WINDOW(it->data);
    if (gtk_window_get_window_type(window) != GTK_WINDOW_TOPLEVEL) continue;
    if (active == nullptr && gtk_window_is_active(window)) active = window;
    if (visible == nullptr && gtk_widget_get_visible(GTK_WIDGET(window))) visible = window;
  }
  // Frees the list cells only; the windows stay GTK's.
  g_list_free(toplevels);
  return active != nullptr ? active : visible;
}

}  // namespace veltrix
