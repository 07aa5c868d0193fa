/*
 * Runs one WebKitGTK view for a window: builds it, answers its signals through the setup's policy
 * and hooks, and carries messages between page and native code. The handlers in Signals receive
 * the host as user data. A page message passes from userMessage() to receiveMessage(), is judged
 * by the policy, parsed, and posted to the main thread for the dispatch hook; replies return as
 * scripts through sendCallback(). Work posted for later may outlive the host, so closures that use
 * it check alive_ first, which the destructor clears before anything else.
 */
#include "webview/web_view_host.h"

#include <openssl/crypto.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <string_view>

#include "foundation/log.h"
#include "foundation/main_thread.h"
#include "foundation/script_literal.h"
#include "foundation/web_policy.h"
#include "webview/webkit_values.h"
#include "webview/window_web_policy.h"

namespace veltrix {
namespace {

// Must equal the name the sender in the web process puts on its messages; userMessage() leaves a
// message of another name unhandled.
constexpr const char* kMessageName = "nativebridge";
// A script for the application's document in the main frame; the web-process
// extension runs it only there (see evaluateInApp()).
constexpr const char* kDeliverName = "nativebridge-deliver";
// The same, answered with the script's value.
constexpr const char* kEvaluateName = "nativebridge-evaluate";

using webkit::orEmpty;

// The ASCII test ignores the locale, so a byte above 0x7F is no token character. Space, "/" and
// parentheses are not in the set either, which is what lets the parser below stop at them.
bool isTokenChar(char c) {
  return g_ascii_isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The User-Agent grammar WebKit insists on: products ("token[/token]") and
// parenthesised comments separated by spaces.
bool isValidUserAgent(std::string_view ua) {
  std::size_t i = 0;
  // Only a product sets this, so a blank string or a lone "(X11)" is refused. "App/1.0 (X11)"
  // passes: "App" and "1.0" are read as tokens, then the comment is skipped up to the end.
  bool any = false;
  while (i < ua.size()) {
    if (ua[i] == ' ' || ua[i] == '\t') {
      ++i;
      continue;
    }
    if (ua[i] == '(') {
      // Comments may nest: "(a(b))" takes depth through 1, 2, 1, 0. The break leaves i on the
      // closing parenthesis, so reaching the end of the string means the comment was never closed.
      int depth = 0;
      for (; i < ua.size(); ++i) {
        if (ua[i] == '(') ++depth;
        if (ua[i] == ')' && --depth == 0) break;
        // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative,
        // compare below 0x20 and be refused as a control character.
        if (static_cast<unsigned char>(ua[i]) < 0x20 || ua[i] == 0x7F) return false;
      }
      if (depth != 0 || i == ua.size()) return false;
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < ua.size() && isTokenChar(ua[i])) ++i;
    // Nothing was consumed, as with a stray "/" or ")". Returning here also keeps the outer loop
    // from standing still.
    if (i == start) return false;
    if (i < ua.size() && ua[i] == '/') {
      const std::size_t version = ++i;
      while (i < ua.size() && isTokenChar(ua[i])) ++i;
      // A slash must be followed by a version: "App/" fails here.
      if (i == version) return false;
    }
    // A product must end at a blank or at the end of the string, so "App/1/2" and "App(x)" are
    // both refused.
    if (i < ua.size() && ua[i] != ' ' && ua[i] != '\t') return false;
    any = true;
  }
  return any;
}

// Document start puts the script ahead of the page's own scripts, and the two null lists leave the
// addresses it applies to unrestricted. The manager takes its own reference, so the local one is
// dropped.
void addScript(WebKitUserContentManager* manager, const std::string& source,
               WebKitUserContentInjectedFrames frames) {
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                    nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

// Returns a floating reference, which the constructor sinks. The scripts are added before the view
// exists, so its first document already gets them.
WebKitWebView* newBridgedView(WebKitWebContext* context, const BridgedPage& page) {
  auto contentManager = GObjectRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  WebKitUserContentManager* scripts = contentManager.get();
  // The bridge goes into every frame, subframes included, whereas the title buttons and console
  // capture below are for the top frame only.
  addScript(scripts, bridgeInitScript(page.appVersion, page.brokerEnabled, page.dragOutSupported), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES);
  if (!page.globalFunctionsScript.empty()) {
    addScript(scripts, page.globalFunctionsScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES);
  }
  if (page.titleButtonsHeight > 0) {
    addScript(scripts, titleButtonsScript(page.titleButtonsHeight, page.titleButtonNames), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME);
  }
  if (!page.consoleLevels.empty()) {
    addScript(scripts, consoleCaptureScript(page.consoleLevels), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME);
  }
  // Both properties can be set only at construction, hence g_object_new() with the two together.
  // The view keeps its own reference to the manager, so the local one may go on return.
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", scripts, nullptr));
  return view;
}

void applySettings(WebKitWebView* view, const BridgedPage& page, const std::string& windowName) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  // Three cases: a well-formed string is set here, a malformed one is only logged, and an empty
  // one does neither, so WebKit's default stays.
  if (isValidUserAgent(page.userAgent)) {
    webkit_settings_set_user_agent(settings, page.userAgent.c_str());
  } else if (!page.userAgent.empty()) {
    // The web-process extension applies it instead (see WebContext).
    Log().verbose(windowName + ": the user agent is applied by the page bridge");
  }
  webkit_settings_set_enable_developer_extras(settings, page.allowDevTools);
  if (page.opensWindowsByScript) {
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  }
}

// Turns a verdict into the signal's return value, where TRUE means handled. For "applied" the
// decision is not touched, because the hook was handed it and has to settle it itself; "pass"
// returns FALSE and leaves it to WebKit's default.
gboolean apply(WebDecision verdict, WebKitPolicyDecision* decision) {
  switch (verdict) {
    case WebDecision::use:
      webkit_policy_decision_use(decision);
      return TRUE;
    case WebDecision::ignore:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WebDecision::applied:
      return TRUE;
    case WebDecision::pass:
      break;
  }
  return FALSE;
}

GtkWindow* toplevelOf(WebKitWebView* view) {
  // For a widget that is in no window GTK returns the topmost ancestor or the widget itself, hence
  // the type check. A null result gives a dialog without a parent.
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  return GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
}

// Finishes what scriptDialog() began. Any response but OK, including closing the box with the
// window manager, counts as not confirmed.
void onDialogResponse(GtkDialog* dialog, int response, gpointer data) {
  auto* scriptDialog = static_cast<WebKitScriptDialog*>(data);
  if (webkit_script_dialog_get_dialog_type(scriptDialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
    webkit_script_dialog_confirm_set_confirmed(scriptDialog, response == GTK_RESPONSE_OK);
  }
  // Closing lets the waiting page script go on, so the confirmed flag has to be set before it. The
  // unref then drops the reference taken when the handler was connected.
  webkit_script_dialog_close(scriptDialog);
  webkit_script_dialog_unref(scriptDialog);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

using HeldRequest = std::shared_ptr<WebKitAuthenticationRequest>;

// Shared between the threads an answer passes; the last holder unrefs.
HeldRequest hold(WebKitAuthenticationRequest* request) {
  // The extra reference keeps the request usable after the signal handler has returned, since the
  // user may answer a prompt much later.
  return HeldRequest(static_cast<WebKitAuthenticationRequest*>(g_object_ref(request)),
                     [](WebKitAuthenticationRequest* r) { g_object_unref(r); });
}

// The certificate on the token, its key named for the network process, which
// signs with it there through the user's PKCS#11 modules. When the token
// does not hold it (any more), the request is cancelled and the words for
// the user are answered.
std::optional<std::string> answerWithCertificate(WebKitAuthenticationRequest* request,
                                                 const net::TokenCertificate& certificate, const std::string& host,
                                                 const std::string& windowName) {
  GError* error = nullptr;
  // Success answers the request and returns nothing; failure cancels it and returns the text for
  // the user. Either way the request is settled, so the caller must not answer it again.
  GTlsCertificate* tls =
      g_tls_certificate_new_from_pkcs11_uris(certificate.certificateUri.c_str(), certificate.keyUri.c_str(), &error);
  if (tls == nullptr) {
    const std::string problem = host + ": the client certificate \"" + certificate.subject +
                                "\" cannot be used: its smart card or token (" + certificate.token + ") is not there";
    Log().warning(windowName + ": " + problem + " (" + (error ? error->message : "unknown error") + ")");
    g_clear_error(&error);
    webkit_authentication_request_cancel(request);
    return problem;
  }
  // Without persistence WebKit stores nothing, and a later request is answered from the choices
  // clientCertificate() keeps. Neither call below takes over the local references, so both are
  // released here.
  WebKitCredential* credential = webkit_credential_new_for_certificate(tls, WEBKIT_CREDENTIAL_PERSISTENCE_NONE);
  webkit_authentication_request_authenticate(request, credential);
  webkit_credential_free(credential);
  g_object_unref(tls);
  return std::nullopt;
}

// Answers the separate PIN request that can follow the certificate request.
void answerWithPin(WebKitAuthenticationRequest* request, const std::string& pin) {
  WebKitCredential* credential = webkit_credential_new_for_certificate_pin(pin.c_str(), WEBKIT_CREDENTIAL_PERSISTENCE_NONE);
  webkit_authentication_request_authenticate(request, credential);
  webkit_credential_free(credential);
}

}  // namespace

// WebKit signal trampolines. Nothing escapes into C.
struct WebViewHost::Signals {
  // Called from the catch blocks, since an exception must not unwind through GLib's C frames. Each
  // handler then picks its own fallback: a navigation is ignored, for instance, while a script
  // dialog goes back to WebKit.
  static void failed(const WebViewHost* self, const char* what) {
    Log().error(self->setup_.windowName + ": " + what + " failed");
  }

  // With a policy, a main-frame load is judged twice: as a navigation, with the anyFrame target,
  // and again at its response, with the stricter question of whether the address may fill the main
  // frame.
  static gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                               gpointer data) {
    auto* self = static_cast<WebViewHost*>(data);
    const WebViewSetup& setup = self->setup_;
    try {
      if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION ||
          type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const std::string url = webkit::actionUrl(action);
        // For navigations the policy's answer is final and the navigation hook is not asked.
        // New-window actions skip the policy here and go to their own hook.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && setup.policy != nullptr) {
          const bool allowed =
              setup.policy->decide(url, WindowWebPolicy::Target::anyFrame, setup.windowName, setup.signInAllowed);
          return apply(allowed ? WebDecision::use : WebDecision::ignore, decision);
        }
        // A new-window action without a hook goes on to "create".
        const auto& hook = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION ? setup.hooks.navigation
                                                                                   : setup.hooks.newWindowAction;
        return hook ? apply(hook(url, decision), decision) : FALSE;
      }
      if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        // Responses for subframes and subresources get WebKit's default handling; the mainResponse
        // hook never sees them.
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) {
          return FALSE;
        }
        const std::string url = webkit::responseUrl(response);
        if (setup.policy != nullptr &&
            !setup.policy->decide(url, WindowWebPolicy::Target::mainFrame, setup.windowName, setup.signInAllowed)) {
          return apply(WebDecision::ignore, decision);
        }
        if (!setup.hooks.mainResponse) {
          return FALSE;
        }
        return apply(setup.hooks.mainResponse(url, webkit_response_policy_decision_get_response(response), decision),
                     decision);
      }
      return FALSE;
    } catch (...) {
      failed(self, "navigation decision");
      // Returning FALSE would let WebKit's default go on with an address whose check did not
      // finish, so the load is dropped instead.
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }

  static void loadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<WebViewHost*>(data);
    try {
      // Only now is the page replaced: a load refused at its response keeps
      // the page, its state and its answers.
      if (event == WEBKIT_LOAD_COMMITTED) {
        // showsApp() reads this copy because the view's own URI already changes while a load is
        // pending. It is set before the hook runs, so a hook that calls showsApp() gets the answer
        // for the new page.
        self->committedUri_ = orEmpty(webkit_web_view_get_uri(view));
      }
      if (self->setup_.hooks.loadChanged) {
        self->setup_.hooks.loadChanged(event);
      }
    } catch (...) {
      failed(self, "load event handling");
    }
  }

  // TRUE keeps WebKit from showing its own error page. With a hook, the hook decides; without one,
  // or after an exception, the page is always suppressed, and refuseUnshowable() serves only for
  // its log line.
  static gboolean loadFailed(WebKitWebView*, WebKitLoadEvent, char* failingUri, GError* error, gpointer data) {
    auto* self = static_cast<WebViewHost*>(data);
    try {
      if (self->setup_.hooks.loadFailed) {
        return self->setup_.hooks.loadFailed(orEmpty(failingUri), error) ? TRUE : FALSE;
      }
      self->refuseUnshowable(orEmpty(failingUri), error);
    } catch (...) {
      failed(self, "load failure handling");
    }
    return TRUE;
  }

  // Only a proxy's request: a site's own sign-in stays WebKit's.
  static gboolean authenticate(WebKitWebView*, WebKitAuthenticationRequest* request, gpointer data) {
    auto* self = static_cast<WebViewHost*>(data);
    const auto scheme = webkit_authentication_request_get_scheme(request);
    // Certificate and PIN requests are taken for any host, proxy or not. The proxy test further
    // down applies to the remaining schemes only.
    if (scheme == WEBKIT_AUTHENTICATION_SCHEME_CLIENT_CERTIFICATE_REQUESTED ||
        scheme == WEBKIT_AUTHENTICATION_SCHEME_CLIENT_CERTIFICATE_PIN_REQUESTED) {
      try {
        return self->clientCertificate(request) ? TRUE : FALSE;
      } catch (...) {
        failed(self, "client certificate");
      }
      return FALSE;
    }
    try {
      if (!webkit_authentication_request_is_for_proxy(request) || !self->setup_.proxySignIn) return FALSE;
      const char* scheme = "http";
      const std::string host = orEmpty(webkit_authentication_request_get_host(request));
      const std::string proxy = std::string(scheme) + "://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) +
                                ":" + std::to_string(webkit_authentication_request_get_port(request));
      // Shared between the threads the answer passes; the last holder unrefs.
      std::shared_ptr<WebKitAuthenticationRequest> held(
          static_cast<WebKitAuthenticationRequest*>(g_object_ref(request)), [](WebKitAuthenticationRequest* r) {
            g_object_unref(r);
          });
      // The retry flag says that credentials were already tried for this request. The closures
      // hold the request but not the host, so an answer that arrives after the host is gone needs
      // no alive_ check.
      self->setup_.proxySignIn->credentialsFor(
          proxy, webkit_authentication_request_is_retry(request),
          [held](std::optional<net::ProxyCredentials> credentials) {
            // The answer may arrive on another thread, and WebKit's API belongs to the main one.
            postToMain([held, credentials = std::move(credentials)] {
              if (!credentials) {
                webkit_authentication_request_cancel(held.get());
                return;
              }
              WebKitCredential* credential = webkit_credential_new(
                  credentials->user.c_str(), credentials->password.c_str(), WEBKIT_CREDENTIAL_PERSISTENCE_NONE);
              webkit_authentication_request_authenticate(held.get(), credential);
              webkit_credential_free(credential);
            });
          });
      // TRUE promises an answer later; until then the load waits, so each path of the closure
      // above either cancels or authenticates.
      return TRUE;
    } catch (...) {
      failed(self, "proxy sign-in");
    }
    return FALSE;
  }

  static void processTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* self = static_cast<WebViewHost*>(data);
    try {
      // rendererEnded takes precedence, and rendererExited is called only when it is not set. A
      // reason other than the two named ones counts as a crash.
      if (self->setup_.hooks.rendererEnded) {
        self->setup_.hooks.rendererEnded(reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? RendererEnd::memoryLimit
                                         : reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API ? RendererEnd::requested
                                                                                          : RendererEnd::crashed);
      } else if (self->setup_.hooks.rendererExited) {
        self->setup_.hooks.rendererExited();
      }
    } catch (...) {
      failed(self, "renderer exit handling");
    }
  }

  // A null return, also given after an exception, means that no window is opened.
  static GtkWidget* create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* self = static_cast<WebViewHost*>(data);
    try {
      if (!self->setup_.hooks.create) {
        return nullptr;
      }
      return self->setup_.hooks.create(action, webkit::actionUrl(action));
    } catch (...) {
      failed(self, "new window handling");
      return nullptr;
    }
  }

  static gboolean scriptDialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer data) {
    try {
      const auto type = webkit_script_dialog_get_dialog_type(dialog);
      // No reference is taken here, so the dialog ends as soon as the handler returns.
      if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
        return TRUE;  // answered with no text, as if cancelled
      }
      // Other kinds, such as the question before leaving a page, keep WebKit's own dialog.
      if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) {
        return FALSE;
      }
      const bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
      // The message comes from the page, so it is passed as an argument to "%s"; used as the
      // format itself, a text like "100%s" would make GTK read a missing argument.
      GtkWidget* box = gtk_message_dialog_new(toplevelOf(view), GTK_DIALOG_MODAL, GTK_MESSAGE_OTHER,
                                              GTK_BUTTONS_NONE, "%s", webkit_script_dialog_get_message(dialog));
      gtk_dialog_add_button(GTK_DIALOG(box), "OK", GTK_RESPONSE_OK);
      if (confirm) {
        gtk_dialog_add_button(GTK_DIALOG(box), "Cancel", GTK_RESPONSE_CANCEL);
      }
      gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
      // The reference lets the dialog outlive this handler: the box is shown without blocking, and
      // the page script waits until onDialogResponse() closes the dialog and releases it.
      g_signal_connect(box, "response", G_CALLBACK(onDialogResponse), webkit_script_dialog_ref(dialog));
      gtk_widget_show(box);
      return TRUE;
    } catch (...) {
      failed(static_cast<WebViewHost*>(data), "script dialog");
      return FALSE;
    }
  }

  static gboolean userMessage(WebKitWebView* view, WebKitUserMessage* message, gpointer data) {
    if (g_strcmp0(webkit_user_message_get_name(message), kMessageName) != 0) {
      return FALSE;
    }
    auto* self = static_cast<WebViewHost*>(data);
    try {
      // The view is passed on because a view registered with watchMessagesOf() also arrives here
      // with this host as data.
      self->receiveMessage(view, message);
    } catch (...) {
      failed(self, "bridge message handling");
    }
    // The name was ours, so the message counts as handled even when it was dropped or its handling
    // threw.
    return TRUE;
  }
};

// A related view wins over a page: when both are set, neither the page's scripts nor its settings
// are applied here. With neither, a plain view is made in the given context.
WebViewHost::WebViewHost(WebViewSetup setup) : setup_(std::move(setup)) {
  // A new view is a floating widget: the host sinks it as its own reference.
  if (setup_.relatedTo != nullptr) {
    view_ = GObjectRef<WebKitWebView>::sink(WEBKIT_WEB_VIEW(webkit_web_view_new_with_related_view(setup_.relatedTo)));
  } else if (setup_.page) {
    view_ = GObjectRef<WebKitWebView>::sink(newBridgedView(setup_.context, *setup_.page));
  } else {
    view_ = GObjectRef<WebKitWebView>::sink(WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(setup_.context)));
  }
  if (setup_.page && setup_.relatedTo == nullptr) {
    applySettings(view_.get(), *setup_.page, setup_.windowName);
  }

  // Every handler gets the host as its data, which lets the destructor remove them all with one
  // call.
  g_signal_connect(view_.get(), "decide-policy", G_CALLBACK(Signals::decidePolicy), this);
  g_signal_connect(view_.get(), "load-changed", G_CALLBACK(Signals::loadChanged), this);
  g_signal_connect(view_.get(), "load-failed", G_CALLBACK(Signals::loadFailed), this);
  g_signal_connect(view_.get(), "web-process-terminated", G_CALLBACK(Signals::processTerminated), this);
  // Connected only when there is something to answer with; otherwise WebKit's own sign-in handling
  // is left as it is.
  if (setup_.proxySignIn || setup_.clientCertificates.choices) {
    g_signal_connect(view_.get(), "authenticate", G_CALLBACK(Signals::authenticate), this);
  }
  g_signal_connect(view_.get(), "create", G_CALLBACK(Signals::create), this);
  if (setup_.nativeScriptDialogs) {
    g_signal_connect(view_.get(), "script-dialog", G_CALLBACK(Signals::scriptDialog), this);
  }
  // receiveMessage() relies on the policy being set, so without one no page message is listened
  // to.
  if (setup_.policy != nullptr && setup_.hooks.dispatch) {
    g_signal_connect(view_.get(), "user-message-received", G_CALLBACK(Signals::userMessage), this);
  }
}

// The view can outlive the host, for example while a container still holds it, so every handler
// that points here is removed before the reference is dropped. alive_ goes false first, for the
// closures still queued.
WebViewHost::~WebViewHost() {
  *alive_ = false;
  // These carry the caller's data instead of the host, so the removal by data below would not find
  // them. The check avoids a GLib warning for a handler that is already gone.
  for (const unsigned long id : ownHandlers_) {
    if (g_signal_handler_is_connected(view_.get(), id)) {
      g_signal_handler_disconnect(view_.get(), id);
    }
  }
  g_signal_handlers_disconnect_by_data(view_.get(), this);
  for (GObject* other : watched_) {
    // Without this, a watched view destroyed later would call watchedGone() with a dead host.
    g_object_weak_unref(other, &WebViewHost::watchedGone, this);
    g_signal_handlers_disconnect_by_data(other, this);
  }
  view_.reset();
}

GtkWidget* WebViewHost::widget() const { return GTK_WIDGET(view_.get()); }

// Judges by the origin of the last committed address, so during a pending load the answer is still
// about the page on display. With no policy, or no application origin, it is false.
bool WebViewHost::showsApp() const {
  if (setup_.policy == nullptr) {
    return false;
  }
  const auto& app = setup_.policy->appOrigin();
  if (!app || app->empty()) {
    return false;
  }
  const auto origin = WebPolicy::webOrigin(committedUri_);
  return origin && *origin == *app;
}

// Runs in the main frame whatever document it shows, and reports neither result nor error. The
// length of -1 means the script is NUL-terminated; the null world is the page's own.
void WebViewHost::evaluate(const std::string& script) {
  webkit_web_view_evaluate_javascript(view_.get(), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Sends the expected origin along with the script, for the web process to compare when the message
// arrives. Without a policy or an origin the script is silently dropped; the other overload
// reports that case.
void WebViewHost::evaluateInApp(const std::string& script) {
  if (setup_.policy == nullptr) {
    return;
  }
  const auto& app = setup_.policy->appOrigin();
  if (!app || app->empty()) {
    return;
  }
  // Not webkit_web_view_evaluate_javascript(): the main frame may show a
  // document of the application's address in a sandbox ("Content-Security-
  // Policy: sandbox"), which has an opaque origin, and only the web process
  // knows the origin of the document it shows when the script arrives.
  WebKitUserMessage* message =
      webkit_user_message_new(kDeliverName, g_variant_new("(ss)", script.c_str(), app->c_str()));
  webkit_web_view_send_message_to_page(view_.get(), message, nullptr, nullptr, nullptr);
}

void WebViewHost::evaluateInApp(const std::string& script, ScriptAnswer done) {
  // The two branches differ in type, so the result is a temporary optional, kept alive by the
  // const reference.
  const auto& app = setup_.policy != nullptr ? setup_.policy->appOrigin() : std::nullopt;
  if (!app || app->empty()) {
    // In this case the answer comes before the function returns; in the others it comes later from
    // the main loop. Callers must cope with both.
    done(std::nullopt, "the page shows no document of the application");
    return;
  }
  WebKitUserMessage* message =
      webkit_user_message_new(kEvaluateName, g_variant_new("(ss)", script.c_str(), app->c_str()));
  webkit_web_view_send_message_to_page(
      view_.get(), message, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Takes back the heap copy made at the end of the call, so it is freed on every path. The
        // callback does not touch the host and therefore needs no alive_ check.
        std::unique_ptr<ScriptAnswer> done(static_cast<ScriptAnswer*>(data));
        g_autoptr(GError) error = nullptr;
        g_autoptr(WebKitUserMessage) reply =
            webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, &error);
        try {
          GVariant* parameters = reply != nullptr ? webkit_user_message_get_parameters(reply) : nullptr;
          // The type is checked first because g_variant_get() requires an exact match. A failed
          // send leaves no reply, and then the error's text is passed on.
          if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bss)"))) {
            (*done)(std::nullopt, error != nullptr && error->message != nullptr ? error->message : "no answer");
            return;
          }
          gboolean ran = FALSE;
          const char* json = nullptr;
          const char* problem = nullptr;
          // "&s" borrows the strings from the reply, so they are copied or parsed before the reply
          // is released.
          g_variant_get(parameters, "(b&s&s)", &ran, &json, &problem);
          if (!ran) {
            (*done)(std::nullopt, std::string(problem));
            return;
          }
          std::optional<nlohmann::json> value;
          // "42" gives the value 42 and "null" gives a JSON null, while an empty or unparsable
          // text gives no value at all. None of these is reported as an error, since the script
          // did run.
          if (*json != '\0') {
            auto parsed = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
            if (!parsed.is_discarded()) value = std::move(parsed);
          }
          (*done)(std::move(value), std::nullopt);
        } catch (...) {
          Log().error("Page: script answer handling failed");
        }
      },
      new ScriptAnswer(std::move(done)));
}

// The text is embedded as a quoted literal, so it reaches the page as data and not as part of the
// script. It goes only to the application's document.
void WebViewHost::deliverWebMessage(const std::string& text) {
  evaluateInApp("window.__deliverWebMessage(" + jsonStringLiteral(text) + ");");
}

namespace {

// An error displaces the result. Id "7" with the result true gives the arguments "7", true, null;
// with the error "denied" they are "7", null, "denied".
std::string callbackScript(const std::string& id, const nlohmann::json& result,
                           const std::optional<std::string>& error) {
  const std::string resultLiteral = error ? "null" : scriptValueLiteral(result);
  const std::string errorLiteral = error ? jsonStringLiteral(*error) : "null";
  return "window.__nativeBridgeCallback(" + jsonStringLiteral(id) + ", " + resultLiteral + ", " + errorLiteral + ");";
}

}  // namespace

// The reply is dropped if the view no longer shows the application when it arrives.
void WebViewHost::sendCallback(const std::string& id, const nlohmann::json& result,
                               const std::optional<std::string>& error) {
  evaluateInApp(callbackScript(id, result, error));
}

// For a page that is not of the application's origin, which evaluateInApp() would not reach. It
// runs in whatever the view shows at that moment, so the caller must know that its own page is
// still there.
void WebViewHost::sendCallbackToOwnPage(const std::string& id, const nlohmann::json& result,
                                        const std::optional<std::string>& error) {
  evaluate(callbackScript(id, result, error));
}

// Feeds another view's messages into this host, which must have a policy, since receiveMessage()
// consults it. The other view is not kept alive: a weak reference reports its end.
void WebViewHost::watchMessagesOf(WebKitWebView* other) {
  g_signal_connect(other, "user-message-received", G_CALLBACK(Signals::userMessage), this);
  watched_.push_back(G_OBJECT(other));
  g_object_weak_ref(G_OBJECT(other), &WebViewHost::watchedGone, this);
}

void WebViewHost::watchedGone(gpointer data, GObject* gone) {
  auto* self = static_cast<WebViewHost*>(data);
  // The object is being disposed of, so its pointer serves only as a key. Its handlers go with it
  // and the weak reference is used up, which leaves only the list entry to remove.
  std::erase(self->watched_, gone);
}

// The handler stays connected until the host is destroyed, so the data must remain valid that
// long.
void WebViewHost::connect(const char* signal, GCallback callback, gpointer data) {
  ownHandlers_.push_back(g_signal_connect(view_.get(), signal, callback, data));
}

// True only for an address WebKit has no way to show; other errors are left to the caller. The log
// names just the scheme, not the whole address.
bool WebViewHost::refuseUnshowable(const std::string& failingUri, const GError* error) const {
  if (!webkit::cannotShowUri(error)) {
    return false;
  }
  Log().warning(setup_.windowName + ": navigation refused: " + WebPolicy::schemeName(failingUri));
  return true;
}

// False only when no store of choices is set, which leaves the request to WebKit. Otherwise the
// request is settled now or by a closure later. The certificate is asked for first, its PIN in a
// request of its own.
bool WebViewHost::clientCertificate(WebKitAuthenticationRequest* request) {
  const auto& certificates = setup_.clientCertificates;
  if (!certificates.choices) return false;
  // Local copies for the closures below, which may run after the host and its setup are gone.
  auto choices = certificates.choices;
  auto prompt = certificates.prompt;
  const std::string host = orEmpty(webkit_authentication_request_get_host(request));
  const std::string windowName = setup_.windowName;
  auto held = hold(request);
  const auto chosen = choices->find(host);

  // Tells the host's hook why a load is cancelled, while the host lives.
  auto answer = [this, alive = std::weak_ptr<bool>(alive_), host, windowName](
                    WebKitAuthenticationRequest* to, const net::TokenCertificate& certificate) {
    // The request is answered even if the host has gone, because nobody else would settle it; only
    // the hook needs a living host.
    auto problem = answerWithCertificate(to, certificate, host, windowName);
    auto living = alive.lock();
    if (problem && living && *living && setup_.hooks.clientCertificateFailed) setup_.hooks.clientCertificateFailed(*problem);
  };
  if (webkit_authentication_request_get_scheme(request) == WEBKIT_AUTHENTICATION_SCHEME_CLIENT_CERTIFICATE_REQUESTED) {
    // A retry means the remembered certificate did not work, so the user is asked again instead of
    // repeating it.
    if (chosen && !webkit_authentication_request_is_retry(request)) {
      answer(request, chosen->certificate);
      return true;
    }
    if (!prompt) {
      webkit_authentication_request_cancel(request);
      return true;
    }
    prompt->chooseCertificate(host, [held, choices, host, answer](std::optional<net::TokenCertificate> certificate) {
      postToMain([held, choices, host, answer, certificate = std::move(certificate)] {
        if (!certificate) {
          webkit_authentication_request_cancel(held.get());
          return;
        }
        // Stored before the answer, so the PIN request that may follow finds the certificate for
        // this host.
        choices->choose(host, *certificate);
        answer(held.get(), *certificate);
      });
    });
    return true;
  }

  // The token's PIN: the one given before unless the token refused it.
  const bool refused = (webkit_authentication_request_get_certificate_pin_flags(request) & G_TLS_PASSWORD_RETRY) != 0;
  // Forgetting a refused PIN keeps it from being sent again; tokens commonly lock after a few
  // wrong tries. "chosen" was looked up earlier and may still carry the old PIN, which is why its
  // use sits in the else branch.
  if (refused) {
    choices->forgetPin(host);
  } else if (chosen && chosen->pin) {
    answerWithPin(request, *chosen->pin);
    return true;
  }
  if (!prompt) {
    webkit_authentication_request_cancel(request);
    return true;
  }
  net::TokenCertificate certificate;
  if (chosen) {
    certificate = chosen->certificate;
  } else {
    // With no remembered choice, these words stand in for the names in the prompt.
    certificate.token = "the token";
    certificate.subject = "chosen";
  }
  prompt->askPin(host, certificate, refused, [held, choices, host](std::optional<std::string> pin) {
    postToMain([held, choices, host, pin = std::move(pin)]() mutable {
      if (!pin) {
        webkit_authentication_request_cancel(held.get());
        return;
      }
      // Stored before the token has accepted it. If it is wrong, the next request carries the
      // retry flag and forgetPin() removes it.
      choices->setPin(host, *pin);
      answerWithPin(held.get(), *pin);
      // The closure is mutable so that its string can be overwritten here, after its last use.
      // Unlike a plain memset() before destruction, this call is not optimised away.
      OPENSSL_cleanse(pin->data(), pin->size());
    });
  });
  return true;
}

// Filters in stages: the shape of the message, its JSON, its sender, then the command itself. A
// message that fails a stage is dropped without a reply to the page.
void WebViewHost::receiveMessage(WebKitWebView* from, WebKitUserMessage* message) {
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sssb)"))) {
    return;
  }
  const char* json = nullptr;
  const char* frameUri = nullptr;
  const char* securityOrigin = nullptr;
  gboolean mainFrame = FALSE;
  // The strings are borrowed from the message and valid only during this call, so the posted
  // closure below captures the parsed command instead.
  g_variant_get(parameters, "(&s&s&sb)", &json, &frameUri, &securityOrigin, &mainFrame);
  const auto body = readPageMessage(json);
  if (!body) {
    return;
  }
  // Read ahead of the full parse because the policy also judges by command. A missing or
  // non-string command stays empty and is still put to the policy.
  std::optional<std::string> command;
  if (const auto it = body->find("command"); it != body->end() && it->is_string()) {
    command = it->get<std::string>();
  }
  const bool ownPage = setup_.hooks.showsOwnPage && setup_.hooks.showsOwnPage();
  // The first field is false for a message from a watched view, so the policy can tell it from the
  // host's own.
  const WindowWebPolicy::MessageSource source{from == view_.get(), frameUri, securityOrigin, mainFrame != FALSE};
  if (!setup_.policy->isFromApp(source, command, ownPage)) {
    return;
  }
  auto parsed = parsePageCommand(*body);
  if (!parsed) {
    return;
  }
  // Commands run outside the signal emission, each on its own turn.
  postToMain([this, alive = std::weak_ptr<bool>(alive_), cmd = std::move(*parsed)]() mutable {
    // A command posted just before the host was destroyed finds the flag expired or false and is
    // skipped.
    const auto token = alive.lock();
    if (token && *token && setup_.hooks.dispatch) {
      setup_.hooks.dispatch(std::move(cmd));
    }
  });
}

}  // namespace veltrix
