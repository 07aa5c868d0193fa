#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/c_handles.h"
#include "net/client_certificates.h"
#include "net/proxy_sign_in.h"
#include "webview/bridge_script.h"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitUserMessage WebKitUserMessage;
typedef struct _WebKitNavigationAction WebKitNavigationAction;
typedef struct _WebKitPolicyDecision WebKitPolicyDecision;
typedef struct _WebKitURIResponse WebKitURIResponse;
typedef struct _WebKitAuthenticationRequest WebKitAuthenticationRequest;
typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _GObject GObject;
typedef struct _GError GError;

namespace veltrix {

class WindowWebPolicy;

// The scripts and settings of a view that shows the web application: the
// bridge script and the global functions in every frame, the console capture
// in the top frame when `consoleLevels` names any.
struct BridgedPage {
  std::string appVersion;
  bool brokerEnabled = false;
  bool dragOutSupported = false;  // files can be dragged out of the page
  std::string globalFunctionsScript;  // none when empty
  std::vector<std::string> consoleLevels;
  // Applied when WebKit takes it as a header; the web-process extension
  // applies any other (see WebContext).
  std::string userAgent;
  bool allowDevTools = false;
  // The page may open windows outside a user gesture.
  bool opensWindowsByScript = false;
  // The window's buttons are drawn by the page (titleButtonsScript), in a
  // title area of this standard height; 0 for none.
  int titleButtonsHeight = 0;
  // Their names in the user's language.
  TitleButtonNames titleButtonNames;
};

// Why a view's web process ended.
enum class RendererEnd {
  crashed,
  memoryLimit,  // it grew past the memory ceiling and WebKit ended it
  requested,    // webkit_web_view_terminate_web_process()
};

// What a host decides about a navigation or response.
enum class WebDecision {
  pass,     // WebKit's default (a new-window action goes on to "create")
  use,
  ignore,
  applied,  // the hook used or ignored the decision itself
};

// The host's own steps, each optional. They run on the main thread inside a
// WebKit signal emission; a throw is logged ("<window>: ... failed") and
// never reaches WebKit.
struct WebViewHooks {
  // A navigation action. Not asked when the setup has a window policy,
  // which decides those itself.
  std::function<WebDecision(const std::string& url, WebKitPolicyDecision*)> navigation;
  std::function<WebDecision(const std::string& url, WebKitPolicyDecision*)> newWindowAction;
  // The main frame's main resource arrived (and passed the window policy).
  std::function<WebDecision(const std::string& url, WebKitURIResponse*, WebKitPolicyDecision*)> mainResponse;
  // Every load event, after a committed document's URI was recorded.
  std::function<void(int loadEvent)> loadChanged;
  // A failed load; true keeps WebKit's own error page away. Without it an
  // unshowable scheme is refused with a warning and no error page shows.
  std::function<bool(const std::string& failingUri, const GError*)> loadFailed;
  std::function<void()> rendererExited;
  // The same with the reason; when set, it is called instead.
  std::function<void(RendererEnd)> rendererEnded;
  // A new-window request that went on to "create": answers the new view or
  // null. Without it no window opens.
  std::function<GtkWidget*(WebKitNavigationAction*, const std::string& url)> create;
  // The page's bridge commands that passed the window policy's origin gate,
  // each on its own turn of the main loop. Without it the view takes no
  // bridge messages.
  std::function<void(PageCommand)> dispatch;
  // The view shows our own page (its main frame's messages pass the gate).
  std::function<bool()> showsOwnPage;
  // A client certificate the user chose cannot be used (its card is gone):
  // the words for the user, just before the load it was for is cancelled.
  std::function<void(const std::string& problem)> clientCertificateFailed;
};

// How a host's view is made and which of the shared handlers it gets.
struct WebViewSetup {
  std::string windowName;  // log lines begin with it
  // A new view on `context`, or (when set) one related to `relatedTo`: the
  // same web process, settings, scripts and website data.
  WebKitWebContext* context = nullptr;
  WebKitWebView* relatedTo = nullptr;
  std::optional<BridgedPage> page;
  // The navigation policy and the bridge's origin gate; null: the hooks
  // decide alone and no bridge message is taken.
  WindowWebPolicy* policy = nullptr;
  bool signInAllowed = false;  // sign-in pages may show in the view
  // The page's alert and confirm show as modal dialogs over the view's
  // window; prompts are answered with no text.
  bool nativeScriptDialogs = false;
  // A proxy's request for a sign-in goes to the same prompt and the same
  // remembered credentials as the application's own requests; null leaves
  // it to WebKit.
  std::shared_ptr<net::ProxySignIn> proxySignIn;
  // A host's request for a client certificate and its token's PIN: the
  // certificate chosen for the host in this session, else the prompt's
  // picker; the PIN given before, else (and when the token refused it) the
  // prompt's PIN dialog. "Cancel" cancels the load. Null choices leave both
  // to WebKit (which fails such hosts).
  net::ClientCertificates clientCertificates;
  WebViewHooks hooks;
};

// One web view of a window (main page, preview, popup, sign-in sheet), set up
// the same way for each: made from a WebViewSetup, with the shared handlers
// of navigation decisions, load events and failures, new windows, renderer
// exits, script dialogs and the bridge's message intake connected, each
// handing its host-specific step to the setup's hooks. A host adds signals of
// its own through connect().
//
// Main thread only. The host holds a reference to the view; its handlers are
// disconnected by the destructor, and commands it posted are dropped once it
// is gone.
class WebViewHost {
 public:
  explicit WebViewHost(WebViewSetup setup);
  ~WebViewHost();
  WebViewHost(const WebViewHost&) = delete;
  WebViewHost& operator=(const WebViewHost&) = delete;

  WebKitWebView* webView() const { return view_.get(); }
  GtkWidget* widget() const;
  const std::string& windowName() const { return setup_.windowName; }

  // The URI of the document the main frame last committed; a load still
  // under way has not replaced it.
  const std::string& committedUri() const { return committedUri_; }
  // The committed document is a page of the policy's application origin.
  bool showsApp() const;

  // Evaluates `script` in the page without waiting for it.
  void evaluate(const std::string& script);
  // Evaluates `script` without waiting for it, in the main frame's document
  // only when that document's security origin is the policy's application
  // origin when the script arrives there: not in a sandboxed document of the
  // application's address (its origin is opaque), nor in one that has
  // replaced the application's meanwhile.
  void evaluateInApp(const std::string& script);
  // The same, answering the script's value (none for undefined or a value
  // without JSON form) or, when it threw or no document of the application
  // took it, the reason. The answer comes later, on the main thread (should
  // the web process end first, it may not come: callers keep a deadline).
  using ScriptAnswer = std::function<void(std::optional<nlohmann::json> value, std::optional<std::string> error)>;
  void evaluateInApp(const std::string& script, ScriptAnswer done);
  // A text message to the page's message listeners (evaluateInApp()).
  void deliverWebMessage(const std::string& text);
  // The answer to a command with a callback id: `error` set rejects the
  // page's promise with its text and the result is null. Delivered like
  // evaluateInApp(); sendCallbackToOwnPage() delivers to whatever the main
  // frame shows, for the host's own page, which has no web origin.
  void sendCallback(const std::string& id, const nlohmann::json& result, const std::optional<std::string>& error);
  void sendCallbackToOwnPage(const std::string& id, const nlohmann::json& result,
                             const std::optional<std::string>& error);

  // Takes the bridge messages of `other` (a popup) into this view's intake,
  // where the gate sees they are not from this view, until `other` goes.
  void watchMessagesOf(WebKitWebView* other);

  // A host's own signal on the view, disconnected with the host.
  void connect(const char* signal, void (*callback)(), void* data);

  // Logs "<window>: navigation refused: <scheme>" and answers true when the
  // load failed because no web view shows the URL's scheme.
  bool refuseUnshowable(const std::string& failingUri, const GError* error) const;

 private:
  struct Signals;
  friend struct Signals;

  void receiveMessage(WebKitWebView* from, WebKitUserMessage* message);
  // A client certificate or its token's PIN; false leaves it to WebKit.
  bool clientCertificate(WebKitAuthenticationRequest* request);
  static void watchedGone(void* data, GObject* gone);

  WebViewSetup setup_;
  GObjectRef<WebKitWebView> view_;
  std::string committedUri_;
  std::vector<unsigned long> ownHandlers_;
  std::vector<GObject*> watched_;  // not owned
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace veltrix
