#pragma once

#include <functional>
#include <string>

namespace veltrix {

// Opens an https address in the user's own browser: the desktop's handler
// for https, or the desktop's URI portal when the application runs
// sandboxed.
//
// Main thread only.
class BrowserLauncher {
 public:
  enum class Status {
    launched,   // the browser was started (or asked to open the address)
    noHandler,  // the desktop names no handler for https
    failed,     // the handler or the portal refused; `reason` says why
  };
  struct Result {
    Status status = Status::failed;
    // For people and the log: never holds the address.
    std::string reason;
  };
  using Done = std::function<void(Result)>;

  virtual ~BrowserLauncher() = default;
  // Opens `url`; `done` is called exactly once, on a later turn of the main
  // loop, also when the launcher goes first.
  virtual void open(const std::string& url, Done done) = 0;
};

}  // namespace veltrix
