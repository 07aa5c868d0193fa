#include "shell/hotkey_choice.h"

#include <glib.h>

#include <string>
#include <string_view>

#include "appcore/desktop_entry.h"
#include "foundation/globals.h"
#include "foundation/localization.h"
#include "windows/global_hotkey_portal.h"

namespace veltrix {
namespace {

// The desktop entry's name without ".desktop".
std::string desktopAppId() {
  std::string id = UrlSchemeRegistration::kDesktopId;
  return id.substr(0, id.size() - std::string_view(".desktop").size());
}

}  // namespace

bool isWaylandSession() {
  const char* display = g_getenv("WAYLAND_DISPLAY");
  if (display != nullptr && *display != '\0') return true;
  return g_strcmp0(g_getenv("XDG_SESSION_TYPE"), "wayland") == 0;
}

std::vector<HotkeyBackend> hotkeyBackendsFor(bool wayland, GDBusConnection* sessionBus) {
  if (!wayland) return {x11HotkeyBackend(/*throughXWayland=*/false)};
  return {
      portalHotkeyBackend(sessionBus,
                          {.appId = desktopAppId(),
                           .id = "toggle-window",
                           .description = Localization::string("hotkey.description", {Globals::getProductName()}),
                           .preferredTrigger = "CTRL+LOGO+h"}),
      x11HotkeyBackend(/*throughXWayland=*/true),
  };
}

}  // namespace veltrix
