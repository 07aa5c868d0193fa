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
class MainPageCommands;
class MainWebView;
class MainWindow;
class NativeWindowBridge;
class PageApp;
class PreviewWindows;
struct PreviewConfig;
class TitleBar;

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

// What the main window with its page commands is made of; the shell
// assembles it.
struct PagedMainWindowParts {
  std::unique_ptr<MainWindow> window;
  // The process's drag-out service (a stand-in when null).
  std::shared_ptr<DragOut> dragOut;
  // The services of the main page, whose commands reach `app` and whose
  // dialogs stand over `parent`; the drag-out service is set on them here.
  std::function<MainPageBridge::Services(std::weak_ptr<PageApp> app, std::function<GtkWindow*()> parent)>
      pageServices;
  // The configuration of a preview window of `app` over `parent`, made at
  // each opening.
  std::function<PreviewConfig(std::weak_ptr<PageApp> app, std::function<GtkWindow*()> parent)> previewConfig;
  // Takes the main page's script host once the commands are plugged in: the
  // local server drives the page through it.
  std::function<void(std::shared_ptr<PageScriptHost>)> scriptHostReady;
};

// The main window (windows/main_window.h) with the page commands plugged in at
// set-up, its script host handed on, and its scripts for the delegate
// evaluated under the watchdog.
std::unique_ptr<MainWindowHost> makeMainWindowWithPageCommands(AppController& delegate, PagedMainWindowParts parts);

}  // namespace veltrix
