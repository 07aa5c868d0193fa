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

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace veltrix {

// Turns a callback-style operation into an awaitable. `start` is called at
// once with a completion `done(T)`; the awaiting coroutine resumes on its own
// executor with the value given to `done`. `done` may be called from any
// thread; calls after the first are ignored. If `done` is dropped without
// being called, the coroutine never resumes and is destroyed with it. An
// operation that must start on the main thread goes through
// awaitCompletionOnMain() (http/main_thread_awaitable.h) instead. `T` is
// not an exception_ptr or an error_code: those would be taken for the
// completion's error.
//
//   auto text = co_await awaitCompletion<std::optional<std::string>>(
//       [&](auto done) { host->evaluateString(script, std::move(done)); });
//
// Under GCC 12 a lambda that owns something (captures a string or a
// shared_ptr by value) must not be written inside the co_await expression:
// the compiler destroys such a temporary twice. Name it first:
//   auto read = [name = std::string(n)] { return lookUp(name); };
//   co_await awaitCompletion<T>(std::move(read));
// Lambdas that capture only by reference are safe inline.
template <class T, class Start>
boost::asio::awaitable<T> awaitCompletion(Start start) {
  namespace asio = boost::asio;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
      [](auto handler, Start start) {
        using Handler = decltype(handler);
        struct Pending {
          std::mutex mutex;
          std::optional<Handler> handler;
        };
        auto executor = asio::get_associated_executor(handler);
        auto pending = std::make_shared<Pending>();
        pending->handler.emplace(std::move(handler));
        auto work = std::make_shared<decltype(asio::make_work_guard(executor))>(asio::make_work_guard(executor));
        std::function<void(T)> done = [pending, executor, work](T value) {
          std::optional<Handler> taken;
          {
            std::lock_guard lock(pending->mutex);
            if (pending->handler) {
              taken.emplace(std::move(*pending->handler));
              pending->handler.reset();
            }
          }
          if (!taken) return;
          auto shared = std::make_shared<Handler>(std::move(*taken));
          asio::post(executor, [shared, value = std::move(value)]() mutable { (*shared)(std::move(value)); });
          work->reset();
        };
        // Once `done` runs, the awaiting coroutine may resume on another
        // thread and free `start`; call a local copy.
        Start local = std::move(start);
        local(std::move(done));
      },
      asio::use_awaitable, std::move(start));
}

}  // namespace veltrix
