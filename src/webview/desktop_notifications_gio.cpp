/*
 * Shows page notices over D-Bus through one of two interchangeable backends, the desktop's
 * notification service or the sandbox portal, picked once by the factory at the end. A backend has
 * to be owned by a shared_ptr before subscribe() runs, because its signal subscriptions and
 * pending calls hold weak pointers to it. A show() travels as an asynchronous call; the static
 * answer handler takes back the heap-allocated pending record and reports an id or none. Clicks
 * and closings arrive as signals and go to the functions in events_. The answer and signal
 * handlers catch exceptions, since they are called from GLib's C code.
 */
#include <gio/gio.h>

#include <map>
#include <utility>

#include "foundation/c_handles.h"
#include "foundation/desktop_portal.h"
#include "foundation/log.h"
#include "webview/desktop_notifications.h"

namespace veltrix {
namespace {

constexpr const char* kServiceName = "org.freedesktop.Notifications";
constexpr const char* kServicePath = "/org/freedesktop/Notifications";
constexpr const char* kServiceInterface = "org.freedesktop.Notifications";
constexpr const char* kPortalInterface = "org.freedesktop.portal.Notification";
constexpr const char* kDefaultAction = "default";

// A call's answer goes to a backend that may be gone by then.
template <class Backend>
struct PendingCall {
  // Weak, so that a call under way does not keep the backend alive; when it is gone, the answer is
  // dropped and `shown` never runs.
  std::weak_ptr<Backend> backend;
  std::function<void(std::optional<std::uint32_t>)> shown;
  // The service backend leaves it 0 and takes the id from the reply instead.
  std::uint32_t id = 0;  // the portal's: chosen before the call
};

// The notification service's own interface: ids are the service's, a click
// is "ActionInvoked" with the default action, preceded since the
// interface's version 1.2 by "ActivationToken" for the same id.
class ServiceNotifications : public DesktopNotifications,
                             public std::enable_shared_from_this<ServiceNotifications> {
 public:
  ServiceNotifications(GDBusConnection* bus, DesktopNotificationsOptions options)
      : bus_(GObjectRef<GDBusConnection>::ref(bus)), options_(std::move(options)) {}

  ~ServiceNotifications() override {
    // Unsubscribing also makes GLib free each subscription's weak pointer, through the destroy
    // function given in subscribe().
    for (guint subscription : subscriptions_) g_dbus_connection_signal_unsubscribe(bus_.get(), subscription);
  }

  // Cannot be part of the constructor: weak_from_this() is empty until a shared_ptr owns the
  // object, and the handlers would then never find their backend.
  void subscribe() {
    // Only the owner of the service's name is listened to: any other
    // process of the session could send the same signals.
    for (const char* member : {"ActionInvoked", "NotificationClosed", "ActivationToken"}) {
      // One copy per subscription, because GLib runs the destroy function below once for each of
      // them; a shared copy would be deleted three times.
      auto* weak = new std::weak_ptr<ServiceNotifications>(weak_from_this());
      subscriptions_.push_back(g_dbus_connection_signal_subscribe(
          bus_.get(), kServiceName, kServiceInterface, member, kServicePath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
          &ServiceNotifications::onSignal, weak,
          [](gpointer data) { delete static_cast<std::weak_ptr<ServiceNotifications>*>(data); }));
    }
  }

  void setEvents(Events events) override { events_ = std::move(events); }

  // Only queues the call. The answer reaches onNotified() from the main loop, so `shown` does not
  // run before this returns. Title and body have to be valid UTF-8, as GVariant strings require.
  void show(const DesktopNotice& notice, std::function<void(std::optional<std::uint32_t>)> shown) override {
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    // Actions are a flat list in which a key is followed by its label; here that is the single
    // pair "default" and, unless the options change it, "Open".
    g_variant_builder_add(&actions, "s", kDefaultAction);
    g_variant_builder_add(&actions, "s", options_.openLabel.c_str());
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    if (!options_.desktopEntry.empty()) {
      g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(options_.desktopEntry.c_str()));
    }
    // GLib carries this pointer as user data and hands it to onNotified() once, whether the call
    // succeeds or fails; that is where it is freed.
    auto* pending = new PendingCall<ServiceNotifications>{weak_from_this(), std::move(shown)};
    // A replaced id of 0 asks the service for a new notice, and the -1 inside the tuple leaves the
    // expiry to the service. The later -1 is GLib's default call timeout. g_variant_new() consumes
    // both builders, so they need no clearing.
    g_dbus_connection_call(
        bus_.get(), kServiceName, kServicePath, kServiceInterface, "Notify",
        g_variant_new("(susssasa{sv}i)", options_.appName.c_str(), notice.replaces.value_or(0), "",
                      notice.title.c_str(), notice.body.c_str(), &actions, &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &ServiceNotifications::onNotified, pending);
  }

  // Without a callback GLib asks for no reply, so a failure goes unnoticed here. The closed event
  // comes from the service's NotificationClosed signal, not from this call.
  void withdraw(std::uint32_t id) override {
    g_dbus_connection_call(bus_.get(), kServiceName, kServicePath, kServiceInterface, "CloseNotification",
                           g_variant_new("(u)", id), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  }

 private:
  static void onNotified(GObject* source, GAsyncResult* result, gpointer data) {
    // Owned before anything else happens, so the early return and an exception free the record
    // too.
    std::unique_ptr<PendingCall<ServiceNotifications>> pending(static_cast<PendingCall<ServiceNotifications>*>(data));
    try {
      g_autoptr(GError) error = nullptr;
      // Finished before the backend is looked up, so that the reply or error is collected even
      // when nobody waits for it.
      g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
      // The strong pointer lasts until the end of the block, so the backend survives `shown` even
      // if that drops its last other owner.
      auto self = pending->backend.lock();
      if (!self) return;
      std::optional<std::uint32_t> id;
      if (reply) {
        guint32 value = 0;
        g_variant_get(reply, "(u)", &value);
        id = value;
        // An accepted notice arms the warning again: of several failures in a row only the first
        // is logged, and so is the first one after a success.
        self->warned_ = false;
      } else if (!self->warned_) {
        self->warned_ = true;
        Log().warning(std::string("Page notifications: the desktop's notification service did not take one: ") +
                      error->message);
      }
      // Runs for both outcomes; after a failure `id` is still empty, which tells the caller that
      // no service took the notice.
      if (pending->shown) pending->shown(id);
    } catch (...) {
      Log().error("Page notifications: handling the service's answer failed");
    }
  }

  static void onSignal(GDBusConnection*, const char*, const char*, const char*, const char* member,
                       GVariant* parameters, gpointer data) {
    try {
      auto self = static_cast<std::weak_ptr<ServiceNotifications>*>(data)->lock();
      if (!self) return;
      const std::string_view name(member);
      // The type is checked before unpacking because g_variant_get() requires a format that
      // matches the value; a signal of another shape is ignored.
      if (name == "ActivationToken" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
        guint32 id = 0;
        const char* token = nullptr;
        // "&s" borrows the text from `parameters` instead of copying it, so the pointer is valid
        // only during this handler.
        g_variant_get(parameters, "(u&s)", &id, &token);
        if (auto checked = checkedActivationToken(token)) self->tokens_[id] = *checked;
      } else if (name == "ActionInvoked" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
        guint32 id = 0;
        const char* action = nullptr;
        g_variant_get(parameters, "(u&s)", &id, &action);
        Activation activation;
        // The token is removed whatever the action is, so it serves one invocation at most. After
        // ActivationToken for id 7, the first ActionInvoked for 7 takes the token; a second one
        // without a new token gets a default Activation.
        if (auto it = self->tokens_.find(id); it != self->tokens_.end()) {
          activation.token = std::move(it->second);
          self->tokens_.erase(it);
        }
        if (std::string_view(action) == kDefaultAction && self->events_.clicked) {
          self->events_.clicked(id, activation);
        }
      } else if (name == "NotificationClosed" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
        guint32 id = 0;
        // Unpacked only because the format has to cover the whole tuple; the closed event does not
        // carry it.
        guint32 reason = 0;
        g_variant_get(parameters, "(uu)", &id, &reason);
        // A notice closed without a click would otherwise leave its token behind, to be picked up
        // by a later notice with the same id.
        self->tokens_.erase(id);
        if (self->events_.closed) self->events_.closed(id);
      }
    } catch (...) {
      Log().error("Page notifications: handling the service's signal failed");
    }
  }

  GObjectRef<GDBusConnection> bus_;
  DesktopNotificationsOptions options_;
  Events events_;
  std::vector<guint> subscriptions_;
  // Tokens that came before their click, by notice.
  std::map<std::uint32_t, std::string> tokens_;
  // True while the current run of failures has already been logged.
  bool warned_ = false;
};

// The portal's interface: ids are ours ("page-<n>"), a click is
// "ActionInvoked" whose parameters carry, since its version 2, the platform
// data with an activation token. The portal says nothing when a notice
// closes.
class PortalNotifications : public DesktopNotifications,
                            public std::enable_shared_from_this<PortalNotifications> {
 public:
  PortalNotifications(GDBusConnection* bus, DesktopNotificationsOptions options)
      : bus_(GObjectRef<GDBusConnection>::ref(bus)), options_(std::move(options)) {}

  ~PortalNotifications() override {
    // Zero means that subscribe() never ran; GLib does not hand out 0 as a subscription id.
    if (subscription_) g_dbus_connection_signal_unsubscribe(bus_.get(), subscription_);
  }

  // Needs an owning shared_ptr, like the service's. A single signal is enough, as clicks are all
  // this backend hears about.
  void subscribe() {
    auto* weak = new std::weak_ptr<PortalNotifications>(weak_from_this());
    subscription_ = g_dbus_connection_signal_subscribe(
        bus_.get(), kDesktopPortalName, kPortalInterface, "ActionInvoked", kDesktopPortalPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &PortalNotifications::onSignal, weak,
        [](gpointer data) { delete static_cast<std::weak_ptr<PortalNotifications>*>(data); });
  }

  void setEvents(Events events) override { events_ = std::move(events); }

  void show(const DesktopNotice& notice, std::function<void(std::optional<std::uint32_t>)> shown) override {
    // The argument of value_or() is evaluated even when it is not used, so a replacement moves the
    // counter too. A first notice gets 1, replacing it keeps 1 but moves the counter to 2, and the
    // next new notice gets 3. Ids may skip numbers but do not repeat until the counter wraps.
    const std::uint32_t id = notice.replaces.value_or(++lastId_);
    GVariantBuilder fields;
    g_variant_builder_init(&fields, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&fields, "{sv}", "title", g_variant_new_string(notice.title.c_str()));
    g_variant_builder_add(&fields, "{sv}", "body", g_variant_new_string(notice.body.c_str()));
    // The portal sends this name back in ActionInvoked, where onSignal() compares it with the same
    // constant.
    g_variant_builder_add(&fields, "{sv}", "default-action", g_variant_new_string(kDefaultAction));
    // The id travels with the call because the portal's answer contains none.
    auto* pending = new PendingCall<PortalNotifications>{weak_from_this(), std::move(shown), id};
    // Adding a notice under an id that is already shown replaces it, so a replacement needs no
    // field of its own.
    g_dbus_connection_call(bus_.get(), kDesktopPortalName, kDesktopPortalPath, kPortalInterface, "AddNotification",
                           g_variant_new("(sa{sv})", portalId(id).c_str(), &fields), nullptr, G_DBUS_CALL_FLAGS_NONE,
                           -1, nullptr, &PortalNotifications::onAdded, pending);
  }

  // No closed event follows: this backend never calls events_.closed, so a caller cannot wait for
  // it after withdrawing.
  void withdraw(std::uint32_t id) override {
    g_dbus_connection_call(bus_.get(), kDesktopPortalName, kDesktopPortalPath, kPortalInterface,
                           "RemoveNotification", g_variant_new("(s)", portalId(id).c_str()), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  }

 private:
  // show() and withdraw() must build the same text for an id, and onSignal() parses it back: 3
  // becomes "page-3" and returns as 3.
  static std::string portalId(std::uint32_t id) { return "page-" + std::to_string(id); }

  static void onAdded(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PendingCall<PortalNotifications>> pending(static_cast<PendingCall<PortalNotifications>*>(data));
    try {
      g_autoptr(GError) error = nullptr;
      g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
      auto self = pending->backend.lock();
      if (!self) return;
      std::optional<std::uint32_t> id;
      // Only the presence of a reply counts, since it has no content; the id reported is the one
      // chosen in show().
      if (reply) {
        id = pending->id;
        self->warned_ = false;
      } else if (!self->warned_) {
        self->warned_ = true;
        Log().warning(std::string("Page notifications: the notification portal did not take one: ") +
                      error->message);
      }
      if (pending->shown) pending->shown(id);
    } catch (...) {
      Log().error("Page notifications: handling the portal's answer failed");
    }
  }

  static void onSignal(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
                       gpointer data) {
    try {
      auto self = static_cast<std::weak_ptr<PortalNotifications>*>(data)->lock();
      if (!self || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssav)"))) return;
      const char* name = nullptr;
      const char* action = nullptr;
      g_autoptr(GVariantIter) values = nullptr;
      // Both texts are borrowed from `parameters`, while the iterator is newly allocated and freed
      // by its g_autoptr.
      g_variant_get(parameters, "(&s&sav)", &name, &action, &values);
      const std::string_view text(name);
      if (!text.starts_with("page-") || std::string_view(action) != kDefaultAction) return;
      std::uint32_t id = 0;
      try {
        // Skips the five characters of "page-", so "page-12" gives 12. std::stoul() throws when no
        // number follows, as in "page-x", and the signal is then ignored.
        id = static_cast<std::uint32_t>(std::stoul(std::string(text.substr(5))));
      } catch (...) {
        return;
      }
      Activation activation;
      GVariant* value = nullptr;
      // Each round yields a new reference to the unboxed value; `held` releases it at the end of
      // the round, also on `continue`.
      while (g_variant_iter_next(values, "v", &value)) {
        g_autoptr(GVariant) held = value;
        // The array may hold values other than the platform data, so whatever is not a dictionary
        // is passed over.
        if (!g_variant_is_of_type(held, G_VARIANT_TYPE_VARDICT)) continue;
        const char* token = nullptr;
        if (g_variant_lookup(held, "activation-token", "&s", &token)) {
          if (auto checked = checkedActivationToken(token)) activation.token = *checked;
        }
      }
      // The click is reported even when no token was found or accepted; `activation` then keeps
      // its default.
      if (self->events_.clicked) self->events_.clicked(id, activation);
    } catch (...) {
      Log().error("Page notifications: handling the portal's signal failed");
    }
  }

  GObjectRef<GDBusConnection> bus_;
  DesktopNotificationsOptions options_;
  Events events_;
  guint subscription_ = 0;
  // Incremented before use, so the first id is 1.
  std::uint32_t lastId_ = 0;
  bool warned_ = false;
};

}  // namespace

// Returns null for a null bus, so callers have to test the result. subscribe() follows
// make_shared() in both branches because it needs the owning pointer.
std::shared_ptr<DesktopNotifications> makeDesktopNotifications(GDBusConnection* bus,
                                                               DesktopNotificationsOptions options) {
  if (bus == nullptr) return nullptr;
  if (options.sandboxed) {
    auto portal = std::make_shared<PortalNotifications>(bus, std::move(options));
    portal->subscribe();
    return portal;
  }
  auto service = std::make_shared<ServiceNotifications>(bus, std::move(options));
  service->subscribe();
  return service;
}

}  // namespace veltrix
