#pragma once

#include <memory>
#include <mutex>

#include "server/script_utils.h"

namespace veltrix {

// The application object as the server side sees it.
class IPCApp {
 public:
  virtual ~IPCApp() = default;
  // Brings the main window forward. Call on the main thread.
  virtual void showWindow() = 0;
};

// The hooks of the server side into the application. The shell makes one,
// hands it to the endpoints that use it when it registers them, and sets both
// hooks on the main thread during start-up, before the local server starts;
// endpoint handlers read them on the event loop. Each access is guarded, so a
// late change is still safe to read. Hold it in a shared_ptr: event-loop
// work may read it after the server that registered its endpoints is gone.
class IPCContext {
 public:
  // The application object; none before it is set and once it has gone away.
  std::shared_ptr<IPCApp> app() const;
  void setApp(std::weak_ptr<IPCApp> app);

  std::shared_ptr<ScriptUtils> scriptUtils() const;
  void setScriptUtils(std::shared_ptr<ScriptUtils> scriptUtils);

 private:
  mutable std::mutex mutex_;
  std::weak_ptr<IPCApp> app_;
  std::shared_ptr<ScriptUtils> scriptUtils_;
};

}  // namespace veltrix
