/*
 * Decides which local server runs, on which port and for which owner. Requests wait in a queue and
 * are handled one at a time; each either keeps the current server, gives it an owner, replaces it
 * or builds the first one, and is answered with a port, or 0 on failure. Server callbacks return
 * through later(), which posts them and drops them once this object has gone. The state has no
 * lock, so calls and posted work must share one thread.
 */
#include "shell/server_ownership.h"

#include <utility>

#include "appcore/launch_arguments.h"

namespace veltrix {

ServerOwnership::ServerOwnership(Options options) : options_(std::move(options)) {}

// The flag is cleared first, so callbacks already posted do nothing when they run. That is why the
// request in progress has to be answered here: its own callback will not do it.
ServerOwnership::~ServerOwnership() {
  *alive_ = false;
  // Every caller gets an answer; a request that can no longer run gets 0.
  if (inFlight_) std::exchange(inFlight_, nullptr)(0);
  while (!queue_.empty()) {
    Request request = std::move(queue_.front());
    queue_.pop_front();
    if (request.done) request.done(0);
  }
}

// The check happens when the posted work runs, not when it is posted, as the object may go in
// between. The returned function moves `work` out, so it is good for one call.
std::function<void()> ServerOwnership::later(std::function<void()> work) {
  return [post = options_.post, alive = std::weak_ptr<bool>(alive_), work = std::move(work)]() mutable {
    post([alive, work = std::move(work)] {
      if (auto live = alive.lock(); live && *live) work();
    });
  };
}

void ServerOwnership::startWebServer(std::optional<std::string> email, std::int64_t port, Done done) {
  queue_.push_back(Request{std::move(email), port, std::move(done)});
  if (!busy_) runNext();
}

void ServerOwnership::runNext() {
  while (!busy_ && !queue_.empty()) {
    Request request = std::move(queue_.front());
    queue_.pop_front();
    if (shutDown_) {
      if (request.done) request.done(0);
      continue;
    }
    busy_ = true;
    inFlight_ = std::move(request.done);
    startNow(request, [this](std::int64_t port) {
      // Cleared before the answer is given, so that `done` may itself call startWebServer(). The
      // stored callback is taken out before it is called and so cannot be answered twice.
      busy_ = false;
      if (auto done = std::exchange(inFlight_, nullptr)) done(port);
      runNext();
    });
  }
}

// A requested port of 0 means no preference. With 0 requested, 6000 saved and 5000 configured, the
// result is 6000; with nothing saved it is 5000.
std::int64_t ServerOwnership::choosePort(std::int64_t requested) const {
  if (requested != 0) return requested;
  if (options_.savedPort) {
    if (auto saved = options_.savedPort()) return *saved;
  }
  return options_.configuredPort;
}

void ServerOwnership::startNow(const Request& request, Done finish) {
  const std::int64_t port = choosePort(request.port);
  if (!server_) {
    build(request.email, port, std::move(finish));
    return;
  }
  ManagedServer& current = *server_;
  // A valid owner is not replaced by a later request, and a request without a valid address cannot
  // claim the server.
  if (isValidOwnerAddress(current.email()) || !isValidOwnerAddress(request.email)) {
    // The owner stays as it is. A server that should run but does not (its
    // start failed) is given another start.
    if (current.isRunning() || heldBack_) {
      // A server held back on purpose is not started here; the caller just gets its port.
      finish(current.port());
    } else {
      startAndAnswer(current, std::move(finish));
    }
    return;
  }
  // A first owner may bring another port, for example 6000 while the unowned server has 5000. The
  // old server must finish stopping before its successor is built. Meanwhile `server_` is null,
  // `busy_` keeps other requests waiting, and `retiring_` lets a shutdown still find the old one.
  if (!ownerPinned_ && port != current.port()) {
    std::shared_ptr<ManagedServer> old(std::move(server_));
    retiring_ = old;
    heldBack_ = false;
    old->stop(later([this, old, email = request.email, port, finish = std::move(finish)]() mutable {
      if (retiring_ == old) retiring_.reset();
      old.reset();
      build(std::move(email), port, std::move(finish));
    }));
    return;
  }
  pinOwner(*request.email, current);
  heldBack_ = false;
  if (current.isRunning()) {
    finish(current.port());
  } else {
    startAndAnswer(current, std::move(finish));
  }
}

void ServerOwnership::build(std::optional<std::string> email, std::int64_t port, Done finish) {
  if (shutDown_ || !options_.builder) {
    finish(0);
    return;
  }
  server_ = options_.builder->build(port);
  if (!server_) {
    finish(0);
    return;
  }
  ManagedServer& server = *server_;
  server.setOrigin(options_.origin);
  if (isValidOwnerAddress(email)) {
    pinOwner(*email, server);
  } else {
    server.setEmail(email);
  }
  // The server exists and its port is answered, but it is not started until a request with a valid
  // owner arrives.
  if (isUnknownAddress(email)) {
    heldBack_ = true;
    finish(server.port());
    return;
  }
  startAndAnswer(server, std::move(finish));
}

void ServerOwnership::startAndAnswer(ManagedServer& server, Done finish) {
  // Kept for comparison: it is only followed once it still equals `server_`, so a server taken out
  // meanwhile is not touched.
  ManagedServer* started = &server;
  server.start(later([this, started, finish = std::move(finish)] {
    // The server may have been taken out for shutdown meanwhile.
    if (server_.get() != started || !started->isRunning()) {
      finish(0);
      return;
    }
    finish(started->port());
  }));
}

void ServerOwnership::pinOwner(const std::string& email, ManagedServer& server) {
  server.setEmail(email);
  ownerPinned_ = true;
  const std::int64_t port = server.port();
  const auto saved = options_.savedPort ? options_.savedPort() : std::nullopt;
  // Writes only on a change; having no saved port counts as one.
  if (saved != port && options_.rememberPort) options_.rememberPort(port);
}

// Hands the servers over without stopping them, the retiring one first. Requests still queued, and
// a replacement waiting for its stop, are then answered with 0.
std::vector<std::shared_ptr<ManagedServer>> ServerOwnership::releaseForShutdown() {
  shutDown_ = true;
  heldBack_ = false;
  std::vector<std::shared_ptr<ManagedServer>> servers;
  if (retiring_) servers.push_back(std::move(retiring_));
  if (server_) servers.push_back(std::move(server_));
  return servers;
}

}  // namespace veltrix
