#pragma once

// Boost 1.74's asio/awaitable.hpp uses std::exchange without including
// <utility>; include it first. Remove once Boost is 1.75 or later.
#include <utility>

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_request.h"
#include "http/http_response.h"
#include "http/websocket_connection.h"

namespace veltrix {

// A route handler: a coroutine that answers the request or throws (an
// HttpError for a chosen status). It runs on the connection's strand; the
// router, and so the handler object, outlives every call of it.
using RouteHandler = std::function<boost::asio::awaitable<HttpResponse>(HttpRequest&)>;

// What a route declares besides its handler.
struct RouteOptions {
  // The largest body the route collects; the server's own limit is the
  // ceiling. A longer body is answered 413 without being kept.
  std::size_t maxBodyBytes = SIZE_MAX;
};

// A WebSocket route. `shouldUpgrade` runs before the handshake and refuses
// the upgrade by throwing (an HttpError with 401, 503, ...); without it every
// upgrade is accepted. `onUpgrade` runs once the connection is a WebSocket.
struct WebSocketRoute {
  std::size_t maxMessageSize = 16384;
  std::function<boost::asio::awaitable<void>(HttpRequest&)> shouldUpgrade;
  std::function<void(std::shared_ptr<WebSocketConnection>)> onUpgrade;
};

// The routes of one server. A path pattern is written with "/" between its
// components: a literal ("api"), a named parameter (":action") or, last, a
// catch-all ("**") that takes the rest of the path, any number of components.
// Literals are matched before parameters and parameters before a catch-all.
//
// Routes are added while the server configures itself, before it serves;
// dispatch() may then run on many threads at once.
class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  void get(std::string_view pattern, RouteHandler handler, RouteOptions options = {}) {
    add("GET", pattern, std::move(handler), options);
  }
  void post(std::string_view pattern, RouteHandler handler, RouteOptions options = {}) {
    add("POST", pattern, std::move(handler), options);
  }
  // A GET route upgraded to WebSocket.
  void webSocket(std::string_view pattern, WebSocketRoute route);
  // Adds a route; a second route for the same method and pattern replaces the first.
  void add(std::string method, std::string_view pattern, RouteHandler handler, RouteOptions options = {});

  // Finds the route, fills the request's parameters and catch-all, reads the
  // body (up to the route's limit) and runs the handler. Throws HttpError:
  // 400 for a path that must be refused (see RequestPath::fault(), or a
  // component holding an encoded "/" that no catch-all takes), 413 when the
  // request's body is over the limit, 404 when no route serves the method and
  // path, 400 for a request to a WebSocket route that is not a WebSocket
  // upgrade. A request refused before a route is found leaves its body unread.
  // A HEAD request runs the GET route of its path.
  boost::asio::awaitable<HttpResponse> dispatch(HttpRequest& request) const;

 private:
  struct Node;
  struct Entry;
  struct Match;
  bool match(const Node& node, const std::vector<PathSegment>& segments, std::size_t index,
             const std::string& method, Match& out) const;

  std::unique_ptr<Node> root_;
};

// True when the request asks for a WebSocket upgrade (RFC 6455, 4.2.1).
bool isWebSocketUpgrade(const HttpRequest& request);

}  // namespace veltrix
