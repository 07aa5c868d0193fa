#pragma once

#include "server/middleware.h"

namespace veltrix {

// Writes one log line per request that reaches it:
//   "HTTP <method> <path> -> <status> [origin=<origin>, <n>ms]"        (info)
//   "HTTP <method> <path> THREW [<error>] [origin=<origin>, <n>ms]"   (warning)
// and passes the answer, or the error, on unchanged. The path is written
// without its query (session tokens travel in queries); the origin is the
// first "Origin" header or "-".
class RequestLogMiddleware : public Middleware {
 public:
  boost::asio::awaitable<HttpResponse> respond(HttpRequest& request, Next next) override;
};

}  // namespace veltrix
