#include "http/bounded_wait.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>

namespace veltrix {

namespace asio = boost::asio;

namespace {

// Of two racing completions, only the first resumes the waiting coroutine.
template <class Handler>
class ResumeOnce {
 public:
  explicit ResumeOnce(Handler handler) : handler_(std::move(handler)) {}

  void resume(bool value) {
    std::optional<Handler> handler;
    {
      std::lock_guard lock(mutex_);
      if (handler_) {
        handler.emplace(std::move(*handler_));
        handler_.reset();
      }
    }
    if (!handler) return;
    auto executor = asio::get_associated_executor(*handler);
    auto shared = std::make_shared<Handler>(std::move(*handler));
    asio::post(executor, [shared, value]() mutable { (*shared)(value); });
  }

 private:
  std::mutex mutex_;
  std::optional<Handler> handler_;
};

}  // namespace

asio::awaitable<bool> finishesWithin(std::chrono::milliseconds limit, asio::awaitable<void> job) {
  auto executor = co_await asio::this_coro::executor;
  // Named, not a temporary inside the co_await: GCC 12 destroys an aggregate
  // temporary (a lambda with captures) of a co_await expression twice.
  // The caller may resume (and free this lambda) on another thread as soon
  // as either side has started: only locals are used once they have.
  auto race = [executor, limit](auto handler, asio::awaitable<void> job) {
    const auto where = executor;
    auto once = std::make_shared<ResumeOnce<decltype(handler)>>(std::move(handler));
    auto timer = std::make_shared<asio::steady_timer>(where, limit);
    timer->async_wait([once, timer](boost::system::error_code) { once->resume(false); });
    asio::co_spawn(where, std::move(job), [once](std::exception_ptr) { once->resume(true); });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      std::move(race), asio::use_awaitable, std::move(job));
}

}  // namespace veltrix
