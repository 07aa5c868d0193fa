#include "http/middleware.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <string>

#include "http/http_error.h"
#include "http/router.h"

namespace veltrix {

boost::asio::awaitable<HttpResponse> Next::operator()(HttpRequest& request) const {
  return chain_->run(index_, request);
}

MiddlewareChain::MiddlewareChain(std::vector<std::shared_ptr<Middleware>> steps,
                                 std::shared_ptr<const Router> router)
    : steps_(std::move(steps)), router_(std::move(router)) {}

// Hands out the step's own awaitable rather than wrapping it in a coroutine
// of its own: a request passes every step, and each wrapper would be one more
// frame to allocate and resume.
boost::asio::awaitable<HttpResponse> MiddlewareChain::run(std::size_t index, HttpRequest& request) const {
  if (index < steps_.size()) return steps_[index]->respond(request, Next(*this, index + 1));
  return router_->dispatch(request);
}

HttpResponse errorResponse(int status, const std::string& reason) {
  HttpResponse response(status);
  response.setHeader("Content-Type", "application/json");
  const nlohmann::json body = {{"error", true}, {"reason", reason}};
  // The reason may come from anywhere; never let it break the answer.
  response.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return response;
}

HttpResponse errorResponse(const std::exception_ptr& error) {
  int status = 500;
  std::string reason = httpStatusPhrase(500);
  try {
    std::rethrow_exception(error);
  } catch (const HttpError& e) {
    status = e.status();
    reason = e.reasonText();
  } catch (const std::exception& e) {
    reason = e.what();
  } catch (...) {
  }
  return errorResponse(status, reason);
}

boost::asio::awaitable<HttpResponse> ErrorMiddleware::respond(HttpRequest& request, Next next) {
  std::exception_ptr error;
  try {
    co_return co_await next(request);
  } catch (...) {
    error = std::current_exception();
  }
  co_return errorResponse(error);
}

}  // namespace veltrix
