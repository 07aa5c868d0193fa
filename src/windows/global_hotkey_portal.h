#pragma once

#include <string>

#include "windows/global_hotkey.h"

typedef struct _GDBusConnection GDBusConnection;

namespace veltrix {

// The shortcut as the desktop is asked to bind it. The trigger follows the
// XDG shortcuts format ("CTRL+LOGO+h"); the desktop may let the user choose
// another one.
struct PortalShortcut {
  // The application's desktop entry name without ".desktop": newer portals
  // know an unsandboxed caller only by the id it registers.
  std::string appId;
  std::string id;
  std::string description;
  std::string preferredTrigger;
};

// The hot key through the desktop's GlobalShortcuts portal on `sessionBus`
// (org.freedesktop.portal.GlobalShortcuts at org.freedesktop.portal.Desktop),
// the way a Wayland session offers one to its clients.
//
// The registration registers the application's id with the portal's host
// registry where it has one (a portal without it, or a connection that is
// registered already, goes on as it is), checks that the portal offers the
// interface (its "version" property), creates a session and binds
// `shortcut` in it, each step answered by the portal's Request object
// through its Response signal.
// It reports off when the portal is absent, refuses or the user cancels, and
// again when the portal closes the session later. A press is the portal's
// Activated signal for this session and this shortcut id. Every signal
// (Response, Activated, Closed) counts only when the current owner of the
// portal's bus name sent it; the same signal from anyone else is ignored.
// Dropping the object closes the session and cancels a pending step.
HotkeyBackend portalHotkeyBackend(GDBusConnection* sessionBus, PortalShortcut shortcut);

}  // namespace veltrix
