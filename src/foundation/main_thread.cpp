/*
 * Hands closures from any thread to GLib's default main context. Each post moves its closure to
 * the heap and gives it to a one-shot source, which runs it through runWork and frees it through
 * deleteWork. Until markMainThread has stored an id, runOnMain queues even the main thread's work.
 */
#include "foundation/main_thread.h"

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <string>
#include <thread>

#include "foundation/log.h"

namespace veltrix {
namespace {

// Process-wide: the GLib main loop, which this names, is the process's one.
std::atomic<std::thread::id> gMainThread{};

// Must not free data: runOnMain passes the address of its own parameter.
gboolean runWork(gpointer data) {
  auto* work = static_cast<std::function<void()>*>(data);
  try {
    (*work)();
  } catch (const std::exception& e) {
    Log().error(std::string("Main-thread task failed: ") + e.what());
  } catch (...) {
    Log().error("Main-thread task failed");
  }
  return G_SOURCE_REMOVE;
}

void deleteWork(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void markMainThread() { gMainThread.store(std::this_thread::get_id()); }

bool isMainThread() { return gMainThread.load() == std::this_thread::get_id(); }

void postToMain(std::function<void()> work) {
  auto* heap = new std::function<void()>(std::move(work));
  GSource* source = g_idle_source_new();
  // Idle sources default to a lower priority, which would let redraws and other events go first.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, runWork, heap, deleteWork);
  g_source_attach(source, nullptr);  // the default context, which the main thread runs
  g_source_unref(source);
}

void postToMainAfter(std::chrono::milliseconds delay, std::function<void()> work) {
  auto* heap = new std::function<void()>(std::move(work));
  // Clamped before the cast: -5 would wrap to 4294967291 ms, about 49 days.
  GSource* source = g_timeout_source_new(static_cast<guint>(std::max<std::int64_t>(delay.count(), 0)));
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, runWork, heap, deleteWork);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

void runOnMain(std::function<void()> work) {
  if (isMainThread()) {
    runWork(&work);
  } else {
    postToMain(std::move(work));
  }
}

}  // namespace veltrix
