#pragma once

#include <chrono>
#include <functional>

namespace veltrix {

// The main thread is the one that runs the default GLib main context (GTK and
// WebKit live there). markMainThread() is called once by the entry point
// before anything else uses these helpers.
void markMainThread();
bool isMainThread();

// Queues `work` on the main context as an idle source. May be called from any
// thread, including the main thread (the work then runs on a later iteration,
// never inline). Exceptions thrown by `work` are caught and logged.
void postToMain(std::function<void()> work);

// Queues `work` on the main context to run once `delay` has passed; from any
// thread. Exceptions are caught and logged as with postToMain().
void postToMainAfter(std::chrono::milliseconds delay, std::function<void()> work);

// Runs `work` inline when called on the main thread, else posts it.
void runOnMain(std::function<void()> work);

}  // namespace veltrix
