/*
 * Admits WebSocket clients in two steps: shouldUpgrade verifies the session token and refuses by
 * throwing an HttpError, and onUpgrade hands the accepted connection to the broadcaster.
 */
#include "session/ep_notifications.h"

#include <boost/asio/this_coro.hpp>

#include "crypto/crypto_helper.h"
#include "foundation/log.h"
#include "http/http_error.h"
#include "http/request_log_throttle.h"
#include "http/router.h"
#include "server/local_server.h"

namespace veltrix {

void EPNotifications::registerOn(Router& routes, const std::shared_ptr<LocalServer>& server) {
  WebSocketRoute route;
  route.maxMessageSize = kMaxClientFrame;
  // The weak pointer keeps the route from prolonging the server's life. A coroutine lambda's
  // captures live in the lambda, not the coroutine frame, so the route must still exist when the
  // check starts; the locked pointer then holds the server.
  route.shouldUpgrade = [weak = std::weak_ptr<LocalServer>(server)](HttpRequest& request) -> boost::asio::awaitable<void> {
    auto server = weak.lock();
    if (!server) throw HttpError(503);
    auto token = request.query("token");
    SessionStore& sessions = server->sessions();
    if (!token || token->empty() ||
        !CryptoHelper::verifySessionToken(*token, [&sessions](const std::string& id) { return sessions.publicKey(id); })) {
      static const std::string kRefusal = "EPNotifications: rejecting WS upgrade \u2014 invalid or missing token";
      const auto executor = co_await boost::asio::this_coro::executor;
      server->clientLog()->write(LogLevel::warning, kRefusal, kRefusal, false, executor);
      throw HttpError(401);
    }
    // Reached only after verification, so refused requests are never noted as belonging to a
    // session.
    request.noteSession();
    co_return;
  };
  route.onUpgrade = [broadcaster = broadcaster_](std::shared_ptr<WebSocketConnection> connection) {
    // The count is read before this client registers, hence the added one: with 2 clients present
    // it logs 3.
    Log().info("EPNotifications: client connected (" + std::to_string(broadcaster->clientCount() + 1) + " total)");
    broadcaster->registerClient(connection);
    connection->onText([](std::string) {});
  };
  routes.webSocket("/api/notifications", std::move(route));
}

}  // namespace veltrix
