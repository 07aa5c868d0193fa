#include <webkit2/webkit2.h>

#include "foundation/log.h"
#include "foundation/main_thread.h"
#include "foundation/web_policy.h"
#include "pagecmd/main_page_commands.h"
#include "pagecmd/native_window_bridge.h"
#include "pagecmd/page_window_gtk.h"
#include "webview/bridge_script.h"
#include "foundation/script_literal.h"
#include "webview/web_view_focus.h"
#include "webview/webkit_values.h"
#include "webview/window_web_policy.h"
#include "windows/preview_window.h"

namespace veltrix {
namespace {

constexpr const char* kMessageName = "nativebridge";

using webkit::orEmpty;

void addScript(WebKitUserContentManager* manager, const std::string& source) {
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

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

// WebKit and GTK trampolines. Nothing escapes into C.
struct PreviewWindow::Signals {
  static gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                               gpointer data) {
    auto* self = static_cast<PreviewWindow*>(data);
    try {
      if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const std::string url = webkit::actionUrl(action);
        if (self->config_.policy->decide(url, WindowWebPolicy::Target::anyFrame, kWindowName, false)) {
          webkit_policy_decision_use(decision);
        } else {
          webkit_policy_decision_ignore(decision);
        }
        return TRUE;
      }
      if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
        const std::string url =
            webkit::responseUrl(response);
        if (self->config_.policy->decide(url, WindowWebPolicy::Target::mainFrame, kWindowName, false)) return FALSE;
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    } catch (...) {
      Log().error("Preview window: navigation decision failed");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }

  // The preview shows no error page, WebKit's own neither: a page that
  // fails to load leaves the window as it was.
  static gboolean loadFailed(WebKitWebView*, WebKitLoadEvent, char* failingUri, GError* error, gpointer) {
    if (webkit::cannotShowUri(error)) {
      try {
        Log().warning(std::string(kWindowName) + ": navigation refused: " + WebPolicy::schemeName(orEmpty(failingUri)));
      } catch (...) {
      }
    }
    return TRUE;
  }

  // A new document replaces the page only once it commits: a navigation
  // refused at its response leaves the page, its saves and its answers.
  static void loadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    try {
      auto* self = static_cast<PreviewWindow*>(data);
      self->committedUri_ = orEmpty(webkit_web_view_get_uri(view));
      self->appBridge_->abandonSaves();
    } catch (...) {
      Log().error("Preview window: load event handling failed");
    }
  }

  static void processTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    try {
      // No reload: the page stays empty until the main page opens the
      // preview again.
      Log().error("WebView process failed: preview renderer exited");
      static_cast<PreviewWindow*>(data)->appBridge_->abandonSaves();
    } catch (...) {
      Log().error("Preview window: renderer exit handling failed");
    }
  }

  static GtkWidget* create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    try {
      const std::string url = webkit::actionUrl(action);
      static_cast<PreviewWindow*>(data)->config_.policy->openOrRefuseNewWindow(url, kWindowName);
    } catch (...) {
      Log().error("Preview window: new window handling failed");
    }
    return nullptr;
  }

  static gboolean userMessage(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
    if (g_strcmp0(webkit_user_message_get_name(message), kMessageName) != 0) return FALSE;
    try {
      static_cast<PreviewWindow*>(data)->receiveMessage(message);
    } catch (...) {
      Log().error("Preview window: bridge message handling failed");
    }
    return TRUE;
  }

  static gboolean deleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
    try {
      static_cast<PreviewWindow*>(data)->close();
    } catch (...) {
      Log().error("Preview window: closing failed");
    }
    return TRUE;  // hidden by close(); destroyed by its owner
  }

  // Keyboard focus belongs in the page whenever the window becomes active.
  static gboolean focusIn(GtkWidget*, GdkEventFocus*, gpointer data) {
    try {
      auto* self = static_cast<PreviewWindow*>(data);
      WebViewFocus::enterPage(GTK_WIDGET(self->view_), self->window());
    } catch (...) {
      Log().error("Preview window: focus handling failed");
    }
    return FALSE;
  }
};

PreviewWindow::PreviewWindow(PreviewConfig config, std::function<void()> onClosed)
    : config_(std::move(config)), onClosed_(std::move(onClosed)) {
  appBridge_ = std::make_shared<AppBridge>(config_.app, config_.services);
  std::weak_ptr<bool> closed = closed_;
  appBridge_->setPageOpenTest([closed] {
    auto flag = closed.lock();
    return flag && !*flag;
  });

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref_sink(window_);
  gtk_window_set_default_size(window(), kWidth, kHeight);
  GdkGeometry hints{};
  hints.min_width = kMinWidth;
  hints.min_height = kMinHeight;
  gtk_window_set_geometry_hints(window(), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_titlebar(window(), titleBar());
  // The window manager's and task bar's name; the title bar shows none.
  gtk_window_set_title(window(), "Preview");

  WebKitUserContentManager* scripts = webkit_user_content_manager_new();
  addScript(scripts, bridgeInitScript(config_.appVersion, config_.brokerEnabled, config_.dragOutSupported));
  if (!config_.globalFunctionsScript.empty()) addScript(scripts, config_.globalFunctionsScript);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", config_.webContext,
                                       "user-content-manager", scripts, nullptr));
  g_object_ref_sink(view_);
  g_object_unref(scripts);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  if (!config_.userAgent.empty()) webkit_settings_set_user_agent(settings, config_.userAgent.c_str());
  webkit_settings_set_enable_developer_extras(settings, config_.allowDevTools);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  pageWindow_ = std::make_shared<GtkPageWindow>(window(), GTK_WIDGET(view_));
  std::weak_ptr<GtkPageWindow> pageWindow = pageWindow_;
  windowBridge_ = std::make_shared<NativeWindowBridge>(
      [pageWindow]() -> PageWindow* {
        auto window = pageWindow.lock();
        return window && window->alive() ? window.get() : nullptr;
      },
      []() -> TitleBar* { return nullptr; }, config_.services.settings);

  std::weak_ptr<int> alive = alive_;
  MainPageCommands::Parts parts;
  parts.window = windowBridge_;
  parts.appBridge = appBridge_;
  parts.app = config_.app;
  parts.settings = config_.services.settings;
  parts.reply = [this, alive](const std::string& id, const nlohmann::json& result,
                              const std::optional<std::string>& error) {
    if (!alive.expired()) sendCallback(id, result, error);
  };
  parts.table = PageTable::preview;
  parts.closeWindow = [this, alive] {
    if (!alive.expired()) close();
  };
  commands_ = std::make_shared<MainPageCommands>(std::move(parts));

  g_signal_connect(view_, "decide-policy", G_CALLBACK(Signals::decidePolicy), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(Signals::loadFailed), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(Signals::loadChanged), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(Signals::processTerminated), this);
  g_signal_connect(view_, "create", G_CALLBACK(Signals::create), this);
  g_signal_connect(view_, "user-message-received", G_CALLBACK(Signals::userMessage), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(Signals::deleteEvent), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(Signals::focusIn), this);

  place();
}

PreviewWindow::~PreviewWindow() {
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(window_, this);
  commands_.reset();
  windowBridge_.reset();
  pageWindow_.reset();
  gtk_widget_destroy(window_);
  g_object_unref(window_);
  g_object_unref(view_);
}

GtkWindow* PreviewWindow::window() const { return GTK_WINDOW(window_); }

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
  if (g_uri_is_valid(url.c_str(), G_URI_FLAGS_NONE, nullptr)) webkit_web_view_load_uri(view_, url.c_str());
  // In front of the main window, and moving with it in the window manager's
  // eyes.
  if (GtkWindow* main = config_.mainWindow ? config_.mainWindow() : nullptr) {
    gtk_window_set_transient_for(window(), main);
  }
  gtk_widget_show_all(window_);
  gtk_window_present(window());
}

void PreviewWindow::front() {
  gtk_window_deiconify(window());
  gtk_window_present(window());
}

void PreviewWindow::reload() {
  if (webkit_web_view_get_uri(view_) != nullptr) webkit_web_view_reload(view_);
}

void PreviewWindow::close() {
  if (*closed_) return;
  *closed_ = true;
  appBridge_->abandonSaves();
  gtk_widget_hide(window_);
  // The owner may destroy this window from onClosed: not from here.
  postToMain([onClosed = onClosed_] {
    if (onClosed) onClosed();
  });
}

bool PreviewWindow::showsApp() const {
  const auto& app = config_.policy->appOrigin();
  if (!app || app->empty()) return false;
  const auto origin = WebPolicy::webOrigin(committedUri_);
  return origin && *origin == *app;
}

void PreviewWindow::deliverWebMessage(const std::string& text) {
  if (*closed_ || !showsApp()) return;
  const std::string script = "window.__deliverWebMessage(" + jsonStringLiteral(text) + ");";
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void PreviewWindow::sendCallback(const std::string& id, const nlohmann::json& result,
                                 const std::optional<std::string>& error) {
  // No own-page exception here: only the application's page hears answers.
  if (*closed_ || !showsApp()) return;
  const std::string resultLiteral = error ? "null" : scriptValueLiteral(result);
  const std::string errorLiteral = error ? jsonStringLiteral(*error) : "null";
  const std::string script =
      "window.__nativeBridgeCallback(" + jsonStringLiteral(id) + ", " + resultLiteral + ", " + errorLiteral + ");";
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void PreviewWindow::receiveMessage(WebKitUserMessage* message) {
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssb)"))) return;
  const char* json = nullptr;
  const char* frameUri = nullptr;
  gboolean mainFrame = FALSE;
  g_variant_get(parameters, "(&s&sb)", &json, &frameUri, &mainFrame);
  nlohmann::json body = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!body.is_object()) return;
  std::optional<std::string> command;
  if (const auto it = body.find("command"); it != body.end() && it->is_string()) command = it->get<std::string>();
  const WindowWebPolicy::MessageSource source{true, frameUri, mainFrame != FALSE};
  if (!config_.policy->isFromApp(source, command, /*ownPage=*/false)) return;
  auto parsed = parsePageCommand(body);
  if (!parsed) return;
  // Commands run outside the signal emission, each on its own turn.
  std::weak_ptr<int> alive = alive_;
  postToMain([this, alive, cmd = std::move(*parsed)]() mutable {
    if (!alive.expired()) commands_->dispatch(std::move(cmd));
  });
}

std::shared_ptr<PreviewWindows> makePreviewWindows(std::function<PreviewConfig()> config,
                                                   std::function<void(const std::string&)> deliverToMainPage) {
  return PreviewWindows::create(
      [config = std::move(config)](std::function<void()> onClosed) -> std::unique_ptr<PreviewPage> {
        return std::make_unique<PreviewWindow>(config(), std::move(onClosed));
      },
      std::move(deliverToMainPage));
}

}  // namespace veltrix
