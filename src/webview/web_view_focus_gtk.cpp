#include "webview/web_view_focus.h"

#include <gtk/gtk.h>

#include "foundation/log.h"

namespace veltrix {

void WebViewFocus::enterPage(GtkWidget* view, GtkWindow* window) {
  if (view == nullptr || window == nullptr) {
    return;
  }
  GtkWidget* focus = gtk_window_get_focus(window);
  if (focus == view || (focus != nullptr && gtk_widget_is_ancestor(focus, view))) {
    return;
  }
  Log().verbose("Window became key with focus outside the page: moving it in");
  gtk_widget_grab_focus(view);
}

}  // namespace veltrix
