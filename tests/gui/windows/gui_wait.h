#pragma once

#include <glib.h>

#include <chrono>
#include <functional>

namespace veltrix::test {

// Runs the main loop until `condition` holds or `timeout` passes; answers
// whether it held.
inline bool spinUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A periodic wake-up, so that conditions that change without a main-loop
  // event are seen too.
  const guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool held = condition();
  while (!held && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    held = condition();
  }
  g_source_remove(tick);
  return held;
}

}  // namespace veltrix::test
