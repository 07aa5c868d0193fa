// Work that start-up holds back must not run before the gate opens, must all
// run once it does (in order), and must not be lost when handed in later.
#include "shell/deferred_start.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "foundation/thread_name.h"

namespace veltrix {
namespace {

class Recorder {
 public:
  std::function<void()> step(int n) {
    return [this, n] {
      std::lock_guard lock(mutex_);
      steps_.push_back(n);
      thread_ = thisThreadName();
      changed_.notify_all();
    };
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

TEST(DeferredStart, HoldsWorkUntilItOpensThenRunsItInOrder) {
  Recorder recorder;
  {
    // The destructor runs everything the thread was handed: held work was
    // never handed over.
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

}  // namespace
}  // namespace veltrix
