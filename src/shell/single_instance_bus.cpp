/*
 * Lets a second launch reach the instance that already runs, over the D-Bus session bus. The
 * running side exports an object, takes a bus name derived from its profile, and turns incoming
 * calls into work posted to the main thread. The launching side derives the same name, asks that
 * instance to come forward and hands it URLs, falling back to older methods when the newer ones
 * are unknown. Both sides share the conversion between an Activation and the call's dictionary.
 * The calls made here are synchronous and block their thread until an answer or the timeout.
 */
#include "shell/single_instance_bus.h"

#include <utility>

#include "foundation/log.h"
#include "foundation/main_thread.h"

namespace veltrix {
namespace {

constexpr const char* kBaseName = "com.veltrix.desktop";
constexpr std::size_t kMaxBusNameLength = 255;
// Without this flag the bus would put us in a queue for a taken name and could make us its owner
// later; with it the request simply fails.
constexpr guint32 kDoNotQueue = 4;   // DBUS_NAME_FLAG_DO_NOT_QUEUE
constexpr guint32 kPrimaryOwner = 1;  // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
constexpr guint32 kAlreadyOwner = 4;  // DBUS_REQUEST_NAME_REPLY_ALREADY_OWNER
// Applies to each call, so waits add up: an instance that hangs costs forwardToRunningInstance()
// up to 5 s for Activate and, when there are URLs, 5 s more for Open.
constexpr int kCallTimeoutMs = 5000;

// GDBus checks incoming calls against this description before onMethodCall() runs: unknown methods
// and wrong argument types are refused there, so the handler can unpack without checking types.
// None of the methods has an output argument.
constexpr const char* kIntrospection =
    "<node>"
    "  <interface name='com.veltrix.desktop.Instance'>"
    "    <method name='ShowWindow'/>"
    "    <method name='OpenUrl'><arg type='s' name='url' direction='in'/></method>"
    "    <method name='Activate'><arg type='a{sv}' name='platform_data' direction='in'/></method>"
    "    <method name='Open'><arg type='as' name='urls' direction='in'/>"
    "      <arg type='a{sv}' name='platform_data' direction='in'/></method>"
    "  </interface>"
    "</node>";

// Parsed once and never freed, since the returned interface belongs to the node and the registered
// object goes on using it.
GDBusInterfaceInfo* interfaceInfo() {
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return node ? node->interfaces[0] : nullptr;
}

// The caller owns the returned reference. `problem` is written only when the result is null.
GDBusConnection* sessionBus(std::string& problem) {
  g_autoptr(GError) error = nullptr;
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!connection) problem = error ? error->message : "unknown error";
  return connection;
}

}  // namespace

// Every launch must derive the same name from the same profile. Letters and digits stay and any
// other byte becomes "_" and two hex digits: "my-team" ends in "profile_my_2dteam". The underscore
// is escaped too (as "_5f"), so two profiles cannot share an escaped name. The fixed "profile_"
// also keeps that part of the name from starting with a digit, which D-Bus forbids.
std::string instanceBusName(const std::optional<std::string>& profile) {
  if (!profile) return kBaseName;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = std::string(kBaseName) + ".profile_";
  for (unsigned char c : *profile) {
    if (g_ascii_isalnum(static_cast<gchar>(c))) {
      name += static_cast<char>(c);
    } else {
      name += '_';
      name += kHex[c >> 4];
      name += kHex[c & 0x0F];
    }
  }
  // The fixed part takes 28 characters, which leaves 227: a profile of 228 letters is hashed, and
  // so is one of 76 escaped bytes (3 characters each). The hashed form has 99 characters and still
  // begins with ".profile_", which runningInstanceBusNames() looks for.
  if (name.size() <= kMaxBusNameLength) return name;
  g_autofree char* digest = g_compute_checksum_for_string(G_CHECKSUM_SHA256, profile->c_str(),
                                                          static_cast<gssize>(profile->size()));
  return std::string(kBaseName) + ".profile_sha256_" + digest;
}

InstanceBusService::InstanceBusService(std::string busName, Handlers handlers)
    : busName_(std::move(busName)), handlers_(std::move(handlers)) {}

// The name goes first, so that no launch finds a name whose object is already gone. It is released
// explicitly because the session connection is shared within the process and may outlive our
// reference. The object must be unregistered, since its callback holds `this`. This also tidies up
// after a publish() that failed halfway.
InstanceBusService::~InstanceBusService() {
  if (!connection_) return;
  if (ownsName_) {
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
        g_variant_new("(s)", busName_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
  }
  if (registrationId_) g_dbus_connection_unregister_object(connection_.get(), registrationId_);
  connection_.reset();
}

bool InstanceBusService::publish() {
  std::string problem;
  connection_ = GObjectRef<GDBusConnection>::adopt(sessionBus(problem));
  if (!connection_) {
    Log().warning("Single instance: no D-Bus session bus (" + problem +
                  "); a second launch cannot reach this instance");
    return false;
  }
  static const GDBusInterfaceVTable vtable = {&InstanceBusService::onMethodCall, nullptr, nullptr, {}};
  g_autoptr(GError) error = nullptr;
  // Exported before the name is requested, so whoever sees the name can already call the object.
  // `this` is passed as a plain pointer and must stay valid until the destructor unregisters it.
  registrationId_ = g_dbus_connection_register_object(connection_.get(), kInstanceObjectPath, interfaceInfo(), &vtable,
                                                      this, nullptr, &error);
  if (!registrationId_) {
    Log().warning(std::string("Single instance: cannot export the instance object: ") + error->message);
    return false;
  }
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", busName_.c_str(), kDoNotQueue), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
      kCallTimeoutMs, nullptr, &error);
  if (!reply) {
    Log().warning("Single instance: cannot own the bus name " + busName_ + ": " + error->message);
    return false;
  }
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  // Already owning the name counts as success; with queueing refused, another answer means that
  // someone else holds it.
  if (result != kPrimaryOwner && result != kAlreadyOwner) {
    Log().warning("Single instance: the bus name " + busName_ + " belongs to another process");
    return false;
  }
  ownsName_ = true;
  return true;
}

// Copies what a call carries and posts it, then answers at once: the caller learns that the
// request arrived, not that it was carried out. The posted work holds a copy of the handler
// instead of `self`, which may be gone when it runs. A call whose handler is empty is still
// answered as a success.
void InstanceBusService::onMethodCall(GDBusConnection*, const char* sender, const char*, const char*,
                                      const char* methodName, GVariant* parameters,
                                      GDBusMethodInvocation* invocation, gpointer data) {
  try {
    auto* self = static_cast<InstanceBusService*>(data);
    const std::string method = methodName;
    const std::string from = sender ? sender : "(none)";
    if (method == "ShowWindow" || method == "Activate") {
      Activation activation;
      if (method == "Activate") {
        g_autoptr(GVariant) data = g_variant_get_child_value(parameters, 0);
        activation = activationFromPlatformData(data);
      }
      Log().verbose("Single instance: " + method + " from " + from);
      if (auto show = self->handlers_.showWindow) postToMain([show, activation] { show(activation); });
    } else if (method == "OpenUrl") {
      const char* url = nullptr;
      // "&s" borrows the text from `parameters`, so it is copied into the posted work.
      g_variant_get(parameters, "(&s)", &url);
      Log().verbose("Single instance: OpenUrl from " + from);
      if (auto open = self->handlers_.openUrl) {
        // No activation at all, unlike Open, which passes one even when the dictionary was empty.
        postToMain([open, text = std::string(url)] { open(text, std::nullopt); });
      }
    } else if (method == "Open") {
      g_autoptr(GVariant) urls = g_variant_get_child_value(parameters, 0);
      g_autoptr(GVariant) data = g_variant_get_child_value(parameters, 1);
      const Activation activation = activationFromPlatformData(data);
      Log().verbose("Single instance: Open from " + from);
      if (auto open = self->handlers_.openUrl) {
        const gsize count = g_variant_n_children(urls);
        for (gsize i = 0; i < count; ++i) {
          const char* url = nullptr;
          g_variant_get_child(urls, i, "&s", &url);
          postToMain([open, text = std::string(url), activation] { open(text, activation); });
        }
      }
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } catch (...) {
    // An exception must not pass into GLib's C code, and the caller still needs an answer, or it
    // would wait for its timeout.
    Log().error("Single instance: a bus call failed");
    g_dbus_method_invocation_return_error_literal(invocation, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "internal error");
  }
}

namespace {

// One call of the instance interface on `busName`; false (logged) when it did
// not reach the instance. `unknownMethod` (may be null) is set when the
// instance does not know the method (an earlier version), which is not
// logged.
bool callInstance(GDBusConnection* connection, const std::string& busName, const char* method,
                  GVariant* parameters, bool* unknownMethod = nullptr) {
  // Without automatic starting, a call to a name that nobody owns fails instead of making the bus
  // launch a service for it.
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply =
      g_dbus_connection_call_sync(connection, busName.c_str(), kInstanceObjectPath, kInstanceInterface, method,
                                  parameters, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr,
                                  &error);
  if (unknownMethod) *unknownMethod = !reply && g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
  if (unknownMethod && *unknownMethod) return false;
  if (!reply) {
    Log().warning(std::string("Single instance: ") + method + " did not reach the running instance: " +
                  error->message);
    return false;
  }
  return true;
}

// Open(urls, platform_data) on `busName`, or OpenUrl for each URL on an
// instance that does not know Open.
bool openOnInstance(GDBusConnection* connection, const std::string& busName, const std::vector<std::string>& urls,
                    const Activation& activation) {
  // Nothing to hand over counts as success, without a call.
  if (urls.empty()) return true;
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
  for (const auto& url : urls) g_variant_builder_add(&list, "s", url.c_str());
  bool unknown = false;
  if (callInstance(connection, busName, "Open", g_variant_new("(as@a{sv})", &list, activationPlatformData(activation)),
                   &unknown)) {
    return true;
  }
  // Only an unknown method leads to the fallback. After a timeout, for instance, Open may still
  // have arrived, and sending the URLs again could open them twice.
  if (!unknown) return false;
  bool reached = true;
  for (const auto& url : urls) {
    // The call stands before `&& reached` so that one failure does not stop the rest: if the
    // second of three URLs fails, the third is still sent and the result is false.
    reached = callInstance(connection, busName, "OpenUrl", g_variant_new("(s)", url.c_str())) && reached;
  }
  return reached;
}

}  // namespace

// Returns a floating reference, which the "@a{sv}" in the callers' g_variant_new() takes over. A
// token that fails the check and a time of 0 are left out.
GVariant* activationPlatformData(const Activation& activation) {
  GVariantBuilder data;
  g_variant_builder_init(&data, G_VARIANT_TYPE_VARDICT);
  if (auto token = checkedActivationToken(activation.token)) {
    g_variant_builder_add(&data, "{sv}", "activation-token", g_variant_new_string(token->c_str()));
  }
  if (activation.time != 0) g_variant_builder_add(&data, "{sv}", "user-time", g_variant_new_uint32(activation.time));
  return g_variant_builder_end(&data);
}

// Null or a value of another type gives a default Activation, and so does a missing or wrongly
// typed entry for its own field. The token is checked again here because the data comes from
// another process.
Activation activationFromPlatformData(GVariant* platformData) {
  Activation activation;
  if (platformData == nullptr || !g_variant_is_of_type(platformData, G_VARIANT_TYPE_VARDICT)) return activation;
  const char* token = nullptr;
  if (g_variant_lookup(platformData, "activation-token", "&s", &token)) {
    activation.token = checkedActivationToken(token).value_or("");
  }
  guint32 time = 0;
  if (g_variant_lookup(platformData, "user-time", "u", &time)) activation.time = time;
  return activation;
}

bool forwardToRunningInstance(const std::string& busName, const std::vector<std::string>& urls,
                              const Activation& activation) {
  std::string problem;
  g_autoptr(GDBusConnection) connection = sessionBus(problem);
  if (!connection) {
    Log().warning("Single instance: no D-Bus session bus (" + problem + "); cannot reach the running instance");
    return false;
  }
  bool unknown = false;
  bool reached = callInstance(connection, busName, "Activate",
                              g_variant_new("(@a{sv})", activationPlatformData(activation)), &unknown);
  // An instance that does not know Activate is asked with ShowWindow, which carries no token or
  // time. Other failures are not retried.
  if (unknown) reached = callInstance(connection, busName, "ShowWindow", nullptr);
  // The URLs are sent even if the window request failed, but true needs both to have arrived.
  return openOnInstance(connection, busName, urls, activation) && reached;
}

// An empty list means that no instance was found or that the bus could not be asked; callers
// cannot tell these apart.
std::vector<std::string> runningInstanceBusNames() {
  std::vector<std::string> names;
  std::string problem;
  g_autoptr(GDBusConnection) connection = sessionBus(problem);
  if (!connection) return names;
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames", nullptr,
      G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
  if (!reply) return names;
  const std::string profiled = std::string(kBaseName) + ".profile_";
  g_autoptr(GVariantIter) iter = nullptr;
  g_variant_get(reply, "(as)", &iter);
  const char* name = nullptr;
  while (g_variant_iter_next(iter, "&s", &name)) {
    const std::string_view text(name);
    // The list also holds the names of unrelated programs and unique names such as ":1.42". Only
    // the exact base name or the profile prefix matches, so another name below the base is passed
    // over.
    if (text == kBaseName || text.starts_with(profiled)) names.emplace_back(text);
  }
  return names;
}

// Sends the URLs to each instance in turn without a separate request to come forward. Results are
// dropped: a failed call is logged by callInstance() and the next instance is still tried.
void handToInstances(const std::vector<std::string>& busNames, const std::vector<std::string>& urls,
                     const Activation& activation) {
  std::string problem;
  g_autoptr(GDBusConnection) connection = sessionBus(problem);
  if (!connection) return;
  for (const auto& busName : busNames) openOnInstance(connection, busName, urls, activation);
}

}  // namespace veltrix
