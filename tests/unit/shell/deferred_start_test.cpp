// Work that start-up holds back must not run before the gate opens, must all
// run once it does (in order), and must not be lost when handed in later.
// Once stopped for the exit, nothing not yet begun may begin, and the work
// under way is told to stop and waited for.
#include "shell/deferred_start.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "foundation/thread_name.h"

namespace veltrix {
namespace {

using namespace std::chrono_literals;

class Recorder {
 public:
  DeferredStart::Work step(int n) {
    return [this, n](const std::stop_token&) { record(n); };
  }
  void record(int n) {
    std::lock_guard lock(mutex_);
    steps_.push_back(n);
    thread_ = thisThreadName();
    changed_.notify_all();
  }
  std::vector<int> waitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return steps_.size() >= count; });
    return steps_;
  }
  std::vector<int> now() {
    std::lock_guard lock(mutex_);
    return steps_;
  }
  std::string thread() {
    std::lock_guard lock(mutex_);
    return thread_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> steps_;
  std::string thread_;
};

// A flag that one thread raises and another waits for.
class Signal {
 public:
  void raise() {
    std::lock_guard lock(mutex_);
    raised_ = true;
    changed_.notify_all();
  }
  bool wait(std::chrono::seconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return raised_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool raised_ = false;
};

TEST(DeferredStart, HoldsWorkUntilItOpensThenRunsItInOrder) {
  Recorder recorder;
  {
    // Held work is dropped with the object.
    DeferredStart closed;
    closed.run(recorder.step(0));
    EXPECT_FALSE(closed.isOpen());
  }
  EXPECT_TRUE(recorder.now().empty());

  DeferredStart deferred;
  deferred.run(recorder.step(1));
  deferred.run(recorder.step(2));
  deferred.open();
  deferred.open();
  deferred.run(recorder.step(3));
  EXPECT_EQ(recorder.waitFor(3), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(recorder.thread(), "after-start");
}

// The stop at exit: the work under way sees its token set and returns; the
// work queued behind it, held back, or handed in afterwards never begins,
// and the wait returns only once the thread has finished.
TEST(DeferredStart, StopLetsNothingNewBeginAndWaitsForTheWorkUnderWay) {
  static constexpr struct {
    const char* label;
    bool open;
  } kCases[] = {{"opened: work runs and more waits behind it", true}, {"still held back", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    Recorder recorder;
    Signal started;
    Signal sawStop;
    DeferredStart deferred;
    deferred.run([&](const std::stop_token& stop) {
      started.raise();
      // Until told to stop, in steps, as the trust stores' work does.
      while (!stop.stop_requested()) std::this_thread::yield();
      sawStop.raise();
      recorder.record(1);
    });
    deferred.run(recorder.step(2));
    if (c.open) {
      deferred.open();
      ASSERT_TRUE(started.wait());
    }
    EXPECT_TRUE(deferred.waitUntilStopped(DeferredStart::Clock::now() + 10s));
    if (c.open) {
      EXPECT_TRUE(sawStop.wait(0s)) << "the wait returned before the work under way ended";
      EXPECT_EQ(recorder.now(), (std::vector<int>{1}));
    } else {
      EXPECT_TRUE(recorder.now().empty());
    }
    deferred.run(recorder.step(3));
    deferred.open();
    EXPECT_TRUE(deferred.waitUntilStopped(DeferredStart::Clock::now()));
    EXPECT_EQ(recorder.now().size(), c.open ? 1u : 0u);
  }
}

// Work that does not heed the stop in time: the wait gives up at its
// deadline and says so; the work still ends on its own.
TEST(DeferredStart, WaitGivesUpAtItsDeadlineWhenTheWorkKeepsRunning) {
  Signal started;
  Signal release;
  DeferredStart deferred;
  deferred.run([&](const std::stop_token&) {
    started.raise();
    release.wait();
  });
  deferred.open();
  ASSERT_TRUE(started.wait());
  EXPECT_FALSE(deferred.waitUntilStopped(DeferredStart::Clock::now() + 50ms));
  release.raise();
  EXPECT_TRUE(deferred.waitUntilStopped(DeferredStart::Clock::now() + 10s));
}

}  // namespace
}  // namespace veltrix
