#pragma once

#include <functional>
#include <memory>
#include <string>

namespace veltrix {

// Opens an https address in the user's own browser: the desktop's handler
// for https, or the desktop's portal when the application runs sandboxed.
// The address never goes on a command line, where every user could read it
// (/proc/<pid>/cmdline): the browser is handed a page of the user's own
// that moves on to it.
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
  // What an open leaves behind for the browser (the page it reads);
  // dropping it clears that away.
  class Opened {
   public:
    virtual ~Opened() = default;
  };

  virtual ~BrowserLauncher() = default;
  // Opens `url`; `done` is called exactly once, on a later turn of the main
  // loop, also when the launcher goes first. The answer is kept until the
  // browser has come back or the sign-in has ended (the browser may be slow
  // to start and read the page); none when nothing was left behind.
  virtual std::unique_ptr<Opened> open(const std::string& url, Done done) = 0;
};

}  // namespace veltrix
