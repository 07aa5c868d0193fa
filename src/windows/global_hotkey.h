#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "appcore/activation.h"

namespace veltrix {

// One system-wide key combination that shows or hides the main window, kept
// for as long as the object lives. Main thread.
// A press of the hot key, with the press's time or activation token (none
// where the backend knows neither).
using HotkeyPressed = std::function<void(const Activation& press)>;

class GlobalHotkey {
 public:
  virtual ~GlobalHotkey() = default;

  // The H key with Super and Control, grabbed on the X server's root window,
  // whatever the state of Num Lock and Caps Lock; `handler` runs from the
  // main loop when the combination is pressed. None when the display is not
  // X11 or the X server refuses the grab (another client holds the
  // combination); nothing is left grabbed then.
  static std::unique_ptr<GlobalHotkey> superControlH(HotkeyPressed handler);
};

// What became of a registration: empty once the hot key works, else why it
// is off, in words for the log ("the X server refused the grab").
using HotkeyStatus = std::function<void(const std::optional<std::string>& whyOff)>;

// One way of registering the hot key. It calls `pressed` from the main loop
// for each press and reports to `status` when the registration settles
// (possibly before it returns) and again when a working hot key is lost
// later. The returned object holds the registration; dropping it unregisters
// and silences both callbacks. It may answer none after reporting why it is
// off. Main thread.
using HotkeyBackend =
    std::function<std::unique_ptr<GlobalHotkey>(HotkeyPressed pressed, HotkeyStatus status)>;

// The grab above as a backend. `throughXWayland`: the X server is the
// Wayland compositor's XWayland, which hands a grabbed key to its X11
// clients only while one of them has focus; the grab is said so in the log.
HotkeyBackend x11HotkeyBackend(bool throughXWayland);

}  // namespace veltrix
