#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/websocket_connection.h"

namespace veltrix {

// An HTTP/1.1 response as handlers and middleware build it.
class HttpResponse {
 public:
  using Header = std::pair<std::string, std::string>;

  explicit HttpResponse(int status = 200) : status(status) {}

  int status;
  std::vector<Header> headers;
  std::string body;
  // Set by a WebSocket route on its 101 answer: the connection performs the
  // handshake and hands itself to the route. Middleware may add headers.
  std::shared_ptr<WebSocketUpgrade> upgrade;

  // Replaces every header of that name (letter case ignored).
  void setHeader(std::string name, std::string value);
  void addHeader(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
  void removeHeader(std::string_view name);
  std::optional<std::string> header(std::string_view name) const;
};

// The status line and header block of `response`, ending with the empty line.
// Content-Length is set from the body (none on 1xx, 204 and 304); framing
// headers set by handlers are dropped, and so is any header whose name or
// value holds CR, LF or NUL. `close` adds "Connection: close".
std::string serializeResponseHead(const HttpResponse& response, bool close);

}  // namespace veltrix
