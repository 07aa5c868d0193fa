#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace veltrix {

// Runs jobs with at most `limit` of them at a time. A caller that finds every
// slot taken waits in one first-come, first-served queue; a finishing job
// hands its slot straight to the longest waiter. Coroutines (run) and
// blocking threads (runBlocking) may share one limiter and one queue.
//
// Every member may be called from any thread. A job's slot is freed whether
// it returns or throws; its exception reaches the caller unchanged. The
// limiter must outlive every call into it, and a coroutine's execution
// context must stay alive while the coroutine waits here (a waiting coroutine
// counts as outstanding work, so run() on that context does not return
// early). A limit of 0 never runs anything.
class ConcurrencyLimit {
 public:
  explicit ConcurrencyLimit(std::int64_t limit) : limit_(limit) {}
  ~ConcurrencyLimit();
  ConcurrencyLimit(const ConcurrencyLimit&) = delete;
  ConcurrencyLimit& operator=(const ConcurrencyLimit&) = delete;

  // Awaits a slot, then awaits job(). A waiting coroutine is resumed on its
  // own executor. `job` returns an asio::awaitable.
  template <class Job>
  auto run(Job job) -> boost::asio::awaitable<typename std::invoke_result_t<Job&>::value_type> {
    co_await acquire();
    Slot slot(*this);
    co_return co_await job();
  }

  // Blocks the calling thread until it has a slot, then calls fn() on it.
  // Never call it from an executor's thread that coroutines waiting here
  // need, or it may wait for itself.
  template <class Fn>
  auto runBlocking(Fn&& fn) -> std::invoke_result_t<Fn&&> {
    acquireBlocking();
    Slot slot(*this);
    return std::invoke(std::forward<Fn>(fn));
  }

  std::int64_t limit() const { return limit_; }
  // Slots in use, and callers waiting for one; for diagnostics and tests.
  std::int64_t running() const;
  std::size_t waiting() const;

 private:
  // One queued caller. grant() hands it a slot; it is called exactly once,
  // with mutex_ held, unless the limiter is destroyed first.
  class Waiter {
   public:
    virtual ~Waiter() = default;
    virtual void grant() = 0;
  };

  template <class Handler>
  class CoroutineWaiter final : public Waiter {
   public:
    explicit CoroutineWaiter(Handler handler)
        : handler_(std::move(handler)),
          work_(boost::asio::prefer(boost::asio::get_associated_executor(handler_),
                                    boost::asio::execution::outstanding_work.tracked)) {}
    void grant() override { boost::asio::post(std::move(handler_)); }

   private:
    Handler handler_;
    // Keeps the coroutine's context running while it waits.
    std::decay_t<decltype(boost::asio::prefer(std::declval<boost::asio::associated_executor_t<Handler>>(),
                                              boost::asio::execution::outstanding_work.tracked))>
        work_;
  };

  class Slot {
   public:
    explicit Slot(ConcurrencyLimit& owner) : owner_(owner) {}
    ~Slot() { owner_.release(); }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

   private:
    ConcurrencyLimit& owner_;
  };

  boost::asio::awaitable<void> acquire() {
    if (tryAcquire()) co_return;
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        [this](auto handler) {
          enqueue(std::make_unique<CoroutineWaiter<decltype(handler)>>(std::move(handler)));
        },
        boost::asio::use_awaitable);
  }

  bool tryAcquire();
  // Grants at once when a slot is free, else queues the waiter.
  void enqueue(std::unique_ptr<Waiter> waiter);
  void acquireBlocking();
  void release();

  const std::int64_t limit_;
  mutable std::mutex mutex_;
  std::int64_t running_ = 0;
  // Never empty while running_ < limit_.
  std::deque<std::unique_ptr<Waiter>> waiting_;
};

}  // namespace veltrix
