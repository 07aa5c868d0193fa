#pragma once

// Calls a route the way a connection does: on the event loop, its blocking
// work on `blocking`, while this thread (the main thread) runs the main loop
// for the handlers' hops.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <memory>
#include <optional>
#include <string>

#include "clipboard_fakes.h"
#include "http/event_loop.h"
#include "http/router.h"

namespace veltrix::test {

inline HttpResponse callRoute(const Router& router, EventLoop& loop, WorkerThreads& blocking,
                              const std::string& method, const std::string& target,
                              std::optional<std::string> body = std::nullopt) {
  namespace asio = boost::asio;
  auto request = std::make_shared<HttpRequest>(method, target);
  request->body = std::move(body);
  request->blocking = blocking.executor();
  auto future = asio::co_spawn(
      loop.context(),
      [](const Router& router, std::shared_ptr<HttpRequest> request) -> asio::awaitable<HttpResponse> {
        co_return co_await router.dispatch(*request);
      }(router, request),
      asio::use_future);
  pumpMainUntil([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                std::chrono::seconds(60));
  return future.get();
}

}  // namespace veltrix::test
