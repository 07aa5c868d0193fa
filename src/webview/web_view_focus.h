#pragma once

typedef struct _GtkWindow GtkWindow;
typedef struct _GtkWidget GtkWidget;

namespace veltrix {

// Keeps keyboard focus inside a window's page. Called when `window` becomes
// active: when its focus is neither `view` nor inside it, the focus moves
// into `view`, with a verbose log line; focus already in the page stays.
// Main thread.
struct WebViewFocus {
  static void enterPage(GtkWidget* view, GtkWindow* window);
  // Calls enterPage() each time `window` becomes active, for as long as
  // `view` lives.
  static void keepInPage(GtkWidget* view, GtkWindow* window);
};

}  // namespace veltrix
