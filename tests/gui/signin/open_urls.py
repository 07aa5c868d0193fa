#!/usr/bin/env python3
"""Calls OpenUrl on the running instance's bus name for each line of a file,
as any process of the session can.

Usage: open_urls.py <bus name> <file of URLs, one a line>
Exits 0 when every call was answered.
"""
import sys

from gi.repository import Gio, GLib


def main():
    name, path = sys.argv[1], sys.argv[2]
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    failed = 0
    with open(path) as f:
        for line in f:
            url = line.rstrip("\n")
            try:
                bus.call_sync(name, "/com/veltrix/desktop/Instance", "com.veltrix.desktop.Instance", "OpenUrl",
                              GLib.Variant("(s)", (url,)), None, Gio.DBusCallFlags.NO_AUTO_START, 20000, None)
            except GLib.Error as error:
                failed += 1
                print("OpenUrl failed: %s" % error.message, file=sys.stderr)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
