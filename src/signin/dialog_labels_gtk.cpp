#include "signin/dialog_labels_gtk.h"

#include <gtk/gtk.h>

namespace veltrix {
namespace {

// The label's words without the colon that ends them on the screen.
std::string fieldName(GtkLabel* label) {
  std::string name = gtk_label_get_text(label);
  while (!name.empty() && (name.back() == ':' || name.back() == ' ' || name.back() == '\xA0')) name.pop_back();
  // A narrow no-break space before a French colon is UTF-8's E2 80 AF.
  if (name.size() >= 3 && name.compare(name.size() - 3, 3, "\xE2\x80\xAF") == 0) name.resize(name.size() - 3);
  return name;
}

}  // namespace

GtkWidget* labelledEntries(const std::vector<std::pair<std::string, GtkWidget*>>& fields) {
  GtkWidget* grid = gtk_grid_new();
  gtk_grid_set_row_spacing(GTK_GRID(grid), 6);
  gtk_grid_set_column_spacing(GTK_GRID(grid), 12);
  int row = 0;
  for (const auto& [text, field] : fields) {
    GtkWidget* label = gtk_label_new_with_mnemonic(text.c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_label_set_mnemonic_widget(GTK_LABEL(label), field);
    gtk_widget_set_hexpand(field, TRUE);
    gtk_grid_attach(GTK_GRID(grid), label, 0, row, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), field, 1, row, 1, 1);
    // The mnemonic binding gives the field its "labelled by" relation; the
    // name is given too, since an entry's accessible takes no name from it.
    atk_object_set_name(gtk_widget_get_accessible(field), fieldName(GTK_LABEL(label)).c_str());
    ++row;
  }
  return grid;
}

void describeDialog(GtkWidget* dialog, GtkWidget* message) {
  atk_object_set_description(gtk_widget_get_accessible(dialog), gtk_label_get_text(GTK_LABEL(message)));
}

}  // namespace veltrix
