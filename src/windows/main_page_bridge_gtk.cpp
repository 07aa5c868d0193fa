#include "windows/main_page_bridge_gtk.h"

#include <gtk/gtk.h>

#include "foundation/globals.h"
#include "foundation/log.h"
#include "pagecmd/main_page_commands.h"
#include "pagecmd/native_window_bridge.h"
#include "pagecmd/page_app.h"
#include "pagecmd/page_scripts_gtk.h"
#include "pagecmd/page_services.h"
#include "pagecmd/page_window_gtk.h"
#include "pagecmd/stand_in_services.h"
#include "appcore/app_controller.h"
#include "webview/main_web_view.h"
#include "windows/main_window.h"
#include "windows/preview_window.h"

namespace veltrix {
namespace {

// The title area's height as the page last set it; placing the buttons is
// the window's business.
class FunctionTitleBar : public TitleBar {
 public:
  explicit FunctionTitleBar(std::function<void(double)> place) : place_(std::move(place)) {}
  double height() const override { return height_; }
  void setHeight(double height) override {
    height_ = height;
    if (place_) {
      place_(height);
    }
  }

 private:
  std::function<void(double)> place_;
  double height_ = 0;
};

void showUpdateFailedDialog(GtkWindow* parent) {
  const std::string message = "Couldn\u2019t update " + Globals::getProductName();
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_OK, "%s",
                                             message.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                           "Something went wrong while preparing the update. Please try again later.");
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dialog);
}

class DelegatePageApp : public PageApp {
 public:
  DelegatePageApp(std::weak_ptr<AppController> delegate, std::function<GtkWindow*()> alertParent,
                  std::weak_ptr<PreviewWindows> preview)
      : delegate_(std::move(delegate)),
        alertParent_(std::move(alertParent)),
        preview_(std::move(preview)) {}

  void showMainWindow() override {
    if (auto d = delegate_.lock()) d->showMainWindow();
  }
  void hideMainWindow() override {
    if (auto d = delegate_.lock()) d->hideMainWindow();
  }
  void openPreviewWindow() override {
    if (auto preview = preview_.lock()) preview->open();
  }
  void startWebServer(std::optional<std::string> email, std::int64_t port,
                      std::function<void(std::int64_t)> done) override {
    auto d = delegate_.lock();
    if (!d) {
      done(0);
      return;
    }
    d->startWebServer(std::move(email), port, std::move(done));
  }
  ManagedServer* localServer() override {
    auto d = delegate_.lock();
    return d ? d->localServer() : nullptr;
  }
  void pinOwner(const std::string& email, ManagedServer& server) override {
    if (auto d = delegate_.lock()) d->pinOwner(email, server);
  }
  // The delegate's own updater, the one its scheduled checks run on.
  UpdateCommands* updater() override {
    auto d = delegate_.lock();
    return d ? d->updateCommands() : nullptr;
  }
  void showUpdateFailedAlert() override {
    showMainWindow();
    showUpdateFailedDialog(alertParent_ ? alertParent_() : nullptr);
  }
  void terminate() override {
    if (auto d = delegate_.lock()) d->requestTermination();
  }
  void closePreview() override {
    if (auto preview = preview_.lock()) preview->close();
  }
  void deliverToPreview(const std::string& payload) override {
    if (auto preview = preview_.lock()) preview->deliver(payload);
  }
  void deliverToMainPage(const std::string& payload) override {
    auto d = delegate_.lock();
    if (d && d->mainWindow() != nullptr) {
      d->mainWindow()->deliverWebMessage(payload);
    }
  }

 private:
  std::weak_ptr<AppController> delegate_;
  std::function<GtkWindow*()> alertParent_;
  std::weak_ptr<PreviewWindows> preview_;
};

// The main window with the page commands plugged in once it is set up.
class PagedMainWindow : public MainWindowHost {
 public:
  PagedMainWindow(AppController& delegate, PagedMainWindowParts parts)
      : delegate_(delegate.weakController()),
        dragOut_(parts.dragOut ? std::move(parts.dragOut) : makeStandInDragOut()),
        pageServices_(std::move(parts.pageServices)),
        previewConfig_(std::move(parts.previewConfig)),
        scriptHostReady_(std::move(parts.scriptHostReady)),
        inner_(std::move(parts.window)) {}

  void setUp() override {
    inner_->setUp();
    MainWindow* main = inner_.get();
    if (!main->webView()) {
      return;
    }
    auto parent = [main] { return main->window(); };
    preview_ = makePreviewWindows([this, parent] { return previewConfig_(app_, parent); },
                                  [main](const std::string& message) { main->deliverWebMessage(message); });
    app_ = makeDelegatePageApp(delegate_, parent, preview_);
    auto services = pageServices_(app_, parent);
    services.dragOut = dragOut_;
    bridge_ = std::make_unique<MainPageBridge>(
        MainPageBridge::Window{main->window(), [main](double height) { main->setTitleBarHeight(height); },
                               [main](bool above) { main->keepAboveChanged(above); }},
        main->webView(), std::move(services));
    if (scriptHostReady_) scriptHostReady_(bridge_->scriptHost());
  }
  void showMainWindow() override { inner_->showMainWindow(); }
  void bringForward(const Activation& activation) override { inner_->bringForward(activation); }
  void hideMainWindow() override { inner_->hideMainWindow(); }
  bool isMainWindowVisible() const override { return inner_->isMainWindowVisible(); }
  GtkWindow* toplevel() const override { return inner_->toplevel(); }
  void deliverWebMessage(const std::string& message) override { inner_->deliverWebMessage(message); }
  void whenFirstLoadEnds(std::function<void()> done) override { inner_->whenFirstLoadEnds(std::move(done)); }
  void evaluateString(const std::string& script, std::function<void(std::optional<std::string>)> done) override {
    if (bridge_) {
      bridge_->scriptHost()->evaluateString(script, std::move(done));
    } else {
      inner_->evaluateString(script, std::move(done));
    }
  }

 private:
  std::weak_ptr<AppController> delegate_;
  std::shared_ptr<DragOut> dragOut_;
  std::function<MainPageBridge::Services(std::weak_ptr<PageApp>, std::function<GtkWindow*()>)> pageServices_;
  std::function<PreviewConfig(std::weak_ptr<PageApp>, std::function<GtkWindow*()>)> previewConfig_;
  std::function<void(std::shared_ptr<PageScriptHost>)> scriptHostReady_;
  std::unique_ptr<MainWindow> inner_;
  std::shared_ptr<PageApp> app_;
  std::shared_ptr<PreviewWindows> preview_;  // closed before the main window goes
  std::unique_ptr<MainPageBridge> bridge_;  // unplugged before the window goes
};

}  // namespace

MainPageBridge::MainPageBridge(Window window, std::shared_ptr<MainWebView> webView, Services services)
    : webView_(webView) {
  auto pageWindow = std::make_shared<GtkPageWindow>(window.window, webView->widget());
  pageWindow->setKeepAboveObserver(std::move(window.keepAboveChanged));
  auto titleBar = std::make_shared<FunctionTitleBar>(std::move(window.placeTitleBar));
  appBridge_ = std::make_shared<AppBridge>(services.app, services.page);
  windowBridge_ = std::make_shared<NativeWindowBridge>(
      [pageWindow]() -> PageWindow* { return pageWindow->alive() ? pageWindow.get() : nullptr; },
      [titleBar]() -> TitleBar* { return titleBar.get(); }, services.page.settings);

  std::weak_ptr<MainWebView> weakView = webView;
  MainPageCommands::Parts parts;
  parts.window = windowBridge_;
  parts.appBridge = appBridge_;
  parts.app = services.app;
  parts.settings = services.page.settings;
  parts.dragOut = services.dragOut;
  parts.events = services.events;
  parts.dragHost = [weakView]() -> DragHost {
    auto view = weakView.lock();
    if (!view) return {};
    return DragHost{view->webView(), [weakView](const std::string& script) {
                      if (auto host = weakView.lock()) host->evaluateInApp(script);
                    }};
  };
  parts.reply = [weakView](const std::string& id, const nlohmann::json& result,
                           const std::optional<std::string>& error) {
    if (auto view = weakView.lock()) {
      view->sendCallback(id, result, error);
    }
  };
  commands_ = std::make_shared<MainPageCommands>(std::move(parts));
  scriptHost_ = std::make_shared<PageScriptHost>(makeWebViewPageScripts(webView), appBridge_, services.loop,
                                                 services.timing);

  std::weak_ptr<AppBridge> weakApp = appBridge_;
  std::weak_ptr<NativeWindowBridge> weakWindow = windowBridge_;
  webView->setDispatcher(commands_);
  webView->setNavigationCommittedHook([weakApp, weakWindow] {
    // A new page draws its own title area again and has no saves open.
    if (auto windowBridge = weakWindow.lock()) windowBridge->setTitleBarHeight(0);
    if (auto appBridge = weakApp.lock()) appBridge->abandonSaves();
  });
  webView->setRendererExitedHook([weakApp](const std::string&) {
    if (auto appBridge = weakApp.lock()) appBridge->abandonSaves();
  });
}

MainPageBridge::~MainPageBridge() {
  if (auto view = webView_.lock()) {
    view->setDispatcher(nullptr);
    view->setNavigationCommittedHook({});
    view->setRendererExitedHook({});
  }
}

std::shared_ptr<PageApp> makeDelegatePageApp(std::weak_ptr<AppController> delegate,
                                             std::function<GtkWindow*()> alertParent,
                                             std::weak_ptr<PreviewWindows> preview) {
  return std::make_shared<DelegatePageApp>(std::move(delegate), std::move(alertParent), std::move(preview));
}

std::unique_ptr<MainWindowHost> makeMainWindowWithPageCommands(AppController& delegate, PagedMainWindowParts parts) {
  return std::make_unique<PagedMainWindow>(delegate, std::move(parts));
}

}  // namespace veltrix
