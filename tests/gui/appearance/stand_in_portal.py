#!/usr/bin/python3
"""A stand-in for the desktop's Settings portal on the session bus.

Owns org.freedesktop.portal.Desktop (waiting in the bus's queue while another
test holds it) and serves org.freedesktop.portal.Settings with one setting,
org.freedesktop.appearance color-scheme. Prints "ready" once it owns the name,
then takes one command per line on stdin and answers "ok" when the bus has
what the command sent:

  set N          the setting becomes uint32 N; SettingChanged says so
  emit VARIANT   SettingChanged for the setting with a value in GVariant text
                 form, the setting itself unchanged
  emit-other NS KEY VARIANT
                 SettingChanged for another setting
  forge VARIANT  the same signal, path and interface sent from a connection
                 of its own that does not own the portal's name
  quit           leaves the bus

Options: --value N (the setting at start; "none" for a portal that does not
know it), --no-read-one (a portal older than ReadOne, with Read only).
"""
import argparse
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
IFACE = "org.freedesktop.portal.Settings"
NAMESPACE = "org.freedesktop.appearance"
KEY = "color-scheme"

XML = """
<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="ReadAll"><arg type="as" direction="in"/><arg type="a{sa{sv}}" direction="out"/></method>
    <method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="v" direction="out"/></method>
    %s
    <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
"""
READ_ONE = """<method name="ReadOne"><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="v" direction="out"/></method>"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--value", default="0")
    parser.add_argument("--no-read-one", action="store_true")
    options = parser.parse_args()
    state = {"value": None if options.value == "none" else int(options.value)}

    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    node = Gio.DBusNodeInfo.new_for_xml(XML % ("" if options.no_read_one else READ_ONE))

    def on_call(connection, sender, path, interface, method, parameters, invocation):
        if method in ("Read", "ReadOne"):
            namespace, key = parameters.unpack()
            if (namespace, key) != (NAMESPACE, KEY) or state["value"] is None:
                invocation.return_dbus_error("org.freedesktop.portal.Error.NotFound", "Requested setting not found")
                return
            value = GLib.Variant("u", state["value"])
            if method == "Read":
                value = GLib.Variant("v", value)
            invocation.return_value(GLib.Variant("(v)", (value,)))
        elif method == "ReadAll":
            found = {}
            if state["value"] is not None:
                found[NAMESPACE] = {KEY: GLib.Variant("u", state["value"])}
            invocation.return_value(GLib.Variant("(a{sa{sv}})", (found,)))

    def on_get(connection, sender, path, interface, name):
        return GLib.Variant("u", 1 if options.no_read_one else 2)

    bus.register_object(PATH, node.interfaces[0], on_call, on_get, None)
    bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                  GLib.Variant("(su)", (NAME, 0)), None, Gio.DBusCallFlags.NONE, -1, None)

    loop = GLib.MainLoop()

    def owner():
        reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                              "GetNameOwner", GLib.Variant("(s)", (NAME,)), None, Gio.DBusCallFlags.NONE, -1, None)
        return reply.unpack()[0]

    def wait_for_name():
        try:
            if owner() == bus.get_unique_name():
                print("ready", flush=True)
                GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                                  GLib.IOCondition.IN | GLib.IOCondition.HUP, on_command)
                return False
        except GLib.Error:
            pass
        return True

    forger = []

    def emit(connection, namespace, key, value):
        connection.emit_signal(None, PATH, IFACE, "SettingChanged", GLib.Variant("(ssv)", (namespace, key, value)))
        connection.flush_sync(None)

    def on_command(channel, condition):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        words = line.split(None, 1)
        command, rest = words[0], (words[1].strip() if len(words) > 1 else "")
        if command == "set":
            state["value"] = int(rest)
            emit(bus, NAMESPACE, KEY, GLib.Variant("u", state["value"]))
        elif command == "emit":
            emit(bus, NAMESPACE, KEY, GLib.Variant.parse(None, rest, None, None))
        elif command == "emit-other":
            namespace, key, text = rest.split(None, 2)
            emit(bus, namespace, key, GLib.Variant.parse(None, text, None, None))
        elif command == "forge":
            if not forger:
                address = Gio.dbus_address_get_for_bus_sync(Gio.BusType.SESSION, None)
                forger.append(Gio.DBusConnection.new_for_address_sync(
                    address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
                    | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None))
            emit(forger[0], NAMESPACE, KEY, GLib.Variant.parse(None, rest, None, None))
        elif command == "quit":
            loop.quit()
            return False
        print("ok", flush=True)
        return True

    GLib.timeout_add(50, wait_for_name)
    loop.run()


if __name__ == "__main__":
    main()
