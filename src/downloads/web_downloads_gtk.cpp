/*
 * Follows each WebKit download from the context's "download-started" signal to its final file.
 * started() creates a Transfer, whose address is the user data of that download's signal handlers.
 * decideDestination() finds a target through the managed folder or the dialog, and place() gives
 * the engine a partial path beside it. receivedData() feeds the row, and ended() moves the partial
 * file to the target. WebKit emits "finished" after "failed" too, so ended() is the common exit
 * that retires the Transfer. Callbacks that can outlive this object hold a weak pointer to alive_
 * and check it before touching anything else.
 */
#include "downloads/web_downloads.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>

#include "downloads/download_dialog.h"
#include "downloads/download_files.h"
#include "downloads/download_names.h"
#include "downloads/downloads_indicator.h"
#include "foundation/c_handles.h"
#include "foundation/desktop_apps.h"
#include "foundation/log.h"
#include "foundation/main_thread.h"
#include "webview/desktop_notifications.h"

namespace veltrix {
namespace {

// In microseconds, the unit of g_get_monotonic_time(): 100 ms, so a row is updated at most about
// ten times a second.
constexpr gint64 kProgressEveryUs = 100 * 1000;

bool onDisk(const std::filesystem::path& path) {
  std::error_code ignored;
  // symlink_status() does not follow links, so a link whose target is missing still counts as a
  // taken name.
  return std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
}

// The name a download's URL suggests when the server's and the page's say
// nothing: its last path segment, else "download".
std::string nameOfUri(const char* uri) {
  if (uri == nullptr) return {};
  g_autoptr(GUri) parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return {};
  const char* scheme = g_uri_get_scheme(parsed);
  // The path of a data: or blob: URL is content or an identifier, not a file name. An empty answer
  // lets plainName() use its fallback.
  if (scheme == nullptr || (g_strcmp0(scheme, "http") != 0 && g_strcmp0(scheme, "https") != 0)) return {};
  g_autofree char* path = g_uri_unescape_string(g_uri_get_path(parsed), nullptr);
  // This is the whole path; plainName() cuts it to the last component. "/files/report.csv" ends up
  // as "report.csv", and "/" as "download".
  return path ? std::string(path) : std::string();
}

}  // namespace

// One download's state. The signal handlers hold its raw address, so it lives behind a unique_ptr:
// growth of transfers_ moves the pointer, not the object.
struct WebDownloads::Transfer {
  WebDownloads* owner;
  std::shared_ptr<WebKitDownload> download;
  std::string name;  // the plain name, as the row shows it
  std::filesystem::path target;
  // Empty until place() has run; failed() and ended() take that to mean there is no file to remove
  // or move.
  std::filesystem::path partial;
  bool replaces = false;
  // Set by failed(), or by ended() for a download that came up short; it keeps ended() from saving
  // the file.
  bool failed = false;
  bool done = false;
  std::shared_ptr<DownloadsIndicator> indicator;
  // Stays -1 until the indicator has given an id, and for good when there is no indicator.
  int row = -1;
  GtkWindow* window = nullptr;  // valid while `windowToken` lives
  std::weak_ptr<int> windowToken;
  GtkWindow* liveWindow() const { return windowToken.expired() ? nullptr : window; }
  gint64 lastProgress = 0;
};

struct WebDownloads::Signals {
  // The handlers here that can throw catch it themselves, as an exception must not pass through
  // the C code that emits the signal.
  static void started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    try {
      static_cast<WebDownloads*>(data)->started(download);
    } catch (...) {
      Log().error("Downloads: starting a download failed");
      webkit_download_cancel(download);
    }
  }

  // Every path returns TRUE, which stops the emission before WebKit's default handler picks a
  // destination of its own. The destination itself comes from place(), either at once or when the
  // dialog answers.
  static gboolean decideDestination(WebKitDownload* download, gchar* suggested, gpointer data) {
    auto* transfer = static_cast<Transfer*>(data);
    WebDownloads* self = transfer->owner;
    try {
      std::string fromServer = suggested ? suggested : "";
      if (fromServer.empty()) fromServer = nameOfUri(webkit_uri_request_get_uri(webkit_download_get_request(download)));
      transfer->name = DownloadNames::plainName(fromServer);
      if (transfer->indicator) {
        // The callback holds its own reference to the download and not the Transfer, so a click
        // stays valid whatever has become of the Transfer.
        transfer->row = transfer->indicator->add(transfer->name, [download = transfer->download] {
          webkit_download_cancel(download.get());
        });
      }
      if (self->options_.managedFolder) {
        auto target = DownloadNames::freeTarget(*self->options_.managedFolder, transfer->name, onDisk);
        if (!target) {
          Log().warning("Downloads: no free name for " + transfer->name + " in the managed folder");
          webkit_download_cancel(download);
          return TRUE;
        }
        // The name was free a moment ago, but finish() checks again at the end. If "report
        // (1).csv" was chosen here and has been created since, the file becomes "report (1)
        // (1).csv".
        self->place(*transfer, *target, false);
        return TRUE;
      }
      std::filesystem::path folder;
      if (self->options_.downloadsFolder) {
        if (auto xdg = self->options_.downloadsFolder()) folder = *xdg;
      }
      if (folder.empty()) folder = g_get_home_dir();
      if (!self->options_.dialog) {
        webkit_download_cancel(download);
        return TRUE;
      }
      // The engine waits for the destination while the dialog is open.
      std::weak_ptr<int> alive = self->alive_;
      self->options_.dialog->ask(
          transfer->liveWindow(), folder, transfer->name,
          [self, alive, download = transfer->download](std::optional<DownloadChoice> choice) {
            if (alive.expired()) return;
            // The Transfer may be gone by the time the dialog answers, for instance after a cancel
            // from the row, so it is looked up again. The captured reference keeps the download's
            // address from being reused by another one, which makes the comparison reliable.
            auto it = std::find_if(self->transfers_.begin(), self->transfers_.end(),
                                   [&](const auto& t) { return t->download.get() == download.get(); });
            if (it == self->transfers_.end()) return;
            if (!choice) {
              webkit_download_cancel(download.get());
              return;
            }
            self->place(**it, choice->path, choice->replaces);
          });
      return TRUE;
    } catch (...) {
      Log().error("Downloads: choosing the destination failed");
      webkit_download_cancel(download);
      return TRUE;
    }
  }

  static void receivedData(WebKitDownload* download, guint64, gpointer data) {
    auto* transfer = static_cast<Transfer*>(data);
    if (!transfer->indicator || transfer->row < 0) return;
    const gint64 now = g_get_monotonic_time();
    // With the last update at 5,000,000, data at 5,060,000 is skipped and data at 5,100,000 is
    // shown. The first call passes because lastProgress starts at 0.
    if (now - transfer->lastProgress < kProgressEveryUs) return;
    transfer->lastProgress = now;
    WebKitURIResponse* response = webkit_download_get_response(download);
    // A content length of 0 means the server announced none; the row then gets -1 and shows
    // activity without a share.
    const bool sized = response != nullptr && webkit_uri_response_get_content_length(response) > 0;
    transfer->indicator->progress(transfer->row, sized ? webkit_download_get_estimated_progress(download) : -1.0,
                                  webkit_download_get_received_data_length(download));
  }

  static void failed(WebKitDownload*, GError* error, gpointer data) {
    auto* transfer = static_cast<Transfer*>(data);
    // Set before anything else, since "finished" follows and ended() must then skip the saving.
    transfer->failed = true;
    const bool cancelled = g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER);
    const auto& texts = transfer->owner->options_.texts;
    std::string text;
    if (cancelled) {
      text = texts.string("download.cancelled", {transfer->name});
      Log().info("Downloads: " + transfer->name + " cancelled");
    } else {
      const std::string reason = error && error->message ? error->message : "unknown error";
      text = texts.string("download.failed", {transfer->name, reason});
      Log().warning("Downloads: " + transfer->name + " failed: " + reason);
      // Only a real failure is notified; a cancel is the user's own doing and shows in the row
      // alone.
      transfer->owner->notify(*transfer, text, {}, std::nullopt);
    }
    if (!transfer->partial.empty()) DownloadFiles::discard(transfer->partial);
    if (transfer->indicator && transfer->row >= 0) transfer->indicator->ended(transfer->row, text);
  }

  static void finished(WebKitDownload*, gpointer data) {
    auto* transfer = static_cast<Transfer*>(data);
    try {
      transfer->owner->ended(*transfer);
    } catch (...) {
      Log().error("Downloads: ending a download failed");
    }
  }
};

WebDownloads::WebDownloads(Options options) : options_(std::move(options)) {
  // The context is kept as a plain pointer that the destructor uses again, so it must outlive this
  // object.
  startedHandler_ =
      g_signal_connect(options_.context, "download-started", G_CALLBACK(Signals::started), this);
}

WebDownloads::~WebDownloads() {
  if (startedHandler_ != 0) g_signal_handler_disconnect(options_.context, startedHandler_);
  // Downloads that still run would otherwise call handlers with the address of a deleted Transfer.
  for (auto& transfer : transfers_) g_signal_handlers_disconnect_by_data(transfer->download.get(), transfer.get());
}

std::shared_ptr<void> WebDownloads::attach(WebKitWebView* view, GtkWindow* window,
                                           std::shared_ptr<DownloadsIndicator> indicator) {
  auto token = std::make_shared<int>(0);
  // The list keeps a weak pointer to the token, so the caller's copy alone decides how long the
  // entry counts. Dropping it needs no call back here: windowOf() sweeps expired entries.
  windows_.push_back(Window{view, window, std::move(indicator), token});
  return token;
}

// A download that has ended is still counted until the removal posted by ended() has run.
std::size_t WebDownloads::running() const { return transfers_.size(); }

// The answer points into windows_ and is valid until the next attach() or sweep, which is why
// started() copies the fields out at once.
const WebDownloads::Window* WebDownloads::windowOf(WebKitWebView* view) {
  std::erase_if(windows_, [](const Window& w) { return w.token.expired(); });
  for (const auto& window : windows_) {
    if (window.view == view) return &window;
  }
  return windows_.empty() ? nullptr : &windows_.front();
}

void WebDownloads::started(void* raw) {
  auto* download = static_cast<WebKitDownload*>(raw);
  auto transfer = std::make_unique<Transfer>();
  transfer->owner = this;
  // A reference of our own keeps the download alive for the callbacks and for the disconnect in
  // ended().
  transfer->download = std::shared_ptr<WebKitDownload>(WEBKIT_DOWNLOAD(g_object_ref(download)), g_object_unref);
  if (const Window* window = windowOf(webkit_download_get_web_view(download))) {
    transfer->window = window->window;
    transfer->windowToken = window->token;
    transfer->indicator = window->indicator;
  }
  // No file of ours is ever replaced by the engine itself.
  webkit_download_set_allow_overwrite(download, FALSE);
  g_signal_connect(download, "decide-destination", G_CALLBACK(Signals::decideDestination), transfer.get());
  if (transfer->indicator) {
    g_signal_connect(download, "received-data", G_CALLBACK(Signals::receivedData), transfer.get());
  }
  g_signal_connect(download, "failed", G_CALLBACK(Signals::failed), transfer.get());
  g_signal_connect(download, "finished", G_CALLBACK(Signals::finished), transfer.get());
  transfers_.push_back(std::move(transfer));
}

void WebDownloads::place(Transfer& transfer, const std::filesystem::path& target, bool replaces) {
  transfer.target = target;
  transfer.replaces = replaces;
  // Both the partial name and the engine's intermediate name must be unused. If "report.csv.part"
  // is taken, "report.csv.1.part" is tried. Being in the target's folder, the partial file can
  // later be moved by a rename instead of a copy.
  transfer.partial = DownloadNames::partialFor(target, [](const std::filesystem::path& p) {
    return onDisk(p) || onDisk(p.string() + ".wkdownload");
  });
  Log().info("Downloads: " + transfer.name + " is written to " + transfer.partial.string());
  // Comes after transfer.partial is stored, so that a failure from here on finds the file to
  // remove.
  webkit_download_set_destination(transfer.download.get(), transfer.partial.c_str());
}

void WebDownloads::ended(Transfer& transfer) {
  // No further signal may arrive with this Transfer's address, as its removal is arranged below.
  g_signal_handlers_disconnect_by_data(transfer.download.get(), &transfer);
  if (!transfer.failed && !transfer.partial.empty()) {
    // A server that closes the connection before the length it announced is
    // reported by the engine as a finished download: that is a failure, not
    // a shorter file.
    WebKitURIResponse* response = webkit_download_get_response(transfer.download.get());
    const guint64 announced = response != nullptr ? webkit_uri_response_get_content_length(response) : 0;
    const guint64 received = webkit_download_get_received_data_length(transfer.download.get());
    // An announced length of 0 is unknown and skips the check. With 1000 announced and 400
    // received the partial file is discarded and the row names both numbers.
    if (announced > 0 && received < announced) {
      const std::string reason = "the connection ended after " + std::to_string(received) + " of " +
                                 std::to_string(announced) + " bytes";
      Log().warning("Downloads: " + transfer.name + " failed: " + reason);
      DownloadFiles::discard(transfer.partial);
      const std::string text = options_.texts.string("download.failed", {transfer.name, reason});
      if (transfer.indicator && transfer.row >= 0) transfer.indicator->ended(transfer.row, text);
      notify(transfer, text, {}, std::nullopt);
      // Keeps the block below from moving the partial file that was just removed.
      transfer.failed = true;
    }
  }
  if (!transfer.failed && !transfer.partial.empty()) {
    std::string error;
    // The saved path can differ from the target when a number was added, so the row and the
    // notification use its name. On failure finish() has already removed the partial file.
    if (auto saved = DownloadFiles::finish(transfer.partial, transfer.target, transfer.replaces, &error)) {
      const std::string name = saved->filename().string();
      Log().info("Downloads: " + transfer.name + " saved as " + saved->string());
      const auto file = *saved;
      std::weak_ptr<int> alive = alive_;
      if (transfer.indicator && transfer.row >= 0) {
        transfer.indicator->saved(transfer.row, name, [this, alive, file] {
          if (!alive.expired()) showInFolder(file);
        });
      }
      notify(transfer, options_.texts.string("download.done", {name}), options_.texts.string("download.clickToShow"),
             file);
    } else {
      const std::string text = options_.texts.string("download.failed", {transfer.name, error});
      Log().warning("Downloads: " + transfer.name + " could not be saved: " + error);
      if (transfer.indicator && transfer.row >= 0) transfer.indicator->ended(transfer.row, text);
    }
  }
  // Not inside the engine's emission.
  auto* gone = &transfer;
  std::weak_ptr<int> alive = alive_;
  // The caller is still using the Transfer and the signal's emission is still running, so the
  // erase waits for a later turn of the main loop. `gone` is only compared there, not
  // dereferenced.
  postToMain([this, alive, gone] {
    if (alive.expired()) return;
    std::erase_if(transfers_, [gone](const auto& t) { return t.get() == gone; });
  });
}

void WebDownloads::notify(const Transfer& transfer, const std::string& title, const std::string& body,
                          std::optional<std::filesystem::path> file) {
  // The user sees the window's own indicator.
  if (GtkWindow* window = transfer.liveWindow(); window != nullptr && gtk_window_is_active(window)) return;
  if (!notifications_ && options_.notifications) {
    notifications_ = options_.notifications();
    // A factory that answers nothing is dropped, so that it is not asked again at each download.
    if (!notifications_) options_.notifications = nullptr;
    if (notifications_) {
      std::weak_ptr<int> alive = alive_;
      notifications_->setEvents({.clicked =
                                     [this, alive](std::uint32_t id, const Activation&) {
                                       if (alive.expired()) return;
                                       for (const auto& [notice, shown] : noticeFiles_) {
                                         if (notice == id) showInFolder(shown);
                                       }
                                     },
                                 .closed =
                                     [this, alive](std::uint32_t id) {
                                       if (alive.expired()) return;
                                       // An entry lasts until its notification closes, not until
                                       // it is clicked; this keeps noticeFiles_ from growing.
                                       std::erase_if(noticeFiles_, [id](const auto& e) { return e.first == id; });
                                     }});
    }
  }
  if (!notifications_) return;
  std::weak_ptr<int> alive = alive_;
  notifications_->show({.title = title, .body = body, .replaces = std::nullopt},
                       [this, alive, file = std::move(file)](std::optional<std::uint32_t> id) {
                         // The id is known only once the notification is shown. Notices of
                         // failures carry no file and get no entry, so a click on them opens
                         // nothing.
                         if (!alive.expired() && id && file) noticeFiles_.emplace_back(*id, *file);
                       });
}

void WebDownloads::showInFolder(const std::filesystem::path& file) {
  g_autofree char* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
  // A path that cannot be expressed as a file URI, such as a relative one, is passed over
  // silently.
  if (uri == nullptr) return;
  if (options_.desktopApps && options_.desktopApps->showItem(uri)) return;
  // No file manager answers ShowItems: open the folder itself.
  g_autofree char* folder = g_filename_to_uri(file.parent_path().c_str(), nullptr, nullptr);
  if (folder != nullptr && options_.desktopApps) options_.desktopApps->openWithDefault(folder);
}

}  // namespace veltrix
