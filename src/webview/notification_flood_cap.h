#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace veltrix {

// How many notifications a page may show: a burst of `burst` at once, then
// one per `interval` for as long as it keeps on (a token bucket). Refusals
// come in spells: a spell begins with the first refusal after an allowed
// notification and ends with the next allowed one. Main thread only.
class NotificationFloodCap {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  struct Verdict {
    bool allowed = false;
    // This refusal begins a spell: the one to log.
    bool spellBegins = false;
    // On the first allowed notification after a spell: how many that spell
    // refused.
    std::uint64_t refusedInLastSpell = 0;
  };

  explicit NotificationFloodCap(Clock clock = &std::chrono::steady_clock::now, int burst = 5,
                                std::chrono::milliseconds interval = std::chrono::seconds(1));

  // One notification the page wants to show now.
  Verdict take();

 private:
  Clock clock_;
  // The bucket in time: full at burst * interval, each notification costs
  // one interval, and it refills with the time that passes.
  std::chrono::steady_clock::duration full_;
  std::chrono::steady_clock::duration cost_;
  std::chrono::steady_clock::duration credit_;
  std::chrono::steady_clock::time_point last_;
  std::uint64_t refused_ = 0;
};

}  // namespace veltrix
