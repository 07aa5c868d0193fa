#include "shell/hotkey_choice.h"

#include <glib.h>

#include "foundation/globals.h"
#include "foundation/localization.h"
#include "windows/global_hotkey_portal.h"

namespace veltrix {

bool isWaylandSession() {
  const char* display = g_getenv("WAYLAND_DISPLAY");
  if (display != nullptr && *display != '\0') return true;
  return g_strcmp0(g_getenv("XDG_SESSION_TYPE"), "wayland") == 0;
}

std::vector<HotkeyBackend> hotkeyBackendsFor(bool wayland, GDBusConnection* sessionBus) {
  if (!wayland) return {x11HotkeyBackend(/*throughXWayland=*/false)};
  return {
      portalHotkeyBackend(sessionBus,
                          {.id = "toggle-window",
                           .description = Localization::string("hotkey.description", {Globals::getProductName()}),
                           .preferredTrigger = "CTRL+LOGO+h"}),
      x11HotkeyBackend(/*throughXWayland=*/true),
  };
}

}  // namespace veltrix
