#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <utility>

#include "foundation/c_handles.h"
#include "foundation/main_thread.h"
#include "windows/status_host.h"

namespace veltrix {
namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// The bus name of the panels' watcher, and on X11 the tray selection: a tray
// manager that takes it announces itself with a MANAGER client message to
// the root window (the system tray protocol, as the toolkit's own tray icon
// follows it).
class GtkStatusHostWatch : public StatusHostWatch {
 public:
  explicit GtkStatusHostWatch(std::function<void()> present) : present_(std::move(present)) {
    bus_ = GObjectRef<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (bus_) {
      // The first answer comes from the main loop, appeared or vanished.
      watchId_ = g_bus_watch_name_on_connection(bus_.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                &GtkStatusHostWatch::onWatcherAppeared, nullptr, this, nullptr);
    }
    watchTraySelection();
  }

  ~GtkStatusHostWatch() override { stop(); }

 private:
  void watchTraySelection() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
    GdkScreen* screen = gdk_display_get_default_screen(display);
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    const std::string selection =
        "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
    selection_ = XInternAtom(x, selection.c_str(), False);
    manager_ = XInternAtom(x, "MANAGER", False);
    root_ = gdk_screen_get_root_window(screen);
    // The announcement goes to the root window's structure listeners. Asked
    // through the toolkit, which keeps the events it selects there and
    // selects them all again whenever anyone adds some.
    gdk_window_set_events(root_, static_cast<GdkEventMask>(gdk_window_get_events(root_) | GDK_STRUCTURE_MASK));
    gdk_window_add_filter(root_, &GtkStatusHostWatch::filter, this);
    // Asked after listening: a manager that starts in between is seen
    // either way.
    if (XGetSelectionOwner(x, selection_) != None) found();
  }

  void stop() {
    if (watchId_ != 0) g_bus_unwatch_name(std::exchange(watchId_, 0));
    if (root_ != nullptr) gdk_window_remove_filter(std::exchange(root_, nullptr), &GtkStatusHostWatch::filter, this);
  }

  // Reported once, from the main loop, never from inside a bus or X
  // callback (the callee may destroy this watch).
  void found() {
    if (found_) return;
    found_ = true;
    std::weak_ptr<int> alive = alive_;
    postToMain([this, alive] {
      if (alive.expired()) return;
      stop();
      present_();
    });
  }

  static void onWatcherAppeared(GDBusConnection*, const char*, const char*, gpointer data) {
    static_cast<GtkStatusHostWatch*>(data)->found();
  }

  static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkStatusHostWatch*>(data);
    const auto* event = static_cast<const XEvent*>(xevent);
    if (event->type == ClientMessage && event->xclient.message_type == self->manager_ &&
        static_cast<Atom>(event->xclient.data.l[1]) == self->selection_) {
      self->found();
    }
    return GDK_FILTER_CONTINUE;
  }

  std::function<void()> present_;
  GObjectRef<GDBusConnection> bus_;
  guint watchId_ = 0;
  GdkWindow* root_ = nullptr;
  Atom selection_ = None;
  Atom manager_ = None;
  bool found_ = false;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace

std::unique_ptr<StatusHostWatch> watchForStatusHost(std::function<void()> present) {
  return std::make_unique<GtkStatusHostWatch>(std::move(present));
}

}  // namespace veltrix
