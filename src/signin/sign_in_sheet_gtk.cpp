#include "signin/sign_in_sheet_gtk.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "foundation/globals.h"
#include "foundation/log.h"
#include "foundation/main_thread.h"
#include "foundation/private_files.h"

namespace veltrix {
namespace {

constexpr int kWidth = 520;
constexpr int kHeight = 680;

const AuthError kCanceled{"authentication_canceled", "User canceled authentication."};

GtkWindow* anchorWindow(const std::function<GtkWindow*()>& parent) {
  if (parent) {
    if (GtkWindow* window = parent()) return window;
  }
  GtkWindow* visible = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  GtkWindow* active = nullptr;
  for (GList* it = toplevels; it != nullptr; it = it->next) {
    auto* window = GTK_WINDOW(it->data);
    if (gtk_window_get_window_type(window) != GTK_WINDOW_TOPLEVEL) continue;
    if (active == nullptr && gtk_window_is_active(window)) active = window;
    if (visible == nullptr && gtk_widget_get_visible(GTK_WIDGET(window))) visible = window;
  }
  g_list_free(toplevels);
  return active != nullptr ? active : visible;
}

// A load that ended because we stopped it is no failure of the sign-in.
bool isOwnInterruption(const GError* error) {
  return g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
         g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
         g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_CANNOT_SHOW_URI);
}

class GtkSheetSession : public SignInSheet::Session, public std::enable_shared_from_this<GtkSheetSession> {
 public:
  GtkSheetSession(std::string redirectUri, SignInSheet::Done done)
      : redirectUri_(std::move(redirectUri)), done_(std::move(done)) {}
  ~GtkSheetSession() override { close(); }

  void open(WebKitWebContext* context, GtkWindow* parent, const std::string& url) {
    self_ = shared_from_this();
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_ref_sink(window_);
    gtk_window_set_title(GTK_WINDOW(window_), Globals::getProductName().c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), kWidth, kHeight);
    gtk_window_set_modal(GTK_WINDOW(window_), TRUE);
    if (parent != nullptr) {
      gtk_window_set_transient_for(GTK_WINDOW(window_), parent);
      gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER_ON_PARENT);
    }
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(onDelete), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
    g_signal_connect(view_, "create", G_CALLBACK(onCreate), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(onLoadChanged), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(onLoadFailed), this);
    gtk_widget_show_all(window_);
    webkit_web_view_load_uri(view_, url.c_str());
  }

  void cancel() override { end({std::nullopt, kCanceled}); }

 private:
  // Ends the sheet once: the window goes at once, the answer on a later turn.
  void end(SignInSheet::Outcome outcome) {
    if (ended_) return;
    ended_ = true;
    close();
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

  void close() {
    if (window_ == nullptr) return;
    g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(window_);
    g_object_unref(window_);
    window_ = nullptr;
    view_ = nullptr;
  }

  // True when `uri` reaches the redirect URI; the sheet then ends with it.
  bool catchRedirect(const char* uri) {
    if (uri == nullptr || !reachesRedirectUri(uri, redirectUri_)) return false;
    endLater({std::string(uri), std::nullopt});
    return true;
  }

  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
    try {
      static_cast<GtkSheetSession*>(data)->endLater({std::nullopt, kCanceled});
    } catch (...) {
      Log().error("Sign-in sheet: closing failed");
    }
    return TRUE;
  }

  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer data) {
    try {
      if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
          type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
      }
      auto* self = static_cast<GtkSheetSession*>(data);
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (self->catchRedirect(uri)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // A link that asks for another window opens in the sheet.
        webkit_policy_decision_ignore(decision);
        self->loadLater(uri);
        return TRUE;
      }
    } catch (...) {
      Log().error("Sign-in sheet: navigation decision failed");
    }
    return FALSE;
  }

  static GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    try {
      auto* self = static_cast<GtkSheetSession*>(data);
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (!self->catchRedirect(uri)) self->loadLater(uri);
    } catch (...) {
      Log().error("Sign-in sheet: popup request failed");
    }
    return nullptr;
  }

  static void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    try {
      if (event == WEBKIT_LOAD_REDIRECTED) static_cast<GtkSheetSession*>(data)->catchRedirect(webkit_web_view_get_uri(view));
    } catch (...) {
      Log().error("Sign-in sheet: load change failed");
    }
  }

  static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
    try {
      if (isOwnInterruption(error)) return FALSE;
      auto* self = static_cast<GtkSheetSession*>(data);
      // The address may hold a code or state: only the reason is logged.
      Log().warning(std::string("Sign-in sheet: the page did not load: ") + error->message);
      self->endLater({std::nullopt, AuthError{"authentication_failed", error->message}});
    } catch (...) {
      Log().error("Sign-in sheet: load failure handling failed");
    }
    return FALSE;
  }

  void loadLater(const char* uri) {
    if (uri == nullptr || *uri == '\0' || g_ascii_strcasecmp(uri, "about:blank") == 0) return;
    std::weak_ptr<GtkSheetSession> weak = weak_from_this();
    postToMain([weak, target = std::string(uri)] {
      if (auto self = weak.lock(); self && self->view_ != nullptr) webkit_web_view_load_uri(self->view_, target.c_str());
    });
  }

  std::string redirectUri_;
  SignInSheet::Done done_;
  std::shared_ptr<GtkSheetSession> self_;  // while the window is up
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool ended_ = false;
};

class GtkSignInSheet : public SignInSheet {
 public:
  explicit GtkSignInSheet(GtkSignInSheetOptions options) : options_(std::move(options)) {}
  ~GtkSignInSheet() override { g_clear_object(&context_); }

  std::shared_ptr<Session> present(const std::string& url, const std::string& redirectUri, Done done) override {
    if (gdk_display_get_default() == nullptr) return nullptr;
    WebKitWebContext* context = webContext();
    if (context == nullptr) return nullptr;
    auto session = std::make_shared<GtkSheetSession>(redirectUri, std::move(done));
    session->open(context, anchorWindow(options_.parent), url);
    return session;
  }

 private:
  WebKitWebContext* webContext() {
    if (context_ != nullptr) return context_;
    createPrivateDirectories(options_.dataFolder);
    createPrivateDirectories(options_.cacheFolder);
    WebKitWebsiteDataManager* manager =
        webkit_website_data_manager_new("base-data-directory", options_.dataFolder.c_str(), "base-cache-directory",
                                        options_.cacheFolder.c_str(), nullptr);
    webkit_website_data_manager_set_tls_errors_policy(manager, WEBKIT_TLS_ERRORS_POLICY_FAIL);
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager),
                                                 (options_.dataFolder / "cookies.sqlite").c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    context_ = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    if (options_.testCertificate) {
      g_autoptr(GError) error = nullptr;
      g_autoptr(GTlsCertificate) certificate =
          g_tls_certificate_new_from_file(options_.testCertificate->c_str(), &error);
      if (certificate != nullptr) {
        webkit_web_context_allow_tls_certificate_for_host(context_, certificate, options_.testCertificateHost.c_str());
      }
    }
    return context_;
  }

  GtkSignInSheetOptions options_;
  WebKitWebContext* context_ = nullptr;
};

}  // namespace

std::shared_ptr<SignInSheet> makeGtkSignInSheet(GtkSignInSheetOptions options) {
  return std::make_shared<GtkSignInSheet>(std::move(options));
}

}  // namespace veltrix
