#pragma once

#include <memory>

#include "appearance/desktop_color_scheme.h"

typedef struct _GDBusConnection GDBusConnection;

namespace veltrix {

// The desktop's color scheme from the Settings portal
// ("org.freedesktop.portal.Desktop" on the session bus, interface
// "org.freedesktop.portal.Settings", "org.freedesktop.appearance"
// "color-scheme"): read when the portal's name has an owner (ReadOne, or
// Read on a portal that predates it; the portal is started if it is
// activatable) and followed through its SettingChanged signal. Only signals
// from the name's current owner count, and only values of the setting's type.
//
// While the portal is absent or does not know the setting, GSettings'
// "org.gnome.desktop.interface" "color-scheme" answers and is followed, where
// that schema and key are installed; else there is no preference.
//
// `bus` may be null (no session bus): GSettings alone. Main thread.
std::unique_ptr<DesktopColorScheme> makePortalColorScheme(GDBusConnection* bus);

}  // namespace veltrix
