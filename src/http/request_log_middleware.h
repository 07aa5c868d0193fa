#pragma once

#include <memory>
#include <string>

#include "foundation/log.h"
#include "http/middleware.h"
#include "http/request_log_throttle.h"

namespace veltrix {

// Writes one log line per request that reaches it:
//   "HTTP <method> <path> -> <status> [origin=<origin>, <n>ms]"        (info)
//   "HTTP <method> <path> THREW [<error>] [origin=<origin>, <n>ms]"   (warning)
// and passes the answer, or the error, on unchanged. The path is written
// without its query (session tokens travel in queries); the origin is the
// first "Origin" header or "-". Each is cut to 256 bytes, with the full
// length noted ("... (<n> bytes)").
//
// Above the throttle's rate the lines of each second are summarised in one
// (RequestLogThrottle), written by the next request line or, when none comes,
// by a timer on the request's executor at the end of that second.
class RequestLogMiddleware : public Middleware {
 public:
  explicit RequestLogMiddleware(std::shared_ptr<RequestLogThrottle> throttle = std::make_shared<RequestLogThrottle>());
  boost::asio::awaitable<HttpResponse> respond(HttpRequest& request, Next next) override;

 private:
  std::shared_ptr<RequestLogThrottle> throttle_;
};

}  // namespace veltrix
