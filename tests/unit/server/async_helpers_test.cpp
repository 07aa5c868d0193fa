// The awaitable helpers that handlers use to hop to the main thread, to wait
// on callbacks, and that the server's stop uses to bound its wait.
#include <glib.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <stdexcept>
#include <future>
#include <memory>
#include <thread>

#include "foundation/main_thread.h"
#include "http/bounded_wait.h"
#include "http/completion_awaitable.h"
#include "http/event_loop.h"
#include "http/main_thread_awaitable.h"
#include "support/server_test_support.h"

namespace veltrix {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;

// Runs the default GLib context on this (the "main") thread until `future` is ready.
template <class T>
T pumpMainUntil(std::future<T>& future) {
  // The wait of zero only polls. The iteration must not block either (FALSE): the future becoming
  // ready does not wake the GLib context, so a blocking call could sleep on after the result is
  // there.
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::yield();
  }
  // Rethrows what escaped the coroutine, and leaves the future empty, so each future is pumped
  // once.
  return future.get();
}

TEST(MainThreadAwaitableTest, RunsOnMainAndResumesOnTheCallersStrand) {
  // Must come before the first hop, since isMainThread() is the measure of where the closures ran.
  markMainThread();
  EventLoop loop(2);
  auto strand = asio::make_strand(loop.context());
  // Coroutine lambdas take what they use as parameters: the closure object is
  // gone once co_spawn() returns.
  auto future = asio::co_spawn(
      strand,
      [](auto strand) -> asio::awaitable<std::string> {
        const bool ranOnMain = co_await onMainThread([] { return isMainThread(); });
        // Failures travel back as text, so the one comparison on the test's thread names the step
        // that went wrong.
        if (!ranOnMain) co_return "fn did not run on main";
        if (isMainThread()) co_return "resumed on main";
        if (!strand.running_in_this_thread()) co_return "resumed off the strand";
        // A closure without a result is checked separately, because there is no value to carry
        // back and the return to the strand must hold all the same.
        co_await onMainThread([] {});
        if (!strand.running_in_this_thread()) co_return "void hop resumed off the strand";
        co_return "ok";
      }(strand),
      asio::use_future);
  EXPECT_EQ(pumpMainUntil(future), "ok");
}

TEST(MainThreadAwaitableTest, ExceptionOnMainReachesTheCoroutine) {
  markMainThread();
  EventLoop loop(1);
  auto future = asio::co_spawn(
      loop.context(),
      []() -> asio::awaitable<std::string> {
        try {
          // The explicit int return type makes this a hop with a result, though it only throws.
          // The exception is raised on main and has to surface at the co_await, inside the
          // coroutine's own try block.
          co_await onMainThread([]() -> int { throw std::runtime_error("window gone"); });
        } catch (const std::runtime_error& e) {
          co_return e.what();
        }
        co_return "no exception";
      }(),
      asio::use_future);
  EXPECT_EQ(pumpMainUntil(future), "window gone");
}

TEST(MainThreadAwaitableTest, StartsOnMainAndResumesOnTheStrandWhenDoneComesLaterFromAnotherThread) {
  markMainThread();
  // `done` as the start on main hands it over, to be called from another thread.
  using Done = std::function<void(int)>;
  // Declared before the loop and so destroyed after it: the coroutine running on the loop holds a
  // pointer to this promise.
  std::promise<Done> handedOver;
  EventLoop loop(2);
  auto strand = asio::make_strand(loop.context());
  auto future = asio::co_spawn(
      strand,
      [](auto strand, std::promise<Done>* handedOver) -> asio::awaitable<std::string> {
        bool startedOnMain = false;
        // Capturing the local by reference works because the coroutine's frame stays in place
        // while it is suspended. The flag is written before the promise is set, and done is called
        // only after that, so the coroutine reads it after the write.
        auto start = [&startedOnMain, handedOver](Done done) {
          startedOnMain = isMainThread();
          handedOver->set_value(std::move(done));
        };
        const int value = co_await awaitCompletionOnMain<int>(std::move(start));
        if (!startedOnMain) co_return "start did not run on main";
        if (!strand.running_in_this_thread()) co_return "resumed off the strand";
        // A move-only closure runs to its end on main as well.
        auto owned = [box = std::make_unique<int>(value)] { return *box + 1; };
        co_return std::to_string(co_await onMainThread(std::move(owned)));
      }(strand, &handedOver),
      asio::use_future);
  auto handed = handedOver.get_future();
  // The start runs on main, so main has to be pumped here; a plain get() would block the very
  // thread the start is waiting for.
  auto done = pumpMainUntil(handed);
  // 41 resumes the coroutine, which then hops to main once more to add 1. That second hop is why
  // the last wait pumps again and expects "42".
  std::thread([done] { done(41); }).join();
  EXPECT_EQ(pumpMainUntil(future), "42");
}

TEST(CompletionAwaitableTest, ResumesOnceOnTheCallersExecutorWhateverThreadCompletes) {
  EventLoop loop(2);
  auto strand = asio::make_strand(loop.context());
  std::promise<std::function<void(int)>> handedOver;
  auto future = asio::co_spawn(
      strand,
      [](auto strand, std::promise<std::function<void(int)>>* handedOver) -> asio::awaitable<std::string> {
        const int value = co_await awaitCompletion<int>(
            [handedOver](std::function<void(int)> done) { handedOver->set_value(std::move(done)); });
        if (!strand.running_in_this_thread()) co_return "resumed off the strand";
        co_return std::to_string(value);
      }(strand, &handedOver),
      asio::use_future);
  // Completed from this thread, twice; only the first counts.
  auto done = handedOver.get_future().get();
  // The second call may come before the coroutine has resumed or after it has finished; in both
  // cases 7 must neither replace 42 nor resume it again.
  done(42);
  done(7);
  EXPECT_EQ(future.get(), "42");
}

TEST(BoundedWaitTest, AnswersWhetherTheJobFinishedInTime) {
  EventLoop loop(2);
  const auto sleepFor = [](milliseconds duration) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
  };

  EXPECT_TRUE(test::runOn(loop.executor(), finishesWithin(milliseconds(5000), sleepFor(milliseconds(1)))));

  // The co_return is never reached, but it makes the lambda a coroutine. Without it the exception
  // would leave failing() at the call, before finishesWithin() had a job. A job that ends by
  // throwing counts as finished, hence true.
  const auto failing = []() -> asio::awaitable<void> { throw std::runtime_error("x"); co_return; };
  EXPECT_TRUE(test::runOn(loop.executor(), finishesWithin(milliseconds(5000), failing())));

  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(test::runOn(loop.executor(), finishesWithin(milliseconds(50), sleepFor(milliseconds(3000)))));
  // The answer is due after about 50 ms. The limit leaves room for a slow machine but stays below
  // the job's 3000 ms, so waiting for the job to end would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(2500));
}

}  // namespace
}  // namespace veltrix
