#pragma once

#include <gio/gio.h>

#include <stdexcept>
#include <string>

#include "gui/windows/gui_wait.h"

namespace veltrix::test {

// A connection of its own to the session bus, as a separate peer would have,
// owning `name` until destruction. Its handlers run on the main context.
class PeerConnection {
 public:
  explicit PeerConnection(const std::string& name) {
    g_autoptr(GError) error = nullptr;
    g_autofree char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address == nullptr) throw std::runtime_error("no session bus");
    connection_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection_ == nullptr) throw std::runtime_error(std::string("cannot connect: ") + error->message);
    // Tests run side by side on one bus: wait in the queue for the name
    // while another test holds it.
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name.c_str(), 0u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (reply == nullptr) throw std::runtime_error("cannot ask for " + name);
    const std::string self = g_dbus_connection_get_unique_name(connection_);
    if (!spinUntil([&] { return ownerOf(name) == self; }, std::chrono::seconds(90))) {
      throw std::runtime_error("cannot own " + name);
    }
  }
  ~PeerConnection() {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  GDBusConnection* get() const { return connection_; }

  std::string ownerOf(const std::string& name) const {
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
        g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply == nullptr) return {};
    const char* owner = nullptr;
    g_variant_get(reply, "(&s)", &owner);
    return owner;
  }

 private:
  GDBusConnection* connection_ = nullptr;
};

// The process's shared session bus connection, after a round trip through
// the bus: every match rule it sent before is in effect.
// The reference is kept for the life of the process.
inline GDBusConnection* syncedSessionBus() {
  static GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  g_autoptr(GVariant) reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  return bus;
}

}  // namespace veltrix::test
