#include "webview/main_web_view.h"

#include <webkit2/webkit2.h>

#include "foundation/log.h"
#include "foundation/main_thread.h"
#include "foundation/web_policy.h"
#include "webview/error_page.h"
#include "webview/load_failure.h"
#include "foundation/script_literal.h"
#include "webview/webkit_values.h"
#include "webview/window_web_policy.h"

namespace veltrix {
namespace {

constexpr const char* kMessageName = "nativebridge";

std::string lowerHost(const std::string& url) {
  g_autoptr(GUri) uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr || g_uri_get_host(uri) == nullptr) {
    return {};
  }
  g_autofree char* lower = g_ascii_strdown(g_uri_get_host(uri), -1);
  return lower;
}

using webkit::orEmpty;

bool isTokenChar(char c) {
  return g_ascii_isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The User-Agent grammar WebKit insists on: products ("token[/token]") and
// parenthesised comments separated by spaces.
bool isValidUserAgent(std::string_view ua) {
  std::size_t i = 0;
  bool any = false;
  while (i < ua.size()) {
    if (ua[i] == ' ' || ua[i] == '\t') {
      ++i;
      continue;
    }
    if (ua[i] == '(') {
      int depth = 0;
      for (; i < ua.size(); ++i) {
        if (ua[i] == '(') ++depth;
        if (ua[i] == ')' && --depth == 0) break;
        if (static_cast<unsigned char>(ua[i]) < 0x20 || ua[i] == 0x7F) return false;
      }
      if (depth != 0 || i == ua.size()) return false;
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < ua.size() && isTokenChar(ua[i])) ++i;
    if (i == start) return false;
    if (i < ua.size() && ua[i] == '/') {
      const std::size_t version = ++i;
      while (i < ua.size() && isTokenChar(ua[i])) ++i;
      if (i == version) return false;
    }
    if (i < ua.size() && ua[i] != ' ' && ua[i] != '\t') return false;
    any = true;
  }
  return any;
}

void addScript(WebKitUserContentManager* manager, const std::string& source,
               WebKitUserContentInjectedFrames frames) {
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                    nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

GtkWindow* toplevelOf(WebKitWebView* view) {
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  return GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
}

void onDialogResponse(GtkDialog* dialog, int response, gpointer data) {
  auto* scriptDialog = static_cast<WebKitScriptDialog*>(data);
  if (webkit_script_dialog_get_dialog_type(scriptDialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
    webkit_script_dialog_confirm_set_confirmed(scriptDialog, response == GTK_RESPONSE_OK);
  }
  webkit_script_dialog_close(scriptDialog);
  webkit_script_dialog_unref(scriptDialog);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

}  // namespace

// WebKit signal trampolines. Nothing escapes into C.
struct MainWebView::Signals {
  static gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                               gpointer data) {
    auto* self = static_cast<MainWebView*>(data);
    try {
      const bool signInAllowed = !self->options_.brokerEnabled;
      if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const std::string url = webkit::actionUrl(action);
        if (self->policy_.decide(url, WindowWebPolicy::Target::anyFrame, kWindowName, signInAllowed)) {
          webkit_policy_decision_use(decision);
        } else {
          webkit_policy_decision_ignore(decision);
        }
        return TRUE;
      }
      if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) {
          return FALSE;
        }
        const std::string url =
            webkit::responseUrl(response);
        if (!self->policy_.decide(url, WindowWebPolicy::Target::mainFrame, kWindowName, signInAllowed)) {
          webkit_policy_decision_ignore(decision);
          return TRUE;
        }
        const unsigned status =
            webkit_uri_response_get_status_code(webkit_response_policy_decision_get_response(response));
        if (status > 399 && self->startUrl_ && lowerHost(url) == lowerHost(*self->startUrl_)) {
          webkit_policy_decision_ignore(decision);
          self->showErrorPage("HTTP " + std::to_string(status));
          return TRUE;
        }
        return FALSE;
      }
      return FALSE;  // new-window actions go on to "create"
    } catch (...) {
      Log().error("Main window: navigation decision failed");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }

  static void loadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<MainWebView*>(data);
    try {
      switch (event) {
        case WEBKIT_LOAD_STARTED:
          // The error page's own load commits at once and disarms it again.
          self->currentLoadFailed_ = false;
          self->armLoadTimer();
          break;
        case WEBKIT_LOAD_COMMITTED:
          // Only now is the page replaced: a load that is refused at its
          // response keeps the page, its state and its answers. Which load
          // is the error page is known only here too: WebKit reports its
          // start with the last page's URI or with none.
          self->disarmLoadTimer();
          self->committedUri_ = orEmpty(webkit_web_view_get_uri(view));
          self->currentLoadIsErrorPage_ = self->errorPageLoadPending_ && self->committedUri_ == "about:blank";
          self->errorPageLoadPending_ = false;
          if (!self->currentLoadIsErrorPage_) {
            self->showsOwnPage_ = false;
          }
          if (self->navigationCommitted_) {
            self->navigationCommitted_();
          }
          break;
        case WEBKIT_LOAD_FINISHED:
          self->disarmLoadTimer();
          // A failed load finishes too; only a page that arrived counts.
          if (!self->currentLoadIsErrorPage_ && !self->currentLoadFailed_) {
            self->failedStarts_ = 0;
          }
          break;
        default:
          break;
      }
    } catch (...) {
      Log().error("Main window: load event handling failed");
    }
  }

  static gboolean loadFailed(WebKitWebView*, WebKitLoadEvent, char* failingUri, GError* error, gpointer data) {
    auto* self = static_cast<MainWebView*>(data);
    try {
      self->disarmLoadTimer();
      self->currentLoadFailed_ = true;
      // The error page is on its way: what fails now is the load it replaced.
      if (self->errorPageLoadPending_) {
        return TRUE;
      }
      const std::string domain = g_quark_to_string(error->domain);
      if (webkit::cannotShowUri(error)) {
        // A scheme that no frame can show: the same as a refused navigation.
        Log().warning(std::string(kWindowName) + ": navigation refused: " +
                      WebPolicy::schemeName(orEmpty(failingUri)));
        return TRUE;
      }
      if (const auto status = loadFailureStatus(domain, error->code)) {
        self->showErrorPage(*status);
      }
    } catch (...) {
      Log().error("Main window: load failure handling failed");
    }
    return TRUE;  // never WebKit's own error page
  }

  static void processTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    auto* self = static_cast<MainWebView*>(data);
    try {
      if (self->rendererExited_) {
        self->rendererExited_("page renderer exited");
      }
      if (self->recovery_) {
        Log().error("WebView process failed: page renderer exited");
        self->recovery_("page renderer exited");
      }
    } catch (...) {
      Log().error("Main window: renderer exit handling failed");
    }
  }

  static GtkWidget* create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
    auto* self = static_cast<MainWebView*>(data);
    try {
      const std::string url = webkit::actionUrl(action);
      if (!self->policy_.admitsNewWindow(url, webkit_navigation_action_is_user_gesture(action), kWindowName)) {
        return nullptr;
      }
      bool hidden = false;
      if (self->options_.brokerEnabled) {
        self->policy_.openOrRefuseNewWindow(url, kWindowName);
        return nullptr;
      }
      if (!WebPolicy::isSignInPage(url)) {
        if (!url.empty() && g_ascii_strcasecmp(url.c_str(), "about:blank") != 0) {
          self->policy_.openOrRefuseNewWindow(url, kWindowName);
          return nullptr;
        }
        hidden = true;
      }
      if (!self->popupFactory_) {
        return nullptr;
      }
      WebKitWebView* popup = self->popupFactory_(view, action, url, hidden);
      if (popup == nullptr) {
        return nullptr;
      }
      self->watchPopupMessages(popup);
      return GTK_WIDGET(popup);
    } catch (...) {
      Log().error("Main window: new window handling failed");
      return nullptr;
    }
  }

  static gboolean scriptDialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer) {
    try {
      const auto type = webkit_script_dialog_get_dialog_type(dialog);
      if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
        return TRUE;  // answered with no text, as if cancelled
      }
      if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) {
        return FALSE;
      }
      const bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
      GtkWidget* box = gtk_message_dialog_new(toplevelOf(view), GTK_DIALOG_MODAL, GTK_MESSAGE_OTHER,
                                              GTK_BUTTONS_NONE, "%s", webkit_script_dialog_get_message(dialog));
      gtk_dialog_add_button(GTK_DIALOG(box), "OK", GTK_RESPONSE_OK);
      if (confirm) {
        gtk_dialog_add_button(GTK_DIALOG(box), "Cancel", GTK_RESPONSE_CANCEL);
      }
      gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
      g_signal_connect(box, "response", G_CALLBACK(onDialogResponse), webkit_script_dialog_ref(dialog));
      gtk_widget_show(box);
      return TRUE;
    } catch (...) {
      Log().error("Main window: script dialog failed");
      return FALSE;
    }
  }

  static gboolean userMessage(WebKitWebView* view, WebKitUserMessage* message, gpointer data) {
    if (g_strcmp0(webkit_user_message_get_name(message), kMessageName) != 0) {
      return FALSE;
    }
    try {
      static_cast<MainWebView*>(data)->receiveMessage(view, message);
    } catch (...) {
      Log().error("Main window: bridge message handling failed");
    }
    return TRUE;
  }

  static gboolean loadTimedOut(gpointer data) {
    auto* self = static_cast<MainWebView*>(data);
    self->loadTimer_ = 0;
    try {
      self->showErrorPage("TimedOut");
    } catch (...) {
      Log().error("Main window: load time-out handling failed");
    }
    return G_SOURCE_REMOVE;
  }
};

MainWebView::MainWebView(WebKitWebContext* context, WindowWebPolicy& policy, MainWebViewOptions options)
    : policy_(policy), options_(std::move(options)) {
  if (!options_.localize) {
    options_.localize = [](std::string_view key, const std::vector<std::string>&) { return std::string(key); };
  }
  WebKitUserContentManager* scripts = webkit_user_content_manager_new();
  addScript(scripts, bridgeInitScript(options_.appVersion, options_.brokerEnabled, options_.dragOutSupported),
            WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES);
  if (!options_.globalFunctionsScript.empty()) {
    addScript(scripts, options_.globalFunctionsScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES);
  }
  const std::vector<std::string> levels = options_.logWebConsole
                                              ? std::vector<std::string>{"log", "info", "warn", "error", "debug"}
                                              : std::vector<std::string>{"error"};
  addScript(scripts, consoleCaptureScript(levels), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME);

  webView_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                          scripts, nullptr));
  g_object_ref_sink(webView_);
  g_object_unref(scripts);

  WebKitSettings* settings = webkit_web_view_get_settings(webView_);
  if (isValidUserAgent(options_.userAgent)) {
    webkit_settings_set_user_agent(settings, options_.userAgent.c_str());
  } else if (!options_.userAgent.empty()) {
    // The web-process extension applies it instead (see WebContext).
    Log().verbose("Main window: the user agent is applied by the page bridge");
  }
  webkit_settings_set_enable_developer_extras(settings, options_.allowDevTools);
  // The page opens windows after awaiting promises, outside a user gesture.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);

  g_signal_connect(webView_, "decide-policy", G_CALLBACK(Signals::decidePolicy), this);
  g_signal_connect(webView_, "load-changed", G_CALLBACK(Signals::loadChanged), this);
  g_signal_connect(webView_, "load-failed", G_CALLBACK(Signals::loadFailed), this);
  g_signal_connect(webView_, "web-process-terminated", G_CALLBACK(Signals::processTerminated), this);
  g_signal_connect(webView_, "create", G_CALLBACK(Signals::create), this);
  g_signal_connect(webView_, "script-dialog", G_CALLBACK(Signals::scriptDialog), this);
  g_signal_connect(webView_, "user-message-received", G_CALLBACK(Signals::userMessage), this);
}

MainWebView::~MainWebView() {
  *alive_ = false;
  disarmLoadTimer();
  g_signal_handlers_disconnect_by_data(webView_, this);
  for (GObject* popup : popups_) {
    g_object_weak_unref(popup, &MainWebView::popupGone, this);
    g_signal_handlers_disconnect_by_data(popup, this);
  }
  g_object_unref(webView_);
}

GtkWidget* MainWebView::widget() const { return GTK_WIDGET(webView_); }

void MainWebView::load(const std::string& url) {
  startUrl_ = url;
  webkit_web_view_load_uri(webView_, url.c_str());
}

void MainWebView::loadErrorPage(const std::string& invalidUrl) {
  const auto& t = options_.localize;
  loadOwnPage(ErrorPage::render(t("error.title", {}), t("error.text", {invalidUrl, "InvalidURL"}), invalidUrl,
                                t("error.reload", {}), std::nullopt));
}

void MainWebView::reloadPage() {
  const char* uri = webkit_web_view_get_uri(webView_);
  if (uri == nullptr || *uri == '\0') {
    if (startUrl_) {
      load(*startUrl_);
    }
    return;
  }
  webkit_web_view_reload(webView_);
}

bool MainWebView::showsApp() const {
  const auto& app = policy_.appOrigin();
  if (!app || app->empty()) {
    return false;
  }
  const auto origin = WebPolicy::webOrigin(committedUri_);
  return origin && *origin == *app;
}

void MainWebView::deliverWebMessage(const std::string& text) {
  evaluateInApp("window.__deliverWebMessage(" + jsonStringLiteral(text) + ");");
}

void MainWebView::sendCallback(const std::string& id, const nlohmann::json& result,
                               const std::optional<std::string>& error) {
  if (!showsApp() && !showsOwnPage_) {
    return;
  }
  const std::string resultLiteral = error ? "null" : scriptValueLiteral(result);
  const std::string errorLiteral = error ? jsonStringLiteral(*error) : "null";
  const std::string script =
      "window.__nativeBridgeCallback(" + jsonStringLiteral(id) + ", " + resultLiteral + ", " + errorLiteral + ");";
  webkit_web_view_evaluate_javascript(webView_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void MainWebView::evaluateInApp(const std::string& script) {
  if (!showsApp()) {
    return;
  }
  webkit_web_view_evaluate_javascript(webView_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void MainWebView::watchPopupMessages(WebKitWebView* popup) {
  g_signal_connect(popup, "user-message-received", G_CALLBACK(Signals::userMessage), this);
  popups_.push_back(G_OBJECT(popup));
  g_object_weak_ref(G_OBJECT(popup), &MainWebView::popupGone, this);
}

void MainWebView::popupGone(gpointer data, GObject* gone) {
  auto* self = static_cast<MainWebView*>(data);
  std::erase(self->popups_, gone);
}

void MainWebView::showErrorPage(const std::string& status) {
  if (!startUrl_) {
    return;
  }
  const std::int64_t delay = retryDelayMs(failedStarts_);
  ++failedStarts_;
  const auto& t = options_.localize;
  const std::string html = ErrorPage::render(t("error.title", {}), t("error.text", {*startUrl_, status}), *startUrl_,
                                             t("error.reload", {}), ErrorPage::AutoRetry{t("error.autoRetry", {}), delay});
  Log().warning("Main navigation failed (" + status + "); showing error page for " + *startUrl_);
  loadOwnPage(html);
}

void MainWebView::loadOwnPage(const std::string& html) {
  disarmLoadTimer();
  // The load it replaces did not arrive, whatever its own events say later.
  currentLoadFailed_ = true;
  errorPageLoadPending_ = true;
  webkit_web_view_load_html(webView_, html.c_str(), nullptr);
  showsOwnPage_ = true;
}

void MainWebView::receiveMessage(WebKitWebView* from, WebKitUserMessage* message) {
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssb)"))) {
    return;
  }
  const char* json = nullptr;
  const char* frameUri = nullptr;
  gboolean mainFrame = FALSE;
  g_variant_get(parameters, "(&s&sb)", &json, &frameUri, &mainFrame);
  nlohmann::json body = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!body.is_object()) {
    return;
  }
  std::optional<std::string> command;
  if (const auto it = body.find("command"); it != body.end() && it->is_string()) {
    command = it->get<std::string>();
  }
  const WindowWebPolicy::MessageSource source{from == webView_, frameUri, mainFrame != FALSE};
  if (!policy_.isFromApp(source, command, showsOwnPage_)) {
    return;
  }
  auto parsed = parsePageCommand(body);
  if (!parsed) {
    return;
  }
  // Commands run outside the signal emission, each on its own turn.
  postToMain([this, alive = std::weak_ptr<bool>(alive_), cmd = std::move(*parsed)]() mutable {
    const auto token = alive.lock();
    if (!token || !*token) {
      return;
    }
    if (dispatcher_) {
      dispatcher_->dispatch(std::move(cmd));
    } else if (cmd.callbackId) {
      sendCallback(*cmd.callbackId, nullptr, "Unknown command: " + cmd.command);
    }
  });
}

void MainWebView::armLoadTimer() {
  disarmLoadTimer();
  loadTimer_ = g_timeout_add(static_cast<guint>(options_.loadTimeout.count()), &Signals::loadTimedOut, this);
}

void MainWebView::disarmLoadTimer() {
  if (loadTimer_ != 0) {
    g_source_remove(loadTimer_);
    loadTimer_ = 0;
  }
}

}  // namespace veltrix
