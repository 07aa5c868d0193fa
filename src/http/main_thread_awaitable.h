#pragma once

// Boost 1.74's asio/awaitable.hpp uses std::exchange without including
// <utility>; include it first. Remove once Boost is 1.75 or later.
#include <utility>

#include <boost/asio/awaitable.hpp>

#include <concepts>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include "foundation/main_thread.h"
#include "http/completion_awaitable.h"

namespace veltrix {

// The one way from a coroutine to the main thread and back: runs
// `start(done)` on the main thread (posted with postToMain(), never inline)
// and resumes the awaiting coroutine on its own executor (for a connection,
// its strand) with the value given to `done`. `done` may be called within
// `start` or later, from any thread; calls after the first are ignored. For
// work that starts on the main thread and ends in a callback:
//
//   auto start = [store](std::function<void(Content)> done) {
//     Reader::read(store, std::move(done));
//   };
//   Content content = co_await awaitCompletionOnMain<Content>(std::move(start));
//
// The coroutine stays suspended until `done` is called, so `start` may
// capture its locals by reference, but must not touch them once it has
// called `done`. When the main loop is torn down before running `start`, or
// `done` is dropped without being called, the coroutine is destroyed without
// resuming.
//
// Under GCC 12 a lambda that owns something (captures a string or a
// shared_ptr by value) must not be written inside the co_await expression:
// the compiler destroys such a temporary twice. Name it first, as above.
// Lambdas that capture only by reference are safe inline.
template <class T, class Start>
boost::asio::awaitable<T> awaitCompletionOnMain(Start start) {
  // Shared, so that a move-only `start` fits postToMain()'s std::function.
  auto post = [start = std::make_shared<Start>(std::move(start))](std::function<void(T)> done) {
    postToMain([start, done = std::move(done)]() mutable { (*start)(std::move(done)); });
  };
  return awaitCompletion<T>(std::move(post));
}

// Runs `fn` on the main thread to its end and resumes the awaiting coroutine
// on its own executor with fn's result; an exception thrown by `fn` is
// rethrown in the coroutine. Built on awaitCompletionOnMain(), with its
// rules:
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
  requires std::is_void_v<std::invoke_result_t<Fn&>>
boost::asio::awaitable<void> onMainThread(Fn fn) {
  // In a struct: a bare exception_ptr would be taken for the completion's error.
  struct Outcome {
    std::exception_ptr error;
  };
  auto run = [fn = std::move(fn)](std::function<void(Outcome)> done) mutable {
    Outcome outcome;
    try {
      fn();
    } catch (...) {
      outcome.error = std::current_exception();
    }
    done(std::move(outcome));
  };
  const Outcome outcome = co_await awaitCompletionOnMain<Outcome>(std::move(run));
  if (outcome.error) std::rethrow_exception(outcome.error);
}

template <class Fn>
  requires(!std::is_void_v<std::invoke_result_t<Fn&>>)
boost::asio::awaitable<std::invoke_result_t<Fn&>> onMainThread(Fn fn) {
  using Result = std::invoke_result_t<Fn&>;
  struct Outcome {
    std::exception_ptr error;
    std::optional<Result> value;
  };
  auto run = [fn = std::move(fn)](std::function<void(Outcome)> done) mutable {
    Outcome outcome;
    try {
      outcome.value.emplace(fn());
    } catch (...) {
      outcome.error = std::current_exception();
    }
    done(std::move(outcome));
  };
  Outcome outcome = co_await awaitCompletionOnMain<Outcome>(std::move(run));
  if (outcome.error) std::rethrow_exception(outcome.error);
  co_return std::move(*outcome.value);
}

}  // namespace veltrix
