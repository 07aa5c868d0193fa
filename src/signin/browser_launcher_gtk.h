#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/environment.h"
#include "signin/browser_launcher.h"

namespace veltrix {

struct GtkBrowserLauncherOptions {
  // Whether the page goes to the desktop's portal
  // (org.freedesktop.portal.OpenURI's OpenFile) instead of the https
  // handler: the application runs in a sandbox that cannot start other
  // programs.
  bool usePortal = false;
  // The folder of the user's own where the page for the browser is written
  // (the per-user temporary folder); none, or no lookup: no page can be
  // written and every open fails.
  std::function<std::optional<std::filesystem::path>()> pageFolder;
  // The page's one text: a link to the address, for a browser that does not
  // move on by itself.
  std::string pageLinkText = "Continue to sign in";
};

// Whether the environment is a sandbox whose programs reach the desktop
// through its portals: a Flatpak (/.flatpak-info), a Snap ($SNAP), or a
// session that asks for portals ($GTK_USE_PORTAL=1).
bool runsSandboxed(const EnvironmentLookup& env);

// The launcher of this desktop: the default handler of https started with
// the display's launch context (so the window manager brings the browser
// forward and startup notification works) on the page's file:// URI, or the
// portal's OpenFile with the page's descriptor (the portal then starts the
// browser with the page, never with the address). The page goes when the
// answer of open() is dropped.
//
// Main thread only.
std::shared_ptr<BrowserLauncher> makeGtkBrowserLauncher(GtkBrowserLauncherOptions options);

}  // namespace veltrix
