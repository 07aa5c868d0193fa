/*
 * Builds local servers with their endpoints and puts their starts and stops in order. A build
 * takes fresh options, creates the server, registers what the factories make and wraps the result
 * in a ManagedLocalServer. That wrapper only queues its starts and stops; a shared Operations
 * object runs them as coroutines on the server's executor, one at a time. The endpoint factories
 * share the process's services, so servers built one after another work on the same state.
 */
#include "shell/local_server_builder.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <climits>
#include <deque>
#include <mutex>

#include "clipboard/clipboard_store.h"
#include "clipboard/ep_clipboard.h"
#include "clipboard/served_paths.h"
#include "documents/ep_file_type.h"
#include "documents/ep_shell.h"
#include "documents/open_in_app_gtk.h"
#include "documents/opened_copies.h"
#include "documents/save_grants.h"
#include "foundation/desktop_apps_gio.h"
#include "foundation/file_type_info.h"
#include "foundation/log.h"
#include "foundation/shell_executor.h"
#include "http/event_loop.h"
#include "net/http_client.h"
#include "pageroutes/page_endpoints.h"
#include "session/ep_notifications.h"
#include "shell/process_services.h"

namespace veltrix {
namespace asio = boost::asio;

// Runs the server's starts and stops strictly one after the other: the next
// begins when the previous coroutine has finished.
struct ManagedLocalServer::Operations : std::enable_shared_from_this<Operations> {
  using Step = std::function<asio::awaitable<void>()>;

  explicit Operations(asio::any_io_executor executor) : executor(std::move(executor)) {}

  // May be called from several threads, as the mutex guards both the queue and the flag. Only the
  // call that finds the chain idle starts it; later ones leave their step for the running chain to
  // pick up.
  void enqueue(Step step, std::function<void()> done) {
    {
      std::lock_guard lock(mutex);
      queue.push_back({std::move(step), std::move(done)});
      if (busy) return;
      busy = true;
    }
    // Called after the lock is released, because runNext() takes the same mutex, which is not
    // recursive.
    runNext();
  }

  void runNext() {
    std::pair<Step, std::function<void()>> next;
    {
      std::lock_guard lock(mutex);
      if (queue.empty()) {
        // Cleared under the lock that found the queue empty. Otherwise a step queued in between
        // would see a busy chain that has already ended, and would never run.
        busy = false;
        return;
      }
      next = std::move(queue.front());
      queue.pop_front();
    }
    // The completion handler holds a reference to this object, so the chain runs on to its last
    // step even if the wrapper has gone.
    asio::co_spawn(
        executor, std::move(next.first),
        [self = shared_from_this(), done = std::move(next.second)](std::exception_ptr failure) {
          // A failure is logged but not handed to the caller: `done` runs all the same, and so
          // does the next step. Callers learn the outcome from isRunning().
          if (failure) Log().error("LocalServer: a start or stop failed unexpectedly");
          if (done) done();
          self->runNext();
        });
  }

  const asio::any_io_executor executor;
  std::mutex mutex;
  std::deque<std::pair<Step, std::function<void()>>> queue;
  // Guarded by `mutex`; true from the first queued step until runNext() finds nothing left.
  bool busy = false;
};

ManagedLocalServer::ManagedLocalServer(std::shared_ptr<LocalServer> server, asio::any_io_executor executor)
    : server_(std::move(server)), operations_(std::make_shared<Operations>(std::move(executor))) {}

// Neither waits for queued steps nor cancels them: the running chain keeps Operations alive, and
// each step holds the server.
ManagedLocalServer::~ManagedLocalServer() = default;

void ManagedLocalServer::start(std::function<void()> done) {
  // Captures the server rather than `this`, as the step may run after the wrapper is destroyed.
  operations_->enqueue([server = server_]() -> asio::awaitable<void> { co_await server->start(); }, std::move(done));
}

void ManagedLocalServer::stop(std::function<void()> done) {
  operations_->enqueue([server = server_]() -> asio::awaitable<void> { co_await server->stop(); }, std::move(done));
}

LocalServerBuilder::LocalServerBuilder(std::function<LocalServer::Options()> options,
                                       std::vector<EndPointFactory> endPoints)
    : options_(std::move(options)), endPoints_(std::move(endPoints)) {}

// The port is narrowed from 64 bits to int by a range check, since a plain cast could turn a huge
// value into some other, valid port. For example, 3000000000 lies above INT_MAX (2147483647) and
// becomes -1, while 70000 fits and is passed on unchanged.
std::unique_ptr<ManagedServer> LocalServerBuilder::build(std::int64_t port) {
  // A port the server cannot even represent fails at its start, like any
  // other port it cannot bind.
  const int startPort = port < INT_MIN || port > INT_MAX ? -1 : static_cast<int>(port);
  LocalServer::Options options = options_ ? options_() : LocalServer::Options{};
  // Copied before `options` is moved into the server, because the wrapper needs the same executor.
  auto executor = options.executor;
  auto server = LocalServer::create(startPort, std::move(options));
  for (const auto& make : endPoints_) {
    // An empty factory, or one that returns null, is passed over and the remaining endpoints are
    // still registered.
    if (auto endPoint = make ? make() : nullptr) server->registerEndPoint(std::move(endPoint));
  }
  return std::make_unique<ManagedLocalServer>(std::move(server), std::move(executor));
}

// Each factory holds `services`, but the endpoints get raw pointers and references to some of its
// members. Whoever keeps an endpoint must therefore keep the services alive as well.
std::vector<EndPointFactory> productEndPoints(std::shared_ptr<ProcessServices> services,
                                              std::shared_ptr<AppPicker> picker) {
  const EndPointFactory clipboardEndPoint = [services] {
    return std::make_shared<EPClipboard>(EPClipboard::Services{[store = services->clipboard] { return store; },
                                                               services->http.get(), services->servedPaths.get()});
  };
  return {
      [services, picker] {
        OpenInAppDesktop desktop = displayOpenInAppDesktop(
            {.apps = services->desktopApps.get(), .shell = services->shellExecutor.get(),
             .fileTypes = services->fileTypes.get(), .copies = services->openedCopies.get(),
             .copiesFolder = services->identity->largeTempLookup(),
             .resourceFolder = services->identity->resourceFolder()},
            picker);
        desktop.events = services->events;
        desktop.page = services->mainPage;
        return std::make_shared<EPOpenInApp>(std::move(desktop));
      },
      [services] {
        return std::make_shared<EPShell>(*services->saveGrants, EPShell::desktopOf(*services->shellExecutor));
      },
      [services] { return std::make_shared<EPApp>(services->mainPage); },
      [services] { return std::make_shared<EPNavigate>(services->mainPage); },
      [services] { return std::make_shared<EPNotifications>(services->events); },
      clipboardEndPoint,
      [services] { return std::make_shared<EPFileType>(*services->themedFileTypes, *services->fileTypeQueries); },
      [services] { return std::make_shared<EPScanRun>(services->mainPage); },
      [services] { return std::make_shared<EPScanStatus>(services->mainPage); },
      [services] { return std::make_shared<EPSettingsRefresh>(services->mainPage); },
  };
}

}  // namespace veltrix
