#!/usr/bin/env python3
"""A stand-in for IBus's panel: owns org.freedesktop.IBus.Panel on the IBus
bus (its address from `ibus address`), where ibus-daemon sends it where each
input context's cursor is, and prints "cursor <x> <y> <w> <h>" (screen
coordinates) for every SetCursorLocation, flushed. Prints "ready" once it
owns the name."""

import subprocess
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

INTERFACE = """
<node>
  <interface name="org.freedesktop.IBus.Panel">
    <method name="SetCursorLocation">
      <arg type="i" direction="in"/><arg type="i" direction="in"/>
      <arg type="i" direction="in"/><arg type="i" direction="in"/>
    </method>
    <method name="FocusIn"><arg type="o" direction="in"/></method>
    <method name="FocusOut"><arg type="o" direction="in"/></method>
  </interface>
</node>
"""


def main():
    address = subprocess.run(["ibus", "address"], capture_output=True, text=True).stdout.strip()
    bus = Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
        None, None)
    info = Gio.DBusNodeInfo.new_for_xml(INTERFACE).interfaces[0]

    def called(connection, sender, path, interface, method, parameters, invocation):
        if method == "SetCursorLocation":
            print("cursor %d %d %d %d" % tuple(parameters.unpack()), flush=True)
        invocation.return_value(None)

    bus.register_object("/org/freedesktop/IBus/Panel", info, called, None, None)
    loop = GLib.MainLoop()

    def owned(*_):
        print("ready", flush=True)

    Gio.bus_own_name_on_connection(bus, "org.freedesktop.IBus.Panel", Gio.BusNameOwnerFlags.REPLACE, owned,
                                   lambda *_: loop.quit())
    loop.run()


if __name__ == "__main__":
    sys.exit(main())
