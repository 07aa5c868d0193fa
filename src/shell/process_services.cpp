/*
 * Builds the objects that the process shares and wires them together in one constructor. The
 * identity comes first, then the worker threads and configuration, then the network, desktop and
 * document services that use them; the clipboard store and the event loop close the chain. Some
 * objects are deliberately left undestroyed, while the others end with their last reference.
 * Helpers above the constructor find a parent window for dialogs and fill in option structures.
 * Once all members exist, a clean-up of interrupted saves is posted to the worker threads.
 */
#include "shell/process_services.h"

#include <string>

#include <gtk/gtk.h>

#include <boost/asio/post.hpp>

#include "clipboard/clipboard_gtk.h"
#include "clipboard/clipboard_store.h"
#include "clipboard/served_paths.h"
#include "documents/ep_file_type.h"
#include "documents/opened_copies.h"
#include "documents/save_grants.h"
#include "foundation/desktop_apps_gio.h"
#include "foundation/file_type_info.h"
#include "foundation/icon_renderer_gtk.h"
#include "foundation/log.h"
#include "foundation/main_thread.h"
#include "foundation/private_files.h"
#include "foundation/shell_executor.h"
#include "foundation/temp_sweep.h"
#include "http/blocking_work.h"
#include "appcore/negotiate_hosts_setting.h"
#include "net/http_client.h"
#include "session/http_getter.h"
#include "session/identity_platform.h"
#include "signin/client_certificate_prompt_gtk.h"
#include "signin/proxy_sign_in_gtk.h"

namespace veltrix {
namespace {

// Kept for the process's whole life: never destroyed.
template <class T>
std::shared_ptr<T> forTheProcess(T* object) {
  // The deleter does nothing, so the object stays valid for raw pointers and running threads even
  // after the last reference has gone.
  return std::shared_ptr<T>(object, [](T*) {});
}

// The window a proxy's sign-in dialog sits over: the application's active
// window, else its first one shown (the main window).
GtkWindow* mainWindowForDialogs() {
  GList* windows = gtk_window_list_toplevels();
  GtkWindow* chosen = nullptr;
  for (GList* item = windows; item != nullptr; item = item->next) {
    auto* window = GTK_WINDOW(item->data);
    // Popup windows and hidden windows cannot serve as a dialog's parent, so they are skipped.
    if (gtk_window_get_window_type(window) != GTK_WINDOW_TOPLEVEL || !gtk_widget_get_visible(GTK_WIDGET(window))) continue;
    if (gtk_window_is_active(window)) {
      chosen = window;
      break;
    }
    // Remembers only the first visible window and keeps looking, since an active one further on
    // takes precedence. With no visible window the result is null.
    if (chosen == nullptr) chosen = window;
  }
  // Frees the list alone; the windows in it belong to GTK.
  g_list_free(windows);
  return chosen;
}

net::HttpClient::Options httpOptions(const ProcessIdentity& identity, std::shared_ptr<net::ProxySignIn> signIn,
                                     net::ClientCertificates certificates) {
  net::HttpClient::Options options;
  options.proxySignIn = std::move(signIn);
  options.clientCertificates = std::move(certificates);
  options.negotiateHosts = identity.setting(kNegotiateHostsSetting).value_or("");
  return options;
}

// The clipboard store over the display's clipboard, its writes' folders in
// the large-file temporary folder, its events to the event channel's clients.
std::shared_ptr<ClipboardStore> makeClipboardStore(const ProcessServices& services) {
  ClipboardStore::Options options;
  options.tempFolder = services.identity->largeTempLookup();
  options.sweep = services.tempSweep;
  options.blocking = services.blocking->executor();
  // Holds its own reference to the broadcaster instead of one to `services`, so an event can still
  // be sent whatever becomes of that structure.
  options.emit = [events = services.events](const std::string& type, const nlohmann::json& payload) {
    events->emit(type, payload);
  };
  return std::make_shared<ClipboardStore>(makeGtkClipboard(), std::move(options));
}

}  // namespace

// Members are initialized in the order the class declares them, whatever the order written here,
// and many read earlier ones. makeClipboardStore(*this), for instance, receives a half-built
// object and reads `identity`, `blocking`, `events` and `tempSweep`, so these must stay declared
// before `clipboard`. The parameter `identity` hides the member and is empty once moved from,
// hence `this->identity` in the later initializers. Where release() feeds forTheProcess(), the
// unique_ptr gives up its ownership so that nothing deletes the object.
ProcessServices::ProcessServices(std::shared_ptr<const ProcessIdentity> identity)
    : identity(std::move(identity)),
      blocking(forTheProcess(makeBlockingThreads().release())),
      config(std::make_shared<const AppConfig>(AppConfig::build(AppConfig::processSources(*this->identity)))),
      proxySignIn(makeDesktopProxySignIn(makeLibsecretStore(kProxyKeyringService), mainWindowForDialogs)),
      clientCertificates{std::make_shared<net::ClientCertificateChoices>(),
                         makeDesktopClientCertificatePrompt(mainWindowForDialogs)},
      http(forTheProcess(
          net::HttpClient::create(httpOptions(*this->identity, proxySignIn, clientCertificates)).release())),
      mainPage(std::make_shared<PageDriver>()),
      events(std::make_shared<NotificationBroadcaster>()),
      tokenValidator(std::make_shared<CryptoHelper::EntraTokenValidator>(CryptoHelper::EntraTokenValidator::Options{
          std::string(IdentityPlatform::authority), std::make_shared<ClientHttpGetter>(http, ClientHttpGetter::Options{}),
          {}, blocking->executor()})),
      challengeKeys(std::make_shared<ChallengeKeys>(ChallengeKeys::Options{.fillWhenMade = false})),
      servedPaths(std::make_shared<ServedPaths>()),
      desktopApps(forTheProcess(new GioDesktopApps())),
      shellExecutor(forTheProcess(new ShellExecutor(*desktopApps))),
      fileTypes(forTheProcess(new FileTypeLookup(*desktopApps))),
      themedFileTypes(forTheProcess(new FileTypeLookup(*desktopApps, makeGtkIconRenderer()))),
      fileTypeQueries(forTheProcess(new FileTypeQueries())),
      saveGrants(forTheProcess(new SaveGrants([](std::function<void()> work) { postToMain(std::move(work)); },
                                               blocking->executor(), this->identity->userDataFolder() / "PartialSaves"))),
      openedCopies(forTheProcess(OpenedCopies::makeForDesktop(blocking->executor()).release())),
      tempSweep(std::make_shared<TempSweep>()),
      clipboard(makeClipboardStore(*this)),
      eventLoop(EventLoop::makeForProcess()) {
  // What saves of the settings and our other files did not finish before
  // the process ended; off the main thread.
  boost::asio::post(blocking->executor(), [folder = this->identity->userDataFolder()] {
    // Works on a copied path, so the task does not depend on this object's lifetime. A count of
    // zero logs nothing.
    if (const std::size_t removed = removeInterruptedReplacements(folder)) {
      Log().info("Removed " + std::to_string(removed) + " temporary file(s) of interrupted saves in " + folder.string());
    }
  });
}

}  // namespace veltrix
