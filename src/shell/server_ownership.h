#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "appcore/managed_server.h"

namespace veltrix {

// Decides who owns the local server and on which port it runs, and keeps at
// most one server. Every request to start the server (start-up, URL-scheme
// launches, the page) goes through startWebServer(), which runs the requests
// one after the other, each seeing the server the previous one left:
//
//   server state               a later request with a valid owner address
//   none                       builds, pins and starts
//   built, held back           pins and starts it; or, while no owner was ever
//   ("unknown" owner)          pinned and another port is asked for, stops it
//                              and builds anew
//   running, no valid owner    as the row above
//   with a valid owner         nothing; answers its port
//
// A request without a valid address changes no owner. A server that is not
// running although it should (its start failed) is started again by the next
// request, and a request answers 0 rather than the port of a server that
// still does not run; only a server held back for an "unknown" owner keeps
// its port unserved on purpose.
//
// Main thread only. Completions of the server's start and stop are brought
// back to the main thread through `post`.
class ServerOwnership {
 public:
  using Done = std::function<void(std::int64_t port)>;
  using Post = std::function<void(std::function<void()>)>;

  struct Options {
    ServerBuilder* builder = nullptr;
    // The port used when a request names none and no port is saved.
    std::int64_t configuredPort = 0;
    // Written into every server built (the web application's address).
    std::string origin;
    // The saved port (the user setting "ipcPort"), none while unset.
    std::function<std::optional<std::int64_t>()> savedPort;
    // Sets the saved port and saves the settings.
    std::function<void(std::int64_t)> rememberPort;
    // Runs work later on the main thread; postToMain() in the application.
    Post post;
  };

  explicit ServerOwnership(Options options);
  // Requests still waiting are answered 0.
  ~ServerOwnership();
  ServerOwnership(const ServerOwnership&) = delete;
  ServerOwnership& operator=(const ServerOwnership&) = delete;

  // Starts, re-owns or rebuilds the server. `email` is taken unchanged (the
  // caller filters it when it must); `port` 0 means the saved port, else the
  // configured one. `done` gets the port of the server in use afterwards, or
  // 0 when no server runs for this request.
  void startWebServer(std::optional<std::string> email, std::int64_t port, Done done);

  // Makes `email` the server's owner, marks the owner pinned and remembers
  // the server's port when the saved one differs.
  void pinOwner(const std::string& email, ManagedServer& server);

  // The server in use, or null.
  ManagedServer* server() const { return server_.get(); }
  bool ownerPinned() const { return ownerPinned_; }

  // Takes the servers out for the stop at termination: the one in use and
  // one still stopping to be rebuilt on another port, each only when there
  // is one. Later requests build no server and answer 0.
  std::vector<std::shared_ptr<ManagedServer>> releaseForShutdown();

 private:
  struct Request {
    std::optional<std::string> email;
    std::int64_t port = 0;
    Done done;
  };

  void runNext();
  void startNow(const Request& request, Done finish);
  void build(std::optional<std::string> email, std::int64_t port, Done finish);
  void startAndAnswer(ManagedServer& server, Done finish);
  std::int64_t choosePort(std::int64_t requested) const;
  // Runs `work` on the main thread after an asynchronous step, unless this
  // object has gone meanwhile.
  std::function<void()> later(std::function<void()> work);

  Options options_;
  std::unique_ptr<ManagedServer> server_;
  // The server stopping before a rebuild, until its stop has ended.
  std::shared_ptr<ManagedServer> retiring_;
  // A server built for an owner of exactly "unknown" is kept without running.
  bool heldBack_ = false;
  bool ownerPinned_ = false;
  bool busy_ = false;
  bool shutDown_ = false;
  std::deque<Request> queue_;
  Done inFlight_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace veltrix
