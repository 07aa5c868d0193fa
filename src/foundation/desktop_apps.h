#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace veltrix {

// One installed application as the desktop's application registry lists it.
struct AppEntry {
  std::string id;           // desktop-file ID, e.g. "org.example.Writer.desktop"
  std::string displayName;  // localized display name
  std::string desktopFile;  // full path of its .desktop file; may be empty
  std::string icon;         // serialized icon (GIcon string form); empty when none

  bool operator==(const AppEntry&) const = default;
};

// The process of an application that was launched for a document. It may be
// a launcher that hands the document to an instance already running and ends
// within moments, so its end does not always mean the document was closed.
//
// All methods may be called from any thread. The launcher that created it
// reports the end of the process with markTerminated(); for applications that
// the GIO launcher started, that happens on the main thread.
class RunningApp {
 public:
  RunningApp(pid_t pid, std::string appId) : pid_(pid), appId_(std::move(appId)) {}
  RunningApp(const RunningApp&) = delete;
  RunningApp& operator=(const RunningApp&) = delete;

  // 0 for an application that runs without a process of ours.
  pid_t pid() const { return pid_; }
  const std::string& appId() const { return appId_; }
  bool isTerminated() const;

  // Calls `handler` once when the process has ended: at once, on the calling
  // thread, when it already has; else on the thread that reports the end.
  void onTerminated(std::function<void()> handler);

  // Records the end of the process and runs the waiting handlers. Only the
  // first call has an effect.
  void markTerminated();

 private:
  const pid_t pid_;
  const std::string appId_;
  mutable std::mutex mutex_;
  bool terminated_ = false;
  std::vector<std::function<void()>> handlers_;
};

// The desktop's application registry, content types and launcher. The GIO
// backend (GioDesktopApps) is the real one; tests pass fakes.
//
// Every method may be called from any thread and never throws.
class DesktopApps {
 public:
  virtual ~DesktopApps() = default;

  // The content type that a file of this name has by its name alone; none
  // when the guess is uncertain (an extension that no type claims).
  virtual std::optional<std::string> contentTypeForName(const std::string& fileName) = 0;
  // The content type of an existing local file; none when it cannot be read.
  virtual std::optional<std::string> contentTypeOfFile(const std::string& path) = 0;
  // True when the type is a kind of data (every type but folders and other
  // special files).
  virtual bool isDataType(const std::string& contentType) = 0;
  // The serialized icon of a content type; empty when there is none.
  virtual std::string iconOfType(const std::string& contentType) = 0;

  // The type's default application, if any.
  virtual std::optional<AppEntry> defaultApp(const std::string& contentType) = 0;
  // Every application registered for the type, in the registry's order.
  virtual std::vector<AppEntry> appsForType(const std::string& contentType) = 0;

  // Starts the application with one URI and answers its process, or null when
  // the application is unknown or fails to start. An application activated
  // over D-Bus gives no process of its own: its RunningApp has pid 0 and is
  // never reported ended.
  virtual std::shared_ptr<RunningApp> launch(const std::string& appId, const std::string& uri) = 0;
  // Opens the URI with whatever the desktop has for it; false when nothing
  // could be started.
  virtual bool openWithDefault(const std::string& uri) = 0;
  // Shows the file manager with the file selected; false when no file manager
  // offered to.
  virtual bool showItem(const std::string& fileUri) = 0;
};

}  // namespace veltrix
