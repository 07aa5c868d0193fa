// Challenge key pairs made ahead: a pair is handed out once, callers take
// turns by group so that one group's crowd cannot starve the others, a crowd
// beyond its share is told "busy" at once instead of holding a thread, and
// the worker threads behind it run with a signal stack.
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
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>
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

// Makes numbered pairs; while closed, every call waits for open() or for
// allow(), which lets that many calls through.
class FakeGenerator {
 public:
  CryptoKeyPair operator()() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_ || allowed_ > 0; });
    if (!open_) --allowed_;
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
  void allow(int calls) {
    std::lock_guard lock(mutex_);
    allowed_ += calls;
    changed_.notify_all();
  }
  int waiting() {
    std::lock_guard lock(mutex_);
    return waiting_;
  }
  // Pairs made so far.
  int made() {
    std::lock_guard lock(mutex_);
    return made_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  int allowed_ = 0;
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

// A thread that runs coroutines for a test until the object goes.
class Runner {
 public:
  Runner() : thread_([this] { context_.run(); }) {}
  ~Runner() {
    work_.reset();
    thread_.join();
  }
  std::future<ChallengeKeys::Outcome> acquire(ChallengeKeys& keys, const std::string& group,
                                              std::shared_ptr<CancelSignal> gone = {}) {
    return asio::co_spawn(context_, keys.acquire(group, std::move(gone)), asio::use_future);
  }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(context_);
  std::thread thread_;
};

// A crowd from one group (a page's flood) waits for its share at most and is
// told "busy" beyond it at once; every other group gets the next pair in turn.
TEST(ChallengeKeysTest, GroupsTakeTurnsAndACrowdIsBusyAtOnce) {
  auto generator = std::make_shared<FakeGenerator>();
  generator->close();
  ChallengeKeys keys({.stockSize = 0, .maxGenerations = 1, .maxWaitingPerGroup = 2,
                      .generate = [generator] { return (*generator)(); }});
  Runner runner;
  const std::string evil = "https://evil.example";
  auto evil1 = runner.acquire(keys, evil);
  auto evil2 = runner.acquire(keys, evil);
  ASSERT_TRUE(test::waitFor([&] { return keys.waitingCount() == 2 && generator->waiting() == 1; }, 10s));
  auto evil3 = runner.acquire(keys, evil);
  ASSERT_EQ(evil3.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(evil3.get().busy());

  // Others queue behind the crowd's first turn, not behind the whole crowd;
  // a caller without a group (no origin: not a web page) goes before it.
  auto none = runner.acquire(keys, "");
  auto addIn = runner.acquire(keys, "https://addin.example");
  ASSERT_TRUE(test::waitFor([&] { return keys.waitingCount() == 4; }, 10s));
  generator->allow(3);
  const struct {
    const char* caller;
    std::future<ChallengeKeys::Outcome>* answer;
    const char* key;
  } kTurns[] = {{"no origin", &none, "public-1"},
                {"first of the crowd", &evil1, "public-2"},
                {"another origin", &addIn, "public-3"}};
  for (const auto& turn : kTurns) {
    SCOPED_TRACE(turn.caller);
    ASSERT_EQ(turn.answer->wait_for(10s), std::future_status::ready);
    auto outcome = turn.answer->get();
    ASSERT_TRUE(outcome.pair);
    EXPECT_EQ(outcome.pair->publicKeyPem, turn.key);
  }
  // Three pairs were made; the crowd's second waits for the fourth.
  EXPECT_EQ(evil2.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(keys.waitingCount(), 1u);

  generator->open();
  ASSERT_EQ(evil2.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(evil2.get().pair->publicKeyPem, "public-4");
  // The crowd's share is free again.
  EXPECT_TRUE(runner.acquire(keys, evil).get().pair);
}

// A flood keeps callers of its group waiting all the time; the stock still
// refills, every other pair, and a caller of another group takes its pair
// from there at once instead of waiting for one to be made.
TEST(ChallengeKeysTest, AFloodLeavesTheStockToOthers) {
  auto generator = std::make_shared<FakeGenerator>();
  ChallengeKeys keys({.stockSize = 2, .maxGenerations = 1, .maxWaitingPerGroup = 2,
                      .generate = [generator] { return (*generator)(); }});
  ASSERT_TRUE(test::waitFor([&] { return keys.readyCount() == 2; }, 10s));
  generator->close();
  Runner runner;
  const std::string evil = "https://evil.example";
  for (const char* key : {"public-1", "public-2"}) {
    auto fromStock = runner.acquire(keys, evil).get();
    ASSERT_TRUE(fromStock.pair);
    EXPECT_EQ(fromStock.pair->publicKeyPem, key);
  }
  auto evil3 = runner.acquire(keys, evil);
  auto evil4 = runner.acquire(keys, evil);
  ASSERT_TRUE(test::waitFor([&] { return keys.waitingCount() == 2; }, 10s));
  EXPECT_TRUE(runner.acquire(keys, evil).get().busy());

  generator->allow(1);
  ASSERT_EQ(evil3.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(evil3.get().pair->publicKeyPem, "public-3");
  generator->allow(1);
  ASSERT_TRUE(test::waitFor([&] { return keys.readyCount() == 1; }, 10s));
  // The flood's callers keep their order behind the one still waiting; the
  // stock is not theirs to take.
  auto evil5 = runner.acquire(keys, evil);
  ASSERT_TRUE(test::waitFor([&] { return keys.waitingCount() == 2; }, 10s));
  EXPECT_EQ(keys.readyCount(), 1u);

  auto other = runner.acquire(keys, "");
  ASSERT_EQ(other.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(other.get().pair->publicKeyPem, "public-4");
  EXPECT_EQ(evil4.wait_for(0s), std::future_status::timeout);

  generator->open();
  EXPECT_TRUE(evil4.get().pair);
  EXPECT_TRUE(evil5.get().pair);
  EXPECT_TRUE(test::waitFor([&] { return keys.readyCount() == 2; }, 10s));
}

// A caller whose client has gone leaves its turn at once and is answered
// gone; once nobody waits, no further pair is begun, and a caller that went
// before it asked never waits.
TEST(ChallengeKeysTest, ACallerThatGoesLeavesItsTurnAndNoPairIsBegunForIt) {
  auto generator = std::make_shared<FakeGenerator>();
  generator->close();
  ChallengeKeys keys({.stockSize = 0, .maxGenerations = 1, .generate = [generator] { return (*generator)(); }});
  Runner runner;
  auto firstGone = std::make_shared<CancelSignal>();
  auto secondGone = std::make_shared<CancelSignal>();
  auto first = runner.acquire(keys, "https://r1.attacker.example", firstGone);
  auto second = runner.acquire(keys, "https://r2.attacker.example", secondGone);
  ASSERT_TRUE(test::waitFor([&] { return keys.waitingCount() == 2 && generator->waiting() == 1; }, 10s));

  const struct {
    const char* caller;
    CancelSignal* gone;
    std::future<ChallengeKeys::Outcome>* answer;
    std::size_t left;
  } kLeaving[] = {{"first", firstGone.get(), &first, 1}, {"second", secondGone.get(), &second, 0}};
  for (const auto& c : kLeaving) {
    SCOPED_TRACE(c.caller);
    c.gone->fire();
    ASSERT_EQ(c.answer->wait_for(10s), std::future_status::ready);
    const auto outcome = c.answer->get();
    EXPECT_TRUE(outcome.gone);
    EXPECT_FALSE(outcome.pair);
    EXPECT_FALSE(outcome.busy());
    EXPECT_EQ(keys.waitingCount(), c.left);
  }
  EXPECT_EQ(keys.waitingGroupCount(), 0u);

  // The pair begun while they waited ends; none follows it.
  generator->allow(1);
  ASSERT_TRUE(test::waitFor([&] { return keys.generatorCount() == 0; }, 10s));
  EXPECT_EQ(generator->made(), 1);

  auto goneBefore = std::make_shared<CancelSignal>();
  goneBefore->fire();
  auto late = runner.acquire(keys, "", goneBefore);
  ASSERT_EQ(late.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(late.get().gone);
  EXPECT_EQ(keys.waitingCount(), 0u);
  EXPECT_EQ(keys.generatorCount(), 0u);
  EXPECT_EQ(generator->made(), 1);
}

// Who may wait: a group its share, groups beyond the bound together in the
// shared group, everyone together the total; callers without a group always
// have their own share. Those beyond are busy at once.
TEST(ChallengeKeysTest, BoundsOnWaiting) {
  auto generator = std::make_shared<FakeGenerator>();
  generator->close();
  ChallengeKeys keys({.stockSize = 0, .maxGenerations = 1, .maxWaitingPerGroup = 2, .maxGroups = 2,
                      .maxWaiting = 5, .generate = [generator] { return (*generator)(); }});
  Runner runner;
  static constexpr struct {
    const char* caller;
    const char* group;
    bool busy;
  } kCallers[] = {
      {"a's first", "a", false},
      {"a's second", "a", false},
      {"a's third, over its share", "a", true},
      {"b, the second group", "b", false},
      {"c, beyond the groups: shared", "c", false},
      {"d, shared too", "d", false},
      {"e, over the shared group's share and the total", "e", true},
      {"b's second, over the total", "b", true},
      {"without a group, over the total", "", false},
      {"without a group, second", "", false},
      {"without a group, over its share", "", true},
  };
  std::vector<std::shared_ptr<CancelSignal>> signals;
  std::vector<std::future<ChallengeKeys::Outcome>> waiting;
  for (const auto& c : kCallers) {
    SCOPED_TRACE(c.caller);
    signals.push_back(std::make_shared<CancelSignal>());
    auto answer = runner.acquire(keys, c.group, signals.back());
    if (c.busy) {
      ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
      EXPECT_TRUE(answer.get().busy());
    } else {
      waiting.push_back(std::move(answer));
      ASSERT_TRUE(test::waitFor([&] { return keys.waitingCount() == waiting.size(); }, 10s));
    }
  }
  EXPECT_EQ(keys.waitingGroupCount(), 4u);  // a, b, the shared group, ""

  // When they all go, the queue is back to nothing.
  for (auto& gone : signals) gone->fire();
  for (auto& answer : waiting) {
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(answer.get().gone);
  }
  EXPECT_EQ(keys.waitingCount(), 0u);
  EXPECT_EQ(keys.waitingGroupCount(), 0u);
  generator->open();
  EXPECT_TRUE(test::waitFor([&] { return keys.generatorCount() == 0; }, 10s));
}

// Callers of ever new groups beyond the bound on groups wait as one shared
// group, which is a newcomer only until its first turn: after that the
// stock takes every other pair again, so that a caller who comes later
// finds one there.
TEST(ChallengeKeysTest, NewNamesBeyondTheGroupsDoNotPauseTheRefill) {
  auto generator = std::make_shared<FakeGenerator>();
  generator->close();
  ChallengeKeys keys({.stockSize = 2, .maxGenerations = 1, .maxGroups = 2,
                      .generate = [generator] { return (*generator)(); }});
  Runner runner;
  std::vector<std::future<ChallengeKeys::Outcome>> callers;
  for (int i = 1; i <= 4; ++i) {
    callers.push_back(runner.acquire(keys, "https://site" + std::to_string(i) + ".example"));
    ASSERT_TRUE(test::waitFor([&] { return keys.waitingCount() == callers.size(); }, 10s));
  }
  EXPECT_EQ(keys.waitingGroupCount(), 3u);
  // The first three go to the three newcomers, the fourth to the stock; the
  // last caller, of the shared group that was served, waits for the fifth.
  generator->allow(4);
  EXPECT_TRUE(test::waitFor([&] { return keys.readyCount() == 1 && keys.waitingCount() == 1; }, 10s))
      << keys.readyCount() << " ready, " << keys.waitingCount() << " waiting";
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(callers[i].wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(callers[i].get().pair);
  }
  EXPECT_EQ(callers[3].wait_for(0s), std::future_status::timeout);
  generator->open();
  EXPECT_TRUE(callers[3].get().pair);
}

// Callers still waiting when the stock goes are answered, not left hanging.
TEST(ChallengeKeysTest, WaitingCallersAreAnsweredWhenTheStockGoes) {
  auto generator = std::make_shared<FakeGenerator>();
  generator->close();
  auto keys = std::make_unique<ChallengeKeys>(ChallengeKeys::Options{
      .stockSize = 0, .maxGenerations = 1, .generate = [generator] { return (*generator)(); }});
  Runner runner;
  auto waiting = runner.acquire(*keys, "");
  ASSERT_TRUE(test::waitFor([&] { return generator->waiting() == 1; }, 10s));
  // The destructor waits for the generation under way, which waits for open().
  std::thread destroy([&] { keys.reset(); });
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(waiting.get().busy());
  generator->open();
  destroy.join();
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
