/*
 * Stands in for the desktop's file manager on the session bus and remembers which URIs it was
 * asked to show. The constructor starts a thread that connects, claims the bus name and serves
 * calls from its own main loop until the destructor stops it. The test's thread sees only state_,
 * which leaves 0 once the claim has succeeded (1) or failed (-1), and the list of URIs, which the
 * mutex guards. Call ready() before relying on an answer.
 */
#include "fake_file_manager.h"

#include "support/test_support.h"

namespace veltrix::test {
namespace {

constexpr const char* kIntrospection =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowItems'><arg type='as' name='uris' direction='in'/>"
    "<arg type='s' name='startupId' direction='in'/></method>"
    "</interface></node>";

}  // namespace

// The thread uses the other members at once, so they must be declared before thread_ in the class.
FakeFileManager::FakeFileManager()
    : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)), thread_([this] { run(); }) {}

FakeFileManager::~FakeFileManager() {
  // Quitting from inside the context also works when the loop has not started yet: the request
  // waits there, whereas a direct quit would be lost.
  g_main_context_invoke(context_, [](gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }, loop_);
  // run() uses the loop and the context to its end, so they are released only after the join.
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

// False also when the wait runs out with the state still 0.
bool FakeFileManager::ready() const {
  waitFor([this] { return state_.load() != 0; });
  return state_.load() == 1;
}

std::vector<std::string> FakeFileManager::shownItems() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

void FakeFileManager::onMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                                   GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
  auto* manager = static_cast<FakeFileManager*>(self);
  if (g_strcmp0(method, "ShowItems") == 0) {
    GVariantIter* uris = nullptr;
    const gchar* startupId = nullptr;
    g_variant_get(parameters, "(as&s)", &uris, &startupId);
    const gchar* uri = nullptr;
    // The URIs are stored before the reply goes out, so a caller that waited for the reply finds
    // them in shownItems().
    std::lock_guard lock(manager->mutex_);
    while (g_variant_iter_next(uris, "&s", &uri)) manager->shown_.emplace_back(uri);
    g_variant_iter_free(uris);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

void FakeFileManager::run() {
  // GDBus delivers method calls and name callbacks to the context that is the thread's default at
  // registration, so this comes first.
  g_main_context_push_thread_default(context_);
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // A connection of its own, not the process's shared one, can be closed at the end without
  // disturbing other users of the bus.
  GDBusConnection* connection =
      address ? g_dbus_connection_new_for_address_sync(
                    address,
                    GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                    nullptr, nullptr, nullptr)
              : nullptr;
  g_free(address);
  if (connection == nullptr) {
    state_ = -1;
    g_main_context_pop_thread_default(context_);
    return;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable kVTable = {onMethodCall, nullptr, nullptr, {}};
  // The object is registered before the name is claimed, so whoever sees the name can already call
  // it.
  guint registration = g_dbus_connection_register_object(connection, "/org/freedesktop/FileManager1",
                                                         node->interfaces[0], &kVTable, this, nullptr, nullptr);
  guint owner = g_bus_own_name_on_connection(
      connection, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer self) { static_cast<FakeFileManager*>(self)->state_ = 1; },
      [](GDBusConnection*, const gchar*, gpointer self) {
        auto* manager = static_cast<FakeFileManager*>(self);
        // Losing the name after having owned it leaves the state at 1.
        if (manager->state_ == 0) manager->state_ = -1;
      },
      this, nullptr);
  g_main_loop_run(loop_);
  g_bus_unown_name(owner);
  g_dbus_connection_unregister_object(connection, registration);
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
  g_dbus_node_info_unref(node);
  g_main_context_pop_thread_default(context_);
}

}  // namespace veltrix::test
