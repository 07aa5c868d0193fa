/*
 * Grabs Super+Ctrl+H on the X root window and turns matching key presses into handler calls. An X
 * grab names an exact modifier state, so the key is grabbed once for each combination of Caps Lock
 * and Num Lock, and the event filter leaves those locks out when it compares. The filter holds a
 * bare pointer to the object, so the destructor removes it before giving up the grabs.
 */
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "foundation/log.h"
#include "windows/global_hotkey.h"

namespace veltrix {
namespace {

class X11Hotkey : public GlobalHotkey {
 public:
  X11Hotkey(GdkDisplay* display, unsigned keycode, unsigned modifiers, std::vector<unsigned> lockVariants,
            HotkeyPressed handler)
      : display_(display),
        keycode_(keycode),
        modifiers_(modifiers),
        lockVariants_(std::move(lockVariants)),
        handler_(std::move(handler)) {}

  ~X11Hotkey() override {
    // The filter is installed only after a complete grab, so a refused one has none to remove.
    if (filtering_) gdk_window_remove_filter(gdk_get_default_root_window(), &X11Hotkey::filter, this);
    ungrab();
  }

  // Grabs every lock variant; on refusal releases what it got.
  bool grab() {
    Display* x = GDK_DISPLAY_XDISPLAY(display_);
    const Window root = DefaultRootWindow(x);
    gdk_x11_display_error_trap_push(display_);
    for (unsigned locks : lockVariants_) {
      // The asynchronous modes keep keyboard and pointer events flowing to other clients while the
      // grab is active.
      XGrabKey(x, static_cast<int>(keycode_), modifiers_ | locks, root, False, GrabModeAsync, GrabModeAsync);
    }
    // A refused grab comes back as an asynchronous BadAccess; popping the
    // trap syncs with the server first.
    if (gdk_x11_display_error_trap_pop(display_) != 0) {
      // Some variants may have been granted before another was refused. All are released, and
      // releasing one that was not held does nothing.
      ungrab();
      return false;
    }
    gdk_window_add_filter(gdk_get_default_root_window(), &X11Hotkey::filter, this);
    filtering_ = true;
    return true;
  }

 private:
  void ungrab() {
    Display* x = GDK_DISPLAY_XDISPLAY(display_);
    gdk_x11_display_error_trap_push(display_);
    for (unsigned locks : lockVariants_) {
      XUngrabKey(x, static_cast<int>(keycode_), modifiers_ | locks, DefaultRootWindow(x));
    }
    // Synced, so that the key is free for other clients when we return.
    XSync(x, False);
    gdk_x11_display_error_trap_pop_ignored(display_);
  }

  bool matches(const XKeyEvent& key) const {
    if (key.keycode != keycode_) return false;
    unsigned locks = 0;
    for (unsigned variant : lockVariants_) locks |= variant;
    // With Num Lock on Mod2 and Super on Mod4, a state of Control, Mod4 and Mod2 loses Mod2 and
    // matches. An extra Shift stays in and prevents a match, while mouse button bits fall outside
    // the mask.
    return (key.state & ~locks & (ShiftMask | ControlMask | Mod1Mask | Mod2Mask | Mod3Mask | Mod4Mask | Mod5Mask)) ==
           modifiers_;
  }

  static GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* self = static_cast<X11Hotkey*>(data);
    const auto* event = static_cast<const XEvent*>(native);
    if (event->type != KeyPress || !self->matches(event->xkey)) return GDK_FILTER_CONTINUE;
    try {
      // The key's own time: the window manager lets a window come forward
      // for a user event newer than the last one elsewhere.
      self->handler_(Activation{.time = static_cast<std::uint32_t>(event->xkey.time)});
    } catch (...) {
      Log().error("Global hot key: handler failed");
    }
    // Consumed even when the handler threw, so GDK does not process the press any further.
    return GDK_FILTER_REMOVE;
  }

  GdkDisplay* display_;
  unsigned keycode_;
  unsigned modifiers_;
  std::vector<unsigned> lockVariants_;
  HotkeyPressed handler_;
  bool filtering_ = false;
};

// The modifier bit that a modifier key sets, else `fallback`.
unsigned modifierOf(Display* x, KeySym key, unsigned fallback) {
  const unsigned mask = XkbKeysymToModifiers(x, key);
  return mask != 0 ? mask : fallback;
}

// The grab, or none with the reason in `whyOff`.
std::unique_ptr<GlobalHotkey> grabSuperControlH(HotkeyPressed handler, std::string& whyOff) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) {
    whyOff = "the display is not an X11 display";
    return nullptr;
  }
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  const KeyCode keycode = XKeysymToKeycode(x, XK_h);
  if (keycode == 0) {
    whyOff = "the keyboard map has no H key";
    return nullptr;
  }
  const unsigned super = modifierOf(x, XK_Super_L, Mod4Mask);
  const unsigned numLock = modifierOf(x, XK_Num_Lock, Mod2Mask);
  // No lock, Caps Lock, Num Lock and both: with Num Lock on Mod2 these are 0, 2, 16 and 18.
  std::vector<unsigned> variants{0, LockMask, numLock, LockMask | numLock};
  auto hotkey = std::make_unique<X11Hotkey>(display, keycode, super | ControlMask, std::move(variants),
                                            std::move(handler));
  if (!hotkey->grab()) {
    whyOff = "the X server refused the grab of Super+Ctrl+H (another client holds it)";
    return nullptr;
  }
  return hotkey;
}

}  // namespace

std::unique_ptr<GlobalHotkey> GlobalHotkey::superControlH(HotkeyPressed handler) {
  std::string ignored;
  // The reason for a failure is dropped here; only the backend below reports it.
  return grabSuperControlH(std::move(handler), ignored);
}

HotkeyBackend x11HotkeyBackend(bool throughXWayland) {
  return [throughXWayland](HotkeyPressed pressed, HotkeyStatus status) -> std::unique_ptr<GlobalHotkey> {
    std::string whyOff;
    auto hotkey = grabSuperControlH(std::move(pressed), whyOff);
    if (!hotkey) {
      status(whyOff);
      return nullptr;
    }
    if (throughXWayland) {
      Log().info("Global hot key: Super+Ctrl+H is grabbed through XWayland, which passes it on only while a "
                 "window of this app has focus");
    }
    // The X server has answered by the time grab() returns, so success is reported before the
    // caller receives the object.
    status(std::nullopt);
    return hotkey;
  };
}

}  // namespace veltrix
