#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace veltrix {

// The local server as the application shell drives it: built for a port,
// given its owner and origin, started and stopped. Everything but stop() and
// the completions is called on the main thread.
class ManagedServer {
 public:
  virtual ~ManagedServer() = default;

  // The port the server binds (it may differ from the one asked for).
  virtual std::int64_t port() const = 0;
  virtual std::optional<std::string> email() const = 0;
  virtual void setEmail(std::optional<std::string> email) = 0;
  virtual void setOrigin(const std::string& origin) = 0;
  // The page's sign-in flag.
  virtual void setSignedIn(bool signedIn) = 0;
  virtual bool isRunning() const = 0;

  // Starts a server that is not running. `done` is called exactly once, on
  // any thread, when the attempt is over; isRunning() then tells the outcome.
  virtual void start(std::function<void()> done) = 0;
  // Stops the server; `done` is called exactly once, on any thread, when it
  // has stopped (at once when it was not running). May be called from any
  // thread, also while a start is under way (the stop then follows it), and
  // never needs the main thread, so the main thread may block waiting for it.
  virtual void stop(std::function<void()> done) = 0;
};

// Builds a server for a start port with every endpoint registered, ready to
// start. Main thread.
class ServerBuilder {
 public:
  virtual ~ServerBuilder() = default;
  virtual std::unique_ptr<ManagedServer> build(std::int64_t port) = 0;
};

}  // namespace veltrix
