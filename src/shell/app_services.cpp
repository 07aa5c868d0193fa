/*
 * Builds the objects that the application's windows share and bundles them into the configurations
 * and service structs that windows and pages receive. Each getter makes its object on the first
 * call and keeps it in a member, so a later call gives the same one. One getter pulls in the next:
 * makeMainWindow() asks for the context, which opens the website data, and the downloads are made
 * on that same context. Nothing here locks, and many callbacks hold a plain `this`, so calls stay
 * on the main thread and this object must outlive whatever holds those callbacks.
 */
#include "shell/app_services.h"

#include <webkit2/webkit2.h>

#include "appcore/auth_broker_setting.h"
#include "appcore/desktop_entry.h"
#include "appcore/negotiate_hosts_setting.h"
#include "appcore/page_notifications_setting.h"
#include "appcore/profile_data_store.h"
#include "appcore/web_memory_limit.h"
#include "documents/save_grants.h"
#include "downloads/download_dialog_gtk.h"
#include "downloads/download_folder_setting.h"
#include "downloads/web_downloads.h"
#include "foundation/app_config.h"
#include "foundation/desktop_apps_gio.h"
#include "foundation/environment.h"
#include "foundation/shell_executor.h"
#include "foundation/web_policy.h"
#include "pagecmd/cookie_jar_gtk.h"
#include "pagecmd/page_script_host.h"
#include "pagecmd/page_services.h"
#include "pagecmd/save_panel_gtk.h"
#include "pagecmd/stand_in_services.h"
#include "session/notification_broadcaster.h"
#include "signin/auth_broker.h"
#include "signin/browser_launcher_gtk.h"
#include "webview/desktop_notifications.h"
#include "webview/spell_checking_gtk.h"
#include "webview/web_memory_gtk.h"
#include "webview/window_web_policy.h"
#include "windows/main_window.h"
#include "windows/preview_window.h"

namespace veltrix {
namespace {

// The page's events go to the local server's WebSocket clients.
class BroadcasterEventChannel : public EventChannel {
 public:
  explicit BroadcasterEventChannel(std::shared_ptr<NotificationBroadcaster> broadcaster)
      : broadcaster_(std::move(broadcaster)) {}
  void emit(const std::string& type, const nlohmann::json& payload) override { broadcaster_->emit(type, payload); }

 private:
  // Shared, so the broadcaster lives at least as long as a page session that still holds this
  // channel.
  std::shared_ptr<NotificationBroadcaster> broadcaster_;
};

}  // namespace

// The provider reads settings() through `this` when it is called, so a changed language needs no
// new Localization. settings_ is declared before texts_ and is therefore constructed first.
AppServices::AppServices(std::shared_ptr<ProcessServices> process)
    : process_(std::move(process)), texts_([this] { return settings().language; }) {}

// Moving the broker into a heap-allocated shared_ptr that is never deleted keeps one reference for
// good, so its count cannot reach zero. The two WebKit objects are plain pointers, which the
// members' own destruction leaves alone.
AppServices::~AppServices() {
  // Left to the process's end, as WebKit expects of a context that served
  // views: neither the web context nor its data manager is unreferenced.
  // The broker is never destroyed either: at exit its store worker may still
  // wait on the keyring, and joining it would hold the process.
  if (authBroker_) new std::shared_ptr<AuthBroker>(std::move(authBroker_));
}

// The reference stays valid for this object's lifetime because settings_ is never reset. Windows,
// pages and the zoom callbacks change this one object, so a save by one of them writes the others'
// changes too.
UserSettings& AppServices::settings() {
  if (!settings_) settings_ = UserSettings::loadForProcess(*process_->identity);
  return *settings_;
}

WindowWebPolicy& AppServices::windowPolicy() {
  if (!policy_) {
    // The callback keeps its own copy of the executor pointer and does not need `this`.
    policy_ = std::make_unique<WindowWebPolicy>(
        [shell = process_->shellExecutor](const std::string& url) { shell->open(url, std::nullopt); },
        WebPolicy::appOrigin(process_->config->appUrl));
  }
  return *policy_;
}

WebKitWebsiteDataManager* AppServices::profileData() {
  // Null means not opened yet, so a null result would be asked for again at the next call.
  if (profileData_ == nullptr) profileData_ = ProfileDataStore::open(*process_->identity);
  return profileData_;
}

WebKitWebContext* AppServices::profileContext() {
  if (profileContext_ == nullptr) {
    // WebKit's network process takes the hosts that may get the user's
    // Kerberos ticket from the environment it starts with, which is ours
    // when the first page loads.
    const std::string hosts = process_->identity->setting(kNegotiateHostsSetting).value_or("");
    // TRUE replaces a value inherited from the environment, so the managed setting alone decides
    // the list. This has to stay ahead of the first page load, and doing it before the context
    // exists ensures that.
    g_setenv("SOUP_GSSAPI_TRUSTED_URIS", soupTrustedUris(hosts).c_str(), TRUE);
    std::string problem;
    // A problem with the setting is only logged; the limit returned is applied either way.
    const WebMemoryLimit limit =
        webMemoryLimit(process_->identity->setting(kWebMemoryLimitSetting), memTotalBytes(), &problem);
    if (!problem.empty()) Log().warning("Web memory: " + problem);
    Log().info("Web memory: a page's web process is held under " + std::to_string(limit.ceilingMiB) + " MiB" +
               (limit.fromSetting ? " (" + std::string(kWebMemoryLimitSetting) + ")" : "") + ", ended at " +
               std::to_string(limit.endsAtMiB()) + " MiB of its own");
    // profileData() opens the website data here if nobody has asked for it before, so the context
    // is made over the profile's data.
    profileContext_ = newMemoryLimitedWebContext(profileData(), limit);
  }
  return profileContext_;
}

void AppServices::startSpellChecking() {
  // WebKit keeps one spell checker for the whole process: this turns it on
  // for every context, the sign-in sheet's too.
  enableSpellChecking(profileContext(), process_->identity->environment);
}

bool AppServices::brokerEnabled() {
  // The optional tells "not read yet" from "read as off". The first answer holds for the rest of
  // the run, so the broker and the windows' configurations agree even if the setting changes
  // meanwhile.
  if (!brokerEnabled_) brokerEnabled_ = AuthBrokerSetting::readEnabled(*process_->identity);
  return *brokerEnabled_;
}

std::shared_ptr<AuthBroker> AppServices::authBroker() {
  if (!authBroker_) {
    // A broker is made even when the switch is off; it is told so through its first argument.
    authBroker_ = makeDesktopAuthBroker(brokerEnabled(), *process_->http, *process_->identity, texts_,
                                        [identity = process_->identity](const std::string& scheme) {
                                          registerUrlScheme(*identity, scheme);
                                        });
  }
  return authBroker_;
}

// Goes through authBroker() and not the member, so a URL that arrives before any page was built
// still meets a broker.
bool AppServices::acceptSignInRedirect(const std::string& url) {
  // A broker not made yet has no sign-in pending; it drops the URL the same
  // way.
  return authBroker()->acceptRedirect(url);
}

void AppServices::cancelSignIn() {
  // Tests the member, since authBroker() would build a broker just to cancel nothing.
  if (authBroker_) authBroker_->cancelSession();
}

// Each call fills a new struct, with its own save panel, cookie jar, event channel and main loop,
// while the broker, the settings and the save ledger behind them are shared by every session.
PageSession::Services AppServices::pageServices(std::function<GtkWindow*()> parent, std::shared_ptr<DragOut> dragOut) {
  PageSession::Services services;
  // A plain pointer: the ledger stays owned by process_, which must outlive the session.
  services.ledger = process_->saveGrants.get();
  services.savePanel = makeGtkSavePanel(std::move(parent));
  services.cookies = makeWebKitCookieJar(profileData());
  services.signIn = authBroker();
  services.desktopApps = process_->desktopApps;
  // The first function hands out the live settings to read or change; a change reaches the file
  // only through the second.
  services.settings = PageSettings{[this]() -> UserSettings& { return settings(); }, [this] { settings().save(); }};
  services.downloadsFolder = userDownloadsFolder;
  services.dragOut = dragOut ? std::move(dragOut) : makeStandInDragOut();
  services.events = std::make_shared<BroadcasterEventChannel>(process_->events);
  services.loop = makeGlibMainLoop();
  services.driver = process_->mainPage;
  return services;
}

PageToolsServices AppServices::pageTools() {
  // The download object is made once, so the managed folder is read once and every window's tools
  // refer to the same downloads.
  if (!downloads_) {
    std::string problem;
    auto folder = managedDownloadFolder(process_->identity->setting(kDownloadFolderSetting), g_get_home_dir(), &problem);
    if (!problem.empty()) Log().warning("Downloads: " + problem);
    downloads_ = std::make_shared<WebDownloads>(WebDownloads::Options{
        .context = profileContext(),
        .dialog = makeGtkDownloadDialog(texts_.string("download.saveTitle")),
        .managedFolder = std::move(folder),
        .downloadsFolder = userDownloadsFolder,
        .notifications =
            [this]() -> std::shared_ptr<DesktopNotifications> {
              // Runs when the notifications are asked for, not when the options are built. GIO
              // hands out one shared session connection, so g_autoptr drops only this reference to
              // it.
              g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
              if (bus == nullptr) return nullptr;
              std::string desktopId = UrlSchemeRegistration::kDesktopId;
              // Cuts the last eight characters, so "name.desktop" becomes "name". The id must end
              // in that suffix: the cut goes by length and does not look at the text.
              desktopId.erase(desktopId.size() - std::string_view(".desktop").size());
              return makeDesktopNotifications(bus, {.appName = process_->identity->displayName(),
                                                    .desktopEntry = desktopId,
                                                    .openLabel = texts_.string("download.showInFolder"),
                                                    .sandboxed = runsSandboxed(process_->identity->environment)});
            },
        .desktopApps = process_->desktopApps,
        .texts = texts_,
    });
  }
  return PageToolsServices{
      .downloads = downloads_,
      .savedZoom = [this] { return settings().zoomLevel.value_or(1.0); },
      .saveZoom =
          [this](double level) {
            settings().zoomLevel = level;
            settings().save();
          },
      .texts = texts_,
  };
}

std::unique_ptr<MainWindowHost> AppServices::makeMainWindow(AppController& delegate, std::shared_ptr<DragOut> dragOut,
                                                           std::function<void()> earlyRendererFailures,
                                                           std::function<void()> beforeShow) {
  // pageServices() has the same fallback, but isSupported() is called on the pointer before that.
  if (!dragOut) dragOut = makeStandInDragOut();
  // Read now because dragOut is moved into the page services further down. The main window and the
  // previews then get the same answer.
  const bool dragOutSupported = dragOut->isSupported();
  auto config =
      MainWindowConfig::fromProcess(delegate, *process_->config, *process_->identity, settings(), profileContext(),
                                    windowPolicy(), brokerEnabled(), texts_);
  config.webView.dragOutSupported = dragOutSupported;
  config.webView.proxySignIn = process_->proxySignIn;
  config.earlyRendererFailures = std::move(earlyRendererFailures);
  std::string problem;
  config.notificationsAllowed =
      pageNotificationsAllowed(process_->identity->setting(kPageNotificationsSetting), &problem);
  if (!problem.empty()) Log().warning("Page notifications: " + problem);
  // When they are not allowed, config.notifications stays unset and no bus connection is made for
  // it.
  if (config.notificationsAllowed) {
    // Made once the first load has been asked for: the session bus is not
    // on the load's way.
    config.notifications = [this] {
      g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      std::string desktopId = UrlSchemeRegistration::kDesktopId;
      desktopId.erase(desktopId.size() - std::string_view(".desktop").size());
      return makeDesktopNotifications(bus, {.appName = process_->identity->displayName(),
                                            .desktopEntry = desktopId,
                                            .openLabel = texts_.string("notification.open"),
                                            .sandboxed = runsSandboxed(process_->identity->environment)});
    };
  }
  config.beforeShow = std::move(beforeShow);
  config.tools = pageTools();
  config.webView.clientCertificates = process_->clientCertificates;

  PagedMainWindowParts parts;
  // config is moved away here, so every field has to be set above this line.
  parts.window = std::make_unique<MainWindow>(std::move(config), settings());
  // The page's dialogs stand over the main window.
  parts.pages = pageServices(
      [weak = delegate.weakController()]() -> GtkWindow* {
        // The window is looked up at each call. The weak pointer does not keep the controller
        // alive, and a controller that is gone or has no window gives a null parent.
        auto controller = weak.lock();
        MainWindowHost* window = controller ? controller->mainWindow() : nullptr;
        return window ? window->toplevel() : nullptr;
      },
      std::move(dragOut));
  // Runs for each preview, so it reads the settings of that moment, while context, policy and
  // broker switch are the main window's own.
  parts.previewConfig = [this, dragOutSupported](std::function<GtkWindow*()> parent) {
    auto config = previewConfigForProcess(std::move(parent), *process_->config, *process_->identity, settings(),
                                          profileContext(), windowPolicy(), brokerEnabled());
    config.dragOutSupported = dragOutSupported;
    config.tools = pageTools();
    return config;
  };
  return makeMainWindowWithPageCommands(delegate, std::move(parts));
}

}  // namespace veltrix
