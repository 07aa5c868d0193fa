#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <functional>
#include <map>

#include <boost/asio/post.hpp>

#include "clipboard/clipboard_formats.h"
#include "clipboard/clipboard_item.h"
#include "clipboard/clipboard_writer.h"
#include "dragout/drag_file_system.h"
#include "dragout/drag_image.h"
#include "dragout/drag_messages.h"
#include "dragout/drag_out_service.h"
#include "dragout/drag_pointer_gtk.h"
#include "dragout/drag_staging.h"
#include "foundation/c_handles.h"
#include "foundation/log.h"
#include "foundation/main_thread.h"

// Last: Xlib's macros (Status, None) would break the headers above.
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace veltrix::dragout {

namespace fs = std::filesystem;
namespace formats = clipboard_formats;

namespace {

// Only drags that this service started carry it; the drop catcher takes no
// other.
constexpr const char* kInternalTarget = "com.veltrix.internaldrag";
enum TargetInfo : guint { kUriListInfo = 1, kInternalInfo = 2 };

// How long a request before the drop is held for the target to say whether
// it takes the drop without the files (see serveUris).
constexpr std::chrono::milliseconds kAcceptGrace{500};

GtkTargetList* sourceTargets() {
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add(list, gdk_atom_intern_static_string(formats::kUriList.data()), 0, kUriListInfo);
  gtk_target_list_add(list, gdk_atom_intern_static_string(kInternalTarget), GTK_TARGET_SAME_APP, kInternalInfo);
  return list;
}

// Ctrl, read from the pointer's own state: an event of the drag is not at
// hand in every callback, and the keymap's state lags behind a grab.
bool copyModifierHeld(GtkWidget* widget) {
  GdkWindow* window = gtk_widget_get_window(widget);
  if (window == nullptr) return false;
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(widget)));
  GdkModifierType mask = static_cast<GdkModifierType>(0);
  gdk_window_get_device_position(window, pointer, nullptr, nullptr, &mask);
  return (mask & GDK_CONTROL_MASK) != 0;
}

}  // namespace

// One drag: its staged files, the drag itself with its source widget, the
// catcher over the web view and the one answer.
class DragOutService::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(DragOutService& service, std::vector<ClipboardItem> files, std::map<std::string, std::string> tokens,
          DragStaging::Options stagingOptions, DragHost host, std::function<void(std::string)> done)
      : service_(&service),
        serviceAlive_(service.alive_),
        files_(std::move(files)),
        tokens_(std::move(tokens)),
        stagingOptions_(std::move(stagingOptions)),
        host_(std::move(host)),
        done_(std::move(done)),
        dataWait_(service.options_.dataWait),
        fileSystem_(service.options_.fileSystem) {
    view_ = GTK_WIDGET(host_.view);
    g_object_add_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
  }

  ~Session() {
    if (view_ != nullptr) g_object_remove_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
    removeCatcher();
    releaseSource();
    if (staging_) staging_->cancel();
  }

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void start() {
    std::weak_ptr<Session> weak = shared_from_this();
    waitForDragSeed(view_, [weak](GdkEvent* event) {
      if (auto self = weak.lock()) self->seeded(event);
    });
  }

  void setDropValid(bool valid) {
    if (catcher_ != nullptr) dropValid_ = valid;
  }

  // The service goes: the drag answers "none" now, or what is known of a
  // drop's files.
  void abort() {
    if (awaiting_) {
      giveAnswer(readToEnd_ ? "copy" : "none");
      return;
    }
    finish("none");
  }

 private:
  void seeded(GdkEvent* event) {
    if (finished_) return;
    if (event == nullptr || view_ == nullptr) {
      Log().warning("DragOutService: no live mouse event to seed the drag (gesture released?)");
      finish("none");
      return;
    }
    Log().info("DragOutService: seeding the drag from a " + std::to_string(static_cast<int>(event->type)) +
               " event, " + std::to_string(files_.size()) + " file(s)");
    if (fileSystem_) fileSystem_->prepare();
    // GTK's list of toplevels owns a new invisible; ours is a second reference.
    source_ = GObjectRef<GtkWidget>::ref(gtk_invisible_new_for_screen(gtk_widget_get_screen(view_)));
    gtk_widget_show(source_.get());
    g_signal_connect(source_.get(), "drag-data-get", G_CALLBACK(onDataGet), this);
    g_signal_connect(source_.get(), "drag-failed", G_CALLBACK(onFailed), this);
    g_signal_connect(source_.get(), "drag-end", G_CALLBACK(onEnd), this);
    makeCatcher();

    GtkTargetList* targets = sourceTargets();
    // Targets outside are offered a copy alone: a file manager that chose to
    // move would take the staged copies away from under the others. A drop
    // inside is answered by the catcher, whatever the drag offers.
    GdkDragContext* context =
        gtk_drag_begin_with_coordinates(source_.get(), targets, GDK_ACTION_COPY, GDK_BUTTON_PRIMARY, event, -1, -1);
    gtk_target_list_unref(targets);
    if (context == nullptr) {
      Log().warning("DragOutService: the drag could not start");
      finish("none");
      return;
    }
    context_ = GObjectRef<GdkDragContext>::ref(context);
    g_signal_connect(context_.get(), "drop-performed", G_CALLBACK(onDropPerformed), this);
    setPicture();
  }

  void setPicture() {
    std::vector<std::string> names;
    for (const auto& file : files_) names.push_back(DragStaging::stagedName(file.name));
    picture_ = names.size() == 1 ? DragImage::makeSingle(names.front(), view_) : DragImage::makeStack(names, view_);
    if (!picture_.surface) return;
    const HotSpot hot = hotSpot(picture_.width, picture_.height);
    // GTK puts the pointer at the surface's (0,0) after its device offset,
    // which is counted in device pixels.
    cairo_surface_set_device_offset(picture_.surface.get(), -hot.x * picture_.scale, -hot.y * picture_.scale);
    gtk_drag_set_icon_surface(context_.get(), picture_.surface.get());
  }

  void makeCatcher() {
    GtkWidget* parent = gtk_widget_get_parent(view_);
    if (parent == nullptr || !GTK_IS_OVERLAY(parent)) return;
    catcher_ = gtk_event_box_new();
    gtk_event_box_set_visible_window(GTK_EVENT_BOX(catcher_), FALSE);
    gtk_widget_set_halign(catcher_, GTK_ALIGN_FILL);
    gtk_widget_set_valign(catcher_, GTK_ALIGN_FILL);
    const GtkTargetEntry internal{const_cast<gchar*>(kInternalTarget), GTK_TARGET_SAME_APP, kInternalInfo};
    gtk_drag_dest_set(catcher_, static_cast<GtkDestDefaults>(0), &internal, 1,
                      static_cast<GdkDragAction>(GDK_ACTION_COPY | GDK_ACTION_MOVE));
    g_signal_connect(catcher_, "drag-motion", G_CALLBACK(onCatcherMotion), this);
    g_signal_connect(catcher_, "drag-leave", G_CALLBACK(onCatcherLeave), this);
    g_signal_connect(catcher_, "drag-drop", G_CALLBACK(onCatcherDrop), this);
    g_signal_connect(catcher_, "destroy", G_CALLBACK(onCatcherDestroyed), this);
    gtk_overlay_add_overlay(GTK_OVERLAY(parent), catcher_);
    gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(parent), catcher_, TRUE);
    gtk_widget_show(catcher_);
  }

  void removeCatcher() {
    if (catcher_ == nullptr) return;
    GtkWidget* catcher = catcher_;
    catcher_ = nullptr;
    g_signal_handlers_disconnect_by_data(catcher, this);
    gtk_widget_destroy(catcher);
  }

  void releaseSource() {
    if (context_) {
      g_signal_handlers_disconnect_by_data(context_.get(), this);
      context_.reset();
    }
    if (!source_) return;
    GObjectRef<GtkWidget> source = std::move(source_);
    g_signal_handlers_disconnect_by_data(source.get(), this);
    // Possibly inside one of its own signals: destroyed from the main loop;
    // our reference goes with the idle source.
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
          gtk_widget_destroy(GTK_WIDGET(data));
          return G_SOURCE_REMOVE;
        },
        source.release(), g_object_unref);
  }

  void sendToPage(const std::string& script) {
    if (host_.runScript) host_.runScript(script);
  }

  // The staged copies, begun when a target first asks for the files: a
  // drag dropped back inside the window, or ended before it met a target,
  // downloads nothing.
  std::shared_ptr<DragStaging> staging() {
    if (!staging_ && !finished_) {
      Log().info("DragOutService: a target asked for the files; downloading " + std::to_string(files_.size()) +
                 " file(s)");
      auto options = stagingOptions_;
      options.streams = fileSystem_ && fileSystem_->available();
      std::weak_ptr<Session> weak = shared_from_this();
      options.settled = [weak] {
        if (auto self = weak.lock()) self->outcomeMayBeKnown();
      };
      staging_ = DragStaging::start(files_, tokens_, std::move(options));
    }
    return staging_;
  }

  // Hands the files over through the drag file system, once per drag: the
  // answer to this request and every later one. False when that file
  // system cannot be had.
  bool publish() {
    if (published_) return true;
    if (!fileSystem_ || !fileSystem_->available()) return false;
    const auto staging = this->staging();
    if (!staging) return false;
    std::vector<DragFileSystem::File> files;
    for (auto& stream : staging->streams()) files.push_back({std::move(stream.name), std::move(stream.content)});
    if (files.size() != files_.size()) return false;
    std::weak_ptr<Session> weak = shared_from_this();
    published_ = fileSystem_->publish(std::move(files), [weak] {
      postToMain([weak] {
        if (auto self = weak.lock()) self->fileReadToEnd();
      });
    });
    if (!published_) return false;
    uriList_ = formats::uriList(fileUris(published_->paths));
    Log().info("DragOutService: handing " + std::to_string(published_->paths.size()) +
               " file(s) to the drop target as they download");
    return true;
  }

  void fileReadToEnd() {
    readToEnd_ = true;
    outcomeMayBeKnown();
  }

  // What the drop's target got, once it is known: "copy" when a file was
  // read to its end or every download ended with one arrived, "none" when
  // every download failed first.
  std::optional<std::string> dropOutcome() const {
    if (readToEnd_) return "copy";
    if (!outcomeStaging_ || !outcomeStaging_->settled()) return std::nullopt;
    return outcomeStaging_->failures() < files_.size() ? "copy" : "none";
  }

  void outcomeMayBeKnown() {
    if (!awaiting_) return;
    if (const auto outcome = dropOutcome()) {
      Log().info("DragOutService: the drop's files " +
                 std::string(*outcome == "copy" ? "reached the target" : "all failed") + " -> " + *outcome);
      giveAnswer(*outcome);
    }
  }

  enum class WaitEnd { settled, timedOut, dragEnded, interrupted };

  // Waits, with the main loop running, until every file of `staging` has
  // arrived or failed, the drag ended, `limit` passed or `interrupt` holds.
  // The drag may end and let its staging go meanwhile: the caller holds it.
  WaitEnd waitForFiles(const DragStaging& staging, std::chrono::milliseconds limit,
                       const std::function<bool()>& interrupt = nullptr) {
    if (staging.settled()) return WaitEnd::settled;
    bool timedOut = false;
    const guint timer = g_timeout_add(
        static_cast<guint>(limit.count()),
        [](gpointer data) -> gboolean {
          *static_cast<bool*>(data) = true;
          return G_SOURCE_REMOVE;
        },
        &timedOut);
    bool interrupted = false;
    while (!staging.settled() && !timedOut && !finished_ && !(interrupted = interrupt && interrupt())) {
      g_main_context_iteration(nullptr, TRUE);
    }
    if (!timedOut) g_source_remove(timer);
    if (staging.settled()) return WaitEnd::settled;
    if (interrupted) return WaitEnd::interrupted;
    return timedOut ? WaitEnd::timedOut : WaitEnd::dragEnded;
  }

  // The target under the pointer has said it takes the drop.
  bool targetAccepts() const {
    return context_ && gdk_drag_context_get_selected_action(context_.get()) != 0;
  }

  static std::vector<std::string> fileUris(const std::vector<fs::path>& paths) {
    std::vector<std::string> uris;
    for (const auto& path : paths) {
      if (auto uri = formats::fileUri(path)) uris.push_back(std::move(*uri));
    }
    return uris;
  }

  static void setUriList(GtkSelectionData* selection, const std::string& list) {
    gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8,
                           reinterpret_cast<const guchar*>(list.data()), static_cast<gint>(list.size()));
  }

  // Targets ask while the pointer is over them, in two ways. Thunar asks to
  // choose its action, refuses the drop until it is answered, and asks again
  // once the drop is performed. Nautilus accepts while its request is
  // pending and takes the drop with that answer, asking nothing more. So a
  // request before the drop is held a moment: a target that has not
  // accepted by then is answered with the paths the files will have; one
  // that has, or a drop, turns it into a request that waits for the files
  // (at most `dataWait`) and gets those that arrived.
  void serveUris(GtkSelectionData* selection) {
    if (uriList_ || publish()) {
      setUriList(selection, *uriList_);
      return;
    }
    const auto staging = this->staging();
    if (!staging) return;
    if (!dropPerformed_) {
      // Thunar asks again on later movements; once it is known to want the
      // answer first, or while one request is held, the others get it at once.
      WaitEnd early = WaitEnd::timedOut;
      if (!answerAtOnce_) {
        answerAtOnce_ = true;
        early = waitForFiles(*staging, kAcceptGrace, [this] { return dropPerformed_ || targetAccepts(); });
        answerAtOnce_ = early == WaitEnd::timedOut;
      }
      if (early == WaitEnd::timedOut) {
        const auto uris = fileUris(staging->expected());
        if (!uris.empty()) setUriList(selection, formats::uriList(uris));
        return;
      }
    }
    switch (waitForFiles(*staging, dataWait_)) {
      case WaitEnd::settled:
      case WaitEnd::interrupted:
        break;
      case WaitEnd::timedOut:
        Log().warning("DragOutService: the files were not ready within " + std::to_string(dataWait_.count()) +
                      " ms; the drop gets none of them");
        deliveryFailed_ = dropPerformed_;
        return;
      case WaitEnd::dragEnded:
        Log().warning("DragOutService: the drag ended before the files were ready; the drop gets none of them");
        deliveryFailed_ = true;
        return;
    }
    const auto uris = fileUris(staging->arrived());
    if (uris.empty()) {
      Log().warning("DragOutService: no file arrived; the drop gets nothing");
      deliveryFailed_ = true;
      return;
    }
    uriList_ = formats::uriList(uris);
    Log().info("DragOutService: handing " + std::to_string(uris.size()) + " file(s) to the drop target");
    deliveryFailed_ = false;
    setUriList(selection, *uriList_);
  }

  static void onDataGet(GtkWidget*, GdkDragContext*, GtkSelectionData* selection, guint info, guint,
                        gpointer data) {
    try {
      auto self = static_cast<Session*>(data)->shared_from_this();
      if (info == kInternalInfo) {
        gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8,
                               reinterpret_cast<const guchar*>("1"), 1);
      } else if (info == kUriListInfo && !self->finished_ && !self->overOwnWindow()) {
        self->serveUris(selection);
      }
    } catch (...) {
      Log().error("DragOutService: answering a data request failed");
    }
  }

  // The drag is over the window it started from. The web view there asks
  // for the files itself when the drag reaches it before the catcher is
  // laid over it; a drop inside is the page's, and fetches nothing.
  bool overOwnWindow() const {
    if (!context_ || view_ == nullptr) return false;
    GdkWindow* dest = gdk_drag_context_get_dest_window(context_.get());
    GdkWindow* own = gtk_widget_get_window(gtk_widget_get_toplevel(view_));
    return dest != nullptr && own != nullptr && gdk_window_get_toplevel(dest) == own;
  }

  static void onDropPerformed(GdkDragContext*, gint, gpointer data) {
    static_cast<Session*>(data)->dropPerformed_ = true;
  }

  static gboolean onFailed(GtkWidget*, GdkDragContext*, GtkDragResult result, gpointer data) {
    auto* self = static_cast<Session*>(data);
    self->failed_ = true;
    Log().info("DragOutService: the drag was not dropped (result " + std::to_string(static_cast<int>(result)) + ")");
    // No animation back to the start: the answer is due now.
    return TRUE;
  }

  static void onEnd(GtkWidget*, GdkDragContext* context, gpointer data) {
    try {
      auto self = static_cast<Session*>(data)->shared_from_this();
      const std::string answer = dragAnswer(!self->failed_, self->insideDrop_, self->deliveryFailed_);
      Log().info("DragOutService: session ended, operation=" +
                 std::to_string(static_cast<int>(gdk_drag_context_get_selected_action(context))) + " -> " + answer);
      self->finish(answer);
    } catch (...) {
      Log().error("DragOutService: ending the drag failed");
    }
  }

  // A leave comes before every drop too; it is reported only when no drop
  // follows in the same turn of the main loop.
  void flushLeave() {
    if (!leavePending_) return;
    leavePending_ = false;
    dropValid_ = false;
    sendToPage(dragLeaveScript());
  }

  static gboolean onCatcherMotion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                                  gpointer data) {
    auto* self = static_cast<Session*>(data);
    if (gtk_drag_dest_find_target(widget, context, nullptr) == GDK_NONE) {
      gdk_drag_status(context, static_cast<GdkDragAction>(0), time);
      return TRUE;
    }
    self->flushLeave();
    const bool copy = copyModifierHeld(widget);
    self->sendToPage(positionScript("nativeInsideDragOver", x, y, copy));
    const InsideOperation operation = insideOperation(self->dropValid_, copy);
    gdk_drag_status(context,
                    operation == InsideOperation::none   ? static_cast<GdkDragAction>(0)
                    : operation == InsideOperation::copy ? GDK_ACTION_COPY
                                                         : GDK_ACTION_MOVE,
                    time);
    return TRUE;
  }

  static void onCatcherLeave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
    auto* self = static_cast<Session*>(data);
    self->leavePending_ = true;
    std::weak_ptr<Session> weak = self->shared_from_this();
    g_idle_add_full(
        G_PRIORITY_HIGH_IDLE,
        [](gpointer data) -> gboolean {
          if (auto self = static_cast<std::weak_ptr<Session>*>(data)->lock()) self->flushLeave();
          return G_SOURCE_REMOVE;
        },
        new std::weak_ptr<Session>(weak), [](gpointer data) { delete static_cast<std::weak_ptr<Session>*>(data); });
  }

  static gboolean onCatcherDrop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                                gpointer data) {
    auto* self = static_cast<Session*>(data);
    self->leavePending_ = false;
    const bool copy = copyModifierHeld(widget);
    self->insideDrop_ = insideOperation(self->dropValid_, copy);
    if (self->insideDrop_ != InsideOperation::none) {
      self->sendToPage(positionScript("nativeInsideDrop", x, y, copy));
    }
    gtk_drag_finish(context, self->insideDrop_ != InsideOperation::none, FALSE, time);
    return TRUE;
  }

  static void onCatcherDestroyed(GtkWidget*, gpointer data) { static_cast<Session*>(data)->catcher_ = nullptr; }

  // Answers once: the catcher goes, the page hears "dndDragEnd", the answer
  // is handed over and the service lets the drag go. Staged files stay for
  // the target outside that took the drop; any other end cancels their
  // downloads.
  void finish(const std::string& answer) {
    if (finished_) return;
    finished_ = true;
    auto self = shared_from_this();
    removeCatcher();
    releaseSource();
    sendToPage(dragEndScript());
    auto staging = std::move(staging_);
    staging_.reset();
    const bool outsideDrop = answer == "copy" && insideDrop_ == InsideOperation::none;
    if (staging && !outsideDrop) {
      staging->cancel();
      if (published_) fileSystem_->withdraw(published_->id);
    }
    const bool serviceAlive = !serviceAlive_.expired();
    if (serviceAlive) service_->ended(this, outsideDrop ? staging : nullptr);
    if (outsideDrop && published_ && staging && serviceAlive) {
      outcomeStaging_ = staging;
      if (!dropOutcome()) {
        // The target copies the files after the drop: whether it got any
        // is known once one is read to its end or the downloads end.
        awaiting_ = true;
        service_->await(self);
        return;
      }
      giveAnswer(*dropOutcome());
      return;
    }
    giveAnswer(answer);
  }

  void giveAnswer(const std::string& answer) {
    if (awaiting_) {
      awaiting_ = false;
      if (!serviceAlive_.expired()) service_->answered(this);
    }
    auto done = std::move(done_);
    done_ = nullptr;
    if (done) done(answer);
  }

  DragOutService* service_;
  std::weak_ptr<bool> serviceAlive_;
  std::vector<ClipboardItem> files_;
  std::map<std::string, std::string> tokens_;
  DragStaging::Options stagingOptions_;
  DragHost host_;
  std::function<void(std::string)> done_;
  std::chrono::milliseconds dataWait_;
  std::shared_ptr<DragFileSystem> fileSystem_;
  std::optional<DragFileSystem::Published> published_;
  // After a drop outside on the file system's road: the staging whose end
  // may decide the answer, and whether the answer waits for it.
  std::shared_ptr<DragStaging> outcomeStaging_;
  bool awaiting_ = false;
  bool readToEnd_ = false;
  GtkWidget* view_ = nullptr;  // weak
  std::shared_ptr<DragStaging> staging_;
  GObjectRef<GtkWidget> source_;
  GtkWidget* catcher_ = nullptr;  // owned by the overlay
  GObjectRef<GdkDragContext> context_;  // while the drag lasts
  DragPicture picture_;
  std::optional<std::string> uriList_;
  bool dropValid_ = false;
  bool leavePending_ = false;
  bool failed_ = false;
  bool dropPerformed_ = false;
  // Requests before the drop are answered with the paths at once.
  bool answerAtOnce_ = false;
  bool deliveryFailed_ = false;
  bool finished_ = false;
  InsideOperation insideDrop_ = InsideOperation::none;
};

DragOutService::DragOutService(Options options) : options_(std::move(options)) {}

DragOutService::~DragOutService() {
  alive_.reset();
  {
    auto live = std::move(live_);
    live_.clear();
    for (auto& session : live) session->abort();
    auto awaiting = std::move(awaiting_);
    awaiting_.clear();
    for (auto& session : awaiting) session->abort();
  }
  // The file system goes first: a target still reading from it gets errors
  // now (nothing more will arrive), and the files it held open close.
  options_.fileSystem.reset();
  // A target may still be copying from them.
  for (auto& staging : kept_) staging->keepWhileOpen();
  kept_.clear();
}

bool DragOutService::isSupported() const {
#ifdef GDK_WINDOWING_X11
  GdkDisplay* display = gdk_display_get_default();
  return display != nullptr && GDK_IS_X11_DISPLAY(display);
#else
  return false;
#endif
}

void DragOutService::startDrag(const std::string& payloadJson, DragHost host, std::function<void(std::string)> done) {
  auto payload = ClipboardWritePayload::decode(payloadJson);
  if (!payload) {
    Log().warning("DragOutService: could not decode startDrag payload");
    done("none");
    return;
  }
  std::vector<ClipboardItem> files;
  for (auto& item : payload->items) {
    if (item.kind == ClipboardItem::Kind::file) files.push_back(std::move(item));
  }
  if (files.empty()) {
    Log().warning("DragOutService: startDrag with no files");
    done("none");
    return;
  }
  // A drag stages its files at once: the clipboard's bounds hold here too.
  const ClipboardWriter::Limits limits;
  if (files.size() > limits.maxItems) {
    Log().warning("DragOutService: startDrag with " + std::to_string(files.size()) + " files, more than " +
                  std::to_string(limits.maxItems));
    done("none");
    return;
  }
  if (host.view == nullptr || !gtk_widget_get_realized(GTK_WIDGET(host.view))) {
    Log().warning("DragOutService: no web view to drag from");
    done("none");
    return;
  }
  DragStaging::Options staging;
  if (options_.blocking) {
    staging.findParent = options_.stagingParent;  // it may make the folder: not here
  } else {
    staging.parent = options_.stagingParent ? options_.stagingParent() : std::nullopt;
  }
  staging.client = options_.client;
  staging.sweep = options_.sweep;
  staging.maxFileBytes = limits.maxBytes;
  staging.blocking = options_.blocking;
  auto session = std::make_shared<Session>(*this, std::move(files), std::move(payload->tokensByAddress),
                                           std::move(staging), std::move(host), std::move(done));
  live_.push_back(session);
  session->start();
}

void DragOutService::setDropValid(bool valid) {
  for (auto& session : live_) session->setDropValid(valid);
}

void DragOutService::await(std::shared_ptr<Session> session) { awaiting_.push_back(std::move(session)); }

void DragOutService::answered(Session* session) {
  std::erase_if(awaiting_, [session](const std::shared_ptr<Session>& s) { return s.get() == session; });
}

void DragOutService::ended(Session* session, const std::shared_ptr<DragStaging>& keep) {
  std::erase_if(live_, [session](const std::shared_ptr<Session>& live) { return live.get() == session; });
  if (keep) kept_.push_back(keep);
}

std::shared_ptr<DragOut> makeDragOutService(net::HttpClient& client,
                                            std::function<std::optional<std::filesystem::path>()> stagingParent,
                                            std::shared_ptr<TempSweep> sweep,
                                            std::function<std::optional<std::filesystem::path>()> mountParent,
                                            boost::asio::any_io_executor blocking) {
  DragOutService::Options options;
  options.blocking = std::move(blocking);
  options.client = &client;
  options.stagingParent = std::move(stagingParent);
  options.sweep = std::move(sweep);
  // Mounts that a killed run left behind go at start-up, off the main
  // thread.
  options.fileSystem = makeFuseDragFileSystem(std::move(mountParent), [blocking = options.blocking](
                                                                          std::function<void()> work) {
    if (blocking) boost::asio::post(blocking, std::move(work));
  });
  return std::make_shared<DragOutService>(std::move(options));
}

}  // namespace veltrix::dragout
