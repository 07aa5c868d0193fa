#include <glib.h>

#include "foundation/log.h"
#include "foundation/main_thread.h"
#include "pagecmd/page_script_host.h"

namespace veltrix {
namespace {

class GlibMainLoop : public MainLoop {
 public:
  void post(std::function<void()> work) override { postToMain(std::move(work)); }

  void after(std::chrono::milliseconds delay, std::function<void()> work) override {
    auto* heap = new std::function<void()>(std::move(work));
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
        [](gpointer data) -> gboolean {
          try {
            (*static_cast<std::function<void()>*>(data))();
          } catch (...) {
            Log().error("Main loop: timed work failed");
          }
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

std::shared_ptr<MainLoop> makeGlibMainLoop() { return std::make_shared<GlibMainLoop>(); }

}  // namespace veltrix
