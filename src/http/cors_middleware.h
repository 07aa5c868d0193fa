#pragma once

#include <string>
#include <vector>

#include "http/middleware.h"

namespace veltrix {

// Cross-origin headers for browser clients (the Office add-in and pages).
//
// A request without "Origin" passes untouched. A pre-flight request (OPTIONS
// with "Access-Control-Request-Method") is answered at once with 200, an
// empty body and the headers below; it goes no further, so it is neither
// logged nor authenticated. Every other request with "Origin" is passed on
// and its answer, error answers included, gets the headers.
class CorsMiddleware : public Middleware {
 public:
  struct Configuration {
    std::string allowedOrigin = "*";
    std::vector<std::string> allowedMethods = {"GET", "POST", "OPTIONS"};
    std::vector<std::string> allowedHeaders = {"Content-Type", "Authorization", "Origin", "Accept"};
    int cacheExpirationSeconds = 600;
  };

  CorsMiddleware() : CorsMiddleware(Configuration{}) {}
  explicit CorsMiddleware(Configuration configuration) : configuration_(std::move(configuration)) {}

  boost::asio::awaitable<HttpResponse> respond(HttpRequest& request, Next next) override;

 private:
  void addHeaders(HttpResponse& response) const;

  Configuration configuration_;
};

}  // namespace veltrix
