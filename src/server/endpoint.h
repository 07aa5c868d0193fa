#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace veltrix {

class LocalServer;
class Router;

// The kind of an endpoint. Informative only (log lines): nothing routes by
// it, and an endpoint of kind `post` may add GET routes too.
enum class EndPointType { get, post, webSocket };

// "get", "post", "webSocket".
std::string_view endPointTypeName(EndPointType type);

// The contract of every endpoint of the local server. The application shell
// creates endpoint objects and hands them to LocalServer::registerEndPoint();
// the server asks each one to add its routes whenever it configures itself
// (each start), on the event loop, before it serves.
class IEndPoint {
 public:
  virtual ~IEndPoint() = default;

  virtual EndPointType type() const = 0;
  // The endpoint's key in the server's endpoint table, by convention the path
  // pattern of its routes ("/api/clipboard/*"); only a key.
  virtual std::string endPoint() const = 0;
  // Adds the endpoint's routes to `routes`. The endpoint may keep `server`,
  // weakly, for its handlers. Must not fail.
  virtual void registerOn(Router& routes, const std::shared_ptr<LocalServer>& server) = 0;
};

}  // namespace veltrix
