#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pagecmd/app_bridge.h"
#include "pagecmd/page_script_host.h"
#include "appcore/app_controller.h"

typedef struct _GtkWindow GtkWindow;

namespace veltrix {

class AppController;
class DragOut;
class EventChannel;
class GtkPageWindow;
class AppConfig;
class DesktopApps;
class IPCContext;
class NotificationBroadcaster;
class SaveLedger;
class ShellExecutor;
namespace net {
class HttpClient;
}
class MainPageCommands;
class MainWebView;
class NativeWindowBridge;
class PageApp;
class PreviewWindows;
class TitleBar;

// What the main page uses of the process's services, which the shell makes.
struct MainPageObjects {
  // Gets the page's script utilities, for the local server's endpoints.
  std::shared_ptr<IPCContext> ipc;
  // The local server's event channel, where the page's events go.
  std::shared_ptr<NotificationBroadcaster> events;
  // The sign-in broker's transport.
  std::shared_ptr<net::HttpClient> http;
  // The save ledger, the desktop's registry and its executor (links and
  // the window policy's hand-offs).
  SaveLedger* ledger = nullptr;
  std::shared_ptr<DesktopApps> desktopApps;
  std::shared_ptr<ShellExecutor> shell;
  // The process's configuration.
  std::shared_ptr<const AppConfig> config;
};

// Everything behind the main page's commands: its page operations, its window
// commands, the command table and the script host the local server drives
// the page through. Plugs itself into the main web view (dispatcher, the
// hooks of navigation start and renderer exit) and unplugs when destroyed.
//
// Main thread.
class MainPageBridge {
 public:
  struct Services {
    std::weak_ptr<PageApp> app;
    AppBridge::Services page;
    std::shared_ptr<DragOut> dragOut;
    std::shared_ptr<EventChannel> events;
    std::shared_ptr<MainLoop> loop;
    PageScriptHost::Timing timing;
  };

  // The main window and what it does for the page's window commands.
  struct Window {
    GtkWindow* window = nullptr;
    // Places the window buttons for a title area that tall (0: standard).
    std::function<void(double)> placeTitleBar;
    // The page asked to keep the window above others (or not).
    std::function<void(bool)> keepAboveChanged;
  };

  MainPageBridge(Window window, std::shared_ptr<MainWebView> webView, Services services);
  ~MainPageBridge();
  MainPageBridge(const MainPageBridge&) = delete;
  MainPageBridge& operator=(const MainPageBridge&) = delete;

  // The services of this process: the shared save ledger, the profile's
  // cookies, the user settings, GIO's content types, the GTK save panel over
  // `parent`, the sign-in broker, the event channel and `dragOut` (a
  // stand-in when null).
  static Services processServices(std::weak_ptr<PageApp> app, std::function<GtkWindow*()> parent,
                                  const MainPageObjects& objects, std::shared_ptr<DragOut> dragOut = nullptr);

  const std::shared_ptr<AppBridge>& appBridge() const { return appBridge_; }
  const std::shared_ptr<PageScriptHost>& scriptHost() const { return scriptHost_; }
  NativeWindowBridge& windowBridge() const { return *windowBridge_; }

 private:
  std::weak_ptr<MainWebView> webView_;
  std::unique_ptr<GtkPageWindow> window_;
  std::unique_ptr<TitleBar> titleBar_;
  std::shared_ptr<AppBridge> appBridge_;
  std::shared_ptr<NativeWindowBridge> windowBridge_;
  std::shared_ptr<MainPageCommands> commands_;
  std::shared_ptr<PageScriptHost> scriptHost_;
};

// The application delegate as the page sees it: its update commands are the
// delegate's updater's; the preview relay goes to `preview` (nothing happens
// without one).
std::shared_ptr<PageApp> makeDelegatePageApp(std::weak_ptr<AppController> delegate,
                                             std::function<GtkWindow*()> alertParent,
                                             std::weak_ptr<PreviewWindows> preview = {});

// The main window (windows/main_window.h) with the page commands plugged in at
// set-up, its script host handed to the local server's hooks, and its
// scripts for the delegate evaluated under the watchdog.
// `dragOut` is the process's drag-out service (a stand-in when null).
std::unique_ptr<MainWindowHost> makeMainWindowWithPageCommands(AppController& delegate, MainPageObjects objects,
                                                               std::shared_ptr<DragOut> dragOut);

}  // namespace veltrix
