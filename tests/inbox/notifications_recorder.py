#!/usr/bin/env python3
"""A recording notification service for tests: owns
org.freedesktop.Notifications on the bus at argv[1] and prints one JSON line
per Notify call."""
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(sys.argv[1])
IFACE = "org.freedesktop.Notifications"


class Recorder(dbus.service.Object):
    serial = 0

    @dbus.service.method(IFACE, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        Recorder.serial += 1
        print(json.dumps({"app": str(app), "summary": str(summary), "body": str(body),
                          "category": str(hints.get("category", ""))}), flush=True)
        return Recorder.serial

    @dbus.service.method(IFACE, out_signature="as")
    def GetCapabilities(self):
        return ["body", "body-markup"]


name = dbus.service.BusName(IFACE, bus)
Recorder(bus, "/org/freedesktop/Notifications")
print("ready", flush=True)
GLib.MainLoop().run()
