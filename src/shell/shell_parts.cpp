/*
 * Wires the start-up collaborators together: it makes the shared service objects and returns a
 * struct of closures that build the windows, the status area, the local server's builder and the
 * updater when they are called. The closures hold what they need through shared pointers, so the
 * services live on while a closure that uses them does. One deferred queue links two of them: the
 * server's certificate fetch adds work to it, and the closure run after the first page load opens
 * it.
 */
#include "shell/shell_parts.h"

#include <malloc.h>

#include <boost/asio/post.hpp>

#include <gio/gio.h>

#include "appcore/desktop_entry.h"
#include "clipboard/clipboard_store.h"
#include "crypto/certificate_manager.h"
#include "crypto/challenge_keys.h"
#include "documents/open_in_app_gtk.h"
#include "documents/save_grants.h"
#include "dragout/drag_out_service.h"
#include "foundation/desktop_apps_gio.h"
#include "foundation/log.h"
#include "foundation/main_thread.h"
#include "http/worker_threads.h"
#include "net/http_client.h"
#include "session/notification_broadcaster.h"
#include "session/session_handshake.h"
#include "shell/app_services.h"
#include "shell/certificate_trust.h"
#include "shell/crash_hooks.h"
#include "shell/deferred_start.h"
#include "shell/folder_notice.h"
#include "shell/hotkey_choice.h"
#include "shell/local_server_builder.h"
#include "shell/process_services.h"
#include "shell/single_instance.h"
#include "shell/update_hooks.h"
#include "windows/status_area.h"

namespace veltrix {

// `identity` must not be null: it is dereferenced here, before any closure runs. The other
// arguments are copied or moved into the closures, so nothing refers to the caller's variables
// afterwards.
ShellParts defaultShellParts(std::shared_ptr<const ProcessIdentity> identity, GraphicsChoice graphics,
                             std::string webkitVersion, std::function<void()> beforeMainWindowShows) {
  ShellParts parts;
  auto services = std::make_shared<ProcessServices>(identity);
  auto deferred = std::make_shared<DeferredStart>();
  auto appServices = std::make_shared<AppServices>(services);
  parts.identity = identity;
  parts.deferred = deferred;
  parts.settings = [appServices]() -> UserSettings& { return appServices->settings(); };
  parts.config = services->config;
  // The folder and the profile are read now, not at a later call. Building the object takes no
  // lock; acquireLock() does that.
  parts.instance = std::make_shared<SingleInstance>(identity->userTemp->get(), identity->profile);
  parts.crash = [identity] { return makeCrashGuardHooks(*identity); };
  parts.mainWindow = [services, appServices, graphics, webkitVersion,
                      beforeShows = std::move(beforeMainWindowShows)](AppController& app) {
    // The choice was made before the log had its file.
    if (const auto line = graphics.logLine(); !line.empty()) Log().info(line);
    // Stays empty unless the fallback is armed, and the window is then given an empty function.
    std::function<void()> earlyFailures;
    if (graphics.fallbackArmed) {
      // Holds copies of the folder and the version rather than the services. It only writes the
      // mark, so the graphics of the running process stay as they were chosen.
      earlyFailures = [folder = services->identity->userDataFolder(), webkitVersion] {
        if (SafeGraphicsMark(folder).set(webkitVersion)) {
          Log().warning("Graphics: the page's renderer failed twice in the first minute; the next start uses safe "
                        "graphics");
        } else {
          Log().error("Graphics: the page's renderer failed twice in the first minute; the mark for safe graphics "
                      "could not be written");
        }
      };
    }
    // `beforeShows` is copied because the captures of this closure are const; the local
    // `earlyFailures` can be moved.
    return appServices->makeMainWindow(
        app,
        dragout::makeDragOutService(*services->http, services->identity->largeTempLookup(), services->tempSweep,
                                    [temp = services->identity->userTemp] { return temp->get(); },
                                    services->blocking->executor()),
        std::move(earlyFailures), beforeShows);
  };
  parts.statusArea = [services, appServices, safeGraphics = graphics.safeGraphics()](AppController& app) {
    // Null when there is no session bus: the error is dropped and the null goes on to the choice
    // of hotkey backends. The reference taken here is given back when the closure returns.
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    const Localization& texts = appServices->texts();
    return makeStatusArea(app, appServices->settings(), *services->shellExecutor, *services->identity,
                          hotkeyBackendsFor(isWaylandSession(services->identity->environment), bus, texts), texts,
                          safeGraphics);
  };
  parts.serverBuilder = [services, deferred, appServices](AppController& app) -> std::unique_ptr<ServerBuilder> {
    // One picker for every server the builder makes, over the main window.
    auto picker = makeGtkAppPicker(
        services->mainPage,
        [weak = app.weakController()]() -> GtkWindow* {
          // Looked up each time the picker asks, through a weak reference, so the picker does not
          // keep the controller alive. The answer is null once the controller has gone or while it
          // has no main window.
          auto controller = weak.lock();
          MainWindowHost* window = controller ? controller->mainWindow() : nullptr;
          return window ? window->toplevel() : nullptr;
        },
        appServices->texts());
    // The builder gets a function instead of finished options, so each call makes a fresh set over
    // the same event loop, executor, token validator and challenge keys.
    return std::make_unique<LocalServerBuilder>(
        [services, deferred] {
          LocalServer::Options options;
          options.runOn(*services->eventLoop, *services->blocking);
          // Every route but the handshake's needs a registered session.
          installSessionAuthentication(
              options, {.validator = services->tokenValidator, .challengeKeys = services->challengeKeys});
          options.webSocketClients = services->events;
          // Fetched on the event loop at each start. The trust stores' programs
          // take seconds and no page needs them to load: they run once the
          // main page's first load has ended.
          options.tlsMaterial = [folder = services->identity->userDataFolder(), deferred]() -> std::optional<TlsMaterial> {
            // The server needs the certificate to start, so it is loaded or made at once. The
            // deferred work gets its own copies of the folder and the PEM text, because it may run
            // long after this call has returned.
            auto material = CertificateManager(folder).loadOrCreateCertificate();
            deferred->run([folder, pem = material.certificatePEM](const std::stop_token& stop) {
              trustServerCertificate(folder, pem, stop);
            });
            return material;
          };
          return options;
        },
        productEndPoints(services, std::move(picker)));
  };
  // The notice's object lives on with the parts, so that the service's
  // answer has somewhere to go.
  parts.checkFolders = [identity, appServices, notice = std::make_shared<std::shared_ptr<DesktopNotifications>>()] {
    *notice = reportUnwritableFolders(*identity, appServices->texts(), stderr, [&] {
      return makeAppNotifications(*identity, appServices->texts());
    });
  };
  parts.startClipboardObserver = [services] { services->clipboard->startChangeObserver(); };
  parts.registerWithDesktop = [identity] { registerWithDesktop(*identity); };
  parts.afterFirstPageLoad = [services, deferred, appServices] {
    deferred->open();
    services->challengeKeys->topUp();
    // What start-up allocated and freed stays at the top of each thread's
    // heap (keepFreedHeapTopsForReuse): about a MiB handed back here.
    boost::asio::post(services->blocking->executor(), [] { ::malloc_trim(0); });
    // The copied pointer keeps the services alive until the posted work has run, even if the parts
    // have gone by then.
    postToMain([appServices] { appServices->startSpellChecking(); });
  };
  parts.cancelSignIn = [appServices] { appServices->cancelSignIn(); };
  parts.acceptSignInRedirect = [appServices](const std::string& url) {
    return appServices->acceptSignInRedirect(url);
  };
  // `parts.instance` is copied at this point, so it must already be set above; the closure
  // dereferences it when called.
  parts.updater = [services, instance = parts.instance](
                      std::function<void(const std::string&)> onUpdateAvailable,
                      std::function<void(std::function<void(std::optional<std::string>)>)> queryProvisionedUrl) {
    return makeUpdateHooks(*services->http, *services->config, *services->identity, *instance,
                           std::move(onUpdateAvailable),
                           std::move(queryProvisionedUrl));
  };
  return parts;
}

}  // namespace veltrix
