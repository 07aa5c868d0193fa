#!/usr/bin/python3
"""A stand-in for the desktop's notification service on the session bus.

Owns org.freedesktop.Notifications (waiting in the bus's queue while another
test holds it) and serves its methods. Each Notify and CloseNotification
call is written to the log file (the first argument) as one JSON line:
  {"call": "Notify", "id": N, "title": ..., "body": ..., "replaces": N,
   "actions": [...], "hints": {...}}
  {"call": "CloseNotification", "id": N}
Prints "ready" once it owns the name, then takes one command per line on
stdin and answers "ok" when the bus has what the command sent:

  click ID TOKEN   ActivationToken(ID, TOKEN) unless TOKEN is "-", then
                   ActionInvoked(ID, "default")
  close ID         NotificationClosed(ID, 2): dismissed by the user
  forge ID         ActionInvoked(ID, "default") and NotificationClosed(ID)
                   from a connection of its own that does not own the name
  quit             leaves the bus
"""
import json
import sys

import dbus
import dbus.lowlevel
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
IFACE = "org.freedesktop.Notifications"


class Service(dbus.service.Object):
    def __init__(self, bus, log_path):
        super().__init__(bus, PATH)
        self.log = open(log_path, "a", encoding="utf-8")
        self.next_id = 0

    def write(self, entry):
        self.log.write(json.dumps(entry) + "\n")
        self.log.flush()

    @dbus.service.method(IFACE, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout):
        if replaces_id:
            nid = int(replaces_id)
        else:
            self.next_id += 1
            nid = self.next_id
        self.write({"call": "Notify", "id": nid, "app": str(app_name), "title": str(summary), "body": str(body),
                    "replaces": int(replaces_id), "actions": [str(a) for a in actions],
                    "hints": {str(k): str(v) for k, v in hints.items()}})
        return dbus.UInt32(nid)

    @dbus.service.method(IFACE, in_signature="u")
    def CloseNotification(self, nid):
        self.write({"call": "CloseNotification", "id": int(nid)})

    @dbus.service.method(IFACE, out_signature="as")
    def GetCapabilities(self):
        return ["actions", "body"]

    @dbus.service.method(IFACE, out_signature="ssss")
    def GetServerInformation(self):
        return ("stand-in", "tests", "1", "1.2")

    @dbus.service.signal(IFACE, signature="us")
    def ActionInvoked(self, nid, action):
        pass

    @dbus.service.signal(IFACE, signature="us")
    def ActivationToken(self, nid, token):
        pass

    @dbus.service.signal(IFACE, signature="uu")
    def NotificationClosed(self, nid, reason):
        pass


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    forger = dbus.bus.BusConnection(dbus.bus.BusConnection.TYPE_SESSION)
    service = Service(bus, sys.argv[1])
    loop = GLib.MainLoop()

    said = []

    def acquired(name):
        if name == NAME and not said:
            said.append(True)
            print("ready", flush=True)

    bus.add_signal_receiver(acquired, signal_name="NameAcquired", dbus_interface="org.freedesktop.DBus")
    result = bus.request_name(NAME, 0)
    if result in (dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER, dbus.bus.REQUEST_NAME_REPLY_ALREADY_OWNER):
        acquired(NAME)

    def answer(text):
        # Every message sent so far has left for the bus before the answer.
        bus.flush()
        forger.flush()
        print(text, flush=True)

    def command(source, condition):
        line = sys.stdin.readline()
        if not line or line.strip() == "quit":
            loop.quit()
            return False
        words = line.split()
        try:
            if words[0] == "click":
                nid = dbus.UInt32(int(words[1]))
                if words[2] != "-":
                    service.ActivationToken(nid, words[2])
                service.ActionInvoked(nid, "default")
            elif words[0] == "close":
                service.NotificationClosed(dbus.UInt32(int(words[1])), dbus.UInt32(2))
            elif words[0] == "forge":
                nid = dbus.UInt32(int(words[1]))
                for member, signature, args in (("ActionInvoked", "us", (nid, "default")),
                                                ("NotificationClosed", "uu", (nid, dbus.UInt32(2)))):
                    message = dbus.lowlevel.SignalMessage(PATH, IFACE, member)
                    message.append(*args, signature=signature)
                    forger.send_message(message)
            else:
                answer("unknown command " + words[0])
                return True
            answer("ok")
        except Exception as error:  # the test reads the failure
            answer("error " + str(error))
        return True

    GLib.io_add_watch(GLib.IOChannel.unix_new(0), GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP, command)
    loop.run()


if __name__ == "__main__":
    main()
