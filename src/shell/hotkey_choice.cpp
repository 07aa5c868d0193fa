/*
 * Decides from the environment whether the session is Wayland and, given that answer, lists the
 * hot key backends to try. The caller passes the first result into the second function, so the
 * choice can be made without reading the environment again.
 */
#include "shell/hotkey_choice.h"

#include <glib.h>

#include <string>
#include <string_view>

#include "appcore/desktop_entry.h"
#include "foundation/globals.h"
#include "windows/global_hotkey_portal.h"

namespace veltrix {
namespace {

// The desktop entry's name without ".desktop".
std::string desktopAppId() {
  std::string id = UrlSchemeRegistration::kDesktopId;
  return id.substr(0, id.size() - std::string_view(".desktop").size());
}

}  // namespace

bool isWaylandSession(const EnvironmentLookup& env) {
  // An empty value counts as unset and falls through to the session type, which must equal
  // "wayland" exactly; an unset type gives false.
  if (const auto display = env("WAYLAND_DISPLAY"); display && !display->empty()) return true;
  return env("XDG_SESSION_TYPE") == std::optional<std::string>("wayland");
}

std::vector<HotkeyBackend> hotkeyBackendsFor(bool wayland, GDBusConnection* sessionBus, const Localization& texts) {
  if (!wayland) return {x11HotkeyBackend(/*throughXWayland=*/false)};
  return {
      portalHotkeyBackend(sessionBus,
                          {.appId = desktopAppId(),
                           .id = "toggle-window",
                           .description = texts.string("hotkey.description", {Globals::getProductName()}),
                           .preferredTrigger = "CTRL+LOGO+h"}),
      x11HotkeyBackend(/*throughXWayland=*/true),
  };
}

}  // namespace veltrix
