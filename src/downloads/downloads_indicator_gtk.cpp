/*
 * Builds a GTK row for each download and changes it as the download proceeds. Rows are found by id
 * in rows_, and the buttons carry that id instead of a pointer, so a call or click for a row that
 * is gone finds nothing. One click handler serves the action button for the row's whole life: it
 * runs whatever callback the row holds then, first cancel and later show in folder. Once the box
 * is destroyed rows_ stays empty, which turns the later calls into no-ops.
 */
#include "downloads/downloads_indicator_gtk.h"

#include <gtk/gtk.h>

#include "foundation/log.h"

namespace veltrix {
namespace {

std::string sizeText(std::uint64_t bytes) {
  g_autofree char* text = g_format_size(bytes);
  return text;
}

}  // namespace

// The C callbacks for GTK, nested in the class so that they can reach its private rows.
struct GtkDownloadsIndicator::Signals {
  static void act(GtkButton* button, gpointer data) {
    auto* self = static_cast<GtkDownloadsIndicator*>(data);
    const int id = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(button), "row"));
    auto it = self->rows_.find(id);
    if (it == self->rows_.end() || !it->second.act) return;
    // A copy, because the action can lead back into saved() or ended(), which replace the row's
    // callback while it would still be running.
    auto action = it->second.act;
    // An exception must not unwind through GTK's C frames.
    try {
      action();
    } catch (...) {
      Log().error("Downloads: the row's action failed");
    }
  }

  // The window went with its widgets; the downloads it showed may still run.
  static void destroyed(GtkWidget*, gpointer data) {
    auto* self = static_cast<GtkDownloadsIndicator*>(data);
    self->destroyed_ = true;
    // The rows' widget pointers are no longer usable once the box is destroyed, so they are
    // dropped together.
    self->rows_.clear();
  }

  static void close(GtkButton* button, gpointer data) {
    auto* self = static_cast<GtkDownloadsIndicator*>(data);
    self->remove(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(button), "row")));
  }
};

GtkDownloadsIndicator::GtkDownloadsIndicator(Localization texts) : texts_(std::move(texts)) {
  box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  // Takes over the new widget's floating reference. box_ thus stays a valid object even after the
  // window has destroyed the widget, until the destructor releases it.
  g_object_ref_sink(box_);
  gtk_widget_set_halign(box_, GTK_ALIGN_END);
  gtk_widget_set_valign(box_, GTK_ALIGN_END);
  gtk_widget_set_margin_end(box_, 12);
  gtk_widget_set_margin_bottom(box_, 12);
  // A gtk_widget_show_all() on the window would otherwise reveal the box while it has no rows;
  // add() shows it explicitly.
  gtk_widget_set_no_show_all(box_, TRUE);
  g_signal_connect(box_, "destroy", G_CALLBACK(Signals::destroyed), this);
}

GtkDownloadsIndicator::~GtkDownloadsIndicator() {
  // Destroying the box destroys the rows and, with them, their handlers.
  if (!destroyed_) gtk_widget_destroy(box_);
  g_signal_handlers_disconnect_by_data(box_, this);
  // Last, since the disconnect above still needs the object.
  g_object_unref(box_);
}

int GtkDownloadsIndicator::add(const std::string& name, std::function<void()> cancel) {
  const int id = next_++;
  // The caller still gets a fresh id; later calls with it find no row.
  if (destroyed_) return id;
  Row row;
  row.frame = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  gtk_style_context_add_class(gtk_widget_get_style_context(row.frame), "app-notification");
  GtkWidget* texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  row.label = gtk_label_new(name.c_str());
  // An ellipsis in the middle keeps both the start of a long name and its extension readable.
  gtk_label_set_ellipsize(GTK_LABEL(row.label), PANGO_ELLIPSIZE_MIDDLE);
  gtk_label_set_max_width_chars(GTK_LABEL(row.label), 36);
  gtk_label_set_xalign(GTK_LABEL(row.label), 0);
  row.bar = gtk_progress_bar_new();
  gtk_box_pack_start(GTK_BOX(texts), row.label, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(texts), row.bar, FALSE, FALSE, 0);
  row.action = gtk_button_new_with_label(texts_.string("download.cancel").c_str());
  gtk_widget_set_valign(row.action, GTK_ALIGN_CENTER);
  gtk_widget_set_can_focus(row.action, FALSE);
  g_object_set_data(G_OBJECT(row.action), "row", GINT_TO_POINTER(id));
  g_signal_connect(row.action, "clicked", G_CALLBACK(Signals::act), this);
  row.act = std::move(cancel);
  gtk_box_pack_start(GTK_BOX(row.frame), texts, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(row.frame), row.action, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box_), row.frame, FALSE, FALSE, 0);
  // The frame's children need show_all of their own, as the box is exempt from it.
  gtk_widget_show_all(row.frame);
  gtk_widget_show(box_);
  rows_.emplace(id, row);
  return id;
}

void GtkDownloadsIndicator::progress(int id, double fraction, std::uint64_t bytes) {
  auto it = rows_.find(id);
  if (it == rows_.end() || it->second.bar == nullptr) return;
  auto* bar = GTK_PROGRESS_BAR(it->second.bar);
  // Below 0 the size is unknown: the bar moves back and forth instead of showing a share.
  if (fraction < 0) {
    gtk_progress_bar_pulse(bar);
  } else {
    gtk_progress_bar_set_fraction(bar, fraction);
  }
  gtk_widget_set_tooltip_text(it->second.bar, sizeText(bytes).c_str());
}

void GtkDownloadsIndicator::saved(int id, const std::string& name, std::function<void()> showInFolder) {
  auto it = rows_.find(id);
  if (it == rows_.end()) return;
  Row& row = it->second;
  gtk_label_set_text(GTK_LABEL(row.label), name.c_str());
  gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(row.bar), 1.0);
  gtk_widget_hide(row.bar);
  gtk_button_set_label(GTK_BUTTON(row.action), texts_.string("download.showInFolder").c_str());
  row.act = std::move(showInFolder);
  addClose(id, row);
}

void GtkDownloadsIndicator::ended(int id, const std::string& text) {
  auto it = rows_.find(id);
  if (it == rows_.end()) return;
  Row& row = it->second;
  gtk_label_set_text(GTK_LABEL(row.label), text.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(row.label), TRUE);
  gtk_widget_hide(row.bar);
  gtk_widget_hide(row.action);
  // Releases what the cancel callback captured, such as its reference to the download.
  row.act = nullptr;
  addClose(id, row);
}

void GtkDownloadsIndicator::addClose(int id, Row& row) {
  // A row that is ended twice keeps its one close button.
  if (row.close != nullptr) return;
  row.close = gtk_button_new_from_icon_name("window-close-symbolic", GTK_ICON_SIZE_MENU);
  gtk_button_set_relief(GTK_BUTTON(row.close), GTK_RELIEF_NONE);
  gtk_widget_set_can_focus(row.close, FALSE);
  gtk_widget_set_valign(row.close, GTK_ALIGN_CENTER);
  gtk_widget_set_tooltip_text(row.close, texts_.string("download.dismiss").c_str());
  g_object_set_data(G_OBJECT(row.close), "row", GINT_TO_POINTER(id));
  g_signal_connect(row.close, "clicked", G_CALLBACK(Signals::close), this);
  gtk_box_pack_end(GTK_BOX(row.frame), row.close, FALSE, FALSE, 0);
  gtk_widget_show(row.close);
}

void GtkDownloadsIndicator::remove(int id) {
  auto it = rows_.find(id);
  if (it == rows_.end()) return;
  // Destroying the frame takes the label, bar and buttons with it, so the map entry that points to
  // them goes right after.
  gtk_widget_destroy(it->second.frame);
  rows_.erase(it);
  if (rows_.empty()) gtk_widget_hide(box_);
}

std::string GtkDownloadsIndicator::rowText(int id) const {
  auto it = rows_.find(id);
  return it == rows_.end() ? std::string() : std::string(gtk_label_get_text(GTK_LABEL(it->second.label)));
}

GtkWidget* GtkDownloadsIndicator::actionButton(int id) const {
  auto it = rows_.find(id);
  return it == rows_.end() ? nullptr : it->second.action;
}

}  // namespace veltrix
