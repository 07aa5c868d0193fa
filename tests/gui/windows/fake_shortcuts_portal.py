#!/usr/bin/python3
"""A stand-in for the desktop's portal on the session bus, offering
org.freedesktop.portal.GlobalShortcuts the way xdg-desktop-portal does: each
call answers a Request object path and the result follows as that Request's
Response signal.

Usage: fake_shortcuts_portal.py [--refuse-bind] [--no-shortcuts] [--hold-responses]
  --refuse-bind     BindShortcuts answers "cancelled by the user"
  --no-shortcuts    the portal runs but has no GlobalShortcuts interface
  --hold-responses  each Response waits for the command "respond"

Prints one line per event on standard output ("ready", "registered <app id>",
"session <path>", "bound <id> <trigger> <description>", "closed <path>",
"request <path>" for each request);
reads commands on standard input:
  activate <id>              Activated for the last session
  activate-session <path> <id>
  close                      the portal closes the last session
  respond                    sends the oldest held Response
"""

import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

BUS_NAME = "org.freedesktop.portal.Desktop"
PORTAL_PATH = "/org/freedesktop/portal/desktop"
SHORTCUTS = "org.freedesktop.portal.GlobalShortcuts"
REQUEST = "org.freedesktop.portal.Request"
SESSION = "org.freedesktop.portal.Session"
PROPERTIES = "org.freedesktop.DBus.Properties"
REGISTRY = "org.freedesktop.host.portal.Registry"

refuse_bind = "--refuse-bind" in sys.argv
no_shortcuts = "--no-shortcuts" in sys.argv
hold_responses = "--hold-responses" in sys.argv
held = []


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def sender_element(sender):
    return sender.lstrip(":").replace(".", "_")


class Request(dbus.service.Object):
    @dbus.service.signal(REQUEST, signature="ua{sv}")
    def Response(self, code, results):
        pass


class Session(dbus.service.Object):
    def __init__(self, bus, path):
        super().__init__(bus, path)
        self.path = path

    @dbus.service.method(SESSION, in_signature="", out_signature="")
    def Close(self):
        say("closed " + self.path)
        self.remove_from_connection()

    @dbus.service.signal(SESSION, signature="a{sv}")
    def Closed(self, details):
        pass


class Portal(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, PORTAL_PATH)
        self.bus = bus
        self.sessions = []

    def respond(self, sender, options, code, results):
        token = str(options.get("handle_token", "t%d" % GLib.random_int()))
        path = "%s/request/%s/%s" % (PORTAL_PATH, sender_element(sender), token)
        request = Request(self.bus, path)

        def send():
            request.Response(dbus.UInt32(code), dbus.Dictionary(results, signature="sv"))
            request.remove_from_connection()
            return False

        say("request " + path)
        if hold_responses:
            held.append(send)
        else:
            GLib.idle_add(send)
        return dbus.ObjectPath(path)

    @dbus.service.method(REGISTRY, in_signature="sa{sv}", out_signature="")
    def Register(self, app_id, options):
        say("registered " + app_id)

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        if interface == SHORTCUTS and name == "version" and not no_shortcuts:
            return dbus.UInt32(1, variant_level=1)
        raise dbus.exceptions.DBusException(
            "No such interface or property", name="org.freedesktop.DBus.Error.InvalidArgs")

    @dbus.service.method(SHORTCUTS, in_signature="a{sv}", out_signature="o", sender_keyword="sender")
    def CreateSession(self, options, sender=None):
        if no_shortcuts:
            raise dbus.exceptions.DBusException("No such interface",
                                                name="org.freedesktop.DBus.Error.UnknownMethod")
        path = "%s/session/%s/%s" % (PORTAL_PATH, sender_element(sender), options["session_handle_token"])
        self.sessions.append(Session(self.bus, path))
        say("session " + path)
        return self.respond(sender, options, 0, {"session_handle": dbus.String(path)})

    @dbus.service.method(SHORTCUTS, in_signature="oa(sa{sv})sa{sv}", out_signature="o", sender_keyword="sender")
    def BindShortcuts(self, session, shortcuts, parent, options, sender=None):
        if refuse_bind:
            return self.respond(sender, options, 1, {})
        bound = []
        for shortcut_id, props in shortcuts:
            trigger = str(props.get("preferred_trigger", ""))
            say("bound %s %s %s" % (shortcut_id, trigger, props.get("description", "")))
            bound.append(dbus.Struct((shortcut_id, dbus.Dictionary(
                {"description": props.get("description", ""), "trigger_description": "Press " + trigger},
                signature="sv")), signature="sa{sv}"))
        return self.respond(sender, options, 0, {"shortcuts": dbus.Array(bound, signature="(sa{sv})")})

    @dbus.service.signal(SHORTCUTS, signature="osta{sv}")
    def Activated(self, session, shortcut_id, timestamp, options):
        pass


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    portal = Portal(bus)
    loop = GLib.MainLoop()

    def owned(*_):
        say("ready")

    # Tests run side by side on one bus: queue for the name.
    name = dbus.service.BusName(BUS_NAME, bus, allow_replacement=False, replace_existing=False, do_not_queue=False)
    if bus.get_name_owner(BUS_NAME) == bus.get_unique_name():
        owned()
    else:
        bus.add_signal_receiver(lambda n: n == BUS_NAME and owned(), "NameAcquired",
                                "org.freedesktop.DBus", "org.freedesktop.DBus", "/org/freedesktop/DBus")

    def command(channel, condition):
        line = channel.readline()
        if not line:
            loop.quit()
            return False
        words = line.split()
        if words[:1] == ["activate"] and portal.sessions:
            portal.Activated(dbus.ObjectPath(portal.sessions[-1].path), words[1], dbus.UInt64(1), {})
        elif words[:1] == ["activate-session"]:
            portal.Activated(dbus.ObjectPath(words[1]), words[2], dbus.UInt64(1), {})
        elif words[:1] == ["respond"] and held:
            held.pop(0)()
        elif words[:1] == ["close"] and portal.sessions:
            session = portal.sessions.pop()
            session.Closed({})
            session.remove_from_connection()
        say("done " + line.strip())
        return True

    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.IO_IN | GLib.IO_HUP, command)
    loop.run()
    del name


if __name__ == "__main__":
    main()
