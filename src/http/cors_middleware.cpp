/*
 * Answers pre-flight requests itself and adds the cross-origin headers to the answers of other
 * requests that carry an Origin.
 */
#include "http/cors_middleware.h"

namespace veltrix {
namespace {

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    // No separator goes before the first item: GET and POST become "GET, POST".
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

}  // namespace

void CorsMiddleware::addHeaders(HttpResponse& response) const {
  response.setHeader("Access-Control-Allow-Origin", configuration_.allowedOrigin);
  response.setHeader("Access-Control-Allow-Headers", join(configuration_.allowedHeaders));
  response.setHeader("Access-Control-Allow-Methods", join(configuration_.allowedMethods));
  response.setHeader("Access-Control-Max-Age", std::to_string(configuration_.cacheExpirationSeconds));
}

boost::asio::awaitable<HttpResponse> CorsMiddleware::respond(HttpRequest& request, Next next) {
  if (!request.header("Origin")) co_return co_await next(request);
  if (request.method() == "OPTIONS" && request.header("Access-Control-Request-Method")) {
    HttpResponse preflight(200);
    addHeaders(preflight);
    co_return preflight;
  }
  // The headers go on after the inner chain returns. An exception from next would skip them, so
  // errors must arrive here as responses.
  HttpResponse response = co_await next(request);
  addHeaders(response);
  co_return response;
}

}  // namespace veltrix
