#pragma once

// Waiting on the main loop and finding the widgets of the sign-in dialogs.

#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <string>

namespace veltrix::test {

// Runs the main loop until `condition` holds; false when `timeout` passed first.
inline bool spinUntil(const std::function<bool()>& condition,
                      std::chrono::seconds timeout = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    if (!g_main_context_pending(nullptr)) g_usleep(2000);
  }
  return true;
}

// The widget named `name` at or below `root`, or null.
inline GtkWidget* findNamed(GtkWidget* root, const std::string& name) {
  if (gtk_widget_get_name(root) == name) return root;
  if (!GTK_IS_CONTAINER(root)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(root));
  GtkWidget* found = nullptr;
  for (GList* it = children; it != nullptr && found == nullptr; it = it->next) {
    found = findNamed(GTK_WIDGET(it->data), name);
  }
  g_list_free(children);
  return found;
}

}  // namespace veltrix::test
