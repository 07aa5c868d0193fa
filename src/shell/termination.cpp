#include "shell/termination.h"

#include <glib-unix.h>

#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <thread>

#include "foundation/log.h"
#include "foundation/signal_stack.h"
#include "foundation/thread_name.h"
#include "appcore/managed_server.h"

namespace veltrix {
namespace {

gboolean onQuitSignal(gpointer data) {
  try {
    (*static_cast<std::function<void()>*>(data))();
  } catch (...) {
    Log().error("Termination: the quit request failed");
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

void installQuitSignals(std::function<void()> requestQuit) {
  // Process-wide, as signal dispositions are: lives as long as the process,
  // the signal sources are never removed.
  auto* handler = new std::function<void()>(std::move(requestQuit));
  g_unix_signal_add(SIGTERM, &onQuitSignal, handler);
  g_unix_signal_add(SIGINT, &onQuitSignal, handler);
}

bool stopServerWithin(std::shared_ptr<ManagedServer> server, std::chrono::steady_clock::time_point deadline) {
  struct State {
    std::mutex mutex;
    std::condition_variable stopped;
    bool done = false;
  };
  auto state = std::make_shared<State>();
  std::thread([server, state] {
    nameThisThread("server-stop");
    ScopedSignalStack signalStack;
    server->stop([state] {
      std::lock_guard lock(state->mutex);
      state->done = true;
      state->stopped.notify_all();
    });
  }).detach();
  std::unique_lock lock(state->mutex);
  if (state->stopped.wait_until(lock, deadline, [&] { return state->done; })) return true;
  // The stop still runs and may touch the server: it must never be freed.
  new std::shared_ptr<ManagedServer>(std::move(server));
  return false;
}

}  // namespace veltrix
