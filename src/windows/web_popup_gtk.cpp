#include <webkit2/webkit2.h>

#include <algorithm>

#include "foundation/log.h"
#include "foundation/main_thread.h"
#include "foundation/web_policy.h"
#include "webview/web_view_host.h"
#include "windows/popup_rules.h"
#include "windows/web_popup.h"

namespace veltrix {
namespace {

constexpr const char* kWindowName = "Sign-in popup";

void warnRefused(const std::string& url) {
  Log().warning(std::string(kWindowName) + ": navigation refused: " + WebPolicy::schemeName(url));
}

std::optional<ScreenRect> primaryMonitor(GtkWidget* widget) {
  GdkDisplay* display = gtk_widget_get_display(widget);
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  return ScreenRect{double(area.x), double(area.y), double(area.width), double(area.height)};
}

}  // namespace

// WebKit and GTK trampolines. Nothing escapes into C.
struct WebPopup::Signals {
  static void readyToShow(WebKitWebView*, gpointer data) {
    auto* self = static_cast<WebPopup*>(data);
    try {
      self->place();
      if (self->hasShown()) self->show();
    } catch (...) {
      Log().error("Sign-in popup: showing failed");
    }
  }

  // The page closed its own window.
  static void closeRequested(WebKitWebView*, gpointer data) {
    try {
      static_cast<WebPopup*>(data)->closeSoon();
    } catch (...) {
      Log().error("Sign-in popup: closing failed");
    }
  }

  // The close button: the page may close itself; one second later the window
  // goes in any case.
  static gboolean deleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<WebPopup*>(data);
    try {
      self->host_->evaluate("window.close()");
      self->lifecycle_->userClosed();
    } catch (...) {
      Log().error("Sign-in popup: close request failed");
    }
    return TRUE;
  }
};

WebPopup::WebPopup(std::weak_ptr<PopupWindows> owner, WebKitWebView* opener, const std::string& url,
                   bool startHidden, std::shared_ptr<MainClock> clock, Localization texts)
    : owner_(std::move(owner)), texts_(std::move(texts)) {
  // Related to the opener: the same web process, settings (user agent,
  // inspector), scripts, message intake and website data. Popups open no
  // popups: there is no new-window hook.
  WebViewSetup setup;
  setup.windowName = kWindowName;
  setup.relatedTo = opener;
  setup.hooks.navigation = [this](const std::string& url, WebKitPolicyDecision*) {
    if (lifecycle_->revealFor(url)) {
      gtk_window_set_title(window(), PopupRules::title(url, texts_).c_str());
      std::weak_ptr<int> alive = alive_;
      postToMain([this, alive] {
        if (!alive.expired()) show();
      });
    }
    // Which frame the navigation is for is known only with its response:
    // a frame may show any page, the main frame only web pages.
    return WebDecision::use;
  };
  setup.hooks.mainResponse = [](const std::string& url, WebKitURIResponse*, WebKitPolicyDecision*) {
    if (PopupRules::allowedInMainFrame(url)) return WebDecision::pass;
    warnRefused(url);
    return WebDecision::ignore;
  };
  setup.hooks.loadFailed = [this](const std::string& failingUri, const GError* error) {
    // A scheme that no web view can show (a native application's): the
    // popup stays on its page.
    if (host_->refuseUnshowable(failingUri, error)) return true;
    // Our own refusal above ends the load this way; it is logged already.
    return error->domain == WEBKIT_POLICY_ERROR &&
           error->code == WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE;
  };
  host_ = std::make_unique<WebViewHost>(std::move(setup));

  // GTK's list of windows owns a new toplevel; ours is a second reference.
  window_ = GObjectRef<GtkWidget>::ref(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window(), PopupRules::title(url, texts_).c_str());
  gtk_window_set_type_hint(window(), GDK_WINDOW_TYPE_HINT_DIALOG);  // no minimise button
  gtk_window_set_default_size(window(), PopupRules::kDefaultWidth, PopupRules::kDefaultHeight);
  gtk_container_add(GTK_CONTAINER(window_.get()), host_->widget());

  if (GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(opener)); GTK_IS_WINDOW(top)) {
    parent_ = GTK_WINDOW(top);
    g_object_add_weak_pointer(G_OBJECT(parent_), reinterpret_cast<gpointer*>(&parent_));
  }

  std::weak_ptr<int> alive = alive_;
  lifecycle_ = PopupLifecycle::create(startHidden, std::move(clock), [this, alive] {
    if (alive.expired()) return;
    if (auto owner = owner_.lock()) owner->close(this);
  });

  host_->connect("ready-to-show", G_CALLBACK(Signals::readyToShow), this);
  host_->connect("close", G_CALLBACK(Signals::closeRequested), this);
  g_signal_connect(window_.get(), "delete-event", G_CALLBACK(Signals::deleteEvent), this);
}

WebPopup::~WebPopup() {
  g_signal_handlers_disconnect_by_data(window_.get(), this);
  host_.reset();
  if (parent_ != nullptr) {
    g_object_remove_weak_pointer(G_OBJECT(parent_), reinterpret_cast<gpointer*>(&parent_));
  }
  gtk_window_set_transient_for(window(), nullptr);
  gtk_widget_destroy(window_.get());
  window_.reset();
}

WebKitWebView* WebPopup::webView() const { return host_->webView(); }

GtkWindow* WebPopup::window() const { return GTK_WINDOW(window_.get()); }
bool WebPopup::startedHidden() const { return lifecycle_->startedHidden(); }
bool WebPopup::hasShown() const { return lifecycle_->hasShown(); }

void WebPopup::place() {
  if (placed_) return;
  placed_ = true;
  WindowFeatures features;
  if (WebKitWindowProperties* properties = webkit_web_view_get_window_properties(webView())) {
    GdkRectangle geometry{};
    webkit_window_properties_get_geometry(properties, &geometry);
    features = {geometry.x, geometry.y, geometry.width, geometry.height};
  }
  const PopupPlacement placement = PopupRules::placement(features, primaryMonitor(window_.get()));
  gtk_window_resize(window(), placement.width, placement.height);
  if (placement.position) {
    gtk_window_move(window(), placement.position->first, placement.position->second);
  } else {
    gtk_window_set_position(window(), GTK_WIN_POS_CENTER);
  }
}

void WebPopup::show() {
  place();
  // A popup whose opener's window has gone shows as a window of its own.
  gtk_window_set_transient_for(window(), parent_);
  gtk_widget_show_all(window_.get());
  gtk_window_present(window());
}

void WebPopup::closeSoon() {
  // Not from inside the web view's own signal: the window goes on the next
  // turn of the main loop.
  std::weak_ptr<int> alive = alive_;
  postToMain([this, alive] {
    if (alive.expired()) return;
    if (auto owner = owner_.lock()) owner->close(this);
  });
}

std::shared_ptr<PopupWindows> PopupWindows::create(std::shared_ptr<MainClock> clock, Localization texts) {
  return std::shared_ptr<PopupWindows>(new PopupWindows(std::move(clock), std::move(texts)));
}

WebKitWebView* PopupWindows::open(WebKitWebView* opener, const std::string& url, bool startHidden) {
  popups_.push_back(std::make_unique<WebPopup>(weak_from_this(), opener, url, startHidden, clock_, texts_));
  return popups_.back()->webView();
}

void PopupWindows::close(const WebPopup* popup) {
  auto it = std::find_if(popups_.begin(), popups_.end(), [popup](const auto& p) { return p.get() == popup; });
  if (it == popups_.end()) return;
  // Out of the list first, then destroyed: the window goes with it.
  std::unique_ptr<WebPopup> closing = std::move(*it);
  popups_.erase(it);
}

PopupFactory makePopupFactory(std::shared_ptr<PopupWindows> popups) {
  return [popups](WebKitWebView* opener, WebKitNavigationAction*, const std::string& url,
                  bool startHidden) -> WebKitWebView* {
    try {
      return popups->open(opener, url, startHidden);
    } catch (...) {
      Log().error("Sign-in popup: cannot open the window");
      return nullptr;
    }
  };
}

}  // namespace veltrix
