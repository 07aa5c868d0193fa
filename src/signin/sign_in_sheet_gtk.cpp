/*
 * Shows the authorize page in a modal GTK window and turns what happens there into one Outcome.
 * present() builds a session around a shared web context; the hooks from viewSetup() and the
 * window's delete-event feed endLater(), which posts to the main loop, and end() then closes the
 * window and posts the answer to `done`. Cancelling from outside goes to end() directly. The
 * session lives by its own reference from open() to end(), so work posted for later holds it only
 * weakly and must expect it to be gone.
 */
#include "signin/sign_in_sheet_gtk.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "foundation/c_handles.h"
#include "foundation/globals.h"
#include "foundation/log.h"
#include "foundation/main_thread.h"
#include "foundation/private_files.h"
#include "signin/sign_in_anchor_gtk.h"
#include "webview/web_view_host.h"
#include "webview/webkit_values.h"

namespace veltrix {
namespace {

constexpr int kWidth = 520;
constexpr int kHeight = 680;

const AuthError kCanceled{"authentication_canceled", "User canceled authentication."};

// A load that ended because we stopped it is no failure of the sign-in.
bool isOwnInterruption(const GError* error) {
  // Starting a load while another runs cancels the first, which WebKit reports as a failure;
  // without this test loadLater() could end the sign-in.
  return g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
         g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
         g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_CANNOT_SHOW_URI);
}

// Must already be owned by a shared_ptr when open() is called, since open() takes the self
// reference with shared_from_this().
class GtkSheetSession : public SignInSheet::Session, public std::enable_shared_from_this<GtkSheetSession> {
 public:
  GtkSheetSession(std::string redirectUri, SignInSheet::Done done)
      : redirectUri_(std::move(redirectUri)), done_(std::move(done)) {}
  ~GtkSheetSession() override { close(); }

  void open(WebKitWebContext* context, GtkWindow* parent, const std::string& url) {
    self_ = shared_from_this();
    // A new toplevel is owned by GTK's list of windows; the session keeps a
    // reference of its own until it destroys the window.
    window_ = GObjectRef<GtkWidget>::ref(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(GTK_WINDOW(window_.get()), Globals::getProductName().c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_.get()), kWidth, kHeight);
    gtk_window_set_modal(GTK_WINDOW(window_.get()), TRUE);
    if (parent != nullptr) {
      gtk_window_set_transient_for(GTK_WINDOW(window_.get()), parent);
      gtk_window_set_position(GTK_WINDOW(window_.get()), GTK_WIN_POS_CENTER_ON_PARENT);
    }
    host_ = std::make_unique<WebViewHost>(viewSetup(context));
    gtk_container_add(GTK_CONTAINER(window_.get()), host_->widget());
    g_signal_connect(window_.get(), "delete-event", G_CALLBACK(onDelete), this);
    gtk_widget_show_all(window_.get());
    webkit_web_view_load_uri(host_->webView(), url.c_str());
  }

  // Skips endLater(), so the window is gone when this returns. Calling it from a signal of the
  // sheet's own window or view would destroy them during the emission.
  void cancel() override { end({std::nullopt, kCanceled}); }

 private:
  // Ends the sheet once: the window goes at once, the answer on a later turn.
  void end(SignInSheet::Outcome outcome) {
    // Several ends can be queued, say a redirect and then a click on the close box; the first to
    // run decides the outcome.
    if (ended_) return;
    ended_ = true;
    close();
    // The callback moves into the task, so the answer still arrives if the session is destroyed
    // before that turn.
    postToMain([done = std::move(done_), outcome = std::move(outcome)] { done(outcome); });
    // May destroy this object; nothing follows.
    auto keep = std::move(self_);
  }

  // Ends from inside a WebKit or GTK signal: the window must not be destroyed
  // during the emission.
  void endLater(SignInSheet::Outcome outcome) {
    std::weak_ptr<GtkSheetSession> weak = weak_from_this();
    postToMain([weak, outcome = std::move(outcome)] {
      if (auto self = weak.lock()) self->end(outcome);
    });
  }

  // Handlers carrying `this` go first, so nothing the window emits while being destroyed reaches
  // the session. The view's host goes next, while its window still exists. An empty window_ means
  // there is nothing to close, which lets both end() and the destructor call this.
  void close() {
    if (!window_) return;
    g_signal_handlers_disconnect_by_data(window_.get(), this);
    host_.reset();
    gtk_widget_destroy(window_.get());
    window_.reset();
  }

  // The sheet's own view: no bridge, no window policy; it ends when a
  // navigation reaches the redirect URI.
  WebViewSetup viewSetup(WebKitWebContext* context) {
    WebViewSetup setup;
    setup.windowName = "Sign-in sheet";
    setup.context = context;
    setup.hooks.navigation = [this](const std::string& url, WebKitPolicyDecision*) {
      return catchRedirect(url) ? WebDecision::ignore : WebDecision::pass;
    };
    setup.hooks.newWindowAction = [this](const std::string& url, WebKitPolicyDecision*) {
      // A link that asks for another window opens in the sheet.
      if (!catchRedirect(url)) loadLater(url);
      return WebDecision::ignore;
    };
    setup.hooks.create = [this](WebKitNavigationAction*, const std::string& url) -> GtkWidget* {
      if (!catchRedirect(url)) loadLater(url);
      return nullptr;
    };
    setup.hooks.loadChanged = [this](int event) {
      // host_ is still empty while the host is being constructed and already empty while it is
      // being destroyed; an event at either time is passed over.
      if (event == WEBKIT_LOAD_REDIRECTED && host_) {
        catchRedirect(webkit::orEmpty(webkit_web_view_get_uri(host_->webView())));
      }
    };
    setup.hooks.loadFailed = [this](const std::string&, const GError* error) {
      if (isOwnInterruption(error)) return false;
      // The address may hold a code or state: only the reason is logged.
      Log().warning(std::string("Sign-in sheet: the page did not load: ") + error->message);
      endLater({std::nullopt, AuthError{"authentication_failed", error->message}});
      return false;
    };
    return setup;
  }

  // True when `uri` reaches the redirect URI; the sheet then ends with it.
  bool catchRedirect(const std::string& uri) {
    if (!reachesRedirectUri(uri, redirectUri_)) return false;
    // One redirect may match twice, in the navigation hook and again in loadChanged; both queue an
    // end and the second finds ended_ set.
    endLater({uri, std::nullopt});
    return true;
  }

  // TRUE stops GTK from destroying the window itself; end() does that on a later turn. Exceptions
  // are caught here because they must not unwind through GTK's C code.
  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
    try {
      static_cast<GtkSheetSession*>(data)->endLater({std::nullopt, kCanceled});
    } catch (...) {
      Log().error("Sign-in sheet: closing failed");
    }
    return TRUE;
  }

  void loadLater(const std::string& uri) {
    // Popups often start out empty or blank; loading that would wipe the page the user is signing
    // in on.
    if (uri.empty() || g_ascii_strcasecmp(uri.c_str(), "about:blank") == 0) return;
    std::weak_ptr<GtkSheetSession> weak = weak_from_this();
    postToMain([weak, target = uri] {
      // By this turn the session may be gone, or be kept by the caller's handle with its host
      // already closed.
      if (auto self = weak.lock(); self && self->host_) webkit_web_view_load_uri(self->host_->webView(), target.c_str());
    });
  }

  std::string redirectUri_;
  SignInSheet::Done done_;
  std::shared_ptr<GtkSheetSession> self_;  // while the window is up
  GObjectRef<GtkWidget> window_;
  std::unique_ptr<WebViewHost> host_;
  bool ended_ = false;
};

// Keeps one web context for all the sheets it presents, made on the first present() and released
// with this object.
class GtkSignInSheet : public SignInSheet {
 public:
  explicit GtkSignInSheet(GtkSignInSheetOptions options) : options_(std::move(options)) {}

  std::shared_ptr<Session> present(const std::string& url, const std::string& redirectUri, Done done) override {
    // Both null returns come before `done` is moved into a session, so the callback is never
    // called for a sheet that was not shown.
    if (gdk_display_get_default() == nullptr) return nullptr;
    WebKitWebContext* context = webContext();
    if (context == nullptr) return nullptr;
    auto session = std::make_shared<GtkSheetSession>(redirectUri, std::move(done));
    session->open(context, signInAnchorWindow(options_.parent), url);
    return session;
  }

 private:
  WebKitWebContext* webContext() {
    if (context_) return context_.get();
    createPrivateDirectories(options_.dataFolder);
    createPrivateDirectories(options_.cacheFolder);
    auto manager = GObjectRef<WebKitWebsiteDataManager>::adopt(
        webkit_website_data_manager_new("base-data-directory", options_.dataFolder.c_str(), "base-cache-directory",
                                        options_.cacheFolder.c_str(), nullptr));
    webkit_website_data_manager_set_tls_errors_policy(manager.get(), WEBKIT_TLS_ERRORS_POLICY_FAIL);
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager.get()),
                                                 (options_.dataFolder / "cookies.sqlite").c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    context_ = GObjectRef<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(manager.get()));
    // The context holds its own reference to the manager, so ours can go.
    manager.reset();
    if (options_.testCertificate) {
      g_autoptr(GError) error = nullptr;
      g_autoptr(GTlsCertificate) certificate =
          g_tls_certificate_new_from_file(options_.testCertificate->c_str(), &error);
      // A file that cannot be read or parsed is passed over; the context then has no exception for
      // the test host.
      if (certificate != nullptr) {
        webkit_web_context_allow_tls_certificate_for_host(context_.get(), certificate,
                                                          options_.testCertificateHost.c_str());
      }
    }
    return context_.get();
  }

  GtkSignInSheetOptions options_;
  GObjectRef<WebKitWebContext> context_;
};

}  // namespace

std::shared_ptr<SignInSheet> makeGtkSignInSheet(GtkSignInSheetOptions options) {
  return std::make_shared<GtkSignInSheet>(std::move(options));
}

}  // namespace veltrix
