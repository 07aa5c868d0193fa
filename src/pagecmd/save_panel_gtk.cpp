/*
 * Shows GTK's native save dialog and hands the user's choice to a callback. run() builds and shows
 * the dialog, then returns at once; onResponse gets the answer later through the "response"
 * signal. Between the two, the dialog's reference and the heap copy of the callback belong to
 * nobody but the pending signal, so onResponse has to take both over.
 */
#include "pagecmd/save_panel_gtk.h"

#include <gtk/gtk.h>

#include "foundation/c_handles.h"
#include "foundation/log.h"

namespace veltrix {
namespace {

using Done = std::function<void(std::optional<std::string>)>;

void onResponse(GtkNativeDialog* dialog, int response, gpointer data) {
  // Owns the callback that run() allocated, so it is freed on every way out, also when it throws.
  std::unique_ptr<Done> done(static_cast<Done*>(data));
  // run() handed its reference of the dialog to this answer.
  auto owned = GObjectRef<GtkNativeDialog>::adopt(dialog);
  std::optional<std::string> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    g_autofree char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    // An accepted dialog can still have no local path; that is answered like a cancel.
    if (path != nullptr) {
      chosen = path;
    }
  }
  // Needs the dialog alive, so it comes before the reset. The dialog's reference is dropped before
  // the callback runs, and an exception must not pass into GTK's C code.
  g_signal_handlers_disconnect_by_data(dialog, data);
  owned.reset();
  try {
    (*done)(std::move(chosen));
  } catch (...) {
    Log().error("Save panel: answer handling failed");
  }
}

class GtkSavePanel : public SavePanel {
 public:
  explicit GtkSavePanel(std::function<GtkWindow*()> parent) : parent_(std::move(parent)) {}

  void run(const SavePanelRequest& request, std::function<void(std::optional<std::string>)> done) override {
    GtkWindow* parent = parent_ ? parent_() : nullptr;
    auto native = GObjectRef<GtkFileChooserNative>::adopt(
        gtk_file_chooser_native_new(nullptr, parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel"));
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native.get());
    gtk_file_chooser_set_create_folders(chooser, TRUE);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (request.startFolder) {
      gtk_file_chooser_set_current_folder(chooser, request.startFolder->c_str());
    }
    gtk_file_chooser_set_current_name(chooser, request.name.c_str());
    if (request.fileType) {
      // The type comes first; every other file stays allowed.
      GtkFileFilter* type = gtk_file_filter_new();
      g_autofree char* description = g_content_type_get_description(request.fileType->contentType.c_str());
      // Without a description the bare extension names the filter. For the extension "pdf" the
      // pattern below is "*.pdf".
      gtk_file_filter_set_name(type, description != nullptr ? description : request.fileType->extension.c_str());
      gtk_file_filter_add_mime_type(type, request.fileType->contentType.c_str());
      gtk_file_filter_add_pattern(type, ("*." + request.fileType->extension).c_str());
      // The chooser takes over the floating reference of the filter, so there is no unref here.
      gtk_file_chooser_add_filter(chooser, type);
      GtkFileFilter* all = gtk_file_filter_new();
      gtk_file_filter_set_name(all, "All files");
      gtk_file_filter_add_pattern(all, "*");
      gtk_file_chooser_add_filter(chooser, all);
      gtk_file_chooser_set_filter(chooser, type);
    }
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native.get()), TRUE);
    // The callback must outlive this call, so it moves to the heap; its address also serves
    // onResponse as the key for disconnecting.
    g_signal_connect(native.get(), "response", G_CALLBACK(onResponse), new Done(std::move(done)));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native.get()));
    // The answer takes the reference over (onResponse).
    static_cast<void>(native.release());
  }

 private:
  std::function<GtkWindow*()> parent_;
};

}  // namespace

std::unique_ptr<SavePanel> makeGtkSavePanel(std::function<GtkWindow*()> parent) {
  return std::make_unique<GtkSavePanel>(std::move(parent));
}

std::optional<std::string> userDownloadsFolder() {
  const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  // An empty path is treated like an unset one, so callers get a usable string or none.
  if (folder == nullptr || *folder == '\0') {
    return std::nullopt;
  }
  return std::string(folder);
}

}  // namespace veltrix
