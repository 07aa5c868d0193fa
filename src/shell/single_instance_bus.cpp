#include "shell/single_instance_bus.h"

#include <utility>

#include "foundation/log.h"
#include "foundation/main_thread.h"

namespace veltrix {
namespace {

constexpr const char* kBaseName = "com.veltrix.desktop";
constexpr std::size_t kMaxBusNameLength = 255;
constexpr guint32 kDoNotQueue = 4;   // DBUS_NAME_FLAG_DO_NOT_QUEUE
constexpr guint32 kPrimaryOwner = 1;  // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
constexpr guint32 kAlreadyOwner = 4;  // DBUS_REQUEST_NAME_REPLY_ALREADY_OWNER
constexpr int kCallTimeoutMs = 5000;

constexpr const char* kIntrospection =
    "<node>"
    "  <interface name='com.veltrix.desktop.Instance'>"
    "    <method name='ShowWindow'/>"
    "    <method name='OpenUrl'><arg type='s' name='url' direction='in'/></method>"
    "  </interface>"
    "</node>";

GDBusInterfaceInfo* interfaceInfo() {
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return node ? node->interfaces[0] : nullptr;
}

GDBusConnection* sessionBus(std::string& problem) {
  g_autoptr(GError) error = nullptr;
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!connection) problem = error ? error->message : "unknown error";
  return connection;
}

}  // namespace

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
  if (name.size() <= kMaxBusNameLength) return name;
  g_autofree char* digest = g_compute_checksum_for_string(G_CHECKSUM_SHA256, profile->c_str(),
                                                          static_cast<gssize>(profile->size()));
  return std::string(kBaseName) + ".profile_sha256_" + digest;
}

InstanceBusService::InstanceBusService(std::string busName, Handlers handlers)
    : busName_(std::move(busName)), handlers_(std::move(handlers)) {}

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
  if (result != kPrimaryOwner && result != kAlreadyOwner) {
    Log().warning("Single instance: the bus name " + busName_ + " belongs to another process");
    return false;
  }
  ownsName_ = true;
  return true;
}

void InstanceBusService::onMethodCall(GDBusConnection*, const char* sender, const char*, const char*,
                                      const char* methodName, GVariant* parameters,
                                      GDBusMethodInvocation* invocation, gpointer data) {
  try {
    auto* self = static_cast<InstanceBusService*>(data);
    const std::string method = methodName;
    const std::string from = sender ? sender : "(none)";
    if (method == "ShowWindow") {
      Log().verbose("Single instance: ShowWindow from " + from);
      if (auto show = self->handlers_.showWindow) postToMain(std::move(show));
    } else if (method == "OpenUrl") {
      const char* url = nullptr;
      g_variant_get(parameters, "(&s)", &url);
      Log().verbose("Single instance: OpenUrl from " + from);
      if (auto open = self->handlers_.openUrl) postToMain([open, text = std::string(url)] { open(text); });
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } catch (...) {
    Log().error("Single instance: a bus call failed");
    g_dbus_method_invocation_return_error_literal(invocation, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "internal error");
  }
}

namespace {

// One call of the instance interface on `busName`; false (logged) when it did
// not reach the instance.
bool callInstance(GDBusConnection* connection, const std::string& busName, const char* method,
                  GVariant* parameters) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply =
      g_dbus_connection_call_sync(connection, busName.c_str(), kInstanceObjectPath, kInstanceInterface, method,
                                  parameters, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr,
                                  &error);
  if (!reply) {
    Log().warning(std::string("Single instance: ") + method + " did not reach the running instance: " +
                  error->message);
    return false;
  }
  return true;
}

}  // namespace

bool forwardToRunningInstance(const std::string& busName, const std::vector<std::string>& urls) {
  std::string problem;
  g_autoptr(GDBusConnection) connection = sessionBus(problem);
  if (!connection) {
    Log().warning("Single instance: no D-Bus session bus (" + problem + "); cannot reach the running instance");
    return false;
  }
  bool reached = callInstance(connection, busName, "ShowWindow", nullptr);
  for (const auto& url : urls) {
    reached = callInstance(connection, busName, "OpenUrl", g_variant_new("(s)", url.c_str())) && reached;
  }
  return reached;
}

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
    if (text == kBaseName || text.starts_with(profiled)) names.emplace_back(text);
  }
  return names;
}

void handToInstances(const std::vector<std::string>& busNames, const std::vector<std::string>& urls) {
  std::string problem;
  g_autoptr(GDBusConnection) connection = sessionBus(problem);
  if (!connection) return;
  for (const auto& busName : busNames) {
    for (const auto& url : urls) callInstance(connection, busName, "OpenUrl", g_variant_new("(s)", url.c_str()));
  }
}

}  // namespace veltrix
