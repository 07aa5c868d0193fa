#include "webview/page_notifications_gtk.h"

#include <webkit2/webkit2.h>

#include <algorithm>

#include "foundation/log.h"

namespace veltrix {

namespace {

// WebKit asks us about every Notification.requestPermission(), also that of
// an origin whose permission it already holds (the application's, granted
// or denied ahead), and does not say whose request it is; an answer is then
// taken for the asking origin, so that allowing would grant whoever asks and
// denying would turn the application's grant into a denial. Its answer to
// navigator.permissions.query() names the top document's origin, not the
// asking frame's. So each document, before its own scripts run, answers both
// from the permission WebKit holds for the document's own origin: a decided
// permission answers a request at once, as browsers do, and only an
// undecided one, never the application's, asks us (and is denied); a query
// says "granted" only where notices will show, "denied" everywhere else
// (every request that reaches us is denied).
//
// A document that undoes this in its own realm gains nothing: what it
// may show is still WebKit's permission for its origin.
constexpr const char* kPermissionScript = R"JS((function () {
  'use strict';
  var N = self.Notification;
  if (typeof N !== 'function' || typeof N.requestPermission !== 'function') return;
  var request = N.requestPermission;
  var settled = Promise.resolve.bind(Promise);
  var defineProperty = Object.defineProperty;
  var apply = Function.prototype.call.bind(Function.prototype.apply);
  var then = Function.prototype.call.bind(Promise.prototype.then);
  // WebKit's own reading, for this document's origin, at each call.
  var state = function () {
    return N.permission;
  };
  defineProperty(N, 'requestPermission', {
    configurable: true, enumerable: true, writable: true,
    value: function requestPermission(callback) {
      var now = state();
      if (now === 'default') return apply(request, N, arguments);
      var answer = settled(now);
      if (typeof callback === 'function') then(answer, function (value) { callback(value); });
      return answer;
    }
  });
  var Permissions = self.Permissions;
  if (typeof Permissions !== 'function' || typeof Permissions.prototype.query !== 'function') return;
  var ask = Permissions.prototype.query;
  var truth = function () {
    return state() === 'granted' ? 'granted' : 'denied';
  };
  defineProperty(Permissions.prototype, 'query', {
    configurable: true, enumerable: true, writable: true,
    value: function query(descriptor) {
      var asked = apply(ask, this, arguments);
      var name;
      try {
        name = descriptor && descriptor.name;
      } catch (e) {
        return asked;
      }
      if (name !== 'notifications') return asked;
      return then(asked, function (status) {
        defineProperty(status, 'state', { configurable: true, enumerable: true, get: truth });
        return status;
      });
    }
  });
})();)JS";

}  // namespace

struct PageNotifications::Signals {
  static gboolean onPermissionRequest(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
    if (!WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return FALSE;
    try {
      // Documents answer a decided permission themselves
      // (kPermissionScript): what asks here is an origin other than the
      // application's, which was decided ahead.
      auto* self = static_cast<PageNotifications*>(data);
      if (!self->deniedOnce_) {
        self->deniedOnce_ = true;
        Log().info("Page notifications: denied to a page of another origin than the application's");
      }
      webkit_permission_request_deny(request);
    } catch (...) {
      Log().error("Page notifications: the permission request failed");
    }
    return TRUE;
  }

  // The page's question what it may (navigator.permissions, and the state a
  // notification's permission reads), for the origin WebKit names (the top
  // document's; kPermissionScript answers for each frame): the application's
  // origin as granted unless the administrator denied it, every other
  // origin denied.
  static gboolean onQueryPermissionState(WebKitWebView*, WebKitPermissionStateQuery* query, gpointer data) {
    try {
      if (std::string_view(webkit_permission_state_query_get_name(query)) != "notifications") return FALSE;
      auto* self = static_cast<PageNotifications*>(data);
      g_autofree char* origin = webkit_security_origin_to_string(webkit_permission_state_query_get_security_origin(query));
      const bool own = origin != nullptr && self->options_.appOrigin && *self->options_.appOrigin == origin;
      webkit_permission_state_query_finish(
          query, own && self->options_.allowed ? WEBKIT_PERMISSION_STATE_GRANTED : WEBKIT_PERMISSION_STATE_DENIED);
      return TRUE;
    } catch (...) {
      Log().error("Page notifications: answering a permission query failed");
      return FALSE;
    }
  }

  static gboolean onShowNotification(WebKitWebView*, WebKitNotification* notification, gpointer data) {
    try {
      static_cast<PageNotifications*>(data)->show(notification);
    } catch (...) {
      Log().error("Page notifications: showing one failed");
    }
    return TRUE;  // never WebKit's own service
  }

  static void onClosed(WebKitNotification* notification, gpointer data) {
    try {
      static_cast<PageNotifications*>(data)->closedByPage(notification);
    } catch (...) {
      Log().error("Page notifications: closing one failed");
    }
  }
};

PageNotifications::PageNotifications(WebKitWebView* view, Options options)
    : view_(view),
      options_(std::move(options)),
      cap_(options_.clock) {
  g_signal_connect(view_, "permission-request", G_CALLBACK(Signals::onPermissionRequest), this);
  g_signal_connect(view_, "show-notification", G_CALLBACK(Signals::onShowNotification), this);
  g_signal_connect(view_, "query-permission-state", G_CALLBACK(Signals::onQueryPermissionState), this);
  if (WebKitUserContentManager* scripts = webkit_web_view_get_user_content_manager(view_)) {
    WebKitUserScript* script = webkit_user_script_new(kPermissionScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(scripts, script);
    webkit_user_script_unref(script);
  }
  if (options_.desktop) {
    std::weak_ptr<int> alive = alive_;
    options_.desktop->setEvents({
        .clicked =
            [this, alive](std::uint32_t id, const Activation& activation) {
              if (!alive.expired()) clicked(id, activation);
            },
        .closed =
            [this, alive](std::uint32_t id) {
              if (!alive.expired()) closedOnDesktop(id);
            },
    });
  }
}

PageNotifications::~PageNotifications() {
  if (options_.desktop) options_.desktop->setEvents({});
  g_signal_handlers_disconnect_by_data(view_, this);
  for (auto& [id, kept] : kept_) g_signal_handler_disconnect(kept.notification.get(), kept.closedHandler);
  for (auto& [notification, closed] : pending_) g_signal_handlers_disconnect_by_data(notification, this);
}

void PageNotifications::show(WebKitNotification* notification) {
  if (!options_.allowed || !options_.desktop) return;
  const auto verdict = cap_.take();
  if (!verdict.allowed) {
    if (verdict.spellBegins) {
      Log().warning("Page notifications: the page shows more than one a second; the others are not shown");
    }
    return;
  }
  const char* title = webkit_notification_get_title(notification);
  const char* body = webkit_notification_get_body(notification);
  const char* tagText = webkit_notification_get_tag(notification);
  DesktopNotice notice{.title = title ? title : "", .body = body ? body : ""};
  const std::string tag = tagText ? tagText : "";
  if (!tag.empty()) {
    // The same tag takes the older notice's place, as in a browser.
    auto same = std::find_if(kept_.begin(), kept_.end(), [&](const auto& entry) { return entry.second.tag == tag; });
    if (same != kept_.end()) {
      notice.replaces = same->first;
      forget(same);
    }
  }
  g_object_ref(notification);
  pending_[notification] = false;
  g_signal_connect(notification, "closed", G_CALLBACK(Signals::onClosed), this);
  std::weak_ptr<int> alive = alive_;
  options_.desktop->show(notice, [this, alive, notification, tag](std::optional<std::uint32_t> id) {
    GObjectRef<WebKitNotification> held = GObjectRef<WebKitNotification>::adopt(notification);
    if (alive.expired()) return;
    const bool closedMeanwhile = pending_[notification];
    pending_.erase(notification);
    if (!id || closedMeanwhile) {
      g_signal_handlers_disconnect_by_data(notification, this);
      if (id) options_.desktop->withdraw(*id);
      return;
    }
    // An id the service hands out again replaces what it named.
    if (auto old = kept_.find(*id); old != kept_.end()) forget(old);
    const gulong handler = g_signal_handler_find(notification, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
    kept_.emplace(*id, Kept{std::move(held), handler, tag, ++order_});
    if (kept_.size() > kMaxKept) {
      forget(std::min_element(kept_.begin(), kept_.end(),
                              [](const auto& a, const auto& b) { return a.second.order < b.second.order; }));
    }
  });
}

void PageNotifications::clicked(std::uint32_t id, const Activation& activation) {
  auto it = kept_.find(id);
  if (it == kept_.end()) return;
  // The click's notice stays until the desktop says it closed.
  GObjectRef<WebKitNotification> notification = GObjectRef<WebKitNotification>::ref(it->second.notification.get());
  if (options_.bringForward) options_.bringForward(activation);
  webkit_notification_clicked(notification.get());
}

void PageNotifications::closedOnDesktop(std::uint32_t id) {
  auto it = kept_.find(id);
  if (it == kept_.end()) return;
  GObjectRef<WebKitNotification> notification = GObjectRef<WebKitNotification>::ref(it->second.notification.get());
  forget(it);
  webkit_notification_close(notification.get());
}

void PageNotifications::closedByPage(WebKitNotification* notification) {
  if (auto pending = pending_.find(notification); pending != pending_.end()) {
    pending->second = true;
    return;
  }
  auto it = std::find_if(kept_.begin(), kept_.end(),
                         [&](const auto& entry) { return entry.second.notification.get() == notification; });
  if (it == kept_.end()) return;
  const std::uint32_t id = it->first;
  forget(it);
  if (options_.desktop) options_.desktop->withdraw(id);
}

void PageNotifications::forget(std::map<std::uint32_t, Kept>::iterator it) {
  g_signal_handler_disconnect(it->second.notification.get(), it->second.closedHandler);
  kept_.erase(it);
}

namespace {

struct Grant {
  std::string origin;
  bool allowed;
};

void applyGrant(WebKitWebContext* context, const Grant& grant) {
  WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(grant.origin.c_str());
  if (origin == nullptr) return;
  GList* list = g_list_append(nullptr, origin);
  if (grant.allowed) {
    webkit_web_context_initialize_notification_permissions(context, list, nullptr);
  } else {
    webkit_web_context_initialize_notification_permissions(context, nullptr, list);
  }
  g_list_free(list);
  webkit_security_origin_unref(origin);
}

}  // namespace

void grantPageNotifications(WebKitWebContext* context, const std::optional<std::string>& appOrigin, bool allowed) {
  if (context == nullptr || !appOrigin || appOrigin->empty()) return;
  auto* grant = new Grant{*appOrigin, allowed};
  applyGrant(context, *grant);
  // Each web process started later asks again.
  g_signal_connect_data(
      context, "initialize-notification-permissions",
      G_CALLBACK(+[](WebKitWebContext* context, gpointer data) {
        try {
          applyGrant(context, *static_cast<Grant*>(data));
        } catch (...) {
          Log().error("Page notifications: granting the application's origin failed");
        }
      }),
      grant, [](gpointer data, GClosure*) { delete static_cast<Grant*>(data); }, G_CONNECT_DEFAULT);
}

}  // namespace veltrix
