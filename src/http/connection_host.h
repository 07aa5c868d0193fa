#pragma once

#include <chrono>
#include <memory>

#include "http/http_server_settings.h"
#include "http/middleware.h"
#include "http/server_connection.h"

namespace veltrix {

// What a connection needs of the server that accepted it: its settings, the
// middleware chain that answers requests, and the bookkeeping of the caps and
// of shutdown. HttpServer implements it; a connection holds it (and so keeps
// the server alive) while it runs.
class ConnectionHost {
 public:
  virtual ~ConnectionHost() = default;

  virtual const HttpServerSettings& settings() const = 0;
  virtual const MiddlewareChain& chain() const = 0;

  // A token held while a connection lives (it counts towards
  // maxConnections), one held during its TLS handshake (towards
  // maxHandshakes), one held until a request on it carries a session (towards
  // maxStrangers), and the registration that lets shutdown reach it.
  virtual std::shared_ptr<void> activityToken() = 0;
  virtual std::shared_ptr<void> handshakeToken() = 0;
  virtual std::shared_ptr<void> strangerToken() = 0;
  virtual void track(std::weak_ptr<ServerConnection> connection) = 0;

  // `normal`, or the settings' pressuredTimeout when that is shorter and the
  // server is near one of its caps. Any thread.
  virtual std::chrono::milliseconds phaseTimeout(std::chrono::milliseconds normal) const = 0;
};

}  // namespace veltrix
