#pragma once

// Boost 1.74's asio/awaitable.hpp uses std::exchange without including
// <utility>; include it first. Remove once Boost is 1.75 or later.
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <type_traits>

#include "http/http_request.h"
#include "http/worker_threads.h"

namespace veltrix {

// The application's threads for work that blocks (a route's file and desktop
// work, a large body's parsing, a fetch's clean-up), so that it never holds
// up a server I/O thread: two, at normal priority.
std::unique_ptr<WorkerThreads> makeBlockingThreads();

// Runs `fn` on `where` (an executor) and resumes the awaiting coroutine on
// its own executor with the result, or rethrows what `fn` threw. The result
// type must be default-constructible and movable.
template <class Executor, class Fn>
boost::asio::awaitable<std::invoke_result_t<Fn&>> runBlockingOn(Executor where, Fn fn) {
  namespace asio = boost::asio;
  using T = std::invoke_result_t<Fn&>;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, T)>(
      [where](auto handler, Fn fn) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(where, [handler = std::move(handler), fn = std::move(fn), work = std::move(work)]() mutable {
          std::exception_ptr error;
          T value{};
          try {
            value = fn();
          } catch (...) {
            error = std::current_exception();
          }
          auto executor = work.get_executor();
          asio::post(executor, [handler = std::move(handler), error, value = std::move(value)]() mutable {
            handler(error, std::move(value));
          });
          work.reset();
        });
      },
      asio::use_awaitable, std::move(fn));
}

// runBlockingOn() the blocking threads of the server that `request` came
// to (HttpRequest::blocking), so that the work never holds up an I/O thread.
template <class Fn>
boost::asio::awaitable<std::invoke_result_t<Fn&>> runBlocking(const HttpRequest& request, Fn fn) {
  return runBlockingOn(request.blocking, std::move(fn));
}

}  // namespace veltrix
