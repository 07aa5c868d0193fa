#pragma once

#include <glib.h>

#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace veltrix::test {

// A Wayland compositor with XWayland, nested in the X display that DISPLAY
// names (its X11 backend gives it a seat: a keyboard and a pointer, which
// native clipboard clients need to take and read the selection):
//   "weston"  weston --backend=x11-backend.so --use-pixman --xwayland
//   "mutter"  mutter --wayland --nested (GNOME's compositor)
// It gets a runtime folder of its own. Killed when the object goes.
class NestedCompositor {
 public:
  NestedCompositor() = default;
  ~NestedCompositor();
  NestedCompositor(const NestedCompositor&) = delete;
  NestedCompositor& operator=(const NestedCompositor&) = delete;

  // Starts `name` and waits for its Wayland socket and XWayland display;
  // false with a message (and the compositor's log) on failure.
  bool start(const std::string& name, std::string& error);

  // Points this process at the compositor: WAYLAND_DISPLAY, XDG_RUNTIME_DIR,
  // DISPLAY (XWayland) and XAUTHORITY where XWayland wants one.
  void enter() const;

  const std::string& name() const { return name_; }
  const std::string& xDisplay() const { return xDisplay_; }
  const std::string& xAuthority() const { return xAuthority_; }
  const std::string& waylandDisplay() const { return socket_; }
  std::filesystem::path runtimeFolder() const { return dir_.path() / "runtime"; }
  std::string log() const;

 private:
  ScopedTempDir dir_;
  std::string name_;
  GPid pid_ = 0;
  std::string socket_;
  std::string xDisplay_;
  std::string xAuthority_;
};

}  // namespace veltrix::test
