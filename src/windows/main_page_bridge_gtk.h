#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "appcore/app_controller.h"
#include "pagecmd/page_session.h"

typedef struct _GtkWindow GtkWindow;

namespace veltrix {

class AppController;
class MainWindow;
class PageApp;
class PreviewWindows;
struct PreviewConfig;

// The application delegate as the page sees it: its update commands are the
// delegate's updater's; the preview relay goes to `preview` (nothing happens
// without one).
std::shared_ptr<PageApp> makeDelegatePageApp(std::weak_ptr<AppController> delegate,
                                             std::function<GtkWindow*()> alertParent,
                                             std::weak_ptr<PreviewWindows> preview = {});

// What the main window with its page is made of; the shell assembles it.
struct PagedMainWindowParts {
  std::unique_ptr<MainWindow> window;
  // The services of every page's session: the main page's and each
  // preview's.
  PageSession::Services pages;
  // The configuration of a preview window over `parent`, made at each
  // opening; its session is added here.
  std::function<PreviewConfig(std::function<GtkWindow*()> parent)> previewConfig;
};

// The main window (windows/main_window.h) with its page's session made at
// set-up, and its scripts for the delegate evaluated under the watchdog.
std::unique_ptr<MainWindowHost> makeMainWindowWithPageCommands(AppController& delegate, PagedMainWindowParts parts);

}  // namespace veltrix
