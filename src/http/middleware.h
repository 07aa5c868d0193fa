#pragma once

// Boost 1.74's asio/awaitable.hpp uses std::exchange without including
// <utility>; include it first. Remove once Boost is 1.75 or later.
#include <utility>

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "http/http_request.h"
#include "http/http_response.h"

namespace veltrix {

class MiddlewareChain;
class Router;

// The rest of the chain behind a middleware; calling it passes the request on.
class Next {
 public:
  Next(const MiddlewareChain& chain, std::size_t index) : chain_(&chain), index_(index) {}
  boost::asio::awaitable<HttpResponse> operator()(HttpRequest& request) const;

 private:
  const MiddlewareChain* chain_;
  std::size_t index_;
};

// One step of the chain. It may answer the request itself, pass it on with
// `next` and change the answer, or throw. Runs on the connection's strand;
// one instance serves many connections at once.
class Middleware {
 public:
  virtual ~Middleware() = default;
  virtual boost::asio::awaitable<HttpResponse> respond(HttpRequest& request, Next next) = 0;
};

// The ordered middleware of a server in front of its router. The chain and
// its router are built before the server serves and are not changed after;
// respond() may run on many threads at once.
class MiddlewareChain {
 public:
  MiddlewareChain(std::vector<std::shared_ptr<Middleware>> steps, std::shared_ptr<const Router> router);

  // Passes the request through every step and then to the router.
  boost::asio::awaitable<HttpResponse> respond(HttpRequest& request) const { return run(0, request); }

 private:
  friend class Next;
  boost::asio::awaitable<HttpResponse> run(std::size_t index, HttpRequest& request) const;

  std::vector<std::shared_ptr<Middleware>> steps_;
  std::shared_ptr<const Router> router_;
};

// The error conversion: answers an error thrown further in with its status
// (HttpError) or 500, and the JSON body {"error": true, "reason": <text>} —
// the HttpError's reason or its status's phrase, else the error's own text.
class ErrorMiddleware : public Middleware {
 public:
  boost::asio::awaitable<HttpResponse> respond(HttpRequest& request, Next next) override;
};

// The error conversion's answer for one error, also used where no chain runs.
HttpResponse errorResponse(int status, const std::string& reason);
// The answer to a thrown error, the one mapping of errors to answers: an
// HttpError's status and reason text, else 500 with the error's own text
// (what()), else 500 with the status's phrase. `error` must not be null.
HttpResponse errorResponse(const std::exception_ptr& error);

}  // namespace veltrix
