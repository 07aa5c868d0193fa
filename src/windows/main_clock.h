#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace veltrix {

// Time as the window code sees it: a clock that keeps counting while the
// machine sleeps, and delayed work on the main thread.
class MainClock {
 public:
  using Duration = std::chrono::milliseconds;
  using TimePoint = std::chrono::time_point<std::chrono::steady_clock, Duration>;

  virtual ~MainClock() = default;
  virtual TimePoint now() const = 0;
  // Runs `work` once on the main thread after `delay`. Work cannot be
  // cancelled: it must hold what it touches weakly and check it.
  virtual void after(Duration delay, std::function<void()> work) = 0;
};

// Over the GLib main context; now() follows CLOCK_BOOTTIME, which includes
// time spent in suspend. Call after() on the main thread.
std::shared_ptr<MainClock> makeMainLoopClock();

}  // namespace veltrix
