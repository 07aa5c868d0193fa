/*
 * Tests a limiter that lets a fixed number of jobs run at once and queues the rest in order of
 * arrival, both for coroutines through run() and for blocking threads through runBlocking(). The
 * coroutine tests stay on one thread: they spawn jobs, poll the io_context until nothing is ready,
 * then open one gate at a time and poll again. The thread tests first occupy the single slot with
 * a holder, queue callers one by one, then release the holder and read the order they recorded.
 */
#include "foundation/concurrency_limit.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace veltrix {
namespace {
namespace asio = boost::asio;

// Jobs that start, then wait until the test opens their gate.
class GatedJobs {
 public:
  // A timer set to the latest possible time does not expire during a test, so a wait ends by
  // cancel() alone. The timers sit behind pointers, so their addresses stay the same while the
  // vector grows.
  GatedJobs(asio::io_context& ioc, int count) {
    for (int i = 0; i < count; ++i) {
      gates_.push_back(std::make_unique<asio::steady_timer>(ioc, asio::steady_timer::time_point::max()));
    }
  }
  asio::awaitable<int> job(int index) {
    // Runs once the coroutine body starts, so `started` shows the order in which slots were given
    // out, not the order of spawning.
    started.push_back(index);
    boost::system::error_code ec;
    // The cancel that opens a gate arrives as an error code; without redirect_error it would throw
    // and every opened job would look failed.
    co_await gates_[index]->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (index == failing) throw std::runtime_error("job failed");
    co_return index;
  }
  // Cancelling ends only a wait that is already pending. Opening the gate of a job that has not
  // started yet has no effect, and that job would then wait for good.
  void open(int index) { gates_[index]->cancel(); }

  std::vector<int> started;
  int failing = -1;

 private:
  std::vector<std::unique_ptr<asio::steady_timer>> gates_;
};

TEST(ConcurrencyLimitTest, CoroutinesWaitFirstComeFirstServed) {
  asio::io_context ioc;
  ConcurrencyLimit limit(2);
  GatedJobs jobs(ioc, 6);
  std::vector<int> results;
  for (int i = 0; i < 6; ++i) {
    // `i` is captured by value because the job is created when the coroutine runs, after this loop
    // has moved on.
    asio::co_spawn(ioc, limit.run([&jobs, i] { return jobs.job(i); }), [&](std::exception_ptr e, int value) {
      EXPECT_FALSE(e);
      results.push_back(value);
    });
  }
  // poll() returns once no handler is ready; run() would block here on the gates.
  ioc.poll();
  EXPECT_EQ(jobs.started, (std::vector<int>{0, 1}));
  EXPECT_EQ(limit.running(), 2);
  EXPECT_EQ(limit.waiting(), 4u);

  // Whichever job ends, the longest waiter takes its slot.
  for (int finished : {1, 0, 3, 2, 5, 4}) {
    // Each opened job has already started: ending 1 starts 2, ending 0 starts 3, then 3 and 2 let
    // in 4 and 5. The results therefore follow the opening order while `started` stays 0 to 5.
    jobs.open(finished);
    ioc.poll();
  }
  EXPECT_EQ(jobs.started, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(results, (std::vector<int>{1, 0, 3, 2, 5, 4}));
  EXPECT_EQ(limit.running(), 0);
  EXPECT_EQ(limit.waiting(), 0u);
}

TEST(ConcurrencyLimitTest, FailedCoroutineFreesItsSlot) {
  asio::io_context ioc;
  ConcurrencyLimit limit(1);
  GatedJobs jobs(ioc, 2);
  jobs.failing = 0;
  std::string error;
  int second = -1;
  asio::co_spawn(ioc, limit.run([&] { return jobs.job(0); }), [&](std::exception_ptr e, int) {
    try {
      if (e) std::rethrow_exception(e);
    } catch (const std::runtime_error& failure) {
      error = failure.what();
    }
  });
  asio::co_spawn(ioc, limit.run([&] { return jobs.job(1); }), [&](std::exception_ptr, int value) { second = value; });
  ioc.poll();
  EXPECT_EQ(limit.waiting(), 1u);
  jobs.open(0);
  ioc.poll();
  EXPECT_EQ(error, "job failed");
  EXPECT_EQ(jobs.started, (std::vector<int>{0, 1}));
  jobs.open(1);
  ioc.poll();
  EXPECT_EQ(second, 1);
  EXPECT_EQ(limit.running(), 0);
}

TEST(ConcurrencyLimitTest, WaiterResumesOnItsOwnExecutor) {
  asio::io_context first, second;
  ConcurrencyLimit limit(1);
  GatedJobs jobs(first, 1);
  bool ranOnSecond = false;
  asio::co_spawn(first, limit.run([&] { return jobs.job(0); }), asio::detached);
  asio::co_spawn(
      second,
      limit.run([&]() -> asio::awaitable<void> {
        // True only while second.poll() is running on this thread, so resuming inside first.poll()
        // would leave the flag false.
        ranOnSecond = second.get_executor().running_in_this_thread();
        co_return;
      }),
      asio::detached);
  first.poll();
  second.poll();
  EXPECT_EQ(limit.waiting(), 1u);
  jobs.open(0);
  first.poll();  // the first job ends here and hands over its slot
  EXPECT_FALSE(ranOnSecond);
  second.poll();
  EXPECT_TRUE(ranOnSecond);
  EXPECT_EQ(limit.running(), 0);
}

// Blocking callers queue behind each other and behind coroutines alike. The
// limiter and the io_context outlive the threads that use them.
class BlockingFixture : public testing::Test {
 protected:
  // Joining here, in the destructor body, keeps the limiter, mutex and record alive until the last
  // thread has ended.
  ~BlockingFixture() override {
    for (auto& t : threads_) t.join();
  }
  // Starts a thread that calls runBlocking() and waits until it is queued.
  void startWaiter(std::function<void()> fn) {
    // Counting one more waiter works only while the slot stays held and nothing else joins or
    // leaves the queue. Waiting here before the next start is what fixes the arrival order.
    size_t before = limit_.waiting();
    startCaller(std::move(fn));
    ASSERT_TRUE(test::waitFor([&] { return limit_.waiting() == before + 1; }));
  }
  // Starts a thread that holds the only slot until the returned promise is
  // set (or ten seconds pass), then throws.
  std::promise<void> startHolder() {
    std::promise<void> gate;
    // std::function needs a copyable callable and std::future is move-only, hence share(). If a
    // test returns early, destroying the promise also ends the wait.
    startCaller([this, opened = gate.get_future().share()] {
      record("holder");
      opened.wait_for(std::chrono::seconds(10));
      throw std::runtime_error("holder failed");
    });
    // ASSERT_TRUE returns void and would not compile in a function that returns the promise.
    EXPECT_TRUE(test::waitFor([&] { return limit_.running() == 1; }));
    return gate;
  }
  void record(const std::string& what) {
    std::lock_guard lock(mutex_);
    order_.push_back(what);
  }
  std::vector<std::string> order() {
    std::lock_guard lock(mutex_);
    return order_;
  }

  asio::io_context ioc_;
  ConcurrencyLimit limit_{1};
  std::mutex mutex_;
  std::vector<std::string> order_;
  std::vector<std::thread> threads_;

 private:
  void startCaller(std::function<void()> fn) {
    threads_.emplace_back([this, fn = std::move(fn)] {
      try {
        // The holder throws on purpose; an exception leaving a thread's function would terminate
        // the process.
        limit_.runBlocking(fn);
      } catch (const std::exception&) {
      }
    });
  }
};

TEST_F(BlockingFixture, ThreadsWaitFirstComeFirstServedAndFailureFreesSlot) {
  auto gate = startHolder();
  for (const char* name : {"a", "b", "c"}) startWaiter([this, name] { record(name); });

  gate.set_value();
  // Four entries are the holder and three waiters. A waiter records while it still has the slot,
  // so running() must be awaited as well.
  ASSERT_TRUE(test::waitFor([&] { return order().size() == 4 && limit_.running() == 0; }));
  EXPECT_EQ(order(), (std::vector<std::string>{"holder", "a", "b", "c"}));
}

TEST_F(BlockingFixture, ExceptionReachesTheCaller) {
  EXPECT_THROW(limit_.runBlocking([]() -> int { throw std::logic_error("bad"); }), std::logic_error);
  // A slot lost to the exception would make the next runBlocking() call wait forever on this same
  // thread.
  EXPECT_EQ(limit_.running(), 0);
  EXPECT_EQ(limit_.runBlocking([] { return 7; }), 7);
}

TEST_F(BlockingFixture, CoroutinesAndThreadsShareOneQueue) {
  auto gate = startHolder();
  asio::co_spawn(ioc_,
                 limit_.run([this]() -> asio::awaitable<void> {
                   record("coroutine");
                   co_return;
                 }),
                 asio::detached);
  // The waiting coroutine keeps run() busy until it has had its turn.
  threads_.emplace_back([this] { ioc_.run(); });
  // The coroutine must be in the queue before the thread is started, or the expected order would
  // be left to chance.
  ASSERT_TRUE(test::waitFor([&] { return limit_.waiting() == 1; }));
  startWaiter([this] { record("thread"); });

  gate.set_value();
  ASSERT_TRUE(test::waitFor([&] { return order().size() == 3 && limit_.running() == 0; }));
  EXPECT_EQ(order(), (std::vector<std::string>{"holder", "coroutine", "thread"}));
}

}  // namespace
}  // namespace veltrix
