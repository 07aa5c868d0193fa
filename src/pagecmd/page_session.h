#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "pagecmd/app_bridge.h"
#include "pagecmd/main_page_commands.h"
#include "pagecmd/page_script_host.h"
#include "pagecmd/page_view.h"

typedef struct _GtkWindow GtkWindow;

namespace veltrix {

class CookieJar;
class DesktopApps;
class DragOut;
class EventChannel;
class GtkPageWindow;
class NativeWindowBridge;
class PageApp;
class PageDriver;
class SaveLedger;
class SavePanel;
class SignInBroker;
class TitleBar;

// The owner of one page, the main window's or a preview's: its page
// operations and save grants (AppBridge), its window commands
// (NativeWindowBridge over GtkPageWindow), its command table
// (MainPageCommands) and the script host native code drives it through
// (PageScriptHost). Made by makePageSession() only.
//
// It hooks itself into its view once: the view's commands go to the table,
// and each answer goes straight back into the view, once, and only to the
// document that asked: a new document (a committed navigation) or the end of
// the renderer ends the page's saves and drops the answers still owed to the
// document before. The main page's session enters the routes' PageDriver,
// if it was given one. The destructor unhooks, leaves, and ends the page's
// saves, which ends the downloads native code awaits from it.
//
// Main thread only.
class PageSession {
 public:
  // What every page's session uses; the shell builds one and hands it to
  // each. Main thread unless noted.
  struct Services {
    SaveLedger* ledger = nullptr;  // process-wide; required
    std::shared_ptr<SavePanel> savePanel;
    std::shared_ptr<CookieJar> cookies;
    std::shared_ptr<SignInBroker> signIn;
    std::shared_ptr<DesktopApps> desktopApps;
    PageSettings settings;
    // The user's Downloads folder, none when there is none.
    std::function<std::optional<std::string>()> downloadsFolder;
    std::shared_ptr<DragOut> dragOut;
    std::shared_ptr<EventChannel> events;
    std::shared_ptr<MainLoop> loop;
    PageScriptHost::Timing timing;
    // Where the main page is found by the routes that drive it; none: no
    // route reaches it.
    std::shared_ptr<PageDriver> driver;
  };

  // The page itself: which table, what it reaches of the application, its
  // view and its window.
  struct Page {
    PageTable table = PageTable::main;
    std::weak_ptr<PageApp> app;
    std::shared_ptr<PageView> view;  // required
    // The page's window; none: its window commands do nothing.
    GtkWindow* window = nullptr;
    // The main page: places the window buttons for a title area that tall
    // (0: standard). None: the page has no title area of its own.
    std::function<void(double)> placeTitleBar;
    // The main page: the page asked to keep the window above others (or not).
    std::function<void(bool)> keepAboveChanged;
    // The preview: its "close" closes the window.
    std::function<void()> closeWindow;
    // Whether the page still exists (a save panel's grant goes only to one
    // that does); none: always.
    std::function<bool()> isOpen;
  };

  ~PageSession();
  PageSession(const PageSession&) = delete;
  PageSession& operator=(const PageSession&) = delete;

  const std::shared_ptr<AppBridge>& appBridge() const { return appBridge_; }
  const std::shared_ptr<PageScriptHost>& scriptHost() const { return scriptHost_; }
  NativeWindowBridge& windowBridge() const { return *windowBridge_; }

  // The page's window has closed: its saves end.
  void pageClosed();

 private:
  friend std::unique_ptr<PageSession> makePageSession(const Services& services, Page page);
  PageSession(const Services& services, Page page);

  // A new document, or none: the saves end, the answers owed are dropped.
  void documentEnded();
  void reply(const std::string& number, const nlohmann::json& result, const std::optional<std::string>& error);

  std::shared_ptr<PageView> view_;
  std::shared_ptr<PageDriver> driver_;
  std::uint64_t driverEntry_ = 0;
  std::shared_ptr<GtkPageWindow> pageWindow_;
  std::shared_ptr<TitleBar> titleBar_;
  std::shared_ptr<AppBridge> appBridge_;
  std::shared_ptr<NativeWindowBridge> windowBridge_;
  std::shared_ptr<MainPageCommands> commands_;
  std::shared_ptr<PageScriptHost> scriptHost_;
  // The answers the current document awaits: the table answers under a
  // number of ours, which stands for the page's own callback id, so that an
  // answer for an earlier document never reaches a later one, even one that
  // uses the same id.
  std::map<std::uint64_t, std::string> owed_;
  std::uint64_t lastOwed_ = 0;
  std::shared_ptr<PageSession*> self_ = std::make_shared<PageSession*>(this);
};

// The one way to make a page's session.
std::unique_ptr<PageSession> makePageSession(const PageSession::Services& services, PageSession::Page page);

}  // namespace veltrix
