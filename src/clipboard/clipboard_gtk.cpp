#include "clipboard/clipboard_gtk.h"

#include <gtk/gtk.h>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/c_handles.h"
#include "foundation/log.h"

namespace veltrix {
namespace {

// The content of one write. It hangs on its own owner object, so that the
// clipboard tells us which write a request or a clear is for, and so that
// "the clipboard's owner is one of ours" is a pointer comparison.
struct Content {
  std::vector<Clipboard::Target> targets;
};

constexpr const char* kContentKey = "veltrix-clipboard-content";

void deleteContent(gpointer data) { delete static_cast<Content*>(data); }

class GtkClipboardBackend : public Clipboard {
 public:
  GtkClipboardBackend() : clipboard_(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD)) {
    ownerChange_ = g_signal_connect(clipboard_, "owner-change", G_CALLBACK(&GtkClipboardBackend::onOwnerChange), this);
  }

  ~GtkClipboardBackend() override {
    g_signal_handler_disconnect(clipboard_, ownerChange_);
    // The content stays offered; the clipboard keeps its own reference to
    // the owner object and frees it when the content is replaced.
    if (owner_ != nullptr) g_object_weak_unref(owner_, &GtkClipboardBackend::onOwnerGone, this);
  }

  GtkClipboardBackend(const GtkClipboardBackend&) = delete;
  GtkClipboardBackend& operator=(const GtkClipboardBackend&) = delete;

  std::uint64_t changeCount() const override { return count_.load(); }

  std::uint64_t addChangeListener(std::function<void()> changed) override {
    listeners_.emplace_back(++lastListener_, std::move(changed));
    return lastListener_;
  }

  void removeChangeListener(std::uint64_t id) override {
    std::erase_if(listeners_, [id](const auto& listener) { return listener.first == id; });
  }

  void write(std::vector<Target> targets) override {
    auto owner = GObjectRef<GObject>::adopt(G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr)));
    auto* content = new Content{std::move(targets)};
    g_object_set_data_full(owner.get(), kContentKey, content, deleteContent);
    std::vector<GtkTargetEntry> entries;
    entries.reserve(content->targets.size());
    for (std::size_t i = 0; i < content->targets.size(); ++i) {
      entries.push_back({const_cast<gchar*>(content->targets[i].first.c_str()), 0, static_cast<guint>(i)});
    }
    // The new owner counts as ours before GTK takes the selection, so the
    // owner-change of this write is never taken for someone else's.
    forgetOwner();
    owner_ = owner.get();
    g_object_weak_ref(owner_, &GtkClipboardBackend::onOwnerGone, this);
    count_.fetch_add(1);
    if (!gtk_clipboard_set_with_owner(clipboard_, entries.data(), static_cast<guint>(entries.size()),
                                      &GtkClipboardBackend::provide, &GtkClipboardBackend::release, owner.get())) {
      Log().error("Clipboard: could not take the clipboard");
      return;
    }
    // A clipboard manager may keep every target after we exit.
    gtk_clipboard_set_can_store(clipboard_, entries.data(), static_cast<gint>(entries.size()));
    // The clipboard holds its own reference while it owns the content; ours
    // goes with `owner`.
  }

  bool clear() override {
    if (owner_ == nullptr || gtk_clipboard_get_owner(clipboard_) != owner_) return false;
    gtk_clipboard_clear(clipboard_);
    return true;
  }

  void read(const std::string& target, std::function<void(std::optional<std::string>)> done) override {
    auto* pending = new std::function<void(std::optional<std::string>)>(std::move(done));
    gtk_clipboard_request_contents(clipboard_, gdk_atom_intern(target.c_str(), FALSE), &GtkClipboardBackend::received,
                                   pending);
  }

 private:
  void forgetOwner() {
    if (owner_ == nullptr) return;
    g_object_weak_unref(owner_, &GtkClipboardBackend::onOwnerGone, this);
    owner_ = nullptr;
  }

  static void onOwnerGone(gpointer self, GObject*) { static_cast<GtkClipboardBackend*>(self)->owner_ = nullptr; }

  // Another program took the clipboard, or it was emptied. Our own writes
  // were counted when they were made.
  static void onOwnerChange(GtkClipboard* clipboard, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkClipboardBackend*>(data);
    GObject* owner = gtk_clipboard_get_owner(clipboard);
    if (owner != nullptr && owner == self->owner_) return;
    self->count_.fetch_add(1);
    // A copy: a listener may remove itself.
    const auto listeners = self->listeners_;
    for (const auto& [id, changed] : listeners) {
      try {
        changed();
      } catch (const std::exception& e) {
        Log().error(std::string("Clipboard: a change listener failed: ") + e.what());
      } catch (...) {
        Log().error("Clipboard: a change listener failed");
      }
    }
  }

  static void provide(GtkClipboard*, GtkSelectionData* selection, guint info, gpointer owner) {
    auto* content = static_cast<Content*>(g_object_get_data(G_OBJECT(owner), kContentKey));
    if (content == nullptr || info >= content->targets.size()) return;
    const auto& [name, bytes] = content->targets[info];
    gtk_selection_data_set(selection, gdk_atom_intern(name.c_str(), FALSE), 8,
                           reinterpret_cast<const guchar*>(bytes.data()), static_cast<gint>(bytes.size()));
  }

  // GTK drops its reference to the owner after this; the content goes with it.
  static void release(GtkClipboard*, gpointer) {}

  static void received(GtkClipboard*, GtkSelectionData* selection, gpointer data) {
    std::unique_ptr<std::function<void(std::optional<std::string>)>> done(
        static_cast<std::function<void(std::optional<std::string>)>*>(data));
    std::optional<std::string> bytes;
    const gint length = selection != nullptr ? gtk_selection_data_get_length(selection) : -1;
    if (length >= 0) {
      const guchar* raw = gtk_selection_data_get_data(selection);
      bytes.emplace(raw != nullptr ? reinterpret_cast<const char*>(raw) : "", static_cast<std::size_t>(length));
    }
    try {
      (*done)(std::move(bytes));
    } catch (const std::exception& e) {
      Log().error(std::string("Clipboard: a read's handler failed: ") + e.what());
    } catch (...) {
      Log().error("Clipboard: a read's handler failed");
    }
  }

  GtkClipboard* clipboard_;
  gulong ownerChange_ = 0;
  GObject* owner_ = nullptr;  // the owner object of our latest write, while it lives
  std::atomic<std::uint64_t> count_{0};
  std::vector<std::pair<std::uint64_t, std::function<void()>>> listeners_;  // main thread
  std::uint64_t lastListener_ = 0;
};

}  // namespace

std::shared_ptr<Clipboard> makeGtkClipboard() { return std::make_shared<GtkClipboardBackend>(); }

}  // namespace veltrix
