/*
 * Adapts the main-thread posting functions to the MainLoop interface, for work to run soon or
 * after a delay, and reads time from the steady clock, which wall-clock changes do not affect.
 */
#include "foundation/main_thread.h"
#include "pagecmd/page_script_host.h"

namespace veltrix {
namespace {

class GlibMainLoop : public MainLoop {
 public:
  void post(std::function<void()> work) override { postToMain(std::move(work)); }

  void after(std::chrono::milliseconds delay, std::function<void()> work) override {
    postToMainAfter(delay, std::move(work));
  }

  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

std::shared_ptr<MainLoop> makeGlibMainLoop() { return std::make_shared<GlibMainLoop>(); }

}  // namespace veltrix
