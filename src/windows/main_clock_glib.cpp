#include <glib.h>
#include <time.h>

#include <exception>
#include <string>

#include "foundation/log.h"
#include "windows/main_clock.h"

namespace veltrix {
namespace {

class MainLoopClock : public MainClock {
 public:
  TimePoint now() const override {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return TimePoint(Duration(static_cast<Duration::rep>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000));
  }

  void after(Duration delay, std::function<void()> work) override {
    auto* owned = new std::function<void()>(std::move(work));
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
        [](gpointer data) -> gboolean {
          try {
            (*static_cast<std::function<void()>*>(data))();
          } catch (const std::exception& e) {
            Log().error(std::string("Delayed work failed: ") + e.what());
          } catch (...) {
            Log().error("Delayed work failed");
          }
          return G_SOURCE_REMOVE;
        },
        owned, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }
};

}  // namespace

std::shared_ptr<MainClock> makeMainLoopClock() { return std::make_shared<MainLoopClock>(); }

}  // namespace veltrix
