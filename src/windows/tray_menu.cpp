/*
 * Builds the menu as plain data and maps a chosen action back to a call on the host or on one of
 * the option callbacks. Nothing is cached: window visibility, the login setting and the hot key
 * state are queried for each menu. Optional callbacks are tested before use, but the host is
 * dereferenced unchecked and must be set.
 */
#include "windows/tray_menu.h"

#include <glib.h>

#include "foundation/globals.h"

namespace veltrix {

void toggleMainWindow(TrayHost& host, const Activation& press) {
  if (host.isMainWindowVisible()) {
    host.hideMainWindow();
  } else if (press.empty()) {
    host.showMainWindow();
  } else {
    host.bringMainWindowForward(press);
  }
}

TrayMenuController::TrayMenuController(Options options) : options_(std::move(options)) {}

std::vector<TrayMenuItem> TrayMenuController::makeMenu(Surface surface) const {
  const std::string name = Globals::getProductName();
  std::vector<TrayMenuItem> items;
  // Without a startWithLogin callback the entry is shown unchecked.
  items.push_back({.title = options_.texts.string("tray.startup"),
                   .action = TrayAction::toggleStartup,
                   .checkable = true,
                   .checked = options_.startWithLogin && options_.startWithLogin()});
  items.push_back({.title = options_.texts.string("tray.open", {name}), .action = TrayAction::openApp});
  // toggleItem() relies on this entry being present only while the window is visible.
  if (options_.host->isMainWindowVisible()) {
    items.push_back({.title = options_.texts.string("tray.hide"), .action = TrayAction::hideApp});
  }
  if (options_.hotkeyOff && options_.hotkeyOff()) {
    items.push_back({.title = options_.texts.string("tray.hotkeyOff"), .action = TrayAction::none, .enabled = false});
  }
  if (options_.safeGraphics) {
    items.push_back({.title = options_.texts.string("tray.safeGraphics"), .action = TrayAction::none, .enabled = false});
  }
  items.push_back({.separator = true});
  items.push_back({.title = options_.texts.string("tray.support"), .action = TrayAction::getSupport});
  // The dock menu ends after the support entry.
  if (surface == Surface::tray) {
    items.push_back({.separator = true});
    items.push_back(
        {.title = options_.texts.string("tray.quit", {name}), .action = TrayAction::quitApp, .keyEquivalent = "q"});
  }
  return items;
}

std::optional<std::size_t> TrayMenuController::toggleItem(const std::vector<TrayMenuItem>& items) {
  std::optional<std::size_t> open;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Separators must be skipped because their action keeps its default, openApp. In a tray menu
    // with startup at 0, open at 1 and hide at 2, the result is 2; without hide it is 1, and an
    // empty list gives no value.
    if (items[i].separator) continue;
    if (items[i].action == TrayAction::hideApp) return i;
    if (items[i].action == TrayAction::openApp) open = i;
  }
  return open;
}

void TrayMenuController::perform(TrayAction action) {
  switch (action) {
    case TrayAction::toggleStartup:
      if (options_.setStartWithLogin) {
        // Writes the opposite of the state read at this moment, not of the check mark the menu
        // showed. A missing reader counts as off, so the request is then true.
        options_.setStartWithLogin(!(options_.startWithLogin && options_.startWithLogin()));
      }
      break;
    case TrayAction::openApp:
      options_.host->showMainWindow();
      break;
    case TrayAction::hideApp:
      options_.host->hideMainWindow();
      break;
    case TrayAction::getSupport:
      // Only an absolute URL leaves the application.
      if (options_.openUrl && g_uri_is_valid(options_.supportUrl.c_str(), G_URI_FLAGS_NONE, nullptr)) {
        options_.openUrl(options_.supportUrl);
      }
      break;
    case TrayAction::quitApp:
      options_.host->quit();
      break;
    case TrayAction::none:
      break;
  }
}

}  // namespace veltrix
