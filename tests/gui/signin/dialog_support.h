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

// The visible dialog of that name, or null.
inline GtkDialog* dialogNamed(const std::string& name) {
  GtkDialog* dialog = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* it = toplevels; it != nullptr; it = it->next) {
    if (gtk_widget_get_visible(GTK_WIDGET(it->data)) && gtk_widget_get_name(GTK_WIDGET(it->data)) == name) {
      dialog = GTK_DIALOG(it->data);
    }
  }
  g_list_free(toplevels);
  return dialog;
}

// The text of the labels in a dialog's content area, joined.
inline std::string dialogText(GtkDialog* dialog) {
  std::string text;
  GList* children = gtk_container_get_children(GTK_CONTAINER(gtk_dialog_get_content_area(dialog)));
  for (GList* it = children; it != nullptr; it = it->next) {
    if (GTK_IS_LABEL(it->data)) text += gtk_label_get_text(GTK_LABEL(it->data));
  }
  g_list_free(children);
  return text;
}

}  // namespace veltrix::test
