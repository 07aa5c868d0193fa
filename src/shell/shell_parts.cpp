#include "shell/shell_parts.h"

#include "appcore/desktop_entry.h"
#include "clipboard/clipboard_gtk.h"
#include "clipboard/clipboard_store.h"
#include "crypto/certificate_manager.h"
#include "crypto/challenge_keys.h"
#include "documents/open_in_app_gtk.h"
#include "dragout/drag_out_service.h"
#include "foundation/globals.h"
#include "foundation/localization.h"
#include "foundation/log.h"
#include "foundation/temp_folder.h"
#include "net/http_client.h"
#include "crypto/certificate_manager.h"
#include "crypto/challenge_keys.h"
#include "session/notification_broadcaster.h"
#include "session/session_handshake.h"
#include "shell/app_services.h"
#include "shell/crash_hooks.h"
#include "shell/deferred_start.h"
#include "shell/local_server_builder.h"
#include "shell/update_hooks.h"
#include "windows/status_area.h"

namespace veltrix {

ShellParts defaultShellParts() {
  ShellParts parts;
  auto deferred = std::make_shared<DeferredStart>();
  auto services = std::make_shared<AppServices>();
  parts.settings = [services]() -> UserSettings& { return services->settings(); };
  parts.crash = [] { return makeCrashGuardHooks(); };
  parts.mainWindow = [services](AppController& app) {
    return services->makeMainWindow(app, dragout::makeDragOutService(net::HttpClient::shared()));
  };
  parts.statusArea = [services](AppController& app) { return makeStatusArea(app, services->settings()); };
  parts.serverBuilder = [deferred](AppController& app) -> std::unique_ptr<ServerBuilder> {
    // One picker for every server the builder makes, over the main window.
    auto picker = makeGtkAppPicker([weak = app.weakController()]() -> GtkWindow* {
      auto controller = weak.lock();
      MainWindowHost* window = controller ? controller->mainWindow() : nullptr;
      return window ? window->toplevel() : nullptr;
    });
    return std::make_unique<LocalServerBuilder>(
        [deferred] {
          LocalServer::Options options;
          // Every route but the handshake's needs a registered session.
          installSessionAuthentication(options);
          options.webSocketClients = NotificationBroadcaster::shared();
          // Fetched on the event loop at each start. The trust stores' programs
          // take seconds and no page needs them to load: they run once the
          // main page's first load has ended.
          options.tlsMaterial = [folder = Globals::getUserDataFolder(), deferred]() -> std::optional<TlsMaterial> {
            auto material = CertificateManager(folder).loadOrCreateCertificate();
            deferred->run([folder, pem = material.certificatePEM] {
              try {
                CertificateManager(folder).installInLoginKeychain(pem);
              } catch (const std::exception& e) {
                Log().warning(std::string("CertificateManager: trusting the certificate failed: ") + e.what());
              }
            });
            return material;
          };
          return options;
        },
        productEndPoints(std::move(picker)));
  };
  parts.startClipboardObserver = [] {
    // The first use makes the store: the clipboard's content at this moment
    // counts as seen.
    if (!ClipboardStore::shared()) {
      ClipboardStore::Options options;
      options.tempFolder = [] { return largeTempFolder(); };
      options.emit = [](const std::string& type, const nlohmann::json& payload) {
        NotificationBroadcaster::shared()->emit(type, payload);
      };
      ClipboardStore::installShared(std::make_shared<ClipboardStore>(makeGtkClipboard(), std::move(options)));
    }
    ClipboardStore::shared()->startChangeObserver();
  };
  parts.setSavedLanguageProvider = [](std::function<std::optional<std::string>()> provider) {
    Localization::setSavedLanguageProvider(std::move(provider));
  };
  parts.registerWithDesktop = [] { registerWithDesktop(); };
  parts.afterFirstPageLoad = [deferred] {
    deferred->open();
    ChallengeKeys::shared()->topUp();
  };
  parts.cancelSignIn = [services] { services->cancelSignIn(); };
  parts.updater = [](std::function<void(const std::string&)> onUpdateAvailable,
                     std::function<void(std::function<void(std::optional<std::string>)>)> queryProvisionedUrl) {
    return makeUpdateHooks(std::move(onUpdateAvailable), std::move(queryProvisionedUrl));
  };
  return parts;
}

}  // namespace veltrix
