/*
 * Drives the main page's web view: it starts loads, follows their progress and puts an error page
 * in place of one that fails. WebViewHost reports events through the hooks set in the constructor.
 * Time-outs, HTTP errors, TLS trouble and WebKit's own failures meet in showErrorPage(), which
 * does nothing until load() has set a start URL. The flags for pending, failed and committed loads
 * tell the error page's events from those of the load it replaces, so loadOwnPage() sets them
 * together.
 */
#include "webview/main_web_view.h"

#include <webkit2/webkit2.h>

#include "foundation/log.h"
#include "foundation/web_policy.h"
#include "webview/error_page.h"
#include "webview/load_failure.h"
#include "webview/window_web_policy.h"

namespace veltrix {
namespace {

// Gives an empty string when the URL does not parse or names no host. The return copies the text
// into a std::string before g_autofree releases the buffer.
std::string lowerHost(const std::string& url) {
  g_autoptr(GUri) uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr || g_uri_get_host(uri) == nullptr) {
    return {};
  }
  g_autofree char* lower = g_ascii_strdown(g_uri_get_host(uri), -1);
  return lower;
}

}  // namespace

struct MainWebView::Signals {
  // Notes the words of a TLS failure; WebKit reports the failure itself
  // through load-failed next, which shows them.
  static gboolean tlsFailed(WebKitWebView*, char* failingUri, GTlsCertificate* certificate,
                            GTlsCertificateFlags errors, gpointer data) {
    auto* self = static_cast<MainWebView*>(data);
    // GLib calls this from C code, which an exception must not unwind through, so it ends here.
    try {
      g_autofree char* issuer = certificate ? g_tls_certificate_get_issuer_name(certificate) : nullptr;
      self->tlsFailure_ = tlsFailureText(failingUri ? failingUri : "", errors, issuer ? issuer : "");
      Log().warning("Page: " + self->tlsFailure_);
    } catch (...) {
      Log().error("Main window: TLS failure handling failed");
    }
    // FALSE leaves the signal unhandled, so WebKit goes on to load-failed, where loadFailed()
    // picks up the stored text.
    return FALSE;
  }

  static gboolean loadTimedOut(gpointer data) {
    auto* self = static_cast<MainWebView*>(data);
    // Returning G_SOURCE_REMOVE ends this source, so its id is dropped first. Otherwise
    // disarmLoadTimer() would later try to remove a source that is already gone.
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
  TitleButtonNames names;
  if (options_.localize) {
    names = {.close = options_.localize("window.close", {}),
             .minimize = options_.localize("window.minimize", {}),
             .maximize = options_.localize("window.maximize", {})};
  } else {
    // With no translator given, the key itself serves as the text, so later code can call
    // options_.localize without testing for an empty function.
    options_.localize = [](std::string_view key, const std::vector<std::string>&) { return std::string(key); };
  }
  WebViewSetup setup;
  setup.windowName = std::string(kWindowName);
  setup.context = context;
  setup.page = BridgedPage{
      .appVersion = options_.appVersion,
      .brokerEnabled = options_.brokerEnabled,
      .dragOutSupported = options_.dragOutSupported,
      .globalFunctionsScript = options_.globalFunctionsScript,
      .consoleLevels = options_.logWebConsole ? std::vector<std::string>{"log", "info", "warn", "error", "debug"}
                                              : std::vector<std::string>{"error"},
      .userAgent = options_.userAgent,
      .allowDevTools = options_.allowDevTools,
      // The page opens windows after awaiting promises, outside a user gesture.
      .opensWindowsByScript = true,
      .titleButtonsHeight = options_.titleButtonsHeight,
      .titleButtonNames = names,
  };
  setup.policy = &policy_;
  setup.signInAllowed = !options_.brokerEnabled;
  setup.nativeScriptDialogs = true;
  setup.proxySignIn = options_.proxySignIn;
  setup.clientCertificates = options_.clientCertificates;
  setup.hooks.mainResponse = [this](const std::string& url, WebKitURIResponse* response,
                                    WebKitPolicyDecision* decision) { return responseArrived(url, response, decision); };
  setup.hooks.loadChanged = [this](int event) { loadChanged(event); };
  setup.hooks.loadFailed = [this](const std::string& uri, const GError* error) { return loadFailed(uri, error); };
  setup.hooks.rendererEnded = [this](RendererEnd why) { rendererExited(why); };
  setup.hooks.clientCertificateFailed = [this](const std::string& problem) { certificateFailure_ = problem; };
  setup.hooks.create = [this](WebKitNavigationAction* action, const std::string& url) {
    return createWindow(action, url);
  };
  setup.hooks.dispatch = [this](PageCommand cmd) {
    // Without a dispatcher, a command with a callback id still gets an error answer, so its caller
    // is not left waiting; one without an id is dropped.
    if (dispatcher_) {
      dispatcher_->dispatch(std::move(cmd));
    } else if (cmd.callbackId) {
      sendCallback(*cmd.callbackId, nullptr, "Unknown command: " + cmd.command);
    }
  };
  setup.hooks.showsOwnPage = [this] { return showsOwnPage_; };
  host_ = std::make_unique<WebViewHost>(std::move(setup));
  host_->connect("load-failed-with-tls-errors", G_CALLBACK(Signals::tlsFailed), this);
}

// The timer's callback holds a bare pointer to this object, so it must not outlive it.
MainWebView::~MainWebView() { disarmLoadTimer(); }

WebDecision MainWebView::responseArrived(const std::string& url, WebKitURIResponse* response,
                                         WebKitPolicyDecision* decision) {
  const unsigned status = webkit_uri_response_get_status_code(response);
  // Only a status of 400 or more from the start URL's host brings the error page. With a start URL
  // on example.org, a 503 from EXAMPLE.ORG is replaced, while a 404 from another host passes.
  // Ports and schemes are not compared.
  if (status > 399 && startUrl_ && lowerHost(url) == lowerHost(*startUrl_)) {
    webkit_policy_decision_ignore(decision);
    showErrorPage("HTTP " + std::to_string(status));
    return WebDecision::applied;
  }
  return WebDecision::pass;
}

void MainWebView::loadChanged(int event) {
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      // The error page's own load commits at once and disarms it again.
      currentLoadFailed_ = false;
      tlsFailure_.clear();
      certificateFailure_.clear();
      armLoadTimer();
      break;
    case WEBKIT_LOAD_COMMITTED:
      // Which load is the error page is known only here: WebKit reports its
      // start with the last page's URI or with none.
      disarmLoadTimer();
      currentLoadIsErrorPage_ = errorPageLoadPending_ && host_->committedUri() == "about:blank";
      errorPageLoadPending_ = false;
      if (!currentLoadIsErrorPage_) {
        // Another page has taken over, so sendCallback() must stop treating the view as showing
        // our own page.
        showsOwnPage_ = false;
      }
      if (navigationCommitted_) {
        navigationCommitted_();
      }
      break;
    case WEBKIT_LOAD_FINISHED:
      disarmLoadTimer();
      // A failed load finishes too; only a page that arrived counts.
      if (!currentLoadIsErrorPage_ && !currentLoadFailed_) {
        // The error page finishing must not count as success: that would reset the count after
        // each failure, and the retry delay would always be worked out from zero.
        failedStarts_ = 0;
      }
      if (loadEnded_) {
        loadEnded_();
      }
      break;
    default:
      break;
  }
}

bool MainWebView::loadFailed(const std::string& failingUri, const GError* error) {
  disarmLoadTimer();
  // WebKit still reports this load as finished afterwards; the flag keeps loadChanged() from
  // taking that for a success.
  currentLoadFailed_ = true;
  // The error page is on its way: what fails now is the load it replaced.
  if (errorPageLoadPending_) {
    return true;
  }
  // A scheme that no frame can show: the same as a refused navigation.
  if (host_->refuseUnshowable(failingUri, error)) {
    return true;
  }
  // The load was cancelled because the certificate's card is gone.
  if (!certificateFailure_.empty()) {
    const std::string status = std::move(certificateFailure_);
    // A moved-from string has no guaranteed content, so it is cleared explicitly before the next
    // failure tests it.
    certificateFailure_.clear();
    tlsFailure_.clear();
    showErrorPage(status);
    return true;
  }
  // An error for which loadFailureStatus() gives no status shows no page, but is still reported as
  // handled below.
  if (auto status = loadFailureStatus(g_quark_to_string(error->domain), error->code)) {
    // A certificate's failure says whose certificate and what is wrong.
    if (!tlsFailure_.empty() && error->domain == G_TLS_ERROR) status = tlsFailure_;
    tlsFailure_.clear();
    showErrorPage(*status);
  }
  tlsFailure_.clear();
  return true;  // never WebKit's own error page
}

void MainWebView::rendererExited(RendererEnd why) {
  const std::string reason =
      why == RendererEnd::memoryLimit ? "page renderer exceeded its memory limit" : "page renderer exited";
  if (rendererExited_) {
    rendererExited_(reason);
  }
  // The observer above is told in any case; recovery runs after it, and only if one is set.
  if (recovery_) {
    Log().error("WebView process failed: " + reason);
    recovery_(reason, why);
  }
}

void MainWebView::showMemoryLimitPage() {
  if (!startUrl_) {
    return;
  }
  const auto& t = options_.localize;
  Log().warning("Main page: showing the error page for " + *startUrl_ + " (MemoryLimit)");
  // The last argument is empty where showErrorPage() passes an AutoRetry, so this page gets no
  // automatic retry, and failedStarts_ stays as it is.
  loadOwnPage(ErrorPage::render(t("error.title", {}), t("error.text", {*startUrl_, "MemoryLimit"}), *startUrl_,
                                t("error.reload", {}), std::nullopt));
}

GtkWidget* MainWebView::createWindow(WebKitNavigationAction* action, const std::string& url) {
  if (!policy_.admitsNewWindow(url, webkit_navigation_action_is_user_gesture(action), kWindowName)) {
    return nullptr;
  }
  bool hidden = false;
  // With the broker on, even sign-in pages and blank windows go to the policy, and no popup is
  // made here.
  if (options_.brokerEnabled) {
    policy_.openOrRefuseNewWindow(url, kWindowName);
    return nullptr;
  }
  if (!WebPolicy::isSignInPage(url)) {
    // An empty URL or about:blank may get its real address later, so that popup is created hidden.
    // Other addresses that are not sign-in pages are handed to the policy.
    if (!url.empty() && g_ascii_strcasecmp(url.c_str(), "about:blank") != 0) {
      policy_.openOrRefuseNewWindow(url, kWindowName);
      return nullptr;
    }
    hidden = true;
  }
  if (!popupFactory_) {
    return nullptr;
  }
  WebKitWebView* popup = popupFactory_(webView(), action, url, hidden);
  if (popup == nullptr) {
    return nullptr;
  }
  watchPopupMessages(popup);
  return GTK_WIDGET(popup);
}

WebKitWebView* MainWebView::webView() const { return host_->webView(); }

GtkWidget* MainWebView::widget() const { return host_->widget(); }

void MainWebView::load(const std::string& url) {
  // Stored before the load starts, because the failure handlers need it to name the page and offer
  // a reload.
  startUrl_ = url;
  webkit_web_view_load_uri(webView(), url.c_str());
}

void MainWebView::loadErrorPage(const std::string& invalidUrl) {
  const auto& t = options_.localize;
  loadOwnPage(ErrorPage::render(t("error.title", {}), t("error.text", {invalidUrl, "InvalidURL"}), invalidUrl,
                                t("error.reload", {}), std::nullopt));
}

void MainWebView::reloadPage() {
  const char* uri = webkit_web_view_get_uri(webView());
  // Without a current address there is nothing to reload, so the start URL, if set, is loaded
  // afresh.
  if (uri == nullptr || *uri == '\0') {
    if (startUrl_) {
      load(*startUrl_);
    }
    return;
  }
  webkit_web_view_reload(webView());
}

bool MainWebView::showsApp() const { return host_->showsApp(); }

void MainWebView::deliverWebMessage(const std::string& text) {
  if (showsApp()) {
    host_->deliverWebMessage(text);
  }
}

void MainWebView::sendCallback(const std::string& id, const nlohmann::json& result,
                               const std::optional<std::string>& error) {
  if (showsApp()) {
    host_->sendCallback(id, result, error);
  } else if (showsOwnPage_) {
    // Our own page may receive answers too, through a separate path; if neither page is showing,
    // the answer is dropped.
    host_->sendCallbackToOwnPage(id, result, error);
  }
}

void MainWebView::evaluateInApp(const std::string& script) {
  if (showsApp()) {
    host_->evaluateInApp(script);
  }
}

void MainWebView::watchPopupMessages(WebKitWebView* popup) { host_->watchMessagesOf(popup); }

void MainWebView::showErrorPage(const std::string& status) {
  if (!startUrl_) {
    return;
  }
  // The delay is taken before the count goes up: the first failure passes 0, the next 1, until a
  // real page finishes and resets it.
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
  // With no base URI the page commits as about:blank, the address loadChanged() looks for when it
  // decides whether the pending error page has arrived.
  webkit_web_view_load_html(webView(), html.c_str(), nullptr);
  showsOwnPage_ = true;
}

void MainWebView::armLoadTimer() {
  // Removing an earlier timer first keeps one pending at a time; overwriting its id would leave it
  // running with no way to cancel it.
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
