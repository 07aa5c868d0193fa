#include "shell/shell_parts.h"

#include "clipboard/clipboard_gtk.h"
#include "clipboard/clipboard_store.h"
#include "dragout/drag_out_service.h"
#include "foundation/globals.h"
#include "foundation/localization.h"
#include "foundation/temp_folder.h"
#include "net/http_client.h"
#include "server/certificate_manager.h"
#include "server/notification_broadcaster.h"
#include "server/session_handshake.h"
#include "shell/crash_hooks.h"
#include "appcore/desktop_entry.h"
#include "shell/local_server_builder.h"
#include "shell/update_hooks.h"
#include "windows/main_page_bridge_gtk.h"
#include "signin/auth_broker.h"
#include "windows/status_area.h"

namespace veltrix {

ShellParts defaultShellParts() {
  ShellParts parts;
  parts.crash = [] { return makeCrashGuardHooks(); };
  parts.mainWindow = [](AppController& app) {
    return makeMainWindowWithPageCommands(app, dragout::makeDragOutService(net::HttpClient::shared()));
  };
  parts.statusArea = [](AppController& app) { return makeStatusArea(app); };
  parts.serverBuilder = []() -> std::unique_ptr<ServerBuilder> {
    return std::make_unique<LocalServerBuilder>(
        [] {
          LocalServer::Options options;
          // Every route but the handshake's needs a registered session.
          installSessionAuthentication(options);
          options.webSocketClients = NotificationBroadcaster::shared();
          // Fetched on the event loop at each start: it may wait for the
          // trust store's program.
          options.tlsMaterial = [folder = Globals::getUserDataFolder()]() -> std::optional<TlsMaterial> {
            return CertificateManager(folder).ensureCertificate();
          };
          return options;
        },
        productEndPoints());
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
  parts.cancelSignIn = [] {
    // Only a broker that exists can have a sheet up.
    if (auto broker = AuthBroker::sharedIfCreated()) broker->cancelSession();
  };
  parts.updater = [](std::function<void(const std::string&)> onUpdateAvailable,
                     std::function<void(std::function<void(std::optional<std::string>)>)> queryProvisionedUrl) {
    return makeUpdateHooks(std::move(onUpdateAvailable), std::move(queryProvisionedUrl));
  };
  return parts;
}

}  // namespace veltrix
