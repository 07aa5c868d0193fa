/*
 * The constructor builds the page's parts, connects them through weak pointers and hooks the
 * session into its view last. A command from the view has its callback id swapped for a session
 * number and goes to the table; the table's reply brings the number back, and reply() turns it
 * into the page's id and answers the view. When a document ends, the pending ids are cleared and
 * the saves abandoned, so late replies find nothing.
 */
#include "pagecmd/page_session.h"

#include <charconv>

#include "pagecmd/native_window_bridge.h"
#include "pagecmd/page_app.h"
#include "pagecmd/page_services.h"
#include "pagecmd/page_window_gtk.h"
#include "server/page_driver.h"

namespace veltrix {
namespace {

// The title area's height as the page last set it; placing the buttons is
// the window's business.
class FunctionTitleBar : public TitleBar {
 public:
  explicit FunctionTitleBar(std::function<void(double)> place) : place_(std::move(place)) {}
  double height() const override { return height_; }
  // The height is stored before the callback runs, so height() already gives the new value if the
  // callback asks for it.
  void setHeight(double height) override {
    height_ = height;
    if (place_) place_(height);
  }

 private:
  std::function<void(double)> place_;
  double height_ = 0;
};

}  // namespace

PageSession::PageSession(const Services& services, Page page) : view_(std::move(page.view)) {
  // Without a window pageWindow_ stays null, and the lookup given to the window bridge below then
  // yields null for each command.
  if (page.window != nullptr) {
    pageWindow_ = std::make_shared<GtkPageWindow>(page.window, view_->widget());
    if (page.keepAboveChanged) pageWindow_->setKeepAboveObserver(std::move(page.keepAboveChanged));
  }
  if (page.placeTitleBar) titleBar_ = std::make_shared<FunctionTitleBar>(std::move(page.placeTitleBar));

  appBridge_ = std::make_shared<AppBridge>(
      page.app, AppBridge::Services{.ledger = services.ledger,
                                    .savePanel = services.savePanel,
                                    .cookies = services.cookies,
                                    .signIn = services.signIn,
                                    .desktopApps = services.desktopApps,
                                    .settings = services.settings,
                                    .downloadsFolder = services.downloadsFolder});
  if (page.isOpen) appBridge_->setPageOpenTest(std::move(page.isOpen));

  std::weak_ptr<GtkPageWindow> pageWindow = pageWindow_;
  std::weak_ptr<TitleBar> titleBar = titleBar_;
  windowBridge_ = std::make_shared<NativeWindowBridge>(
      [pageWindow]() -> PageWindow* {
        // Holding the object is not enough: alive() must agree as well, or the bridge is told
        // there is no window.
        auto window = pageWindow.lock();
        return window && window->alive() ? window.get() : nullptr;
      },
      [titleBar]() -> TitleBar* { return titleBar.lock().get(); }, services.settings);

  std::weak_ptr<PageView> view = view_;
  // The session has a unique owner and so no weak pointer to itself. self_ stands in for one:
  // callbacks lock it to learn whether the session still exists. Locking does not prolong the
  // session's life, which is why this holds on the main thread only.
  std::weak_ptr<PageSession*> self = self_;
  MainPageCommands::Parts parts;
  parts.window = windowBridge_;
  parts.appBridge = appBridge_;
  parts.app = page.app;
  parts.settings = services.settings;
  parts.dragOut = services.dragOut;
  parts.events = services.events;
  parts.dragHost = [view]() -> DragHost {
    auto shown = view.lock();
    if (!shown) return {};
    return DragHost{shown->webView(), [view](const std::string& script) {
                      if (auto page = view.lock()) page->run(script);
                    }};
  };
  // The id that arrives here is the session's number, not the page's own callback id.
  parts.reply = [self](const std::string& id, const nlohmann::json& result, const std::optional<std::string>& error) {
    if (auto session = self.lock()) (*session)->reply(id, result, error);
  };
  parts.table = page.table;
  parts.closeWindow = std::move(page.closeWindow);
  commands_ = std::make_shared<MainPageCommands>(std::move(parts));
  scriptHost_ = std::make_shared<PageScriptHost>(view_, appBridge_, services.loop, services.timing);

  // Hooking comes after the parts are built, because the handlers use commands_, windowBridge_ and
  // appBridge_ without checking them.
  view_->hook(PageEvents{
      .command =
          [self](PageCommand command) {
            auto session = self.lock();
            if (!session) return;
            if (command.callbackId) {
              // If lastOwed_ is 4 and the page sends the id "a", owed_[5] becomes "a" and the
              // table sees "5". The counter is not reset with the document, so a late reply to "5"
              // cannot match a newer request. A command without a callback id is owed no answer
              // and skips this.
              const std::uint64_t number = ++(*session)->lastOwed_;
              (*session)->owed_.emplace(number, std::move(*command.callbackId));
              command.callbackId = std::to_string(number);
            }
            // The table may answer at once, or end this session (the
            // preview's "close" only asks its window to close, later).
            auto commands = (*session)->commands_;
            // The local shared_ptr keeps the table alive through the call even if the session is
            // destroyed during it, so nothing after this line may touch the session.
            commands->dispatch(std::move(command));
          },
      .documentCommitted =
          [self] {
            auto session = self.lock();
            if (!session) return;
            // A new page draws its own title area again.
            (*session)->windowBridge_->setTitleBarHeight(0);
            (*session)->documentEnded();
          },
      .rendererExited =
          [self] {
            if (auto session = self.lock()) (*session)->documentEnded();
          },
  });

  // driver_ is set only for a page that enters, so the destructor can use it to tell whether there
  // is an entry to leave.
  if (page.table == PageTable::main && services.driver) {
    driver_ = services.driver;
    driverEntry_ = driver_->enter(PageDriver::Page{.showWindow =
                                                       [app = page.app] {
                                                         if (auto shown = app.lock()) shown->showMainWindow();
                                                       },
                                                   .scripts = scriptHost_});
  }
}

// The order matters: the page first leaves the driver, so routes no longer find it, and then stops
// receiving view events. self_ is reset before the saves are abandoned, so a reply set off by that
// finds no session and is dropped.
PageSession::~PageSession() {
  if (driver_) driver_->leave(driverEntry_);
  view_->hook({});
  self_.reset();
  appBridge_->abandonSaves();
}

void PageSession::pageClosed() { documentEnded(); }

// The ids are cleared first, so a reply caused by abandoning the saves no longer reaches the view.
void PageSession::documentEnded() {
  owed_.clear();
  appBridge_->abandonSaves();
}

void PageSession::reply(const std::string& number, const nlohmann::json& result,
                        const std::optional<std::string>& error) {
  std::uint64_t key = 0;
  // Text that is not a number leaves the key at 0. Numbers start at 1, since the counter is raised
  // before use, so 0 matches no entry.
  std::from_chars(number.data(), number.data() + number.size(), key);
  const auto owed = owed_.find(key);
  if (owed == owed_.end()) return;  // asked by a document that has gone
  // The id is taken out and its entry erased before the view is called, so a second reply under
  // the same number is dropped.
  const std::string id = std::move(owed->second);
  owed_.erase(owed);
  view_->answer(id, result, error);
}

// The constructor is private and open to this friend only, so std::make_unique could not call it.
std::unique_ptr<PageSession> makePageSession(const PageSession::Services& services, PageSession::Page page) {
  return std::unique_ptr<PageSession>(new PageSession(services, std::move(page)));
}

}  // namespace veltrix
