#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "appcore/activation.h"
#include "appcore/managed_server.h"

typedef struct _GtkWindow GtkWindow;

namespace veltrix {

// The main menu, the main window with its web view, and the pane-cycle key
// (set up at start-up step 7), and what the shell asks of them later.
// Main thread; the shell owns it.
class MainWindowHost {
 public:
  virtual ~MainWindowHost() = default;
  // Sets up the main menu, the main window with the web application and the
  // pane-cycle key. The window is visible and the application active after.
  virtual void setUp() = 0;
  virtual void showMainWindow() = 0;
  // Shows the main window and asks for it to become the active one with
  // what the user's request carried.
  virtual void bringForward(const Activation&) { showMainWindow(); }
  virtual void hideMainWindow() = 0;
  // Whether the main window is on screen, in front of or behind other
  // windows; a hidden or minimised window is not.
  virtual bool isMainWindowVisible() const = 0;
  // Sends a message (JSON text, or a plain text) to the main page. Does
  // nothing while there is no main page.
  virtual void deliverWebMessage(const std::string& message) = 0;
  // Evaluates `script` in the main page and hands its text result (none for
  // no text or no page) to `done` on the main thread.
  virtual void evaluateString(const std::string& script,
                              std::function<void(std::optional<std::string>)> done) = 0;
  // The main window's toolkit window, over which dialogs of the application
  // stand; null before set-up and once it is gone.
  virtual GtkWindow* toplevel() const { return nullptr; }
  // Calls `done` once the main page's first load has ended, whether the page
  // arrived or failed (at once when it already has, or when there is no
  // page to wait for).
  virtual void whenFirstLoadEnds(std::function<void()> done) { done(); }
};

// The status item and the global hot key (start-up step 9). Main thread.
class StatusArea {
 public:
  virtual ~StatusArea() = default;
};

// The application as the windows and the page commands see it: implemented
// by the shell's delegate, which owns the windows. Main thread. Windows keep
// it only through weakController() and do nothing once it is gone.
class UpdateCommands;  // the page's update commands, owned by the updater

class AppController {
 public:
  virtual ~AppController() = default;

  virtual std::weak_ptr<AppController> weakController() = 0;

  virtual void showMainWindow() = 0;
  // showMainWindow() with what the user's request carried (a second launch's
  // token, a click's or a key's time).
  virtual void bringMainWindowForward(const Activation&) { showMainWindow(); }
  virtual void hideMainWindow() = 0;
  // The application's one termination sequence; later calls do nothing.
  virtual void requestTermination() = 0;

  // Starts, re-owns or rebuilds the local server; requests run one after the
  // other. `done` (may be empty) gets the port in use, or 0.
  virtual void startWebServer(std::optional<std::string> email, std::int64_t port,
                              std::function<void(std::int64_t)> done) = 0;
  virtual void pinOwner(const std::string& email, ManagedServer& server) = 0;
  // The local server in use, or null.
  virtual ManagedServer* localServer() const = 0;
  // The main window, or null before start-up step 7.
  virtual MainWindowHost* mainWindow() const = 0;
  // The updater's page commands; null before start-up made the updater.
  virtual UpdateCommands* updateCommands() const = 0;
};

}  // namespace veltrix
