#pragma once

#include <vector>

#include "foundation/environment.h"
#include "foundation/localization.h"
#include "windows/global_hotkey.h"

typedef struct _GDBusConnection GDBusConnection;

namespace veltrix {

// Whether the process runs in a Wayland session ($WAYLAND_DISPLAY set, or
// $XDG_SESSION_TYPE "wayland"), whatever backend GDK was told to use.
bool isWaylandSession(const EnvironmentLookup& env);

// The ways of registering the hot key, in the order they are tried: in a
// Wayland session the desktop's GlobalShortcuts portal on `sessionBus` (which
// may be null), then the grab on XWayland; elsewhere the X11 grab alone.
// The portal shows the shortcut's description from `texts`. Main thread.
std::vector<HotkeyBackend> hotkeyBackendsFor(bool wayland, GDBusConnection* sessionBus, const Localization& texts);

}  // namespace veltrix
