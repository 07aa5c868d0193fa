#pragma once

#include <memory>
#include <string_view>

#include "http/middleware.h"

namespace veltrix {

class LocalServer;

// Guards every request that reaches it (it stands last before the routes):
//  1. the connection's peer must be a loopback address, else 403;
//  2. a "Host" header, when sent, must name the loopback host, else 403;
//  3. the handshake routes under /api/auth/ (but ping), the event channel
//     (which checks its own token) and /api/app/ pass on unchecked;
//  4. the server must have an owner, else 503 {"state": "NeedUserInteraction"};
//  5. "Authorization: Bearer <session token>" must be there, else 401;
//  6. the token must verify against its session's key, else 401.
// Paths are judged by their decoded components, the same ones the router
// matches, so "/api/auth/ping/" and "/api/auth/%70ing" are ping too.
//
// Holds the server weakly; without it every path but the exempt ones
// answers 503. Runs on connection strands, many at once.
class AuthMiddleware : public Middleware {
 public:
  explicit AuthMiddleware(std::weak_ptr<LocalServer> server) : server_(std::move(server)) {}

  boost::asio::awaitable<HttpResponse> respond(HttpRequest& request, Next next) override;

  // Whether a Host header value names this machine: "localhost", a
  // bracketed "[::1]", or a dotted-quad IPv4 address whose first octet is
  // 127, each with an optional ":<digits>" port. Letter case and surrounding
  // spaces or tabs are ignored. Anything else, "127.evil.example" included,
  // is refused.
  static bool isLoopbackHost(std::string_view host);

  // Whether the path passes without owner and session token.
  static bool isExempt(const HttpRequest& request);

 private:
  std::weak_ptr<LocalServer> server_;
};

}  // namespace veltrix
