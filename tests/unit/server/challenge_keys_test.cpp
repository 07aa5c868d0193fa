// Challenge key pairs made ahead: a pair is handed out once, a burst beyond
// the generation queue is told "busy" at once instead of holding a thread,
// and the worker threads behind it run with a signal stack.
#include "crypto/challenge_keys.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <condition_variable>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

#include "http/blocking_work.h"
#include "http/event_loop.h"
#include "http/worker_threads.h"
#include "support/server_test_support.h"
#include "support/test_support.h"

namespace veltrix {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Makes numbered pairs; while closed, every call waits for open().
class FakeGenerator {
 public:
  CryptoKeyPair operator()() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    --waiting_;
    const int n = ++made_;
    return {"public-" + std::to_string(n), "private-" + std::to_string(n)};
  }
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  int waiting() {
    std::lock_guard lock(mutex_);
    return waiting_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  int waiting_ = 0;
  int made_ = 0;
};

TEST(ChallengeKeysTest, StockIsMadeAheadAndEachPairLeavesOnce) {
  auto generator = std::make_shared<FakeGenerator>();
  ChallengeKeys keys({.stockSize = 3, .generate = [generator] { return (*generator)(); }});
  ASSERT_TRUE(test::waitFor([&] { return keys.readyCount() == 3; }, 10s));

  std::set<std::string> seen;
  for (int i = 0; i < 7; ++i) {
    auto outcome = test::runCoroutine(keys.acquire());
    ASSERT_TRUE(outcome.pair);
    EXPECT_TRUE(seen.insert(outcome.pair->publicKeyPem).second) << outcome.pair->publicKeyPem << " handed out twice";
  }
  EXPECT_TRUE(test::waitFor([&] { return keys.readyCount() == 3; }, 10s));
}

TEST(ChallengeKeysTest, BurstBeyondTheQueueIsBusyAtOnce) {
  auto generator = std::make_shared<FakeGenerator>();
  generator->close();
  ChallengeKeys keys({.stockSize = 0, .maxGenerations = 1, .maxWaiting = 1,
                      .generate = [generator] { return (*generator)(); }});

  asio::io_context context;
  auto work = asio::make_work_guard(context);
  std::thread runner([&] { context.run(); });
  auto first = asio::co_spawn(context, keys.acquire(), asio::use_future);
  auto second = asio::co_spawn(context, keys.acquire(), asio::use_future);
  ASSERT_TRUE(test::waitFor([&] { return generator->waiting() == 1; }, 10s));
  // One runs, one waits behind it: a third caller is turned away without
  // waiting for either.
  auto third = asio::co_spawn(context, keys.acquire(), asio::use_future);
  ASSERT_EQ(third.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(third.get().busy());
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);

  generator->open();
  EXPECT_EQ(first.get().pair->publicKeyPem, "public-1");
  EXPECT_EQ(second.get().pair->publicKeyPem, "public-2");
  // The queue is free again.
  EXPECT_TRUE(asio::co_spawn(context, keys.acquire(), asio::use_future).get().pair);
  work.reset();
  runner.join();
}

TEST(ChallengeKeysTest, FailedGenerationIsReported) {
  test::LogCapture log;
  ChallengeKeys keys({.stockSize = 2, .generate = []() -> CryptoKeyPair { throw std::runtime_error("no entropy"); }});
  EXPECT_TRUE(test::waitFor(
      [&] { return log.contains("Warning: Challenge keys: making a key pair ahead failed: no entropy"); }, 10s));
  auto outcome = test::runCoroutine(keys.acquire());
  EXPECT_FALSE(outcome.pair);
  EXPECT_FALSE(outcome.busy());
  EXPECT_EQ(outcome.failure, "no entropy");
}

// What a thread of ours looks like from inside.
struct ThreadFacts {
  bool signalStack = false;
  int nice = 0;
};

ThreadFacts factsOn(asio::any_io_executor where) {
  std::promise<ThreadFacts> facts;
  asio::post(where, [&facts] {
    stack_t stack{};
    ::sigaltstack(nullptr, &stack);
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
    facts.set_value({!(stack.ss_flags & SS_DISABLE), nice});
  });
  return facts.get_future().get();
}

TEST(WorkerThreadsTest, EveryThreadHasASignalStack) {
  errno = 0;
  const int base = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
  WorkerThreads background("Background test", 1, WorkerThreads::Priority::background);
  EventLoop loop(2);
  const auto blocking = makeBlockingThreads();
  const struct {
    const char* name;
    asio::any_io_executor executor;
    int nice;
  } kCases[] = {
      {"event loop", loop.executor(), base},
      {"blocking pool", blocking->executor(), base},
      {"background worker", background.executor(), 19},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto facts = factsOn(c.executor);
    EXPECT_TRUE(facts.signalStack);
    EXPECT_EQ(facts.nice, c.nice);
  }
}

}  // namespace
}  // namespace veltrix
