#pragma once

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

typedef struct _WebKitWebView WebKitWebView;

// What the page operations use of the neighbouring subsystems: drag-out, the
// sign-in broker, the updater and the event channel. Each is a seam; the
// subsystem behind it plugs in on its own. Main thread unless noted.
namespace veltrix {

// A failure whose text reaches the page unchanged as a command's error.
class BridgeError : public std::runtime_error {
 public:
  explicit BridgeError(const std::string& text) : std::runtime_error(text) {}
  std::string text() const { return what(); }
};

// Where a drag runs: the page's web view and the page's message path.
struct DragHost {
  WebKitWebView* view = nullptr;
  // Evaluates a script in the page, only while it shows the application;
  // otherwise the script is dropped.
  std::function<void(const std::string& script)> runScript;
};

// Dragging cloud files out of the page.
class DragOut {
 public:
  virtual ~DragOut() = default;
  // What the bridge script tells the page as "dragOutSupported". Fixed for
  // the process.
  virtual bool isSupported() const = 0;
  // Runs a drag of the payload's file items (a clipboard write payload as
  // JSON text) out of `host`'s view; `done` gets "copy", "move" or "none"
  // when the drag ends, exactly once.
  virtual void startDrag(const std::string& payloadJson, DragHost host, std::function<void(std::string)> done) = 0;
  // Whether a drop on the live drags' catchers is allowed now.
  virtual void setDropValid(bool valid) = 0;
};

// The native sign-in broker.
class SignInBroker {
 public:
  // The result text (a JSON object's text, or "" when no account is
  // stored), or the failure: a BridgeError, or any other exception.
  using Done = std::function<void(std::string result, std::exception_ptr error)>;

  virtual ~SignInBroker() = default;
  // Fixed for the process.
  virtual bool isEnabled() const = 0;
  virtual void acquireToken(const std::string& clientId, const std::string& scopesJson, const std::string& loginHint,
                            const std::string& claims, Done done) = 0;
  virtual void acquireTokenSilent(const std::string& clientId, const std::string& scopesJson,
                                  const std::string& username, const std::string& claims, Done done) = 0;
  // Removes the client's accounts (all of them for an empty user name);
  // answers "ok" once the store has them no more. Never fails.
  virtual void signOut(const std::string& clientId, const std::string& username, Done done) = 0;
};

enum class ApplyResult { installerLaunched, applyFailed };

// The updater, as the page's update commands use it.
class UpdateCommands {
 public:
  virtual ~UpdateCommands() = default;
  // The version of the verified, downloaded update, or "" without one. Read
  // under the updater's own lock.
  virtual std::string pendingVersion() = 0;
  // Starts the installer (the caller then quits), or fails (logged). Called
  // on the main thread; `done` runs there, later or at once.
  virtual void applyUpdate(std::function<void(ApplyResult)> done) = 0;
};

// The event channel to the WebSocket clients. Any thread.
class EventChannel {
 public:
  virtual ~EventChannel() = default;
  // Fire and forget: {"type": type, "payload": payload} to every client.
  virtual void emit(const std::string& type, const nlohmann::json& payload) = 0;
};

}  // namespace veltrix
