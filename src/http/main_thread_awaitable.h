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
#include <optional>
#include <type_traits>
#include <utility>

#include "foundation/main_thread.h"

namespace veltrix {

// Runs `fn` on the main thread and resumes the awaiting coroutine on its own
// executor (for a connection, its strand) with fn's result; an exception
// thrown by `fn` is rethrown in the coroutine.
//
//   std::string title = co_await onMainThread([&] { return window.title(); });
//
// `fn` may capture the coroutine's locals by reference: the coroutine stays
// suspended until `fn` has returned. Whatever `fn` reaches may be gone by the
// time it runs, and whatever the coroutine reaches afterwards may be gone by
// the time it resumes: check both. When the main loop is torn down before
// running `fn`, the coroutine is destroyed without resuming.
//
// Under GCC 12 a lambda that owns something (captures a string or a
// shared_ptr by value) must not be written inside the co_await expression:
// the compiler destroys such a temporary twice. Name it first:
//   auto read = [name = std::string(n)] { return lookUp(name); };
//   co_await onMainThread(std::move(read));
// Lambdas that capture only by reference are safe inline.
template <class Fn>
auto onMainThread(Fn fn) {
  using Result = std::invoke_result_t<Fn&>;
  namespace asio = boost::asio;

  if constexpr (std::is_void_v<Result>) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        [](auto handler, Fn fn) {
          using Handler = decltype(handler);
          struct Hop {
            Fn fn;
            Handler handler;
          };
          auto executor = asio::get_associated_executor(handler);
          auto work = asio::make_work_guard(executor);
          auto hop = std::make_shared<Hop>(Hop{std::move(fn), std::move(handler)});
          postToMain([hop, executor, work]() mutable {
            std::exception_ptr error;
            try {
              hop->fn();
            } catch (...) {
              error = std::current_exception();
            }
            asio::post(executor, [hop, error]() mutable { hop->handler(error); });
            work.reset();
          });
        },
        asio::use_awaitable, std::move(fn));
  } else {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Result)>(
        [](auto handler, Fn fn) {
          using Handler = decltype(handler);
          struct Hop {
            Fn fn;
            Handler handler;
            std::optional<Result> result;
          };
          auto executor = asio::get_associated_executor(handler);
          auto work = asio::make_work_guard(executor);
          auto hop = std::make_shared<Hop>(Hop{std::move(fn), std::move(handler), std::nullopt});
          postToMain([hop, executor, work]() mutable {
            std::exception_ptr error;
            try {
              hop->result.emplace(hop->fn());
            } catch (...) {
              error = std::current_exception();
            }
            asio::post(executor, [hop, error]() mutable {
              if (error) {
                hop->handler(error, Result{});
              } else {
                hop->handler(error, std::move(*hop->result));
              }
            });
            work.reset();
          });
        },
        asio::use_awaitable, std::move(fn));
  }
}

}  // namespace veltrix
