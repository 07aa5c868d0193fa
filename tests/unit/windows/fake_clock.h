/*
 * Lets tests run timed code without waiting: after queues work with its due time, and advance runs
 * what falls due, first setting now_ to that due time so that the work sees the moment it was
 * planned for.
 */
#pragma once

#include <algorithm>
#include <functional>
#include <vector>

#include "windows/main_clock.h"

namespace veltrix::test {

// A clock that moves only when told to; delayed work runs in due order
// while it advances.
class FakeClock : public MainClock {
 public:
  TimePoint now() const override { return now_; }

  void after(Duration delay, std::function<void()> work) override {
    pending_.push_back({now_ + delay, sequence_++, std::move(work)});
  }

  void advance(Duration by) {
    const TimePoint until = now_ + by;
    for (;;) {
      auto next = std::min_element(pending_.begin(), pending_.end(), [](const Item& a, const Item& b) {
        // Work due at the same moment runs in the order it was queued.
        return a.due != b.due ? a.due < b.due : a.sequence < b.sequence;
      });
      if (next == pending_.end() || next->due > until) break;
      // Taken out before it runs, because the work may call after, and a push into pending_ can
      // invalidate next.
      Item item = std::move(*next);
      pending_.erase(next);
      now_ = item.due;
      item.work();
    }
    now_ = until;
  }

  std::size_t pendingCount() const { return pending_.size(); }

 private:
  struct Item {
    TimePoint due;
    unsigned long sequence;
    std::function<void()> work;
  };
  TimePoint now_{Duration(1'000'000)};
  unsigned long sequence_ = 0;
  std::vector<Item> pending_;
};

}  // namespace veltrix::test
