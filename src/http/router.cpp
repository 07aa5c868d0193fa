/*
 * Finds the handler for a method and path in a tree with one level per path component. add()
 * builds the tree from patterns; webSocket() goes through add() too, with a handler that checks
 * the upgrade. dispatch() searches with match(), reads the body under the route's limit, gives the
 * request its parameters and then awaits the handler. Nothing here locks, and a Match points into
 * the tree, so routes must be in place before requests are dispatched.
 */
#include "http/router.h"

#include <stdexcept>
#include <utility>

#include "foundation/text.h"
#include "http/http_error.h"

namespace veltrix {

struct Router::Entry {
  std::vector<std::string> parameterNames;  // in path order
  RouteHandler handler;
  RouteOptions options;
};

// The map named here holds the routes that end at this node, catchAll those whose "**" comes right
// after it. Parameter names are kept in Entry instead, because patterns with different names share
// one parameter node.
struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::unique_ptr<Node> parameter;
  std::map<std::string, Entry, std::less<>> catchAll;  // by method
  std::map<std::string, Entry, std::less<>> here;      // by method
};

struct Router::Match {
  const Entry* entry = nullptr;
  std::vector<std::string> parameterValues;
  std::size_t catchAllStart = 0;
  bool isCatchAll = false;
};

namespace {

// Empty components are dropped, so "/a//b/" gives "a" and "b", while "/" gives none and stands for
// the root node. The views point into pattern.
std::vector<std::string_view> splitPattern(std::string_view pattern) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= pattern.size()) {
    std::size_t end = pattern.find('/', start);
    if (end == std::string_view::npos) end = pattern.size();
    if (end > start) parts.push_back(pattern.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Reads each value of the header as a comma-separated list: "keep-alive, Upgrade" yields two
// items, and the second matches "upgrade".
bool headerHasToken(const HttpRequest& request, std::string_view name, std::string_view token) {
  for (const auto& value : request.headerValues(name)) {
    std::size_t start = 0;
    while (start <= value.size()) {
      std::size_t end = value.find(',', start);
      if (end == std::string::npos) end = value.size();
      std::string_view item(value.data() + start, end - start);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (text::equalsIgnoringCase(item, token)) return true;
      start = end + 1;
    }
  }
  return false;
}

}  // namespace

bool isWebSocketUpgrade(const HttpRequest& request) {
  return request.method() == "GET" && request.versionMajor == 1 && request.versionMinor >= 1 &&
         headerHasToken(request, "Connection", "upgrade") && headerHasToken(request, "Upgrade", "websocket") &&
         request.header("Sec-WebSocket-Key").has_value() && request.header("Sec-WebSocket-Version") == "13";
}

Router::Router() : root_(std::make_unique<Node>()) {}
Router::~Router() = default;

void Router::add(std::string method, std::string_view pattern, RouteHandler handler, RouteOptions options) {
  Entry entry;
  entry.handler = std::move(handler);
  entry.options = options;
  Node* node = root_.get();
  const auto parts = splitPattern(pattern);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string_view part = parts[i];
    if (part == "**") {
      if (i + 1 != parts.size()) throw std::invalid_argument("A catch-all must be the last component");
      node->catchAll.insert_or_assign(std::move(method), std::move(entry));
      return;
    }
    if (part.front() == ':') {
      entry.parameterNames.emplace_back(part.substr(1));
      if (!node->parameter) node->parameter = std::make_unique<Node>();
      node = node->parameter.get();
    } else {
      auto& child = node->literals[std::string(part)];
      if (!child) child = std::make_unique<Node>();
      node = child.get();
    }
  }
  // A later route with the same method and the same place in the tree replaces the earlier one.
  node->here.insert_or_assign(std::move(method), std::move(entry));
}

void Router::webSocket(std::string_view pattern, WebSocketRoute route) {
  auto shared = std::make_shared<const WebSocketRoute>(std::move(route));
  // The handler body is the upgrade check; the connection does the rest.
  add("GET", pattern, [shared](HttpRequest& request) -> boost::asio::awaitable<HttpResponse> {
    if (!isWebSocketUpgrade(request)) throw HttpError(400, "Expected a WebSocket upgrade");
    // The result of shouldUpgrade is not looked at, so a refusal has to be thrown.
    if (shared->shouldUpgrade) co_await shared->shouldUpgrade(request);
    HttpResponse response(101);
    response.upgrade = std::make_shared<WebSocketUpgrade>();
    response.upgrade->maxMessageSize = shared->maxMessageSize;
    response.upgrade->onUpgrade = shared->onUpgrade;
    co_return response;
  });
}

// Tries the literal, then the parameter, then the catch-all, and goes back when a branch fails
// further down. With "/a/b" and "/:x/c", the path "/a/c" first enters "a", finds no "c" there, and
// then matches with x = "a". The method is compared only where a route ends, so a route for
// another method does not hide a less specific one.
bool Router::match(const Node& node, const std::vector<PathSegment>& segments, std::size_t index,
                   const std::string& method, Match& out) const {
  if (index == segments.size()) {
    if (auto it = node.here.find(method); it != node.here.end()) {
      out.entry = &it->second;
      out.isCatchAll = false;
      return true;
    }
  } else if (!segments[index].holdsSlash()) {
    const PathSegment& segment = segments[index];
    if (auto it = node.literals.find(segment.decoded); it != node.literals.end()) {
      if (match(*it->second, segments, index + 1, method, out)) return true;
    }
    if (node.parameter) {
      out.parameterValues.push_back(segment.decoded);
      if (match(*node.parameter, segments, index + 1, method, out)) return true;
      // A failed branch must leave no value behind, or the values would no longer line up with the
      // entry's names.
      out.parameterValues.pop_back();
    }
  }
  if (auto it = node.catchAll.find(method); it != node.catchAll.end()) {
    out.entry = &it->second;
    out.isCatchAll = true;
    out.catchAllStart = index;
    return true;
  }
  return false;
}

boost::asio::awaitable<HttpResponse> Router::dispatch(HttpRequest& request) const {
  const RequestPath& path = request.path();
  if (path.fault()) throw HttpError(400, *path.fault());
  Match found;
  // HEAD is GET without the body (the connection leaves the body out).
  static const std::string kGet = "GET";
  const std::string& method = request.method() == "HEAD" ? kGet : request.method();
  if (!match(*root_, path.segments(), 0, method, found)) {
    for (const auto& segment : path.segments()) {
      if (segment.holdsSlash()) throw HttpError(400, "Encoded \"/\" in a path component");
    }
    throw HttpError(404);
  }
  // The body waits for a match: an unknown path is answered with 404 without reading it, and the
  // size limit comes from the route.
  if (request.bodyTooLarge) throw HttpError(413);
  co_await request.readBody(found.entry->options.maxBodyBytes);

  std::map<std::string, std::string, std::less<>> parameters;
  for (std::size_t i = 0; i < found.entry->parameterNames.size() && i < found.parameterValues.size(); ++i) {
    parameters.emplace(found.entry->parameterNames[i], found.parameterValues[i]);
  }
  request.setParameters(std::move(parameters));
  if (found.isCatchAll) {
    std::vector<std::string> rest;
    for (std::size_t i = found.catchAllStart; i < path.segments().size(); ++i) {
      rest.push_back(path.segments()[i].decoded);
    }
    // Unlike rest, this keeps the path as it was sent, still encoded. When the catch-all matched
    // no component there is no segment to take an offset from, and the text is empty.
    std::string raw = found.catchAllStart < path.segments().size()
                          ? path.raw().substr(path.segments()[found.catchAllStart].offset)
                          : std::string();
    request.setCatchAll(std::move(rest), std::move(raw));
  }
  co_return co_await found.entry->handler(request);
}

}  // namespace veltrix
