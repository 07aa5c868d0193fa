/*
 * Gives the page's commands their way into the application and wraps the main window so that its
 * page gets a session. A command goes from the session to the page's app object, which passes it
 * to the controller or the previews; it holds both weakly, so a command that comes after they are
 * gone does nothing or gets an empty answer. Set-up has one working order: the inner window, the
 * previews, the app object, then the session, as each step uses what came before. Window calls
 * other than set-up and script evaluation go straight to the inner window.
 */
#include "windows/main_page_bridge_gtk.h"

#include <gtk/gtk.h>

#include "foundation/globals.h"
#include "foundation/log.h"
#include "pagecmd/page_app.h"
#include "pagecmd/page_services.h"
#include "appcore/app_controller.h"
#include "webview/main_web_view.h"
#include "windows/main_window.h"
#include "windows/preview_window.h"

namespace veltrix {
namespace {

void showUpdateFailedDialog(GtkWindow* parent) {
  const std::string message = "Couldn\u2019t update " + Globals::getProductName();
  // The text goes in as an argument of "%s", so a percent sign in the product's name is not read
  // as a format.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_OK, "%s",
                                             message.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                           "Something went wrong while preparing the update. Please try again later.");
  // No nested loop waits for the answer: the dialog lives on after this function returns and is
  // destroyed by its response, which closing it also sends.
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
    // Without a controller the caller still hears back: `done` runs with 0 before this returns.
    if (!d) {
      done(0);
      return;
    }
    d->startWebServer(std::move(email), port, std::move(done));
  }
  ManagedServer* localServer() override {
    auto d = delegate_.lock();
    // The lock ends with this call, so the returned pointer keeps nothing alive; it may also be
    // null.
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
    // The window is shown before the dialog, which is modal over it; without a parent function the
    // dialog gets no parent.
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
    // The controller may be alive and still have no main window; the payload is then dropped.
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

// The main window with its page's session made once it is set up.
class PagedMainWindow : public MainWindowHost {
 public:
  PagedMainWindow(AppController& delegate, PagedMainWindowParts parts)
      : delegate_(delegate.weakController()),
        services_(std::move(parts.pages)),
        previewConfig_(std::move(parts.previewConfig)),
        inner_(std::move(parts.window)) {}

  void setUp() override {
    inner_->setUp();
    MainWindow* main = inner_->webView() ? inner_.get() : nullptr;
    // Without a web view there is no page to serve: previews, app object and session stay null,
    // and scripts keep going to the inner window.
    if (main == nullptr) return;
    // The lambdas below keep `main` as a plain pointer. `inner_` is declared before the members
    // that hold them, so it is destroyed after them.
    auto parent = [main] { return main->window(); };
    // The previews come before `app_`, which needs them. The first function reads `app_` when a
    // preview opens, not now, while it is still null, and passes it on weakly so that a preview
    // does not keep it alive.
    preview_ = makePreviewWindows(
        [this, parent] {
          PreviewConfig config = previewConfig_(parent);
          config.session = [services = services_, app = std::weak_ptr<PageApp>(app_)](PageSession::Page page) {
            page.app = app;
            return makePageSession(services, std::move(page));
          };
          return config;
        },
        [main](const std::string& message) { main->deliverWebMessage(message); });
    app_ = makeDelegatePageApp(delegate_, parent, preview_);
    session_ = makePageSession(services_, {.table = PageTable::main,
                                           .app = app_,
                                           .view = mainPageView(main->webView()),
                                           .window = main->window(),
                                           .placeTitleBar = [main](double height) { main->setTitleBarHeight(height); },
                                           .keepAboveChanged = [main](bool above) { main->keepAboveChanged(above); }});
  }
  void showMainWindow() override { inner_->showMainWindow(); }
  void bringForward(const Activation& activation) override { inner_->bringForward(activation); }
  void hideMainWindow() override { inner_->hideMainWindow(); }
  bool isMainWindowVisible() const override { return inner_->isMainWindowVisible(); }
  GtkWindow* toplevel() const override { return inner_->toplevel(); }
  void deliverWebMessage(const std::string& message) override { inner_->deliverWebMessage(message); }
  void whenFirstLoadEnds(std::function<void()> done) override { inner_->whenFirstLoadEnds(std::move(done)); }
  void evaluateString(const std::string& script, std::function<void(std::optional<std::string>)> done) override {
    // Once the session exists its script host runs the scripts; before set-up, or without a web
    // view, the inner window does.
    if (session_) {
      session_->scriptHost()->evaluateString(script, std::move(done));
    } else {
      inner_->evaluateString(script, std::move(done));
    }
  }

 private:
  std::weak_ptr<AppController> delegate_;
  PageSession::Services services_;
  std::function<PreviewConfig(std::function<GtkWindow*()>)> previewConfig_;
  std::unique_ptr<MainWindow> inner_;
  std::shared_ptr<PageApp> app_;
  std::shared_ptr<PreviewWindows> preview_;  // closed before the main window goes
  std::unique_ptr<PageSession> session_;  // ended before the window goes
};

}  // namespace

std::shared_ptr<PageApp> makeDelegatePageApp(std::weak_ptr<AppController> delegate,
                                             std::function<GtkWindow*()> alertParent,
                                             std::weak_ptr<PreviewWindows> preview) {
  return std::make_shared<DelegatePageApp>(std::move(delegate), std::move(alertParent), std::move(preview));
}

std::unique_ptr<MainWindowHost> makeMainWindowWithPageCommands(AppController& delegate, PagedMainWindowParts parts) {
  return std::make_unique<PagedMainWindow>(delegate, std::move(parts));
}

}  // namespace veltrix
