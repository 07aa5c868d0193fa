#include <webkit2/webkit2.h>

#include "foundation/log.h"
#include "foundation/main_thread.h"
#include "pagecmd/page_view.h"
#include "pagetools/page_tools_gtk.h"
#include "webview/web_view_focus.h"
#include "webview/window_web_policy.h"
#include "windows/preview_window.h"

namespace veltrix {
namespace {

// A title bar without title and without minimise button.
GtkWidget* titleBar() {
  GtkWidget* bar = gtk_header_bar_new();
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
  gtk_header_bar_set_decoration_layout(GTK_HEADER_BAR(bar), ":maximize,close");
  gtk_header_bar_set_custom_title(GTK_HEADER_BAR(bar), gtk_label_new(nullptr));
  gtk_widget_show_all(bar);
  return bar;
}

}  // namespace

// GTK trampolines. Nothing escapes into C.
struct PreviewWindow::Signals {
  static gboolean deleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
    try {
      static_cast<PreviewWindow*>(data)->close();
    } catch (...) {
      Log().error("Preview window: closing failed");
    }
    return TRUE;  // hidden by close(); destroyed by its owner
  }
};

PreviewWindow::PreviewWindow(PreviewConfig config, std::function<void()> onClosed)
    : config_(std::move(config)), onClosed_(std::move(onClosed)) {
  // GTK's list of windows owns a new toplevel; ours is a second reference.
  window_ = GObjectRef<GtkWidget>::ref(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_default_size(window(), kWidth, kHeight);
  GdkGeometry hints{};
  hints.min_width = kMinWidth;
  hints.min_height = kMinHeight;
  gtk_window_set_geometry_hints(window(), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_titlebar(window(), titleBar());
  // The window manager's and task bar's name; the title bar shows none.
  gtk_window_set_title(window(), "Preview");

  WebViewSetup setup;
  setup.windowName = kWindowName;
  setup.context = config_.webContext;
  setup.page = BridgedPage{
      .appVersion = config_.appVersion,
      .brokerEnabled = config_.brokerEnabled,
      .dragOutSupported = config_.dragOutSupported,
      .globalFunctionsScript = config_.globalFunctionsScript,
      .userAgent = config_.userAgent,
      .allowDevTools = config_.allowDevTools,
  };
  setup.policy = config_.policy;
  // No load-failure hook: no error page shows, WebKit's own neither, and a
  // page that fails to load leaves the window as it was. A renderer that ends
  // leaves the page empty until the main page opens the preview again.
  setup.hooks.rendererExited = [] { Log().error("WebView process failed: preview renderer exited"); };
  setup.hooks.create = [this](WebKitNavigationAction*, const std::string& url) -> GtkWidget* {
    config_.policy->openOrRefuseNewWindow(url, kWindowName);
    return nullptr;
  };
  std::weak_ptr<bool> closed = closed_;
  auto isOpen = [closed] {
    auto flag = closed.lock();
    return flag && !*flag;
  };
  view_ = std::make_shared<HostedPageView>(std::move(setup), isOpen);
  tools_ = std::make_unique<PageTools>(window(), view_->webView(), config_.tools);
  gtk_container_add(GTK_CONTAINER(window_.get()), tools_->widget());
  // Keyboard focus belongs in the page whenever the window becomes active.
  WebViewFocus::keepInPage(view_->widget(), window());

  auto closeWindow = [this, closed] {
    if (!closed.expired()) close();
  };
  session_ = config_.session(
      {.table = PageTable::preview, .view = view_, .window = window(), .closeWindow = closeWindow, .isOpen = isOpen});

  g_signal_connect(window_.get(), "delete-event", G_CALLBACK(Signals::deleteEvent), this);

  place();
}

PreviewWindow::~PreviewWindow() {
  g_signal_handlers_disconnect_by_data(window_.get(), this);
  tools_.reset();
  session_.reset();
  view_.reset();
  gtk_widget_destroy(window_.get());
  window_.reset();
}

WebKitWebView* PreviewWindow::webView() const { return view_->webView(); }

GtkWindow* PreviewWindow::window() const { return GTK_WINDOW(window_.get()); }

void PreviewWindow::place() {
  GtkWindow* main = config_.mainWindow ? config_.mainWindow() : nullptr;
  if (main == nullptr) {
    gtk_window_set_position(window(), GTK_WIN_POS_CENTER);
    return;
  }
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(main, &x, &y);
  gtk_window_get_size(main, &width, &height);
  gtk_window_move(window(), x + width / 2 - kWidth / 2, y + height / 2 - kHeight / 2);
}

void PreviewWindow::show() {
  const std::string url = config_.appUrl + "/preview";
  // Not a URL: the window opens without a page.
  if (g_uri_is_valid(url.c_str(), G_URI_FLAGS_NONE, nullptr)) webkit_web_view_load_uri(webView(), url.c_str());
  // In front of the main window, and moving with it in the window manager's
  // eyes.
  if (GtkWindow* main = config_.mainWindow ? config_.mainWindow() : nullptr) {
    gtk_window_set_transient_for(window(), main);
  }
  gtk_widget_show_all(window_.get());
  gtk_window_present(window());
}

void PreviewWindow::front() {
  gtk_window_deiconify(window());
  gtk_window_present(window());
}

void PreviewWindow::reload() {
  if (webkit_web_view_get_uri(webView()) != nullptr) webkit_web_view_reload(webView());
}

void PreviewWindow::close() {
  if (*closed_) return;
  *closed_ = true;
  session_->pageClosed();
  gtk_widget_hide(window_.get());
  // The owner may destroy this window from onClosed: not from here.
  postToMain([onClosed = onClosed_] {
    if (onClosed) onClosed();
  });
}

bool PreviewWindow::showsApp() const { return view_->host().showsApp(); }

void PreviewWindow::deliverWebMessage(const std::string& text) {
  if (*closed_ || !showsApp()) return;
  view_->host().deliverWebMessage(text);
}

}  // namespace veltrix
