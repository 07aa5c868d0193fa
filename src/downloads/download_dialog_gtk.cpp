/*
 * Shows GTK's native save chooser and hands the user's choice to a callback. ask() returns at
 * once; its callback waits in a heap-allocated Pending that travels as the signal's data.
 * onResponse() takes over both the Pending and the dialog, so each is released on every way out.
 */
#include "downloads/download_dialog_gtk.h"

#include <gtk/gtk.h>

#include "foundation/c_handles.h"
#include "foundation/log.h"

namespace veltrix {
namespace {

struct Pending {
  std::function<void(std::optional<DownloadChoice>)> done;
  std::weak_ptr<int> alive;
};

void onResponse(GtkNativeDialog* dialog, int response, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  auto owned = GObjectRef<GtkNativeDialog>::adopt(dialog);
  // The data is freed on return, so a second response must not reach this handler.
  g_signal_handlers_disconnect_by_data(dialog, data);
  std::optional<DownloadChoice> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    g_autofree char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    if (path != nullptr) {
      // The overload with an error code does not throw; on an error the answer is false.
      std::error_code ignored;
      // The chooser confirmed replacing an existing file before it answered.
      chosen = DownloadChoice{path, std::filesystem::exists(path, ignored)};
    }
  }
  // The weak pointer expires with the GtkDownloadDialog, so an answer that comes later is dropped.
  if (pending->alive.expired()) return;
  // An exception must not unwind through GLib's C frames.
  try {
    pending->done(std::move(chosen));
  } catch (...) {
    Log().error("Downloads: the save dialog's answer failed");
  }
}

class GtkDownloadDialog : public DownloadDialog {
 public:
  explicit GtkDownloadDialog(std::string title) : title_(std::move(title)) {}

  void ask(GtkWindow* parent, const std::filesystem::path& folder, const std::string& name,
           std::function<void(std::optional<DownloadChoice>)> done) override {
    GtkFileChooserNative* native =
        gtk_file_chooser_native_new(title_.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!folder.empty()) gtk_file_chooser_set_current_folder(chooser, folder.c_str());
    gtk_file_chooser_set_current_name(chooser, name.c_str());
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    // The answer owns the dialog's reference from here.
    auto* pending = new Pending{std::move(done), alive_};
    g_signal_connect(native, "response", G_CALLBACK(onResponse), pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
  }

 private:
  std::string title_;
  // Only its lifetime counts; the number is not read.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace

std::shared_ptr<DownloadDialog> makeGtkDownloadDialog(std::string title) {
  return std::make_shared<GtkDownloadDialog>(std::move(title));
}

}  // namespace veltrix
