#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "appcore/user_settings.h"
#include "foundation/localization.h"
#include "pagetools/page_tools_services.h"
#include "shell/process_services.h"
#include "windows/main_page_bridge_gtk.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebsiteDataManager WebKitWebsiteDataManager;

namespace veltrix {

class AuthBroker;
class DragOut;
class WebDownloads;
class PageApp;
class WindowWebPolicy;

// The objects of the running application that several of its parts use: the
// user's settings, the native texts, the windows' navigation policy, the profile's web data
// and the sign-in broker. The shell makes one AppServices, each object in it
// on first use, and hands the objects to the windows, command tables and
// services when it builds them; nothing reaches them any other way.
//
// Main thread. Outlives every part built from it (the delegate's parts hold
// it).
class AppServices {
 public:
  explicit AppServices(std::shared_ptr<ProcessServices> process);
  ~AppServices();
  AppServices(const AppServices&) = delete;
  AppServices& operator=(const AppServices&) = delete;

  // The settings file of this process, loaded on first use.
  UserSettings& settings();

  // The native texts in the language the settings name at each text (else
  // the locale's). Its provider reads the settings: call it, and the copies
  // made of it, on the main thread.
  const Localization& texts() const { return texts_; }

  // The one policy of every window, for the configured application's
  // origin; what it sends outside goes to the desktop's handler.
  WindowWebPolicy& windowPolicy();

  // The profile's website data (ProfileDataStore::open()) and the web
  // context over it, for every web view that shows the web application.
  WebKitWebsiteDataManager* profileData();
  WebKitWebContext* profileContext();
  // Turns on spell checking in the locale's languages for the profile's
  // context. WebKit loads the dictionaries then, a fraction of a second on
  // the main thread: call it once the main page is up, not on its way.
  void startSpellChecking();

  // The sign-in broker's switch, the managed setting as read on first use.
  bool brokerEnabled();
  // The sign-in broker of this desktop (makeDesktopAuthBroker()); the scheme
  // of a sign-in's redirect URI is registered with the desktop as this
  // program's (registerUrlScheme()).
  std::shared_ptr<AuthBroker> authBroker();
  // Closes an open sign-in sheet; a broker not made yet has none.
  void cancelSignIn();
  // Gives a URL that came back from the browser to the sign-in that waits for
  // it (AuthBroker::acceptRedirect()): false, and one log line, when none
  // takes it.
  bool acceptSignInRedirect(const std::string& url);

  // The services of every page's session, whose dialogs stand over
  // `parent`: the shared save ledger, the profile's cookies, the user
  // settings, GIO's content types, the GTK save panel, the sign-in broker,
  // the event channel, `dragOut` (a stand-in when null) and the routes' way
  // to the main page.
  PageSession::Services pageServices(std::function<GtkWindow*()> parent, std::shared_ptr<DragOut> dragOut);
  // The page tools of every window: the profile's downloads (made once, on
  // the profile's context) and zoom.
  PageToolsServices pageTools();

  // The main window with its page commands, for the delegate's start-up seam;
  // `dragOut` is the process's drag-out service, the one its page and the
  // preview's are told about. `earlyRendererFailures` (may be empty) is
  // called once when the page's renderer ends twice in the first minute;
  // `beforeShow` (may be empty) once the first load has been asked for,
  // before the window first shows.
  std::unique_ptr<MainWindowHost> makeMainWindow(AppController& delegate, std::shared_ptr<DragOut> dragOut,
                                                 std::function<void()> earlyRendererFailures = {},
                                                 std::function<void()> beforeShow = {});

 private:
  std::shared_ptr<ProcessServices> process_;
  std::optional<UserSettings> settings_;
  Localization texts_;
  std::unique_ptr<WindowWebPolicy> policy_;
  std::optional<bool> brokerEnabled_;
  WebKitWebsiteDataManager* profileData_ = nullptr;
  WebKitWebContext* profileContext_ = nullptr;
  std::shared_ptr<AuthBroker> authBroker_;
  std::shared_ptr<WebDownloads> downloads_;
};

}  // namespace veltrix
