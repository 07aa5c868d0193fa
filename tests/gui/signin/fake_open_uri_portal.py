#!/usr/bin/python3
"""A stand-in for the desktop's URI portal on the session bus.

Owns org.freedesktop.portal.Desktop and answers OpenURI and OpenFile with a
request path. Prints one JSON line per call: {"method": "OpenURI", "uri"}
or {"method": "OpenFile", "path": <what the descriptor names>, "mode",
"text": <the file read through the descriptor>, "options"}. Prints "ready"
once the name is owned. Runs until it is ended.
"""
import json
import os

from gi.repository import Gio, GLib

XML = """
<node>
  <interface name="org.freedesktop.portal.OpenURI">
    <method name="OpenURI">
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="s" name="uri" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="OpenFile">
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="h" name="fd" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
  </interface>
</node>
"""


def call(connection, sender, path, interface, method, parameters, invocation):
    if method == "OpenURI":
        print(json.dumps({"method": method, "uri": parameters.unpack()[1]}), flush=True)
    else:
        index = parameters.get_child_value(1).get_handle()
        fd = invocation.get_message().get_unix_fd_list().get(index)
        with os.fdopen(fd, "rb") as f:
            named = os.readlink("/proc/self/fd/%d" % f.fileno())
            mode = os.fstat(f.fileno()).st_mode & 0o7777
            text = f.read().decode("utf-8", "replace")
        options = parameters.get_child_value(2).unpack()
        print(json.dumps({"method": method, "path": named, "mode": mode, "text": text, "options": options}),
              flush=True)
    invocation.return_value(GLib.Variant("(o)", ("/org/freedesktop/portal/desktop/request/1_1/t",)))


def acquired(connection, name):
    print("ready", flush=True)


def main():
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    info = Gio.DBusNodeInfo.new_for_xml(XML)
    bus.register_object("/org/freedesktop/portal/desktop", info.interfaces[0], call, None, None)
    Gio.bus_own_name_on_connection(bus, "org.freedesktop.portal.Desktop", Gio.BusNameOwnerFlags.NONE, acquired, None)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
