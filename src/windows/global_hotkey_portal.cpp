/*
 * Runs the portal handshake as a chain of asynchronous D-Bus calls: register the application id,
 * read the version, create a session, bind the shortcut. The last two are answered twice, by the
 * call's reply with a request path and by a Response signal with the outcome, and step_ tells the
 * signal handler which of them has ended. After that, Activated signals become calls of the press
 * handler until the session closes or the object is dropped. Calls and subscriptions carry a bare
 * pointer to the object, so its destructor has to cancel and unsubscribe them.
 */
#include "windows/global_hotkey_portal.h"

#include <gio/gio.h>

#include <atomic>
#include <utility>
#include <vector>

#include "foundation/bus_name_owner_gio.h"
#include "foundation/c_handles.h"
#include "foundation/desktop_portal.h"
#include "foundation/log.h"

namespace veltrix {
namespace {

constexpr const char* kShortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
constexpr const char* kSessionInterface = "org.freedesktop.portal.Session";

// A null error, as after a successful call, does not match.
bool cancelled(const GError* error) { return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED); }

// A token for a request or session object path element: letters, digits
// and '_' only, unique within the process.
std::string newToken(const char* kind) {
  // The counter alone keeps tokens distinct within the process. The second token made, if for a
  // request, is "veltrix_request2_" followed by a random number.
  static std::atomic<unsigned> counter{0};
  return std::string("veltrix_") + kind + std::to_string(++counter) + "_" + std::to_string(g_random_int());
}

// The portal derives its objects' paths from the caller's unique name
// (":1.42" -> "1_42").
std::string senderElement(GDBusConnection* bus) {
  std::string name = g_dbus_connection_get_unique_name(bus);
  if (!name.empty() && name.front() == ':') name.erase(0, 1);
  for (char& c : name) {
    if (c == '.') c = '_';
  }
  return name;
}

class PortalHotkey : public GlobalHotkey {
 public:
  PortalHotkey(GDBusConnection* bus, PortalShortcut shortcut, HotkeyPressed pressed, HotkeyStatus status)
      : bus_(GObjectRef<GDBusConnection>::ref(bus)),
        shortcut_(std::move(shortcut)),
        pressed_(std::move(pressed)),
        status_(std::move(status)),
        cancellable_(GObjectRef<GCancellable>::adopt(g_cancellable_new())),
        // Our calls start the portal when it is activatable; the watch only
        // follows. The bus announces the new owner before it hands the
        // portal our first call, so the owner is known before any answer.
        portalOwner_(bus, kDesktopPortalName, /*autoStart=*/false) {}

  ~PortalHotkey() override {
    // Calls still pending complete later from the main loop, with the cancelled error; their
    // callbacks return on it without touching the destroyed object.
    g_cancellable_cancel(cancellable_.get());
    unsubscribe(responseSubscription_);
    unsubscribe(activatedSubscription_);
    unsubscribe(closedSubscription_);
    // The handle is empty until a session has been created and again after the portal has closed
    // it, so Close goes only to a session believed open.
    if (!sessionHandle_.empty()) {
      // Nobody waits for the answer: the session ends with us either way.
      g_dbus_connection_call(bus_.get(), kDesktopPortalName, sessionHandle_.c_str(), kSessionInterface, "Close",
                             nullptr,
                             nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    }
  }
  // Pending calls and subscriptions hold this object's address, so it can be neither copied nor
  // moved.
  PortalHotkey(const PortalHotkey&) = delete;
  PortalHotkey& operator=(const PortalHotkey&) = delete;

  void start() {
    // The null given for `a{sv}` makes an empty options dictionary.
    g_dbus_connection_call(bus_.get(), kDesktopPortalName, kDesktopPortalPath, "org.freedesktop.host.portal.Registry",
                           "Register",
                           g_variant_new("(sa{sv})", shortcut_.appId.c_str(), nullptr), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, cancellable_.get(), &PortalHotkey::registered, this);
  }

 private:
  enum class Step { createSession, bindShortcuts };

  static void registered(GObject* source, GAsyncResult* result, gpointer data) {
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    // Only a cancel ends the chain here. Any other error is passed over, and the version check
    // decides whether the portal is usable.
    if (cancelled(error)) return;
    // A C++ exception must not travel through the GLib C code that called us, so it ends here; the
    // later steps and the signal handlers do the same.
    try {
      static_cast<PortalHotkey*>(data)->readVersion();
    } catch (...) {
      Log().error("Global hot key: registering with the portal failed");
    }
  }

  void readVersion() {
    // Properties.Get wraps the value in a variant, hence the "(v)" reply type. GLib checks it, so
    // a reply of another shape arrives as an error with a null reply.
    g_dbus_connection_call(bus_.get(), kDesktopPortalName, kDesktopPortalPath, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", kShortcutsInterface, "version"), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, cancellable_.get(),
                           &PortalHotkey::finishCall<&PortalHotkey::versionRead>, this);
  }

  // Reports once in the object's life: the first reason wins and later ones are dropped. An
  // earlier success does not count as a report, so the loss of a working key still gets through.
  void off(const std::string& why) {
    if (offReported_) return;
    offReported_ = true;
    status_("GlobalShortcuts portal: " + why);
  }

  void unsubscribe(unsigned& id) {
    // Zero means not subscribed. The id is reset as it is used, so the destructor may call this
    // again for a signal already dropped.
    if (id != 0) g_dbus_connection_signal_unsubscribe(bus_.get(), std::exchange(id, 0));
  }

  // Finishes a portal call and hands its reply (null, with `error`, when
  // the call failed) to `step`; a call cancelled because the hot key went
  // away reaches nothing.
  template <void (PortalHotkey::*step)(GVariant* reply, GError* error)>
  static void finishCall(GObject* source, GAsyncResult* result, gpointer data) {
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    // Must come before `data` is used, since after a cancel the object may be gone.
    if (cancelled(error)) return;
    (static_cast<PortalHotkey*>(data)->*step)(reply, error);
  }

  void versionRead(GVariant* reply, GError* error) {
    auto* self = this;
    try {
      if (reply == nullptr) {
        self->off(std::string("the desktop offers none (") + error->message + ")");
        return;
      }
      g_autoptr(GVariant) value = nullptr;
      g_variant_get(reply, "(v)", &value);
      // The type is tested first because g_variant_get_uint32 accepts nothing but a uint32.
      if (!g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32) || g_variant_get_uint32(value) < 1) {
        self->off("the desktop offers no usable version of it");
        return;
      }
      // Any sender may reach the handlers, whatever the GLib version: each
      // checks the sender itself.
      self->activatedSubscription_ = g_dbus_connection_signal_subscribe(
          self->bus_.get(), nullptr, kShortcutsInterface, "Activated", kDesktopPortalPath, nullptr,
          G_DBUS_SIGNAL_FLAGS_NONE, &PortalHotkey::activated, self, nullptr);
      // Activated is already subscribed although no session exists yet; its handler ignores
      // presses until bound_ is set.
      self->createSession();
    } catch (...) {
      Log().error("Global hot key: reading the portal's version failed");
    }
  }

  void createSession() {
    // Two tokens go out with the call: this one names the session object, the one from
    // expectResponse names the request object whose signal brings the outcome.
    sessionToken_ = newToken("session");
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    const std::string handleToken = expectResponse(Step::createSession);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(handleToken.c_str()));
    g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(sessionToken_.c_str()));
    // g_variant_new ends the builder and the call takes over the floating value, so neither needs
    // freeing here.
    g_dbus_connection_call(bus_.get(), kDesktopPortalName, kDesktopPortalPath, kShortcutsInterface, "CreateSession",
                           g_variant_new("(a{sv})", &options), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1,
                           cancellable_.get(), &PortalHotkey::finishCall<&PortalHotkey::requestMade>, this);
  }

  // Needs sessionHandle_, so it runs only once sessionCreated has stored it.
  void bindShortcuts() {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&properties, "{sv}", "description", g_variant_new_string(shortcut_.description.c_str()));
    g_variant_builder_add(&properties, "{sv}", "preferred_trigger",
                          g_variant_new_string(shortcut_.preferredTrigger.c_str()));
    GVariantBuilder shortcuts;
    g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
    // Adding the entry consumes `properties`; the array holds this one shortcut, whose id is
    // looked for again in the answer.
    g_variant_builder_add(&shortcuts, "(sa{sv})", shortcut_.id.c_str(), &properties);
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    const std::string handleToken = expectResponse(Step::bindShortcuts);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(handleToken.c_str()));
    g_dbus_connection_call(bus_.get(), kDesktopPortalName, kDesktopPortalPath, kShortcutsInterface, "BindShortcuts",
                           g_variant_new("(oa(sa{sv})sa{sv})", sessionHandle_.c_str(), &shortcuts, "", &options),
                           G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1, cancellable_.get(),
                           &PortalHotkey::finishCall<&PortalHotkey::requestMade>, this);
  }

  // Listens for the Response of the request about to be made, on the path
  // the portal derives from the token, before the call: the answer may come
  // before the call's reply does. Answers the token.
  std::string expectResponse(Step step) {
    // One request is awaited at a time, so a single step, path and subscription are enough for
    // both.
    step_ = step;
    const std::string token = newToken("request");
    // With the unique name ":1.42" and the token "veltrix_request2_7", the path ends in
    // "/request/1_42/veltrix_request2_7".
    listenOn(std::string(kDesktopPortalPath) + "/request/" + senderElement(bus_.get()) + "/" + token);
    return token;
  }

  void listenOn(const std::string& requestPath) {
    // Drops the previous subscription first, as the field holds only one id and an overwritten one
    // could no longer be unsubscribed.
    unsubscribe(responseSubscription_);
    requestPath_ = requestPath;
    responseSubscription_ = g_dbus_connection_signal_subscribe(
        bus_.get(), nullptr, kRequestInterface, "Response", requestPath_.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        &PortalHotkey::responded, this, nullptr);
  }

  // Serves both session creation and binding. A good reply only says that the request exists;
  // whether it was granted comes with the Response signal.
  void requestMade(GVariant* reply, GError* error) {
    auto* self = this;
    try {
      if (reply == nullptr) {
        // A failed call leaves no request to wait for, so its listener goes too.
        self->unsubscribe(self->responseSubscription_);
        self->off(std::string("the request failed (") + error->message + ")");
        return;
      }
      // "&o" borrows the text from `reply`, so `handle` is valid only while the reply is held.
      const char* handle = nullptr;
      g_variant_get(reply, "(&o)", &handle);
      // Portals older than the handle_token option answer a path of their own.
      if (self->requestPath_ != handle) self->listenOn(handle);
    } catch (...) {
      Log().error("Global hot key: a portal request failed");
    }
  }

  static void responded(GDBusConnection*, const char* sender, const char* path, const char*, const char*,
                        GVariant* parameters, gpointer data) {
    auto* self = static_cast<PortalHotkey*>(data);
    try {
      // The subscription admits any sender, so the owner and the path are compared here. The type
      // check comes before unpacking because g_variant_get requires a matching format.
      if (!self->portalOwner_.sentBy(sender) || self->requestPath_ != path ||
          !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) {
        return;
      }
      // Must precede the step below: sessionCreated subscribes for the bind request through the
      // same field, and unsubscribing afterwards would remove that new listener.
      self->unsubscribe(self->responseSubscription_);
      guint32 code = 2;
      g_autoptr(GVariant) results = nullptr;
      g_variant_get(parameters, "(u@a{sv})", &code, &results);
      // 0 is success and 1 a cancel by the user; every other code is reported as a refusal.
      if (code != 0) {
        self->off(code == 1 ? "the user cancelled the request" : "the desktop refused the request");
        return;
      }
      // sessionCreated moves step_ on to bindShortcuts, so the next Response takes the other
      // branch.
      if (self->step_ == Step::createSession) {
        self->sessionCreated(results);
      } else {
        self->shortcutsBound(results);
      }
    } catch (...) {
      Log().error("Global hot key: handling the portal's response failed");
    }
  }

  void sessionCreated(GVariant* results) {
    // The handle is a string in the documented interface, an object path in
    // some implementations.
    g_autoptr(GVariant) handle = g_variant_lookup_value(results, "session_handle", nullptr);
    // The type test protects g_variant_get_string, which takes only string-like values. The text
    // must then be a valid object path, because the subscription and the calls that follow use it
    // as one.
    if (handle == nullptr ||
        !(g_variant_is_of_type(handle, G_VARIANT_TYPE_STRING) ||
          g_variant_is_of_type(handle, G_VARIANT_TYPE_OBJECT_PATH)) ||
        !g_variant_is_object_path(g_variant_get_string(handle, nullptr))) {
      off("the desktop created no session");
      return;
    }
    // Copied, since `handle` owns the text and is released on return.
    sessionHandle_ = g_variant_get_string(handle, nullptr);
    // Subscribed before binding, so that a session closed while the bind request is pending is
    // noticed too.
    closedSubscription_ = g_dbus_connection_signal_subscribe(bus_.get(), nullptr, kSessionInterface,
                                                             "Closed",
                                                             sessionHandle_.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                             &PortalHotkey::sessionClosed, this, nullptr);
    bindShortcuts();
  }

  void shortcutsBound(GVariant* results) {
    g_autoptr(GVariant) shortcuts = g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
    // Null both when the key is missing and when its value has another type.
    if (shortcuts == nullptr) {
      off("the desktop answered no shortcuts");
      return;
    }
    GVariantIter iter;
    g_variant_iter_init(&iter, shortcuts);
    const char* id = nullptr;
    GVariant* properties = nullptr;
    while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &properties)) {
      // "@a{sv}" hands out a new reference in each round; `held` releases it on `continue` as well
      // as on `return`.
      g_autoptr(GVariant) held = properties;
      if (shortcut_.id != id) continue;
      const char* trigger = nullptr;
      // A missing description leaves `trigger` null, and the log line falls back to general words.
      g_variant_lookup(held, "trigger_description", "&s", &trigger);
      Log().info(std::string("Global hot key: bound through the desktop's GlobalShortcuts portal (") +
                 (trigger != nullptr && *trigger != '\0' ? trigger : "trigger chosen by the desktop") + ")");
      // Set before reporting success, so that presses already count when the status callback runs.
      bound_ = true;
      status_(std::nullopt);
      return;
    }
    // Reached when the list is empty or names only other ids.
    off("the desktop bound no key to the shortcut");
  }

  static void activated(GDBusConnection*, const char* sender, const char*, const char*, const char*,
                        GVariant* parameters, gpointer data) {
    auto* self = static_cast<PortalHotkey*>(data);
    try {
      // bound_ is false before the binding and after the session has closed, so presses at those
      // times are ignored.
      if (!self->portalOwner_.sentBy(sender) || !self->bound_ ||
          !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) {
        return;
      }
      const char* session = nullptr;
      const char* id = nullptr;
      g_autoptr(GVariant) options = nullptr;
      // The null skips the "t" field, which is not used.
      g_variant_get(parameters, "(&o&st@a{sv})", &session, &id, nullptr, &options);
      // The signal comes from the portal's common object path, not from one of our own, so the
      // session handle and the shortcut id pick out our presses.
      if (self->sessionHandle_ != session || self->shortcut_.id != id) return;
      // Newer portals hand an activation token with the press.
      Activation press;
      const char* token = nullptr;
      if (options && g_variant_lookup(options, "activation_token", "&s", &token)) {
        // A token that fails the check becomes empty; the press itself still counts.
        press.token = checkedActivationToken(token).value_or("");
      }
      self->pressed_(press);
    } catch (...) {
      Log().error("Global hot key: handling a press failed");
    }
  }

  static void sessionClosed(GDBusConnection*, const char* sender, const char*, const char*, const char*, GVariant*,
                            gpointer data) {
    auto* self = static_cast<PortalHotkey*>(data);
    try {
      if (!self->portalOwner_.sentBy(sender)) return;
      self->bound_ = false;
      // Clearing the handle keeps the destructor from closing a session that is already gone.
      self->sessionHandle_.clear();
      self->unsubscribe(self->closedSubscription_);
      self->off("the desktop closed the session");
    } catch (...) {
      Log().error("Global hot key: handling the session's end failed");
    }
  }

  GObjectRef<GDBusConnection> bus_;
  PortalShortcut shortcut_;
  HotkeyPressed pressed_;
  HotkeyStatus status_;
  GObjectRef<GCancellable> cancellable_;
  // The signals below count only when the portal's current owner sent them.
  BusNameOwner portalOwner_;
  Step step_ = Step::createSession;
  std::string sessionToken_;
  std::string requestPath_;
  std::string sessionHandle_;
  unsigned responseSubscription_ = 0;
  unsigned activatedSubscription_ = 0;
  unsigned closedSubscription_ = 0;
  bool bound_ = false;
  bool offReported_ = false;
};

}  // namespace

HotkeyBackend portalHotkeyBackend(GDBusConnection* sessionBus, PortalShortcut shortcut) {
  // std::function copies what it holds; the shared pointer lets all copies of the backend use one
  // reference to the connection.
  auto bus = std::make_shared<GObjectRef<GDBusConnection>>(GObjectRef<GDBusConnection>::ref(sessionBus));
  return [bus, shortcut = std::move(shortcut)](HotkeyPressed pressed,
                                               HotkeyStatus status) -> std::unique_ptr<GlobalHotkey> {
    // A missing bus is reported when a registration is attempted, not when the backend is made.
    if (!*bus) {
      status(std::string("GlobalShortcuts portal: no session bus"));
      return nullptr;
    }
    // The shortcut is copied rather than moved, so the backend can be called again for another
    // registration.
    auto hotkey = std::make_unique<PortalHotkey>(bus->get(), shortcut, std::move(pressed), std::move(status));
    // Only sends the first call. Its answer arrives through the main loop, so the caller holds the
    // object before any status is reported.
    hotkey->start();
    return hotkey;
  };
}

}  // namespace veltrix
