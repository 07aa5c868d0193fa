#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "appcore/activation.h"
#include "foundation/localization.h"

namespace veltrix {

// The application as the status item, its menu and the hot key act on it.
// Each call does nothing (a query answers false) once the application is
// gone. Main thread.
class TrayHost {
 public:
  virtual ~TrayHost() = default;
  // On screen, in front or behind other windows; minimised does not count.
  virtual bool isMainWindowVisible() const = 0;
  virtual void showMainWindow() = 0;
  // showMainWindow() with what the user's request carried.
  virtual void bringMainWindowForward(const Activation&) { showMainWindow(); }
  virtual void hideMainWindow() = 0;
  // The application's orderly quit.
  virtual void quit() = 0;
};

// Hides the main window when it is visible, else brings it forward with
// `press`.
void toggleMainWindow(TrayHost& host, const Activation& press = {});

// `none`: an entry that only informs (shown disabled).
enum class TrayAction { toggleStartup, openApp, hideApp, getSupport, quitApp, none };

// One entry of the menu as it should be shown.
struct TrayMenuItem {
  bool separator = false;
  std::string title;
  TrayAction action = TrayAction::openApp;
  bool checkable = false;
  bool checked = false;
  bool enabled = true;
  // A key the item answers to with the primary modifier; empty for none.
  std::string keyEquivalent;

  bool operator==(const TrayMenuItem&) const = default;
};

// Builds the status item's menu and carries out its actions. A new item list
// is built on every call, so the "hide" entry and the start-at-login check
// mark follow the current state. Titles are localized at build time.
// Main thread.
class TrayMenuController {
 public:
  // `dock` is the menu of a launcher icon; it has no quit entry.
  enum class Surface { tray, dock };

  struct Options {
    std::shared_ptr<TrayHost> host;
    std::string supportUrl;
    std::function<bool()> startWithLogin;
    std::function<void(bool)> setStartWithLogin;
    // Hands a URL to the desktop's default handler.
    std::function<void(const std::string&)> openUrl;
    // True when the global hot key could not be registered; the menu then
    // says so in a disabled entry.
    std::function<bool()> hotkeyOff;
    // This start uses safe graphics; the menu says so in a disabled entry.
    bool safeGraphics = false;
    // The menu's titles, in the language of the moment each menu is built.
    Localization texts;
  };

  explicit TrayMenuController(Options options);

  std::vector<TrayMenuItem> makeMenu(Surface surface) const;
  // The item that a secondary click on the status item activates: "hide"
  // while the window is visible, else "open", so that it toggles the window.
  static std::optional<std::size_t> toggleItem(const std::vector<TrayMenuItem>& items);

  void perform(TrayAction action);

  TrayHost& host() const { return *options_.host; }

 private:
  Options options_;
};

}  // namespace veltrix
