/*
 * Reads the time from the kernel at each call and passes delayed work to the main thread; it keeps
 * no state.
 */
#include <time.h>

#include "foundation/main_thread.h"
#include "windows/main_clock.h"

namespace veltrix {
namespace {

class MainLoopClock : public MainClock {
 public:
  TimePoint now() const override {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    // Cut to whole milliseconds: 5 s and 1,999,999 ns make 5001.
    return TimePoint(Duration(static_cast<Duration::rep>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000));
  }

  void after(Duration delay, std::function<void()> work) override { postToMainAfter(delay, std::move(work)); }
};

}  // namespace

std::shared_ptr<MainClock> makeMainLoopClock() { return std::make_shared<MainLoopClock>(); }

}  // namespace veltrix
