#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace veltrix {

class ManagedServer;
class UpdateCommands;

// The application as the page commands and page operations reach it: the
// main window, the local server, the updater and the preview window. Main
// thread. The page side holds it weakly: once it is gone, every command that
// needs it does nothing or answers its empty result.
class PageApp {
 public:
  virtual ~PageApp() = default;

  virtual void showMainWindow() = 0;
  // Hides the main window; the application keeps running.
  virtual void hideMainWindow() = 0;
  virtual void openPreviewWindow() = 0;

  // The one serialised start, owner change or rebuild of the local server;
  // `done` gets the port in use afterwards, 0 when none (exactly once).
  virtual void startWebServer(std::optional<std::string> email, std::int64_t port,
                              std::function<void(std::int64_t)> done) = 0;
  // The local server in use, or null.
  virtual ManagedServer* localServer() = 0;
  // Makes `email` the server's owner for good and keeps its port as the
  // saved one.
  virtual void pinOwner(const std::string& email, ManagedServer& server) = 0;

  // The updater, or null.
  virtual UpdateCommands* updater() = 0;
  // Brings the main window forward and tells the user the update failed.
  virtual void showUpdateFailedAlert() = 0;
  // Quits the application through its orderly termination.
  virtual void terminate() = 0;

  // The preview relay. Each does nothing while there is no preview window
  // (or no main page): the payload is lost.
  virtual void closePreview() = 0;
  virtual void deliverToPreview(const std::string& payload) = 0;
  virtual void deliverToMainPage(const std::string& payload) = 0;
};

}  // namespace veltrix
