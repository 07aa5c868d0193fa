#pragma once

#include <memory>

#include "foundation/environment.h"
#include "signin/browser_launcher.h"

namespace veltrix {

struct GtkBrowserLauncherOptions {
  // Whether the address goes to the desktop's URI portal
  // (org.freedesktop.portal.OpenURI) instead of the https handler: the
  // application runs in a sandbox that cannot start other programs.
  bool usePortal = false;
};

// Whether the environment is a sandbox whose programs reach the desktop
// through its portals: a Flatpak (/.flatpak-info), a Snap ($SNAP), or a
// session that asks for portals ($GTK_USE_PORTAL=1).
bool runsSandboxed(const EnvironmentLookup& env);

// The launcher of this desktop: the default handler of https started with
// the display's launch context (so the window manager brings the browser
// forward and startup notification works), or the URI portal.
//
// Main thread only.
std::shared_ptr<BrowserLauncher> makeGtkBrowserLauncher(GtkBrowserLauncherOptions options);

}  // namespace veltrix
