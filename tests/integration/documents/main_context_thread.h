#pragma once

#include <glib.h>

#include <atomic>
#include <thread>

#include "foundation/main_thread.h"

namespace veltrix::test {

// A thread that plays the application's main thread: it owns the default
// main context and iterates it until stop() (or destruction), so endpoints
// that hop to the main thread are served while the test body waits.
class MainContextThread {
 public:
  MainContextThread() = default;
  ~MainContextThread() { stop(); }
  MainContextThread(const MainContextThread&) = delete;
  MainContextThread& operator=(const MainContextThread&) = delete;

  void start() {
    thread_ = std::thread([this] {
      markMainThread();
      GMainContext* context = g_main_context_default();
      g_main_context_acquire(context);
      while (!stop_) g_main_context_iteration(context, TRUE);
      g_main_context_release(context);
    });
  }
  // Harmless when not started or already stopped.
  void stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    g_main_context_wakeup(g_main_context_default());
    thread_.join();
  }

 private:
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

}  // namespace veltrix::test
